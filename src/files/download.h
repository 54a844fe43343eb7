// GET /api/fs/download of the direct server: one regular file inside a pane's folder, whole or
// as one byte range, with its ETag and Last-Modified so a phone can resume a broken download.
// The handler writes its whole answer itself: a JSON error, the 416 answer, or the head and
// the file in pieces of kDownloadPieceBytes, each written within kDownloadWriteStall. Nothing of
// a download outlives it; a moment after the last of a burst of downloads has ended, the heap's
// freed pages are given back to the system.
#pragma once

#include <chrono>
#include <cstddef>

#include "async/async.h"
#include "gateway/serverstate.h"
#include "net/bytestream.h"
#include "net/httpparse.h"

namespace vesk {

inline constexpr std::size_t kDownloadPieceBytes = 65'536;
inline constexpr auto kDownloadWriteStall = std::chrono::seconds(75);  // per piece

// How writing the answer went: not written at all (the connection is not reused), or written,
// and whether the connection may carry another request (not after a body cut short).
struct WriteOutcome {
    bool written = false;
    bool keep_alive = false;
};

// The request and the stream must outlive the wait.
awaitable<WriteOutcome> fs_download(ServerStatePtr state, const HttpRequest& request,
                                    ByteStream& stream);

}  // namespace vesk
