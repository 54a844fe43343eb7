// Security identifiers and access lists on Windows, for the Windows implementations of this
// folder (and their tests): the system's own structures read into the owner and entries the
// private-file checks test, and a descriptor written as SDDL text applied to an open object.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"

namespace vesk::platform {

// The SID text of a SID in memory (ConvertSidToStringSidW); "invalid SID" (InvalidData) for a
// null or invalid one.
Result<std::string> sid_to_string(const void* sid);

// The owner and entries of a security descriptor in memory, in order. A null or absent DACL
// is a null list. Only the entries the checks read an account of (allow entries with rights,
// not inherit-only) have their SID text taken; a failure of GetAce is the OS error, an entry
// the system does not give "missing ACE" (InvalidData).
Result<SecurityInfo> security_of_descriptor(const void* descriptor);

// The descriptor of SDDL `text` (ConvertStringSecurityDescriptorToSecurityDescriptorW) made
// the protected access list of the open object: exactly its entries, nothing inherited from
// the parent, the owner unchanged. "missing DACL" (InvalidData) when the text holds none.
Result<void> apply_dacl_text(const File& file, std::string_view text);

}  // namespace vesk::platform
