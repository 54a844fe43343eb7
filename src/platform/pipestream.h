// One end of a child's pipe, driven by the runtime's I/O: reads and writes suspend the task,
// never a thread. On POSIX a pipe descriptor (an Asio stream descriptor); on Windows one end
// of an overlapped named pipe (an Asio stream handle), since anonymous pipes cannot take
// overlapped I/O there.
//
// It is also a ByteSource, so a BufferedReader reads lines from it. A stream is used by one
// task at a time, except that try_write may be called from any thread while no write of the
// task is under way (the caller keeps them apart).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/async.h"
#include "async/linereader.h"
#include "base/result.h"
#include "platform/process.h"

namespace vesk::platform {

class PipeStream final : public ByteSource {
public:
    // An empty `fd` gives a stream that is already at its end. A pipe end the runtime cannot
    // take is closed, and the stream is then at its end too.
    PipeStream(const Executor& ex, Fd fd);
    PipeStream(PipeStream&& other) noexcept;
    PipeStream& operator=(PipeStream&& other) noexcept;
    ~PipeStream() override;

    bool is_open() const;
    // Some bytes into `data`; 0 at the end of the stream.
    awaitable<Result<std::size_t>> read_some(char* data, std::size_t size);
    awaitable<Result<void>> write_all(std::string_view bytes);
    // Everything up to the end. Past `cap` bytes the read stops with ErrorKind::InvalidData.
    awaitable<Result<std::string>> read_to_end(std::size_t cap);
    // Writes what the pipe takes now, without waiting: the number of bytes written, 0 when the
    // pipe would have to be waited for (on Windows always: every write there goes through
    // write_all). A reader that has gone is ErrorKind::BrokenPipe or ConnectionReset.
    Result<std::size_t> try_write(std::string_view bytes);

    // ByteSource. Bytes that a wait has already taken from the pipe (Windows reads into the
    // stream's own buffer) are answered by the next try_read, so a cancelled wait loses none.
    Result<std::optional<std::size_t>> try_read(char* data, std::size_t size) override;
    awaitable<Result<void>> wait_readable() override;

    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::platform
