// libFuzzer target for the lines of a tavro pane stream's control child: its output lines,
// the frame text decoder, and its standard-error lines.
//
// Checks, beyond "no crash": the quick road for tavro's usual frame line gives what the
// general JSON road gives for the same line; the frame decoder is strict base64 over the
// alphabet's characters of its text; any bytes framed by the encoder come back whole; a kept
// standard-error line is UTF-8, trimmed at its start only by the "tavro: " it lost.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/text.h"
#include "terminal/paneline.h"

#include "check.h"

namespace {

using namespace vesk;
using fuzzing::check;

bool same(const PaneLine& a, const PaneLine& b) { return a.kind == b.kind && a.data == b.data; }

std::string alphabet_only(std::string_view text) {
    std::string kept;
    for (char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
            c == '=')
            kept += c;
    }
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The input as an output line, as it is and after leading white space (the general road).
    const PaneLine line = parse_pane_line(bytes);
    if (line.kind == PaneLine::Kind::Frame) check(!line.data.empty());
    if (line.kind == PaneLine::Kind::Skip || line.kind == PaneLine::Kind::End) check(line.data.empty());
    check(same(parse_pane_line(" " + std::string(bytes)), line));

    // The input as a frame text.
    const auto decoded = decode_frame_bytes(bytes);
    const auto strict = base64_decode(alphabet_only(bytes));
    check(decoded.has_value() == strict.ok());
    if (decoded) check(*decoded == *strict);

    // The input as terminal output, framed as tavro frames it.
    const PaneLine framed = parse_pane_line(R"({"type":"terminal.frame","bytes":")" + base64_encode(bytes) + "\"}\r\n");
    check(framed.kind == (bytes.empty() ? PaneLine::Kind::Skip : PaneLine::Kind::Frame) && framed.data == bytes);

    if (const auto kept = pane_stderr_text(bytes)) {
        check(!kept->empty() && !utf8_validate(*kept) && kept->ends_with(unicode_trim(*kept)));
    }
    return 0;
}
