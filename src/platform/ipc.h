// Client side of a local inter-process endpoint: how the gateway talks to tavro's event
// stream. On Linux the endpoint is a Unix stream socket whose file is the endpoint path itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "async/async.h"
#include "async/clock.h"
#include "async/linereader.h"
#include "base/result.h"
#include "platform/fs.h"

namespace vesk {

// The longest endpoint path in bytes: a Unix socket address holds 108 bytes with its NUL.
inline constexpr std::size_t kIpcPathMaxBytes = 107;
// While every connection slot of an endpoint is taken, connect tries again after this pause.
inline constexpr auto kIpcBusyRetryPause = std::chrono::milliseconds(50);

class IpcStream final : public ByteSource {
public:
    // Connects to the endpoint at `path`, on the calling task's executor. A missing endpoint
    // (tavro not running), one that nobody listens on and one that may not be opened are the
    // OS errors, e.g. "No such file or directory (os error 2)". While the endpoint's queue of
    // pending connections is full it tries again every kIpcBusyRetryPause until
    // `busy_deadline`, then fails with EAGAIN. A path of more than kIpcPathMaxBytes fails with
    // ENAMETOOLONG, an empty one with ENOENT, one holding a NUL byte with EINVAL.
    static awaitable<Result<std::unique_ptr<IpcStream>>> connect(Path path,
                                                                 SteadyTime busy_deadline,
                                                                 const Clock& clock = real_clock());
    ~IpcStream() override;
    IpcStream(const IpcStream&) = delete;
    IpcStream& operator=(const IpcStream&) = delete;

    // A peer that has closed its end reads as the end of the input, also when it left bytes
    // of ours unread (which a socket reports as a reset).
    Result<std::optional<std::size_t>> try_read(char* data, std::size_t size) override;
    awaitable<Result<void>> wait_readable() override;
    // Writes all of `bytes`. A peer that has gone is an error (EPIPE), never a signal.
    awaitable<Result<void>> write_all(std::string_view bytes);
    void close();

    struct Impl;

private:
    explicit IpcStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A file's last-write time: seconds since 1970-01-01 UTC (negative before) and nanoseconds.
struct FileTimeSpec {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};
// The last-write time of what `path` names, links followed (the endpoint file's metadata is
// how callers tell that tavro re-created its socket); none when it cannot be read.
std::optional<FileTimeSpec> endpoint_modified_time(const Path& path);

}  // namespace vesk
