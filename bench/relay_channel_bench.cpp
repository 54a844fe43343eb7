// The sealed channel on terminal-sized plaintexts (22,528 bytes, the largest main-terminal
// chunk), side by side with a bare EVP ChaCha20-Poly1305 loop on the same plaintexts: sealing,
// opening in order, and the whole "f" relay message (seal, base64, JSON). Targets: seal and
// open each at least 80 % of the bare loop's bytes per second; the "f" message at least 40 %.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/crypto.h"
#include "relay/channel.h"
#include "relay/relaymsg.h"

namespace {

using namespace vesk;

constexpr std::size_t kPlaintextBytes = 22528;

std::string plaintext() {
    std::string p(kPlaintextBytes, '\0');
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 131 + 7);
    return p;
}

struct Pair {
    ChannelClock clock = std::make_shared<const std::function<double()>>([] { return 0.0; });
    std::string root = *channel_root_key(std::string(32, 'b'));
    SealedChannel host = make_sealed_channel(root, ChannelRole::host, clock, std::string(16, 'h'));
    SealedChannel phone = make_sealed_channel(root, ChannelRole::phone, clock, std::string(16, 'p'));
    Pair() {
        (void)derive_direction_keys(host, phone.own_hello);
        (void)derive_direction_keys(phone, host.own_hello);
    }
};

// What the channel does per frame with the library alone: a fresh context, the 13 bytes of
// associated data, the plaintext, the tag.
void BM_BareEvpSeal(benchmark::State& state) {
    const std::string p = plaintext();
    const std::string key(32, 'k');
    std::string out(p.size() + 16, '\0');
    std::uint64_t seq = 0;
    for (auto _ : state) {
        unsigned char nonce[12] = {};
        unsigned char ad[13] = {'v', 'e', 's', 'k', '1'};
        for (int i = 0; i < 8; ++i) nonce[4 + i] = ad[5 + i] = static_cast<unsigned char>(seq >> (56 - 8 * i));
        ++seq;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce);
        EVP_EncryptUpdate(ctx, nullptr, &n, ad, sizeof ad);
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(p.data()), static_cast<int>(p.size()));
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + p.size());
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_BareEvpSeal);

// The same frames as BM_OpenFrame decrypts (distinct ciphertexts, so both read them from
// memory alike), each into a new plaintext buffer as the channel hands out.
void BM_BareEvpOpen(benchmark::State& state) {
    const std::string p = plaintext();
    Pair pair;
    constexpr std::size_t kBatch = 256;
    std::vector<std::string> frames;
    for (std::size_t i = 0; i < kBatch; ++i) frames.push_back(*seal_frame(pair.phone, p));
    const std::string key = *pair.host.recv_key;
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string& frame = frames[next];
        next = (next + 1) % kBatch;
        unsigned char nonce[12] = {};
        unsigned char ad[13] = {'v', 'e', 's', 'k', '1'};
        for (int i = 0; i < 8; ++i) nonce[4 + i] = ad[5 + i] = static_cast<unsigned char>(frame[i]);
        std::unique_ptr<char[]> out(new char[p.size()]);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce);
        EVP_DecryptUpdate(ctx, nullptr, &n, ad, sizeof ad);
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.get()), &n,
                          reinterpret_cast<const unsigned char*>(frame.data() + 8), static_cast<int>(p.size()));
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<char*>(frame.data() + 8 + p.size()));
        const int good = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.get()) + n, &n);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(good);
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_BareEvpOpen);

void BM_SealFrame(benchmark::State& state) {
    const std::string p = plaintext();
    Pair pair;
    for (auto _ : state) {
        auto frame = seal_frame(pair.host, p);
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_SealFrame);

void BM_OpenFrame(benchmark::State& state) {
    const std::string p = plaintext();
    Pair pair;
    // Frames in order, sealed ahead in batches outside the timing.
    constexpr std::size_t kBatch = 256;
    std::vector<std::string> frames;
    std::size_t next = kBatch;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            frames.clear();
            for (std::size_t i = 0; i < kBatch; ++i) frames.push_back(*seal_frame(pair.phone, p));
            next = 0;
            state.ResumeTiming();
        }
        auto opened = open_frame(pair.host, frames[next++]);
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_OpenFrame);

void BM_FMessage(benchmark::State& state) {
    const std::string p = plaintext();
    Pair pair;
    for (auto _ : state) {
        auto frame = seal_frame(pair.host, p);
        std::string text = relay_message_json("f", *frame);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_FMessage);

void BM_RelayMessageJsonOnly(benchmark::State& state) {
    const std::string p = plaintext() + std::string(24, 'x');
    for (auto _ : state) {
        std::string text = relay_message_json("f", p);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_RelayMessageJsonOnly);

}  // namespace

BENCHMARK_MAIN();
