// Security descriptors written as SDDL text: the private access list the program applies, and
// the reading of a descriptor's text into the owner and access list that the private-file
// checks test. Pure: no system call, so the Windows rules run on every platform from texts.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"

namespace vesk::platform {

// The protected access list for a private object of `mode`: full access for the user, and
// read for Everyone when the mode lets group or others read (mode & 0044), both inherited by
// files and folders below. The system's own accounts are never written.
std::string private_dacl_text(std::string_view user_sid, unsigned mode);

// The owner ("O:") and access list ("D:") of a descriptor in SDDL. Well-known aliases ("SY",
// "BA", "WD", ...) become their SID texts, rights written as letters become their masks, and
// SID texts are written as the system writes them ("S-1-5-18"). No "D:" part, or
// "D:NO_ACCESS_CONTROL", is a null access list. Entries of a type other than allow, deny and
// mandatory label are kept as Other. A text that is no descriptor fails with InvalidData.
Result<SecurityInfo> parse_sddl(std::string_view text);

// The canonical SID text of `text` ("S-1-5-018" gives "S-1-5-18"), or an alias's SID text;
// InvalidData ("invalid SID") when it is neither.
Result<std::string> sid_text_of(std::string_view text);

}  // namespace vesk::platform
