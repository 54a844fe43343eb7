// libFuzzer target for the UTF-8 decoder: utf8_next, utf8_validate, utf8_lossy and their
// agreement with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Walking consumes every byte once and re-encodes to the lossy text.
    std::string walked;
    std::size_t steps = 0;
    bool replaced = false;
    for (std::size_t pos = 0; pos < bytes.size(); ++steps) {
        const std::size_t before = pos;
        const char32_t cp = vesk::utf8_next(bytes, pos);
        check(pos > before && pos <= bytes.size() && pos - before <= 4);
        check(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF));
        replaced |= cp == vesk::kReplacementChar;
        vesk::append_utf8(cp, walked);
    }
    const std::string lossy = vesk::utf8_lossy(bytes);
    check(walked == lossy);
    check(vesk::utf8_length(bytes) == steps);
    check(vesk::utf8_prefix_bytes(bytes, steps) == bytes.size());
    check(!vesk::utf8_validate(lossy));

    const auto fault = vesk::utf8_validate(bytes);
    check(!fault == (lossy == bytes));
    if (fault) {
        check(replaced);
        check(fault->index < bytes.size());
        check(fault->incomplete ? fault->length == 0 : fault->length >= 1 && fault->length <= 3);
        // Everything before the fault is valid; an incomplete fault runs to the end.
        check(!vesk::utf8_validate(bytes.substr(0, fault->index)));
        if (fault->incomplete) check(bytes.size() - fault->index <= 3);
        check(!fault->text().empty());
    }
    return 0;
}
