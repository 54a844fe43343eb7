#include "relay/channel.h"

#include <openssl/crypto.h>

#include <limits>
#include <utility>

#include "net/crypto.h"
#include "state/tokens.h"

namespace vesk {

namespace {

constexpr std::uint64_t kLastSeq = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kNonceZeroBytes = kAeadNonceBytes - kFrameSeqBytes;

std::uint64_t read_seq(std::string_view frame) {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < kFrameSeqBytes; ++i) {
        s = (s << 8) | static_cast<unsigned char>(frame[i]);
    }
    return s;
}

// The nonce and associated data of the frame whose sequence bytes are `seq_bytes`.
struct FrameParams {
    char nonce[kAeadNonceBytes] = {};
    char ad[kFrameAdPrefix.size() + kFrameSeqBytes] = {};
    explicit FrameParams(std::string_view seq_bytes) {
        for (std::size_t i = 0; i < kFrameSeqBytes; ++i) {
            nonce[kNonceZeroBytes + i] = seq_bytes[i];
            ad[kFrameAdPrefix.size() + i] = seq_bytes[i];
        }
        for (std::size_t i = 0; i < kFrameAdPrefix.size(); ++i) ad[i] = kFrameAdPrefix[i];
    }
    std::string_view nonce_view() const { return {nonce, sizeof nonce}; }
    std::string_view ad_view() const { return {ad, sizeof ad}; }
};

Error replayed() { return fail("replayed or out-of-order frame"); }
Error truncated() { return fail("frame gap: the peer's stream was truncated"); }

void wipe(std::optional<std::string>& key) {
    if (key) OPENSSL_cleanse(key->data(), key->size());
}

}  // namespace

SealedChannel make_sealed_channel(std::string root_key, ChannelRole role, ChannelClock clock,
                                  std::string own_hello) {
    SealedChannel channel;
    channel.role = role;
    channel.root_key = std::move(root_key);
    channel.own_hello = std::move(own_hello);
    channel.clock = std::move(clock);
    return channel;
}

Result<void> derive_direction_keys(SealedChannel& channel, std::string_view peer_hello) {
    if (peer_hello.size() != kHelloBytes) return fail("bad hello length");
    if (channel.confirmed) return fail("cannot rekey a confirmed channel");
    const bool host = channel.role == ChannelRole::host;
    std::string salt;
    salt.reserve(2 * kHelloBytes);
    salt.append(host ? peer_hello : std::string_view(channel.own_hello));
    salt.append(host ? std::string_view(channel.own_hello) : peer_hello);
    auto to_host = hkdf_sha256(salt, channel.root_key, kPhoneToHostLabel, kAeadKeyBytes);
    auto to_phone = hkdf_sha256(salt, channel.root_key, kHostToPhoneLabel, kAeadKeyBytes);
    if (!to_host) return to_host.release_error();
    if (!to_phone) return to_phone.release_error();
    wipe(channel.send_key);
    wipe(channel.recv_key);
    channel.peer_hello = std::string(peer_hello);
    channel.send_key = host ? to_phone.release_value() : to_host.release_value();
    channel.recv_key = host ? to_host.release_value() : to_phone.release_value();
    return ok();
}

Result<void> seal_frame_into(SealedChannel& channel, std::string_view plaintext, std::string& out) {
    if (!channel.send_key) return fail("seal before handshake");
    if (channel.send_seq == kLastSeq) return fail("sequence space exhausted");
    const std::uint64_t s = channel.send_seq;
    char seq_bytes[kFrameSeqBytes];
    for (std::size_t i = 0; i < kFrameSeqBytes; ++i) {
        seq_bytes[i] = static_cast<char>(s >> (8 * (kFrameSeqBytes - 1 - i)));
    }
    const FrameParams params({seq_bytes, kFrameSeqBytes});
    const std::size_t start = out.size();
    out.append(seq_bytes, kFrameSeqBytes);
    auto sealed = aead_encrypt_into(out, *channel.send_key, params.nonce_view(), plaintext,
                                    params.ad_view());
    if (!sealed) {
        out.resize(start);
        return sealed;
    }
    channel.send_seq = s + 1;
    return ok();
}

Result<std::string> seal_frame(SealedChannel& channel, std::string_view plaintext) {
    std::string frame;
    frame.reserve(kFrameSeqBytes + plaintext.size() + kAeadTagBytes);
    TRY(seal_frame_into(channel, plaintext, frame));
    return frame;
}

Result<DecryptedFrame> decrypt_frame(const SealedChannel& channel, std::string_view frame) {
    if (!channel.recv_key) return fail("open before handshake");
    const std::uint64_t s = read_seq(frame);
    if (static_cast<__int128>(s) <= channel.last_delivered) return replayed();
    const FrameParams params(frame.substr(0, kFrameSeqBytes));
    auto plain = aead_decrypt(*channel.recv_key, params.nonce_view(), frame.substr(kFrameSeqBytes),
                              params.ad_view());
    if (!plain) return fail("frame failed authentication");
    return DecryptedFrame{s, std::move(*plain)};
}

Result<std::vector<std::string>> open_frame(SealedChannel& channel, std::string_view frame) {
    if (!channel.recv_key) return fail("open before handshake");
    if (frame.size() < kMinFrameBytes) return fail("frame too short");
    const std::uint64_t s = read_seq(frame);
    if (static_cast<__int128>(s) <= channel.last_delivered) return replayed();
    if (channel.held.contains(s)) return replayed();
    if (static_cast<__int128>(s) - channel.last_delivered > static_cast<__int128>(kReorderWindow)) {
        return truncated();
    }
    if (channel.gap_started && channel.now() - *channel.gap_started > kGapSeconds) return truncated();
    DecryptedFrame opened = TRY(decrypt_frame(channel, frame));
    // The usual case, the very next frame with nothing held, skips the reorder map.
    if (channel.held.empty() && static_cast<__int128>(s) == channel.last_delivered + 1) {
        channel.last_delivered = s;
        std::vector<std::string> out;
        out.push_back(std::move(opened.plaintext));
        return out;
    }
    channel.held.emplace(s, std::move(opened.plaintext));
    return deliver_in_order(channel);
}

std::vector<std::string> deliver_in_order(SealedChannel& channel) {
    std::vector<std::string> out;
    for (;;) {
        const __int128 next = channel.last_delivered + 1;
        if (next > static_cast<__int128>(kLastSeq)) break;
        auto it = channel.held.find(static_cast<std::uint64_t>(next));
        if (it == channel.held.end()) break;
        out.push_back(std::move(it->second));
        channel.held.erase(it);
        channel.last_delivered = next;
    }
    if (channel.held.empty()) {
        channel.gap_started.reset();
    } else if (!channel.gap_started) {
        channel.gap_started = channel.now();
    }
    return out;
}

std::string confirmation_plaintext(std::string_view sender_hello, std::string_view receiver_hello) {
    std::string text;
    text.reserve(kConfirmationBytes);
    text.append(kConfirmationLabel);
    text.append(sender_hello);
    text.append(receiver_hello);
    return text;
}

std::optional<std::size_t> accept_confirmation(std::vector<SealedChannel>& pending,
                                               std::string_view frame) {
    for (std::size_t i = 0; i < pending.size(); ++i) {
        SealedChannel& channel = pending[i];
        if (!channel.peer_hello || frame.size() < kMinFrameBytes || !channel.recv_key) continue;
        const std::uint64_t s = read_seq(frame);
        if (static_cast<__int128>(s) <= channel.last_delivered ||
            static_cast<__int128>(s) != channel.last_delivered + 1) {
            continue;
        }
        auto opened = decrypt_frame(channel, frame);
        if (!opened) continue;
        channel.last_delivered = s;
        const std::string expected = confirmation_plaintext(*channel.peer_hello, channel.own_hello);
        if (constant_time_equal(opened->plaintext, expected)) {
            channel.confirmed = true;
            return i;
        }
    }
    return std::nullopt;
}

Result<std::string> seal_confirmation(SealedChannel& channel) {
    if (!channel.send_key || !channel.peer_hello) return fail("confirm before handshake");
    return seal_frame(channel, confirmation_plaintext(channel.own_hello, *channel.peer_hello));
}

}  // namespace vesk
