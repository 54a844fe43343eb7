#include "net/trustanchors.h"

namespace vesk {

namespace {

// Set at most once, during the executable's static initialisation; constant-initialised, so
// it is empty before any constructor runs, whatever the order of the objects.
constinit std::span<const std::string_view> g_extra_anchors{};

}  // namespace

std::span<const std::string_view> extra_trust_anchors() { return g_extra_anchors; }

ExtraTrustAnchors::ExtraTrustAnchors(std::span<const std::string_view> anchors) {
    g_extra_anchors = anchors;
}

}  // namespace vesk
