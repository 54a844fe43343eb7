// The TLS client's trust anchors: the built-in public web trust anchors (a snapshot of
// Debian's ca-certificates, generated into trustanchors.cpp by tools/gen_trust_anchors.py)
// and the extra ones of the build. The operating system's certificate store is never read.
#pragma once

#include <span>
#include <string_view>

namespace vesk {

// One PEM certificate each.
std::span<const std::string_view> builtin_trust_anchors();

// None in the program. The test build `vesk-testca`, the tests and the benchmarks link a
// generated table of the test authority (tests/fixtures/test-ca.pem) whose one
// `ExtraTrustAnchors` object adds it before `main` runs.
std::span<const std::string_view> extra_trust_anchors();

// Makes `anchors` the extra trust anchors; for a static object of an executable, whose
// constructor runs before any TLS client configuration is built. `anchors` must live as long
// as the program.
struct ExtraTrustAnchors {
    explicit ExtraTrustAnchors(std::span<const std::string_view> anchors);
};

}  // namespace vesk
