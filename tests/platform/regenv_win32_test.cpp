// The registry's environment keys as the local shell reads them: every value with its type,
// the stored text as UTF-8 with its trailing NULs, values of other types named but empty.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/random.h"
#include "platform/regenv.h"

namespace vesk::platform {
namespace {

std::wstring unique_prefix() {
    unsigned char bytes[4];
    EXPECT_TRUE(system_random(bytes, sizeof bytes).ok());
    std::wstring text = L"VESK_TEST_";
    for (unsigned char b : bytes) text += static_cast<wchar_t>(L'A' + b % 26);
    return text + L"_";
}

// Values written under HKEY_CURRENT_USER\Environment for one test, removed after it.
class UserEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                                    &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        for (const auto& name : written_) ::RegDeleteValueW(key_, name.c_str());
        ::RegCloseKey(key_);
    }
    std::string set(const std::wstring& name, DWORD type, const void* data, DWORD bytes) {
        const std::wstring full = prefix_ + name;
        EXPECT_EQ(::RegSetValueExW(key_, full.c_str(), 0, type, static_cast<const BYTE*>(data), bytes),
                  ERROR_SUCCESS);
        written_.push_back(full);
        std::string utf8;
        for (wchar_t c : full) utf8 += static_cast<char>(c);  // the names are ASCII
        return utf8;
    }
    std::string set_text(const std::wstring& name, DWORD type, const std::wstring& units) {
        return set(name, type, units.data(), static_cast<DWORD>(units.size() * sizeof(wchar_t)));
    }

    HKEY key_ = nullptr;
    std::wstring prefix_ = unique_prefix();
    std::vector<std::wstring> written_;
};

const RegistryEntry* find(const std::vector<RegistryEntry>& entries, const std::string& name) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const RegistryEntry& e) { return e.name == name; });
    return it == entries.end() ? nullptr : &*it;
}

TEST_F(UserEnvironment, EveryValueWithItsTypeAndTextAsStored) {
    // "é", "日本" and U+1F600 (a surrogate pair), each text stored with its terminating NUL.
    const std::wstring plain = L"caf\u00e9 \u65e5\u672c \U0001F600";
    const std::string plain_name = set_text(L"PLAIN", REG_SZ, plain + L'\0');
    const std::string expand_name = set_text(L"EXPAND", REG_EXPAND_SZ, std::wstring(L"%USERPROFILE%\\bin") + L'\0');
    const std::string multi_name = set_text(L"MULTI", REG_MULTI_SZ, std::wstring(L"a\0b\0\0", 5));
    const DWORD number = 7;
    const std::string other_name = set(L"NUMBER", REG_DWORD, &number, sizeof number);
    // A value of 5,000 units.
    const std::string long_name = set_text(L"LONG", REG_SZ, std::wstring(5000, L'x') + L'\0');

    auto entries = user_environment_key();
    ASSERT_TRUE(entries.has_value());
    struct Case {
        const std::string& name;
        RegistryEntry::Type type;
        std::string data;
    };
    const Case cases[] = {
        {plain_name, RegistryEntry::Type::String, std::string("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80") + '\0'},
        {expand_name, RegistryEntry::Type::ExpandString, std::string("%USERPROFILE%\\bin") + '\0'},
        {multi_name, RegistryEntry::Type::MultiString, std::string("a\0b\0\0", 5)},
        {other_name, RegistryEntry::Type::Other, ""},
        {long_name, RegistryEntry::Type::String, std::string(5000, 'x') + '\0'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RegistryEntry* entry = find(*entries, c.name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->type, c.type);
        EXPECT_EQ(entry->data, c.data);
    }
}

TEST(MachineEnvironment, TheSystemKeyHoldsThePath) {
    auto entries = machine_environment_key();
    ASSERT_TRUE(entries.has_value());
    auto path = std::find_if(entries->begin(), entries->end(), [](const RegistryEntry& e) {
        return CompareStringOrdinal(L"PATH", -1, std::wstring(e.name.begin(), e.name.end()).c_str(), -1, TRUE) ==
               CSTR_EQUAL;
    });
    ASSERT_NE(path, entries->end());
    EXPECT_NE(path->data.find("system32"), std::string::npos) << path->data;
}

}  // namespace
}  // namespace vesk::platform
