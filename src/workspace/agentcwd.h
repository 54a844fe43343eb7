// The working directory of a new coding agent: the text rules a request's "cwd" must pass,
// the existing-folder check, the resolution of a folder still to be made (links followed by
// hand, at most kAgentCwdMaxLinks), its creation, and the project folder of a directory.
// Failures are the Chinese texts the phone shows; "工作目录不存在" is also the signal that the
// folder may be created. The checks make blocking file-system calls on the calling thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "async/async.h"
#include "base/json.h"
#include "workspace/args.h"

namespace vesk {

inline constexpr std::size_t kAgentCwdMaxBytes = 1024;
inline constexpr int kAgentCwdMaxLinks = 40;
inline constexpr const char* kCwdMissingText = "工作目录不存在";

// The text of `value` with "~" expanded from `home`: 1 to kAgentCwdMaxBytes bytes, no control
// character, absolute, no ".." component, and not a sensitive path.
ArgResult<std::string> expand_cwd_text(const Json& value, std::string_view home);
// The canonical text of an existing folder.
ArgResult<std::string> check_existing_cwd(const Json& value);
// The resolved text of a folder to be made; creates nothing.
ArgResult<std::string> check_agent_cwd(const Json& value);
// Makes the folder that check_agent_cwd resolved, one component at a time from "/" and never
// through a link, and gives its canonical text.
ArgResult<std::string> create_agent_cwd(const std::string& path);
// The git work-tree top of `folder` (or the folder itself outside one); none when that is "/"
// or the home folder.
awaitable<std::optional<std::string>> project_root_of(std::string folder);

}  // namespace vesk
