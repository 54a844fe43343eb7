// The phone's directory listing: the entries of one folder below a pane's root, each with its
// kind, size, modification time, link flag, refusal and git status, folders first, at most
// kListingMaxEntries. The folder is read and its entries examined on the calling task; only
// the two git children are awaited.
#pragma once

#include <cstddef>
#include <string>

#include "async/async.h"
#include "base/json.h"
#include "files/fileerror.h"

namespace vesk {

inline constexpr std::size_t kListingMaxEntries = 400;

// {"pane", "root", "path", "entries", "total", "truncated", "git"}, or a refusal ("不是目录：{}",
// "读不了这个目录：{}", or that of the confinement).
awaitable<FileResult<Json>> list_dir_with_git(std::string pane, std::string root, Json requested);

}  // namespace vesk
