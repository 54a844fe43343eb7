// The lines a tavro pane stream's control child writes on its standard output (frames of
// terminal output, the end notice) and on its standard error, and the last line the phone's
// terminal gets when the attachment ends. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// What one line of the control child's standard output asks for.
struct PaneLine {
    enum class Kind { Skip, Frame, Closed, End };
    Kind kind = Kind::Skip;
    std::string data;  // Frame: the decoded bytes (never empty); Closed: the reason text
};
PaneLine parse_pane_line(std::string_view line);
// The bytes of a frame's `bytes` text: characters outside A-Z a-z 0-9 + / = are dropped, the
// rest is strict standard base64 (canonical "=" padding, no stray trailing bits). One pass.
std::optional<std::string> decode_frame_bytes(std::string_view text);

// A standard-error line as it is kept: lossy UTF-8, trimmed, without a leading "tavro: ";
// none when nothing is left.
std::optional<std::string> pane_stderr_text(std::string_view raw_line);

// The message written into the phone's terminal when the attachment ended without a close;
// none for an ordinary end.
std::optional<std::string> pane_final_message(std::string_view reason,
                                              const std::vector<std::string>& stderr_tail,
                                              bool output_seen, std::string_view pane_id);
// CR LF, dim `message`, reset, CR LF.
std::string pane_final_line(std::string_view message);

}  // namespace vesk
