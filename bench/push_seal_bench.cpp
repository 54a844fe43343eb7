// One push event's payload, seal and encoding (what a send task does before its request),
// beside aead_encrypt alone of the same payload. Target: under 50 us per event.
#include <benchmark/benchmark.h>

#include <string>

#include "net/crypto.h"
#include "net/tlsclient.h"
#include "push/pushreg.h"
#include "push/pushsend.h"

namespace {

using namespace vesk;

PushEvent typical_event() {
    return PushEvent{"desk", "vesk", "claude", "done", "Refactor the state store and run the tests", "%12", 1700000000};
}

PushDevice device() {
    PushDevice d;
    d.key = std::string(32, 'k');
    d.registration_id = "reg_0123456789abcdef";
    return d;
}

void BM_PushEventSealed(benchmark::State& state) {
    const PushDevice d = device();
    const PushEvent event = typical_event();
    for (auto _ : state) {
        auto ct = sealed_event(d, event);
        benchmark::DoNotOptimize(ct);
    }
}
BENCHMARK(BM_PushEventSealed);

void BM_AeadEncryptOfThePayload(benchmark::State& state) {
    const PushDevice d = device();
    const std::string payload = push_payload_json(typical_event());
    const std::string nonce(12, 'n');
    for (auto _ : state) {
        auto sealed = aead_encrypt(d.key, nonce, payload, d.registration_id);
        benchmark::DoNotOptimize(sealed);
    }
}
BENCHMARK(BM_AeadEncryptOfThePayload);

// The TLS client configuration every push request starts from.
void BM_TlsClientConfig(benchmark::State& state) {
    for (auto _ : state) {
        auto config = tls_client_config();
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(BM_TlsClientConfig);

}  // namespace

BENCHMARK_MAIN();
