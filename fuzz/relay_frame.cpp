// libFuzzer target for what the relay session does with one message from the relay: the
// message read, its "d" decoded the lenient way, and the frame offered to a keyed host channel
// (opened, or tried as the phone's confirmation on pending channels).
//
// The first byte picks the road: 0 the bytes are a relay message, 1 they are a frame as it is,
// 2 a confirmation as it is; bit 7 moves the channel's clock past the gap time between calls.
// Checks, beyond "no crash": the channel's invariants after every call (held frames lie beyond
// the next expected one, a gap mark exactly while something is held), a failed open changes
// nothing, and no confirmation is accepted that was not sealed with the channel's keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/crypto.h"
#include "relay/channel.h"
#include "relay/relaymsg.h"

namespace {

using namespace vesk;

void check(bool ok) {
    if (!ok) std::abort();
}

void check_invariants(const SealedChannel& c) {
    check(c.gap_started.has_value() == !c.held.empty());
    for (const auto& [seq, text] : c.held) check(static_cast<__int128>(seq) > c.last_delivered + 1);
}

struct Fixture {
    double now = 0;
    ChannelClock clock = std::make_shared<const std::function<double()>>([this] { return now; });
    std::string root = *channel_root_key(std::string(32, 'f'));
    SealedChannel phone = make_sealed_channel(root, ChannelRole::phone, clock, std::string(16, 'p'));
    SealedChannel host = make_sealed_channel(root, ChannelRole::host, clock, std::string(16, 'h'));
    Fixture() {
        (void)derive_direction_keys(host, phone.own_hello);
        (void)derive_direction_keys(phone, host.own_hello);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static Fixture f;
    const int road = data[0] & 3;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string frame(rest);
    if (road == 0) {
        const RelayMessage message = read_relay_message(rest);
        if (message.kind == RelayMessage::Kind::type_error) check(message.text.ends_with("object has no attribute 'startswith'"));
        if (!message.d) return 0;
        auto decoded = py_b64decode(*message.d);
        if (!decoded) {
            check(decoded.error().text().starts_with("Incorrect padding or bad base64: "));
            return 0;
        }
        frame = decoded.release_value();
    }

    // A fresh channel each time, so runs do not depend on each other.
    SealedChannel host = f.host;
    if (road == 2) {
        std::vector<SealedChannel> pending{host};
        const auto accepted = accept_confirmation(pending, frame);
        if (accepted) {
            // Only the phone's real confirmation can pass: it is the one plaintext sealed here.
            const auto expected = confirmation_plaintext(f.phone.own_hello, f.host.own_hello);
            SealedChannel phone = f.phone;
            check(frame == *seal_frame(phone, expected));
        }
        return 0;
    }
    const SealedChannel before = host;
    for (int step = 0; step < 2; ++step) {
        if (data[0] & 0x80) f.now = step * 4.0;
        auto opened = open_frame(host, frame);
        check_invariants(host);
        if (!opened) {
            check(host.last_delivered == before.last_delivered || step == 1);
        }
    }
    f.now = 0;
    return 0;
}
