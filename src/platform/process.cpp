// What the child process handles do the same on every system: moving the owned handles and
// the state along, and handing a child to the system's release when its handle is dropped.
#include "platform/process.h"

namespace vesk::platform {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, NativeHandle(-1));
    }
    return *this;
}

// The job is never opened on POSIX, so moving it costs nothing there.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      job_(std::move(other.job_)),
      own_group_(other.own_group_),
      kill_on_drop_(other.kill_on_drop_),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        job_ = std::move(other.job_);
        own_group_ = other.own_group_;
        kill_on_drop_ = other.kill_on_drop_;
        status_ = std::exchange(other.status_, std::nullopt);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

}  // namespace vesk::platform
