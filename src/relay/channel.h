// The sealed end-to-end channel between this host and a relay-paired phone: fresh direction
// keys per phone hello, the confirmation that proves both sides hold the same root key, and
// frames sealed with ChaCha20-Poly1305 under replay protection, a bounded reorder buffer and
// truncation detection.
//
// Pure computation: no I/O, no waiting, no lock. A channel lives in a bridge's relay state
// and is used only under that state's lock. Every failure is an error text; a failed call
// changes nothing in the channel, except that a confirmation which decrypts but does not match
// still uses up its sequence number.
//
// A frame: 8 bytes of sequence number (big-endian), the ciphertext, the 16-byte tag. Its nonce
// is 4 zero bytes and the same 8 sequence bytes; its associated data kFrameAdPrefix and them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vesk {

inline constexpr std::size_t kHelloBytes = 16;
inline constexpr std::size_t kFrameSeqBytes = 8;
inline constexpr std::size_t kMinFrameBytes = 24;  // sequence + empty ciphertext + tag
inline constexpr std::size_t kConfirmationBytes = 44;
// A frame may be at most this many sequence numbers beyond the last one delivered.
inline constexpr std::uint64_t kReorderWindow = 256;
// Frames may wait for a missing one at most this long (strictly longer is a gap).
inline constexpr double kGapSeconds = 3.0;  // seconds, on the channel's own clock

enum class ChannelRole { host, phone };

// Monotonic seconds as a double; each channel carries its own.
using ChannelClock = std::shared_ptr<const std::function<double()>>;

struct SealedChannel {
    ChannelRole role = ChannelRole::host;
    std::string root_key;
    std::string own_hello;
    std::optional<std::string> peer_hello;
    std::optional<std::string> send_key;
    std::optional<std::string> recv_key;
    std::uint64_t send_seq = 0;       // the next sequence to seal
    __int128 last_delivered = -1;     // the highest delivered in order (or the confirmation)
    std::map<std::uint64_t, std::string> held;  // authenticated, waiting for a missing frame
    std::optional<double> gap_started;  // when frames began to wait in `held`
    ChannelClock clock;
    bool confirmed = false;

    double now() const { return (*clock)(); }
};

// A channel over `root_key` with `own_hello` (drawn by the caller from the system's random
// source) and every other field at its start value.
SealedChannel make_sealed_channel(std::string root_key, ChannelRole role, ChannelClock clock,
                                  std::string own_hello);

// Keys the channel for the peer's hello: "bad hello length" (tested first), "cannot rekey a
// confirmed channel". The salt is the phone's hello then the host's, whichever side this is.
Result<void> derive_direction_keys(SealedChannel& channel, std::string_view peer_hello);

// "seal before handshake", "sequence space exhausted"; takes the next sequence number.
Result<std::string> seal_frame(SealedChannel& channel, std::string_view plaintext);
// The same, appending the frame to `out` (which is left as it was on failure).
Result<void> seal_frame_into(SealedChannel& channel, std::string_view plaintext, std::string& out);

// The frame's sequence and plaintext; changes nothing. The caller has checked the frame holds
// at least kMinFrameBytes. "open before handshake", "replayed or out-of-order frame", "frame
// failed authentication".
struct DecryptedFrame {
    std::uint64_t seq = 0;
    std::string plaintext;
};
Result<DecryptedFrame> decrypt_frame(const SealedChannel& channel, std::string_view frame);

// The plaintexts that became deliverable, in sequence order (possibly none). Besides the texts
// of decrypt_frame: "frame too short", "frame gap: the peer's stream was truncated" (more than
// kReorderWindow ahead, or frames held longer than kGapSeconds).
Result<std::vector<std::string>> open_frame(SealedChannel& channel, std::string_view frame);

// The held plaintexts that now follow `last_delivered`, removed from `held`.
std::vector<std::string> deliver_in_order(SealedChannel& channel);

// The index of the first pending channel (oldest first) that accepts `frame` as the peer's
// confirmation, which becomes `confirmed`; none otherwise.
std::optional<std::size_t> accept_confirmation(std::vector<SealedChannel>& pending,
                                               std::string_view frame);

// kConfirmationLabel, the sender's hello, the receiver's hello: 44 bytes.
std::string confirmation_plaintext(std::string_view sender_hello, std::string_view receiver_hello);

// This side's confirmation frame: kConfirmationLabel, `own_hello`, `peer_hello`, sealed.
// "confirm before handshake" without keys or peer hello, else seal_frame's texts.
Result<std::string> seal_confirmation(SealedChannel& channel);

}  // namespace vesk
