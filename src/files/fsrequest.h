// The phone's POST /api/fs/... requests, for both roads: /api/fs/list (a folder with its git
// status) and /api/fs/read (a text window or a raw chunk), always inside the folder of the
// pane. The pane is looked up first; then the listing or the read runs on the calling task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "async/async.h"
#include "base/json.h"
#include "files/fileerror.h"
#include "files/panedir.h"

namespace vesk {

// The status the direct road answers "unknown path {}" with; every other failure of
// fs_request is answered as a handler failure ({"error", "detail"}, 502).
inline constexpr std::uint16_t kUnknownFsPathStatus = 400;

// {"ok": true, "result": R}: the listing with "start" appended, or the read's answer.
awaitable<FileResult<Json>> fs_request(std::shared_ptr<FilesContext> context, std::string path,
                                       Json arguments);

}  // namespace vesk
