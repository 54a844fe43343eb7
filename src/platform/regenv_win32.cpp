// The registry's environment keys, read value by value.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/regenv.h"
#include "platform/widetext_win32.h"

namespace vesk::platform {

namespace {

std::optional<std::vector<RegistryEntry>> read_key(HKEY root, const wchar_t* path) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    struct Closer {
        HKEY key;
        ~Closer() { ::RegCloseKey(key); }
    } closer{key};
    DWORD longest_name = 0, longest_data = 0;
    if (::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longest_name,
                           &longest_data, nullptr, nullptr) != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<RegistryEntry> entries;
    std::wstring name(longest_name + 1, L'\0');
    std::vector<std::uint16_t> data(longest_data / 2 + 1);
    for (DWORD index = 0;; ++index) {
        DWORD name_units = static_cast<DWORD>(name.size());
        DWORD data_bytes = static_cast<DWORD>(data.size() * 2);
        DWORD type = 0;
        const LONG rc = ::RegEnumValueW(key, index, name.data(), &name_units, nullptr, &type,
                                        reinterpret_cast<BYTE*>(data.data()), &data_bytes);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc == ERROR_MORE_DATA) {
            // A value grew since the key was measured: measure again and read it anew.
            name.resize(name.size() * 2);
            data.resize(data.size() * 2);
            --index;
            continue;
        }
        if (rc != ERROR_SUCCESS) break;
        RegistryEntry entry;
        entry.name = to_utf8(std::wstring_view(name.data(), name_units));
        switch (type) {
            case REG_SZ: entry.type = RegistryEntry::Type::String; break;
            case REG_EXPAND_SZ: entry.type = RegistryEntry::Type::ExpandString; break;
            case REG_MULTI_SZ: entry.type = RegistryEntry::Type::MultiString; break;
            default: entry.type = RegistryEntry::Type::Other; break;
        }
        if (entry.type != RegistryEntry::Type::Other)
            entry.data = to_utf8(std::wstring_view(reinterpret_cast<const wchar_t*>(data.data()), data_bytes / 2));
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

std::optional<std::vector<RegistryEntry>> machine_environment_key() {
    return read_key(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager\\Environment");
}

std::optional<std::vector<RegistryEntry>> user_environment_key() {
    return read_key(HKEY_CURRENT_USER, L"Environment");
}

}  // namespace vesk::platform
