// The relay's message layer: how one received message is read, the lenient base64, the
// builder of "hello", "confirm" and "f", and the words for close codes.
#include "relay/relaymsg.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python_oracle.h"
#include "support/strings.h"

namespace vesk {
namespace {

using Kind = RelayMessage::Kind;

struct ReadCase {
    std::string payload;
    Kind kind;
    std::string text;
    bool online;
    std::optional<std::string> d;
};

TEST(ReadRelayMessage, Table) {
    const std::string no_attr = "' object has no attribute 'startswith'";
    const std::vector<ReadCase> cases = {
        {"not json", Kind::ignored, "", false, std::nullopt},
        {"[1,2]", Kind::ignored, "", false, std::nullopt},
        {"{}", Kind::ignored, "", false, std::nullopt},
        {R"({"t":""})", Kind::ignored, "", false, std::nullopt},
        {R"({"t":0})", Kind::ignored, "", false, std::nullopt},
        {R"({"t":0.0})", Kind::ignored, "", false, std::nullopt},
        {R"({"t":null})", Kind::ignored, "", false, std::nullopt},
        {R"({"t":[]})", Kind::ignored, "", false, std::nullopt},
        {R"({"t":1})", Kind::type_error, "'int" + no_attr, false, std::nullopt},
        {R"({"t":1.5})", Kind::type_error, "'float" + no_attr, false, std::nullopt},
        {R"({"t":1e2})", Kind::type_error, "'float" + no_attr, false, std::nullopt},
        {R"({"t":true})", Kind::type_error, "'bool" + no_attr, false, std::nullopt},
        {R"({"t":[0]})", Kind::type_error, "'list" + no_attr, false, std::nullopt},
        {R"({"t":{"a":1}})", Kind::type_error, "'dict" + no_attr, false, std::nullopt},
        {R"({"t":"$peer"})", Kind::peer, "", false, std::nullopt},
        {R"({"t":"$peer","online":0})", Kind::peer, "", false, std::nullopt},
        {R"({"t":"$peer","online":true})", Kind::peer, "", true, std::nullopt},
        {R"({"t":"$peer","online":"no"})", Kind::peer, "", true, std::nullopt},
        {R"({"t":"$error"})", Kind::error, "None", false, std::nullopt},
        {R"({"t":"$error","m":"over quota"})", Kind::error, "over quota", false, std::nullopt},
        {R"({"t":"$error","m":{"a":[1,true]}})", Kind::error, "{'a': [1, True]}", false, std::nullopt},
        {R"({"t":"$pong"})", Kind::ignored, "", false, std::nullopt},
        {R"({"t":"join"})", Kind::ignored, "", false, std::nullopt},
        {R"({"t":"hello","d":"QUJD"})", Kind::hello, "", false, "QUJD"},
        {R"({"t":"confirm","d":5})", Kind::confirm, "", false, std::nullopt},
        {R"({"t":"f"})", Kind::frame, "", false, std::nullopt},
        {"{\"t\":\"f\",\"d\":\"\xff\"}", Kind::frame, "", false, "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        const RelayMessage m = read_relay_message(c.payload);
        EXPECT_EQ(m.kind, c.kind) << c.payload;
        EXPECT_EQ(m.text, c.text) << c.payload;
        EXPECT_EQ(m.online, c.online) << c.payload;
        EXPECT_EQ(m.d, c.d) << c.payload;
    }
}

// python3's base64.b64decode is the oracle, on texts that probe its leniency (characters
// outside ASCII are dropped first, as the "d" of a relay message may hold any).
TEST(PyB64Decode, MatchesPython) {
    VESK_SKIP_WITHOUT_PYTHON();
    const std::vector<std::string> texts = {
        "", "QUJD", "QU JD\r\n", "Q!U@J#D", "QUI=", "QQ==", "QR==", "QUI", "QQ", "Q===", "Q",
        "QQ==QQ==", "=QUJD", "QUJD====", "QQ=a=", "QUJDRA", "QUJDRA=", "QUJDRA==x", "====", "Q=Q=Q=Q=",
        "AAAAAAAAAAAAAAAAAAAAAA==", "-_-_", "QUJ\xc3\xa9" "D",
    };
    std::string input;
    for (const auto& t : texts) input += "x" + support::hex(t) + "\n";
    const std::string oracle = support::run_python(R"(
import base64, binascii, sys
for line in sys.stdin.read().split():
    text = bytes.fromhex(line[1:]).decode()
    try:
        print("ok " + base64.b64decode("".join(c for c in text if c.isascii())).hex())
    except binascii.Error as e:
        print("error " + str(e))
)", input);
    std::istringstream lines(oracle);
    for (const auto& t : texts) {
        std::string want;
        ASSERT_TRUE(std::getline(lines, want));
        auto got = py_b64decode(t);
        const std::string prefix = "Incorrect padding or bad base64: ";
        std::string have;
        if (got.ok()) {
            have = "ok " + support::hex(*got);
        } else {
            EXPECT_EQ(got.error().text().rfind(prefix, 0), 0u) << got.error().text();
            have = "error " + got.error().text().substr(prefix.size());
        }
        EXPECT_EQ(have, want) << support::hex(t);
    }
}

TEST(RelayMessageJson, CompactAndPadded) {
    EXPECT_EQ(relay_message_json("hello", std::string(16, '\0')), R"({"t":"hello","d":"AAAAAAAAAAAAAAAAAAAAAA=="})");
    EXPECT_EQ(relay_message_json("f", ""), R"({"t":"f","d":""})");
    EXPECT_EQ(relay_message_json("x\"\xc3\xa9", "\xff"), R"({"t":"x\"\u00e9","d":"/w=="})");
    // What the builder writes, the reader reads back.
    const RelayMessage back = read_relay_message(relay_message_json("confirm", "any bytes"));
    EXPECT_EQ(back.kind, Kind::confirm);
    EXPECT_EQ(*py_b64decode(*back.d), "any bytes");
}

TEST(RelayCloseDescription, FourKnownCodes) {
    EXPECT_EQ(relay_close_description(1000), "normal closure");
    EXPECT_EQ(relay_close_description(1001), "going away: idle timeout, the two-hour limit, or this connection being displaced");
    EXPECT_EQ(relay_close_description(1009), "a message exceeded API Gateway's 32 KB frame or 128 KB message limit");
    EXPECT_EQ(relay_close_description(1011), "the relay hit an internal error");
    EXPECT_EQ(relay_close_description(4000), "");
}

}  // namespace
}  // namespace vesk
