// Security identifiers, descriptors and access lists through the Windows security services.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/security_win32.h"
#include "platform/widetext_win32.h"

namespace vesk::platform {

namespace {

// Frees what the security services allocated with LocalAlloc, on every path.
struct LocalMemory {
    void* p = nullptr;
    ~LocalMemory() {
        if (p != nullptr) ::LocalFree(p);
    }
};

AccessEntry::Type type_of(BYTE ace_type) {
    switch (ace_type) {
        case ACCESS_ALLOWED_ACE_TYPE: return AccessEntry::Type::Allowed;
        case ACCESS_DENIED_ACE_TYPE: return AccessEntry::Type::Denied;
        case SYSTEM_MANDATORY_LABEL_ACE_TYPE: return AccessEntry::Type::MandatoryLabel;
        default: return AccessEntry::Type::Other;
    }
}

}  // namespace

Result<std::string> sid_to_string(const void* sid) {
    PSID psid = const_cast<void*>(sid);
    if (psid == nullptr || !::IsValidSid(psid)) return fail("invalid SID", ErrorKind::InvalidData);
    LocalMemory text;
    wchar_t* wide = nullptr;
    if (!::ConvertSidToStringSidW(psid, &wide) || wide == nullptr) return last_windows_error();
    text.p = wide;
    return to_utf8(wide);
}

Result<SecurityInfo> security_of_descriptor(const void* descriptor) {
    auto sd = static_cast<PSECURITY_DESCRIPTOR>(const_cast<void*>(descriptor));
    SecurityInfo info;
    PSID owner = nullptr;
    BOOL owner_defaulted = FALSE;
    if (!::GetSecurityDescriptorOwner(sd, &owner, &owner_defaulted)) return last_windows_error();
    info.owner = TRY(sid_to_string(owner));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return last_windows_error();
    if (!present || dacl == nullptr) return info;
    std::vector<AccessEntry> entries;
    entries.reserve(dacl->AceCount);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!::GetAce(dacl, i, &raw)) return last_windows_error();
        if (raw == nullptr) return fail("missing ACE", ErrorKind::InvalidData);
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        AccessEntry entry;
        entry.type = type_of(header->AceType);
        entry.flags = header->AceFlags;
        // The three types the checks know share the layout of an allow entry: header, mask, SID.
        if (entry.type != AccessEntry::Type::Other) {
            const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
            entry.mask = ace->Mask;
            if (entry.type == AccessEntry::Type::Allowed && entry.mask != 0 &&
                (entry.flags & INHERIT_ONLY_ACE) == 0) {
                entry.sid = TRY(sid_to_string(&ace->SidStart));
            }
        }
        entries.push_back(std::move(entry));
    }
    info.dacl = std::move(entries);
    return info;
}

Result<void> apply_dacl_text(const File& file, std::string_view text) {
    const std::wstring wide = to_wide(text);
    LocalMemory descriptor;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &sd,
                                                                nullptr))
        return last_windows_error();
    descriptor.p = sd;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return last_windows_error();
    if (!present || dacl == nullptr) return fail("missing DACL", ErrorKind::InvalidData);
    const DWORD rc = ::SetSecurityInfo(file.native(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) return windows_error(rc);
    return {};
}

}  // namespace vesk::platform
