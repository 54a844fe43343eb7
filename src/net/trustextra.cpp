// The program has no trust anchors beyond the built-in ones.
#include "net/trustanchors.h"

namespace vesk {

std::span<const std::string_view> extra_trust_anchors() { return {}; }

}  // namespace vesk
