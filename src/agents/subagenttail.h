// What the tail of a team member's transcript says: whether its last decisive entry shows the
// member still working. Pure.
#pragma once

#include <optional>
#include <string_view>

namespace vesk {

enum class TailVerdict { Working, Finished, Undecided };

// The last decisive entry of the lines in `bytes`, read from the end (the first piece dropped
// when the bytes start inside the file and so may begin in the middle of a line): a user entry
// or an assistant entry that did not end its turn is Working, one that ended with "end_turn",
// "refusal" or "stop_sequence" is Finished; a line that is not JSON after the end is Working;
// nothing decisive is Undecided.
TailVerdict last_entry_verdict(std::string_view bytes, bool drop_first);

// The text after the last "." of a file name; none for a name without one, for a name whose
// only "." is its first character, and for "..".
std::optional<std::string_view> file_name_extension(std::string_view name);

}  // namespace vesk
