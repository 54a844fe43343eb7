// The file browser's services that are plain C++ over read_at, the same on every system.
#include "platform/browse.h"

#include <algorithm>

namespace vesk::platform {

namespace {

// read_up_to's first buffer; it doubles while the file has more.
constexpr std::size_t kReadUpToFirstBytes = 16'384;

}  // namespace

Result<std::string> read_up_to(const File& file, std::uint64_t offset, std::size_t n) {
    // The buffer grows with what the file holds, so a generous cap costs nothing on a small
    // file (a buffer of the whole cap, zeroed, would be paid at every read).
    std::string bytes;
    std::size_t got = 0;
    while (got < n) {
        if (got == bytes.size()) bytes.resize(std::min(n, std::max(kReadUpToFirstBytes, got * 2)));
        auto read = TRY(read_at(file, offset + got, bytes.data() + got, bytes.size() - got));
        if (read == 0) break;
        got += read;
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace vesk::platform
