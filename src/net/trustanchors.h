// The TLS client's trust anchors: the built-in public web trust anchors (a snapshot of
// Debian's ca-certificates, generated into trustanchors.cpp by tools/gen_trust_anchors.py)
// and the extra ones of the build. The operating system's certificate store is never read.
#pragma once

#include <span>
#include <string_view>

namespace vesk {

// One PEM certificate each.
std::span<const std::string_view> builtin_trust_anchors();

// None in the program; the test build `vesk-testca` and the tests add the test authority of
// tests/fixtures/test-ca.pem. Defined by the executable (trustextra.cpp or the generated test
// table), not by the net library.
std::span<const std::string_view> extra_trust_anchors();

}  // namespace vesk
