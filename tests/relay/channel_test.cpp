// The sealed channel: key schedule against python3-cryptography, the handshake's confirmation,
// and the frame rules (replay, reorder window, gap time) as one table of cases.
#include "relay/channel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/crypto.h"
#include "support/python_oracle.h"
#include "support/strings.h"

namespace vesk {
namespace {

using support::hex;

// A clock the test sets by hand.
struct ManualClock {
    std::shared_ptr<double> now = std::make_shared<double>(0.0);
    ChannelClock clock() const {
        auto t = now;
        return std::make_shared<const std::function<double()>>([t] { return *t; });
    }
};

std::string bytes(char fill, std::size_t n) { return std::string(n, fill); }

const std::string kRoot = *channel_root_key(std::string(32, '\x07'));

// A host channel and a phone channel keyed with each other's hellos.
struct KeyedPair {
    ManualClock time;
    SealedChannel host = make_sealed_channel(kRoot, ChannelRole::host, time.clock(), bytes('h', 16));
    SealedChannel phone = make_sealed_channel(kRoot, ChannelRole::phone, time.clock(), bytes('p', 16));
    KeyedPair() {
        EXPECT_TRUE(derive_direction_keys(host, phone.own_hello).ok());
        EXPECT_TRUE(derive_direction_keys(phone, host.own_hello).ok());
    }
};

std::vector<std::string> opened(SealedChannel& channel, const std::string& frame) {
    auto result = open_frame(channel, frame);
    EXPECT_TRUE(result.ok()) << result.error().text();
    return result.ok() ? *result : std::vector<std::string>{};
}

std::string open_error(SealedChannel& channel, const std::string& frame) {
    auto result = open_frame(channel, frame);
    return result.ok() ? "(opened)" : result.error().text();
}

TEST(SealedChannel, CrossedKeysBothWays) {
    KeyedPair p;
    EXPECT_EQ(opened(p.host, *seal_frame(p.phone, "to host")), std::vector<std::string>{"to host"});
    EXPECT_EQ(opened(p.phone, *seal_frame(p.host, "to phone")), std::vector<std::string>{"to phone"});
    // A side never opens its own frames: each direction has its own key.
    EXPECT_EQ(open_error(p.host, *seal_frame(p.host, "echo")), "frame failed authentication");
}

TEST(SealedChannel, FreshHostHellosGiveFreshKeys) {
    ManualClock time;
    SealedChannel a = make_sealed_channel(kRoot, ChannelRole::host, time.clock(), bytes('a', 16));
    SealedChannel b = make_sealed_channel(kRoot, ChannelRole::host, time.clock(), bytes('b', 16));
    ASSERT_TRUE(derive_direction_keys(a, bytes('p', 16)).ok());
    ASSERT_TRUE(derive_direction_keys(b, bytes('p', 16)).ok());
    EXPECT_NE(*a.send_key, *b.send_key);
    EXPECT_NE(*a.recv_key, *b.recv_key);
}

TEST(SealedChannel, SequenceBytesAndSizes) {
    KeyedPair p;
    const std::string first = *seal_frame(p.host, "");
    EXPECT_EQ(first.size(), kMinFrameBytes);
    EXPECT_EQ(hex(first.substr(0, 8)), "0000000000000000");
    EXPECT_EQ(hex(seal_frame(p.host, "x")->substr(0, 8)), "0000000000000001");
    EXPECT_EQ(opened(p.phone, first), std::vector<std::string>{""});
    EXPECT_EQ(open_error(p.phone, first.substr(0, 23)), "frame too short");
    p.host.send_seq = UINT64_MAX;
    EXPECT_EQ(seal_frame(p.host, "x").error().text(), "sequence space exhausted");
    p.host.send_seq = UINT64_MAX - 1;
    EXPECT_EQ(hex(seal_frame(p.host, "x")->substr(0, 8)), "fffffffffffffffe");
}

// One row: the phone seals frames 0..n-1; the host receives them in `order` (an index may
// repeat), at the clock times given; each delivery's plaintexts or error text is expected.
struct Arrival {
    std::size_t index;
    double at;
    std::string expect;  // plaintexts joined by "," (none: ""), or "!" and the error text
};
struct FrameCase {
    const char* name;
    std::size_t sealed;
    std::vector<Arrival> arrivals;
};

std::string delivered_text(const Result<std::vector<std::string>>& r) {
    if (!r.ok()) return "!" + r.error().text();
    std::string out;
    for (const auto& p : *r) out += (out.empty() ? "" : ",") + p;
    return out;
}

TEST(SealedChannel, FrameRules) {
    const std::string replay = "!replayed or out-of-order frame";
    const std::string gap = "!frame gap: the peer's stream was truncated";
    const std::vector<FrameCase> cases = {
        {"in order", 3, {{0, 0, "p0"}, {1, 0, "p1"}, {2, 0, "p2"}}},
        {"1, 0, 2", 3, {{1, 0, ""}, {0, 0, "p0,p1"}, {2, 0, "p2"}}},
        {"twice, delivered", 2, {{0, 0, "p0"}, {0, 0, replay}, {1, 0, "p1"}}},
        {"twice, still held", 3, {{2, 0, ""}, {2, 0, replay}, {0, 0, "p0"}, {1, 0, "p1,p2"}}},
        // 256 beyond last_delivered (-1) is held, 257 beyond is a gap.
        {"256 ahead is held", 258, {{255, 0, ""}, {256, 0, gap}, {0, 0, "p0"}, {256, 0, ""}, {257, 0, gap}}},
        {"3.0 s of waiting is fine", 3, {{1, 10.0, ""}, {2, 13.0, ""}, {0, 13.0, "p0,p1,p2"}}},
        {"3.5 s is a gap, the missing frame too", 3, {{1, 10.0, ""}, {0, 13.5, gap}, {2, 13.5, gap}}},
        {"the gap counts from the first wait", 4, {{1, 10.0, ""}, {3, 11.0, ""}, {0, 12.0, "p0,p1"}, {2, 13.5, gap}}},
        {"a closed gap starts anew", 4, {{1, 10.0, ""}, {0, 12.0, "p0,p1"}, {3, 14.0, ""}, {2, 16.9, "p2,p3"}}},
    };
    for (const auto& c : cases) {
        KeyedPair p;
        std::vector<std::string> frames;
        for (std::size_t i = 0; i < c.sealed; ++i) frames.push_back(*seal_frame(p.phone, "p" + std::to_string(i)));
        for (const auto& a : c.arrivals) {
            *p.time.now = a.at;
            EXPECT_EQ(delivered_text(open_frame(p.host, frames[a.index])), a.expect) << c.name << ", frame " << a.index;
        }
        // The invariant after every call: held keys beyond the next expected, a gap mark
        // exactly while something is held.
        EXPECT_EQ(p.host.gap_started.has_value(), !p.host.held.empty()) << c.name;
        for (const auto& [seq, text] : p.host.held) EXPECT_GT(static_cast<__int128>(seq), p.host.last_delivered + 1) << c.name;
    }
}

TEST(SealedChannel, EveryChangedBitIsRefused) {
    KeyedPair p;
    const std::string frame = *seal_frame(p.phone, "payload");
    for (std::size_t i = 0; i < frame.size() * 8; ++i) {
        std::string changed = frame;
        changed[i / 8] = static_cast<char>(changed[i / 8] ^ (1 << (i % 8)));
        const std::string error = open_error(p.host, changed);
        EXPECT_TRUE(error == "frame failed authentication" || error == "frame gap: the peer's stream was truncated")
            << i << ": " << error;
    }
    EXPECT_EQ(opened(p.host, frame), std::vector<std::string>{"payload"});  // nothing was used up
}

TEST(SealedChannel, StateErrors) {
    ManualClock time;
    SealedChannel fresh = make_sealed_channel(kRoot, ChannelRole::host, time.clock(), bytes('h', 16));
    EXPECT_EQ(seal_frame(fresh, "x").error().text(), "seal before handshake");
    EXPECT_EQ(open_error(fresh, std::string(30, '\0')), "open before handshake");
    EXPECT_EQ(seal_confirmation(fresh).error().text(), "confirm before handshake");
    EXPECT_EQ(derive_direction_keys(fresh, bytes('p', 15)).error().text(), "bad hello length");

    KeyedPair p;
    ASSERT_TRUE(seal_frame(p.host, "a").ok());
    const std::string first_key = *p.host.send_key;
    ASSERT_TRUE(derive_direction_keys(p.host, bytes('q', 16)).ok());
    EXPECT_EQ(p.host.send_seq, 1u);  // keying again keeps the sequence
    EXPECT_NE(*p.host.send_key, first_key);
    p.host.confirmed = true;
    const std::string confirmed_key = *p.host.send_key;
    EXPECT_EQ(derive_direction_keys(p.host, bytes('r', 16)).error().text(), "cannot rekey a confirmed channel");
    EXPECT_EQ(derive_direction_keys(p.host, bytes('r', 15)).error().text(), "bad hello length");
    EXPECT_EQ(*p.host.send_key, confirmed_key);
}

TEST(SealedChannel, Confirmation) {
    // The phone's confirmation opens the pending channel it was made for.
    {
        KeyedPair p;
        std::vector<SealedChannel> pending;
        pending.push_back(p.host);
        const std::string frame = *seal_frame(p.phone, confirmation_plaintext(p.phone.own_hello, p.host.own_hello));
        EXPECT_EQ(accept_confirmation(pending, frame), std::optional<std::size_t>(0));
        EXPECT_TRUE(pending[0].confirmed);
        // The host's own confirmation is its first frame and opens on the phone.
        auto host_confirm = seal_confirmation(pending[0]);
        ASSERT_TRUE(host_confirm.ok());
        EXPECT_EQ(hex(host_confirm->substr(0, 8)), "0000000000000000");
        EXPECT_EQ(opened(p.phone, *host_confirm),
                  std::vector<std::string>{confirmation_plaintext(p.host.own_hello, p.phone.own_hello)});
    }
    // Sequence 1 on a fresh channel: it decrypts, but it is not the next frame.
    {
        KeyedPair p;
        std::vector<SealedChannel> pending{p.host};
        p.phone.send_seq = 1;
        const std::string frame = *seal_frame(p.phone, confirmation_plaintext(p.phone.own_hello, p.host.own_hello));
        EXPECT_EQ(accept_confirmation(pending, frame), std::nullopt);
        EXPECT_EQ(pending[0].last_delivered, -1);
    }
    // The hellos in the wrong order: refused, and the sequence is used up.
    {
        KeyedPair p;
        std::vector<SealedChannel> pending{p.host};
        const std::string frame = *seal_frame(p.phone, confirmation_plaintext(p.host.own_hello, p.phone.own_hello));
        EXPECT_EQ(accept_confirmation(pending, frame), std::nullopt);
        EXPECT_EQ(pending[0].last_delivered, 0);
        EXPECT_FALSE(pending[0].confirmed);
    }
    // Of three pending channels the second accepts; the first is tried and stays unchanged.
    {
        KeyedPair p;
        ManualClock time;
        SealedChannel older = make_sealed_channel(kRoot, ChannelRole::host, time.clock(), bytes('o', 16));
        ASSERT_TRUE(derive_direction_keys(older, p.phone.own_hello).ok());
        SealedChannel unkeyed = make_sealed_channel(kRoot, ChannelRole::host, time.clock(), bytes('u', 16));
        std::vector<SealedChannel> pending{unkeyed, older, p.host};
        const std::string frame = *seal_frame(p.phone, confirmation_plaintext(p.phone.own_hello, p.host.own_hello));
        EXPECT_EQ(accept_confirmation(pending, frame), std::optional<std::size_t>(2));
        EXPECT_EQ(pending[1].last_delivered, -1);
    }
}

// python3-cryptography keys a phone channel from the same root and hellos and exchanges one
// frame each way with the C++ host channel.
constexpr const char* kPhoneOracle = R"(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

def hkdf(salt, ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)

root, phone_hello, host_hello, host_frame = (bytes.fromhex(x) for x in sys.stdin.read().split())
salt = phone_hello + host_hello
p2h = hkdf(salt, root, b"vesk p->h")
h2p = hkdf(salt, root, b"vesk h->p")
seq = host_frame[:8]
print(ChaCha20Poly1305(h2p).decrypt(b"\0" * 4 + seq, host_frame[8:], b"vesk1" + seq).decode())
mine = (0).to_bytes(8, "big")
print((mine + ChaCha20Poly1305(p2h).encrypt(b"\0" * 4 + mine, b"from python", b"vesk1" + mine)).hex())
)";

TEST(SealedChannel, MatchesAnIndependentPhone) {
    VESK_SKIP_WITHOUT_PYTHON();
    ManualClock time;
    SealedChannel host = make_sealed_channel(kRoot, ChannelRole::host, time.clock(), bytes('\x11', 16));
    const std::string phone_hello = bytes('\x22', 16);
    ASSERT_TRUE(derive_direction_keys(host, phone_hello).ok());
    const std::string frame = *seal_frame(host, "from-c++");
    std::istringstream out(support::run_python(
        kPhoneOracle, hex(kRoot) + " " + hex(phone_hello) + " " + hex(host.own_hello) + " " + hex(frame) + "\n"));
    std::string text, python_frame;
    ASSERT_TRUE(out >> text >> python_frame);
    EXPECT_EQ(text, "from-c++");
    std::string raw;
    for (std::size_t i = 0; i < python_frame.size(); i += 2) {
        raw.push_back(static_cast<char>(std::stoi(python_frame.substr(i, 2), nullptr, 16)));
    }
    EXPECT_EQ(opened(host, raw), std::vector<std::string>{"from python"});
}

}  // namespace
}  // namespace vesk
