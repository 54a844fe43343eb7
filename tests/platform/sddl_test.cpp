// Security descriptors in SDDL: the private access list written for each mode, descriptors read
// into owner and entries (aliases, rights letters, flags), and refusals of texts that are no
// descriptor.
#include "platform/sddl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::platform {
namespace {

const std::string kUser = "S-1-5-21-0-0-0-1000";

TEST(PrivateDaclText, UserFullAccessAndEveryoneReadOnlyWhenTheModeAsks) {
    const std::string user_only = "D:P(A;OICI;FA;;;" + kUser + ")";
    const std::string with_read = user_only + "(A;OICI;FR;;;WD)";
    const std::pair<unsigned, std::string> cases[] = {
        {0600, user_only}, {0700, user_only}, {0622, user_only}, {0711, user_only},
        {0644, with_read}, {0640, with_read}, {0604, with_read}, {0777, with_read},
    };
    for (const auto& [mode, text] : cases) EXPECT_EQ(private_dacl_text(kUser, mode), text) << mode;
}

TEST(PrivateDaclText, ReadsBackAsExactlyTheEntriesWritten) {
    auto info = parse_sddl(private_dacl_text(kUser, 0644));
    ASSERT_TRUE(info.ok()) << info.error().text();
    ASSERT_TRUE(info->dacl.has_value());
    ASSERT_EQ(info->dacl->size(), 2u);
    const auto& user = (*info->dacl)[0];
    const auto& everyone = (*info->dacl)[1];
    EXPECT_EQ(user.type, AccessEntry::Type::Allowed);
    EXPECT_EQ(user.flags, 0x03);
    EXPECT_EQ(user.mask, 0x1F01FFu);
    EXPECT_EQ(user.sid, kUser);
    EXPECT_EQ(everyone.type, AccessEntry::Type::Allowed);
    EXPECT_EQ(everyone.flags, 0x03);
    EXPECT_EQ(everyone.mask, kFileGenericRead);
    EXPECT_EQ(everyone.sid, "S-1-1-0");
    EXPECT_FALSE(info->posix_mode.has_value());
}

TEST(ParseSddl, OwnerAliasesRightsAndFlags) {
    auto info = parse_sddl("O:BAG:SYD:PAI(A;OICIID;0x1200a9;;;BU)(D;;GAWD;;;S-1-5-021-1-2-3-500)"
                           "(ML;;NW;;;HI)(OA;IO;CCDC;bf967aba-0de6-11d0-a285-00aa003049e2;;SY)"
                           "S:(AU;SAFA;FA;;;WD)");
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(info->owner, "S-1-5-32-544");
    ASSERT_TRUE(info->dacl.has_value());
    const std::vector<AccessEntry> expected = {
        {AccessEntry::Type::Allowed, 0x13, 0x1200A9, "S-1-5-32-545"},
        {AccessEntry::Type::Denied, 0, 0x10040000, "S-1-5-21-1-2-3-500"},
        {AccessEntry::Type::MandatoryLabel, 0, 0x2, "S-1-16-12288"},
        {AccessEntry::Type::Other, 0x08, 0x3, "S-1-5-18"},
    };
    ASSERT_EQ(info->dacl->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*info->dacl)[i].type, expected[i].type);
        EXPECT_EQ((*info->dacl)[i].flags, expected[i].flags);
        EXPECT_EQ((*info->dacl)[i].mask, expected[i].mask);
        EXPECT_EQ((*info->dacl)[i].sid, expected[i].sid);
    }
}

TEST(ParseSddl, NullAndEmptyAccessLists) {
    struct Case {
        const char* text;
        bool null_dacl;
        std::string owner;
    };
    const Case cases[] = {
        {"O:S-1-5-21-0-0-0-1000", true, kUser},
        {"O:S-1-5-21-0-0-0-1000D:NO_ACCESS_CONTROL", true, kUser},
        {"O:S-1-5-18D:", false, "S-1-5-18"},
        {"D:P", false, ""},
        {"D:PAI", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto info = parse_sddl(c.text);
        ASSERT_TRUE(info.ok()) << info.error().text();
        EXPECT_EQ(info->owner, c.owner);
        EXPECT_EQ(!info->dacl.has_value(), c.null_dacl);
        if (info->dacl) {
            EXPECT_TRUE(info->dacl->empty());
        }
    }
}

TEST(ParseSddl, RefusesWhatIsNoDescriptor) {
    const char* texts[] = {
        "X:BA",                        // no such part
        "O:XX",                        // no such alias
        "O:S-2-5-18",                  // revision 2
        "O:S-1-5-18-4294967296",       // a sub-authority past 32 bits
        "O:S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",  // 16 sub-authorities
        "D:(A;;FA;;;SY",               // unterminated entry
        "D:(A;;FA;;SY)",               // five fields
        "D:(Q;;FA;;;SY)",              // unknown type
        "D:(A;QQ;FA;;;SY)",            // unknown flag
        "D:(A;;ZZ;;;SY)",              // unknown right
        "D:(A;;0x100000000;;;SY)",     // a mask past 32 bits
        "D:X(A;;FA;;;SY)",             // unknown list flag
        "O:BAO:SY",                    // two owners
        "BA",
    };
    for (const char* text : texts) {
        auto info = parse_sddl(text);
        EXPECT_FALSE(info.ok()) << text;
        if (!info.ok()) {
            EXPECT_EQ(info.error().kind(), ErrorKind::InvalidData) << text;
        }
    }
}

TEST(SidTextOf, CanonicalForms) {
    const std::pair<const char*, const char*> cases[] = {
        {"S-1-5-18", "S-1-5-18"},
        {"S-1-5-018", "S-1-5-18"},
        {"S-1-0x5-18", "S-1-5-18"},
        {"S-1-0x1000000000-1", "S-1-0x001000000000-1"},
        {"S-1-1", "S-1-1"},
        {"WD", "S-1-1-0"},
        {"SY", "S-1-5-18"},
    };
    for (const auto& [in, out] : cases) {
        auto sid = sid_text_of(in);
        ASSERT_TRUE(sid.ok()) << in;
        EXPECT_EQ(*sid, out) << in;
    }
    auto bad = sid_text_of("S-1");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "invalid SID");
}

}  // namespace
}  // namespace vesk::platform
