// What a pipe end does the same on every system: reading it to its end under a cap, through
// the system's read_some.
#include "platform/pipestream.h"

#include <utility>

namespace vesk::platform {

namespace {

// Bytes read at a time while a pipe is read to its end.
constexpr std::size_t kReadToEndChunk = 16 * 1024;

}  // namespace

awaitable<Result<std::string>> PipeStream::read_to_end(std::size_t cap) {
    // Read through one small buffer: growing `out` by a whole chunk per read would zero-fill
    // and fault in pages that a short reply never uses.
    std::string out;
    char buf[kReadToEndChunk];
    for (;;) {
        auto reading = read_some(buf, sizeof buf);
        auto got = co_await std::move(reading);
        if (!got) co_return got.release_error();
        if (*got == 0) co_return out;
        out.append(buf, *got);
        if (out.size() > cap) {
            co_return fail("output passes " + std::to_string(cap) + " bytes", ErrorKind::InvalidData);
        }
    }
}

}  // namespace vesk::platform
