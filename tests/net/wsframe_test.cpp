#include "net/wsframe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "net/wskey.h"
#include "support/python_oracle.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using support::hex;
using Kind = WsFrameEvent::Kind;

constexpr std::size_t kMiB = 1024 * 1024;

std::string bytes_of(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::string filled(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
}

constexpr WsMaskKey kKey{0x37, 0xfa, 0x21, 0x3d};

// A frame as a client sends it: masked with kKey.
std::string client_frame(std::string_view payload, std::uint8_t opcode, bool fin = true) {
    return encode_ws_frame(payload, opcode, &kKey, fin);
}

// A hand-made header: the first byte, the length code and extended length as given (any
// form), then kKey when masked.
std::string raw_header(int first, int length_code, std::string_view extended, bool masked) {
    std::string out = bytes_of({first, length_code | (masked ? 0x80 : 0)});
    out.append(extended);
    if (masked) out.append(reinterpret_cast<const char*>(kKey.data()), 4);
    return out;
}

std::string be16(std::uint16_t n) { return bytes_of({n >> 8, n & 0xFF}); }

std::string be64(std::uint64_t n) {
    std::string out;
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    return out;
}

// The python interpreter that has the websockets package, or "" when none has.
std::string websockets_python() {
    for (const char* candidate : {"python3", "/usr/bin/python3"}) {
        const std::string cmd = std::string(candidate) + " -c 'import websockets.frames' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) return candidate;
    }
    return "";
}

std::string run_python_with(const std::string& python, const std::string& script,
                            const std::string& input) {
    const support::TempDir dir("vesk-wsframe-oracle");
    EXPECT_TRUE(dir.made());
    support::write_file(dir.path() / "script.py", script);
    support::write_file(dir.path() / "in", input);
    const std::string cmd = python + " '" + (dir.path() / "script.py").string() + "' < '" +
                            (dir.path() / "in").string() + "' > '" + (dir.path() / "out").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return support::read_file(dir.path() / "out");
}

// ---- the accept key ----

TEST(WsAcceptKey, MatchesTheHandshakeExampleAndPython) {
    EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Unicode white space around the key is trimmed, a no-break space included.
    EXPECT_EQ(websocket_accept_key(" \t dGhlIHNhbXBsZSBub25jZQ==\r\n\xc2\xa0"),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    if (!support::have_python()) GTEST_SKIP() << "python3 is missing";
    std::vector<std::string> keys = {"x", "key with inner space"};
    for (int i = 0; i < 20; ++i) keys.push_back(base64_encode(filled(16, 100 + i)));
    std::string input;
    for (const auto& k : keys) input += hex(k) + "\n";
    const std::string out = support::run_python(R"PY(
import base64, hashlib, sys
for line in sys.stdin.read().split("\n")[:-1]:
    key = bytes.fromhex(line)
    digest = hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest()
    print(base64.b64encode(digest).decode())
)PY", input);
    const auto lines = support::split_lines(out);
    ASSERT_EQ(lines.size(), keys.size() + 1);
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(websocket_accept_key(keys[i]), lines[i]) << keys[i];
}

// ---- encoding ----

TEST(WsEncode, LengthFormsAtTheirBoundaries) {
    struct Case {
        std::size_t size;
        std::string header;  // unmasked binary frame with FIN
    };
    const std::vector<Case> cases = {
        {0, bytes_of({0x82, 0})},
        {1, bytes_of({0x82, 1})},
        {125, bytes_of({0x82, 125})},
        {126, bytes_of({0x82, 126, 0, 126})},
        {65535, bytes_of({0x82, 126, 0xFF, 0xFF})},
        {65536, bytes_of({0x82, 127}) + be64(65536)},
    };
    for (const auto& c : cases) {
        const std::string payload = filled(c.size, 1);
        const std::string frame = encode_ws_frame(payload, kWsOpBinary, nullptr, true);
        ASSERT_EQ(frame.size(), c.header.size() + c.size) << c.size;
        EXPECT_EQ(hex(frame.substr(0, c.header.size())), hex(c.header)) << c.size;
        EXPECT_EQ(frame.substr(c.header.size()), payload) << c.size;

        // Masked: the MASK bit, the key after the length, the payload XORed with it.
        const std::string masked = encode_ws_frame(payload, kWsOpBinary, &kKey, true);
        ASSERT_EQ(masked.size(), c.header.size() + 4 + c.size);
        EXPECT_EQ(static_cast<unsigned char>(masked[1]), static_cast<unsigned char>(c.header[1]) | 0x80);
        EXPECT_EQ(masked.substr(c.header.size(), 4), std::string(reinterpret_cast<const char*>(kKey.data()), 4));
        for (std::size_t i = 0; i < c.size; ++i) {
            ASSERT_EQ(static_cast<unsigned char>(masked[c.header.size() + 4 + i]),
                      static_cast<unsigned char>(payload[i]) ^ kKey[i % 4])
                << c.size << " at " << i;
        }
    }
    // FIN clear and other opcodes.
    EXPECT_EQ(hex(encode_ws_frame("ab", kWsOpText, nullptr, false)), "01026162");
    EXPECT_EQ(hex(encode_ws_frame("", kWsOpContinuation, nullptr, true)), "8000");
    EXPECT_EQ(hex(encode_ws_frame(ws_close_payload(1000), kWsOpClose, nullptr, true)), "880203e8");
}

TEST(WsEncode, LongDataMessagesGoOutIn16KiBFragments) {
    // 16385 bytes: 16384 with opcode 2 and no FIN, then 1 byte with opcode 0 and FIN.
    const std::string payload = filled(16385, 2);
    const std::string out = encode_ws_message(payload, kWsOpBinary, {});
    ASSERT_EQ(out.size(), 4 + 16384 + 2 + 1);
    EXPECT_EQ(hex(out.substr(0, 4)), "027e4000");
    EXPECT_EQ(out.substr(4, 16384), payload.substr(0, 16384));
    EXPECT_EQ(hex(out.substr(4 + 16384)), "8001" + hex(payload.substr(16384)));

    struct Case {
        std::size_t size;
        std::uint8_t opcode;
        std::size_t frames;
    };
    const std::vector<Case> cases = {
        {0, kWsOpText, 1},          {16384, kWsOpBinary, 1}, {16385, kWsOpText, 2},
        {40000, kWsOpBinary, 3},    {3 * 16384, kWsOpBinary, 3},
        {200, kWsOpPing, 1},        {70000, kWsOpClose, 1},  // control opcodes are never cut
    };
    for (const auto& c : cases) EXPECT_EQ(ws_message_frame_count(c.size, c.opcode), c.frames) << c.size;
}

// Our frames as the websockets package's own frame parser reads them: unmasked as a client
// reads them, masked (a fresh key per frame) as a server reads them.
TEST(WsEncode, FramesParseWithAnIndependentReader) {
    const std::string python = websockets_python();
    if (python.empty()) GTEST_SKIP() << "python3 websockets is missing";
    struct Case {
        std::size_t size;
        std::uint8_t opcode;
        bool masked;
    };
    const std::vector<Case> cases = {{0, kWsOpText, false},     {5, kWsOpText, true},
                                     {125, kWsOpBinary, false}, {126, kWsOpBinary, true},
                                     {65536, kWsOpBinary, false}, {40000, kWsOpBinary, true},
                                     {16385, kWsOpText, false}, {4, kWsOpPing, true}};
    std::string input;
    std::vector<std::string> payloads;
    std::uint32_t seed = 50;
    for (const auto& c : cases) {
        std::string payload = c.opcode == kWsOpText ? std::string(c.size, 'a') : filled(c.size, seed++);
        std::vector<WsMaskKey> keys;
        if (c.masked) {
            for (std::size_t i = 0; i < ws_message_frame_count(c.size, c.opcode); ++i) {
                const std::string k = filled(4, seed++);
                keys.push_back({static_cast<unsigned char>(k[0]), static_cast<unsigned char>(k[1]),
                                static_cast<unsigned char>(k[2]), static_cast<unsigned char>(k[3])});
            }
        }
        input += std::string(c.masked ? "1 " : "0 ") + hex(encode_ws_message(payload, c.opcode, keys)) + "\n";
        payloads.push_back(std::move(payload));
    }
    const std::string out = run_python_with(python, R"PY(
import sys
from websockets.frames import Frame
from websockets.streams import StreamReader
for line in sys.stdin.read().split("\n")[:-1]:
    mask, data = line.split(" ")
    reader = StreamReader()
    reader.feed_data(bytes.fromhex(data))
    reader.feed_eof()
    frames = []
    while reader.buffer:
        parser = Frame.parse(reader.read_exact, mask=mask == "1")
        try:
            next(parser)
        except StopIteration as done:
            f = done.value
            frames.append("%d:%d:%s" % (f.opcode.value, f.fin, f.data.hex()))
    print(" ".join(frames))
)PY", input);
    const auto lines = support::split_lines(out);
    ASSERT_EQ(lines.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        std::string expected;
        const std::size_t frames = ws_message_frame_count(c.size, c.opcode);
        for (std::size_t f = 0; f < frames; ++f) {
            if (f) expected += " ";
            const std::uint8_t op = f == 0 ? c.opcode : kWsOpContinuation;
            expected += std::to_string(op) + ":" + (f + 1 == frames ? "1" : "0") + ":" +
                        hex(payloads[i].substr(f * kWsFragmentBytes, kWsFragmentBytes));
        }
        EXPECT_TRUE(lines[i] == expected) << "case " << i << ": " << lines[i].substr(0, 80);
    }
}

// ---- decoding ----

// Feeds `input` whole to a decoder in `role` and gives its first event.
WsFrameEvent first_event(WsRole role, const std::string& input) {
    WsFrameDecoder decoder(role);
    decoder.feed(input);
    return decoder.next();
}

TEST(WsDecode, ProtocolErrorTexts) {
    struct Case {
        const char* name;
        WsRole role;
        std::string input;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"unmasked text from a client", WsRole::server, encode_ws_frame("hi", kWsOpText, nullptr, true),
         "client frames must be masked"},
        {"unmasked ping from a client", WsRole::server, encode_ws_frame("", kWsOpPing, nullptr, true),
         "client frames must be masked"},
        {"64-bit length above 4 MiB, no payload yet", WsRole::server,
         raw_header(0x82, 127, be64(kWsMaxFrameBytes + 1), true), "frame too large"},
        {"64-bit length with the top bit set", WsRole::client, raw_header(0x82, 127, be64(~0ULL), false),
         "frame too large"},
        {"opcode 3", WsRole::server, client_frame("x", 3), "unsupported opcode 3"},
        {"opcode 7", WsRole::client, encode_ws_frame("", 7, nullptr, true), "unsupported opcode 7"},
        {"opcode 11", WsRole::server, client_frame("", 11), "unsupported opcode 11"},
        {"opcode 15", WsRole::server, client_frame("", 15, false), "unsupported opcode 15"},
        {"continuation first", WsRole::server, client_frame("x", kWsOpContinuation),
         "continuation without start frame"},
        {"text inside an open message", WsRole::server,
         client_frame("a", kWsOpText, false) + client_frame("b", kWsOpBinary), "interleaved fragmented messages"},
        {"ping of 126 bytes", WsRole::server, client_frame(std::string(126, 'p'), kWsOpPing),
         "control frame too large"},
        {"close of 200 bytes, header only", WsRole::client, raw_header(0x88, 126, be16(200), false),
         "control frame too large"},
        {"pong with a 64-bit length", WsRole::server, raw_header(0x8A, 127, be64(1000), true),
         "control frame too large"},
        {"ping without FIN", WsRole::server, client_frame("", kWsOpPing, false), "fragmented control frame"},
        {"close without FIN", WsRole::client, encode_ws_frame("", kWsOpClose, nullptr, false),
         "fragmented control frame"},
    };
    for (const auto& c : cases) {
        WsFrameDecoder decoder(c.role);
        decoder.feed(c.input);
        const WsFrameEvent event = decoder.next();
        ASSERT_EQ(event.kind, Kind::error) << c.name;
        EXPECT_EQ(event.error, c.error) << c.name;
        // The decoder stays finished.
        decoder.feed(client_frame("more", kWsOpText));
        EXPECT_EQ(decoder.next().error, c.error) << c.name;
    }
}

TEST(WsDecode, LimitsOfFramesAndFragmentedMessages) {
    // Exactly 4 MiB announced with code 127 is accepted: the decoder waits for the payload.
    {
        WsFrameDecoder decoder(WsRole::server);
        decoder.feed(raw_header(0x82, 127, be64(kWsMaxFrameBytes), true));
        const auto event = decoder.next();
        ASSERT_EQ(event.kind, Kind::need_more);
        EXPECT_EQ(event.missing, kWsMaxFrameBytes);
    }
    // 3 MiB + 2 MiB (final) arrive as one 5 MiB message.
    const std::string three = filled(3 * kMiB, 3);
    const std::string two = filled(2 * kMiB, 4);
    {
        WsFrameDecoder decoder(WsRole::server);
        decoder.feed(client_frame(three, kWsOpBinary, false) + client_frame(two, kWsOpContinuation, true));
        const auto event = decoder.next();
        ASSERT_EQ(event.kind, Kind::message);
        EXPECT_EQ(event.message.opcode, kWsOpBinary);
        EXPECT_TRUE(event.message.payload == three + two);
        EXPECT_FALSE(decoder.message_open());
    }
    // 3 MiB + 2 MiB (not final) fails after the second fragment, before the last one comes.
    {
        WsFrameDecoder decoder(WsRole::server);
        decoder.feed(client_frame(three, kWsOpBinary, false) + client_frame(two, kWsOpContinuation, false));
        const auto event = decoder.next();
        ASSERT_EQ(event.kind, Kind::error);
        EXPECT_EQ(event.error, "fragmented message too large");
    }
    // Exactly 4 MiB assembled before the last fragment is still accepted.
    {
        WsFrameDecoder decoder(WsRole::client);
        const std::string half(2 * kMiB, 'h');
        decoder.feed(encode_ws_frame(half, kWsOpText, nullptr, false) +
                     encode_ws_frame(half, kWsOpContinuation, nullptr, false) +
                     encode_ws_frame("!", kWsOpContinuation, nullptr, true));
        const auto event = decoder.next();
        ASSERT_EQ(event.kind, Kind::message);
        EXPECT_EQ(event.message.payload.size(), 4 * kMiB + 1);
        EXPECT_EQ(event.message.opcode, kWsOpText);
    }
}

TEST(WsDecode, MissingCountsAreExact) {
    const std::string frame = client_frame(std::string(300, 'z'), kWsOpBinary);  // 2+2+4+300
    struct Case {
        std::size_t have;
        std::size_t missing;
    };
    const std::vector<Case> cases = {{0, 2}, {1, 1}, {2, 2}, {3, 1}, {4, 304}, {8, 300}, {307, 1}};
    for (const auto& c : cases) {
        WsFrameDecoder decoder(WsRole::server);
        decoder.feed(frame.substr(0, c.have));
        const auto event = decoder.next();
        ASSERT_EQ(event.kind, Kind::need_more) << c.have;
        EXPECT_EQ(event.missing, c.missing) << c.have;
    }
    const std::string long_frame = encode_ws_frame(std::string(70000, 'y'), kWsOpBinary, nullptr, true);
    WsFrameDecoder decoder(WsRole::client);
    decoder.feed(long_frame.substr(0, 5));
    EXPECT_EQ(decoder.next().missing, 5u);  // the 64-bit length needs 10 header bytes
    decoder.feed(long_frame.substr(5, 5));
    EXPECT_EQ(decoder.next().missing, 70000u);
}

TEST(WsDecode, ControlFramesBetweenFragmentsAndCloseCodes) {
    WsFrameDecoder decoder(WsRole::server);
    decoder.feed(client_frame("hel", kWsOpText, false) + client_frame("abc", kWsOpPing) +
                 client_frame("", kWsOpPong) + client_frame("lo", kWsOpContinuation, true));
    auto ping = decoder.next();
    ASSERT_EQ(ping.kind, Kind::ping);
    EXPECT_EQ(ping.message.payload, "abc");
    EXPECT_TRUE(decoder.message_open());
    EXPECT_EQ(decoder.next().kind, Kind::pong);
    auto message = decoder.next();
    ASSERT_EQ(message.kind, Kind::message);
    EXPECT_EQ(message.message.opcode, kWsOpText);
    EXPECT_EQ(message.message.payload, "hello");
    EXPECT_EQ(decoder.next().kind, Kind::need_more);

    struct Case {
        std::string payload;
        std::optional<std::uint16_t> code;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt}, {"\x03", std::nullopt}, {ws_close_payload(1000), 1000},
        {ws_close_payload(1000) + "reason text", 1000}, {ws_close_payload(4999), 4999}};
    for (const auto& c : cases) {
        WsFrameDecoder d(WsRole::server);
        d.feed(client_frame(c.payload, kWsOpClose) + client_frame("after", kWsOpText));
        const auto event = d.next();
        ASSERT_EQ(event.kind, Kind::close) << hex(c.payload);
        EXPECT_EQ(event.close_code, c.code) << hex(c.payload);
        EXPECT_EQ(d.next().kind, Kind::close) << "nothing is read after a Close";
    }
}

TEST(WsDecode, RolesAndLengthForms) {
    // A client accepts masked and unmasked frames; a server only masked ones.
    const auto masked = first_event(WsRole::client, client_frame("m", kWsOpText));
    ASSERT_EQ(masked.kind, Kind::message);
    EXPECT_EQ(masked.message.payload, "m");
    const auto plain = first_event(WsRole::client, encode_ws_frame("p", kWsOpBinary, nullptr, true));
    ASSERT_EQ(plain.kind, Kind::message);
    EXPECT_EQ(plain.message.payload, "p");
    EXPECT_EQ(plain.message.opcode, kWsOpBinary);

    // Longer length forms than needed are accepted; reserved bits are not looked at.
    const auto code126 = first_event(WsRole::server, raw_header(0xF1, 126, be16(2), true) +
                                                         client_frame("ok", 1).substr(6));
    ASSERT_EQ(code126.kind, Kind::message);
    EXPECT_EQ(code126.message.payload, "ok");
    const auto code127 = first_event(WsRole::client, raw_header(0x82, 127, be64(3), false) + "abc");
    ASSERT_EQ(code127.kind, Kind::message);
    EXPECT_EQ(code127.message.payload, "abc");
}

// Every message encoded by one role decodes in the other, fed in pieces of every size.
TEST(WsDecode, RoundTripInPieces) {
    std::mt19937 rng(9);
    std::vector<WsMessage> sent;
    std::string wire;
    std::uint32_t seed = 70;
    for (std::size_t size : {0u, 1u, 125u, 126u, 16384u, 16385u, 40000u, 65536u, 70001u}) {
        const std::uint8_t opcode = size % 2 ? kWsOpText : kWsOpBinary;
        WsMessage m{filled(size, seed++), opcode};
        std::vector<WsMaskKey> keys(ws_message_frame_count(size, opcode));
        for (auto& k : keys) {
            for (auto& b : k) b = static_cast<unsigned char>(rng());
        }
        wire += encode_ws_message(m.payload, m.opcode, keys);
        sent.push_back(std::move(m));
    }
    for (std::size_t piece : {1u, 3u, 100u, 16384u, 1000000u}) {
        WsFrameDecoder decoder(WsRole::server);
        std::vector<WsMessage> got;
        for (std::size_t at = 0; at < wire.size(); at += piece) {
            decoder.feed(wire.substr(at, piece));
            for (;;) {
                auto event = decoder.next();
                if (event.kind == Kind::need_more) break;
                ASSERT_EQ(event.kind, Kind::message);
                got.push_back(std::move(event.message));
            }
        }
        ASSERT_EQ(got.size(), sent.size()) << piece;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(got[i].opcode, sent[i].opcode);
            EXPECT_TRUE(got[i].payload == sent[i].payload) << piece << " message " << i;
        }
        EXPECT_EQ(decoder.buffered(), 0u);
    }
}

TEST(WsError, DisplayTexts) {
    EXPECT_EQ(fmt_ws_error(WsError::closed()), "websocket closed");
    EXPECT_EQ(fmt_ws_error(WsError::protocol("frame too large")), "frame too large");
    EXPECT_EQ(fmt_ws_error(WsError::io(Error("connection closed mid-frame", ErrorKind::UnexpectedEof))),
              "connection closed mid-frame");
    EXPECT_EQ(WsError::io(Error("x")).io_error()->text(), "x");
    EXPECT_EQ(WsError::closed().io_error(), nullptr);
}

}  // namespace
}  // namespace vesk
