// Child processes on Windows: CreateProcessW with a command line that CommandLineToArgvW
// reads back as the arguments given, only the three standard handles inherited, a job object
// that ends the child's whole tree where the child is killed when dropped, and waits on the
// process handle (Asio's object handle for the waits that hold no thread).
#include "platform/process.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/windows/object_handle.hpp>
#include <asio/windows/stream_handle.hpp>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/cmdline_win32.h"
#include "platform/outputcap.h"
#include "platform/procattr_win32.h"
#include "platform/searchpath.h"
#include "platform/widetext_win32.h"

namespace vesk::platform {

namespace {

// Bytes asked of one read of a child's output.
constexpr DWORD kReadChunkBytes = 64 * 1024;
// A pipe's buffer when the caller names none.
constexpr DWORD kDefaultPipeBytes = 64 * 1024;
// The exit code a killed child reports.
constexpr UINT kKilledExitCode = 1;

HANDLE handle_of(const Fd& fd) { return reinterpret_cast<HANDLE>(fd.get()); }
Fd fd_of(HANDLE h) { return Fd(reinterpret_cast<NativeHandle>(h)); }

// The environment block: "NAME=value" entries in UTF-16, each ended by a NUL, and one more.
std::wstring environment_block(const std::vector<std::string>& env) {
    std::wstring block;
    for (const auto& entry : env) {
        block += to_wide(entry);
        block += L'\0';
    }
    if (env.empty()) block += L'\0';
    block += L'\0';
    return block;
}

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return sa;
}

std::atomic<unsigned long> pipe_serial{0};

// A pipe whose parent end is overlapped (for the runtime's I/O) and whose child end is a plain
// inheritable handle. Anonymous pipes cannot take overlapped I/O, so it is a named pipe of
// one instance that only this process opens.
struct PipePair {
    Fd parent;
    Fd child;
};
Result<PipePair> make_pipe(bool parent_reads, DWORD bytes) {
    const std::wstring name = L"\\\\.\\pipe\\vesk-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++pipe_serial) + L"-" + std::to_wstring(::GetTickCount64());
    const DWORD direction = parent_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
    HANDLE parent = ::CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                       1, bytes, bytes, 0, nullptr);
    if (parent == INVALID_HANDLE_VALUE) return last_windows_error();
    PipePair pair;
    pair.parent = fd_of(parent);
    SECURITY_ATTRIBUTES sa = inheritable();
    HANDLE child = ::CreateFileW(name.c_str(), parent_reads ? GENERIC_WRITE : GENERIC_READ, 0, &sa, OPEN_EXISTING,
                                 0, nullptr);
    if (child == INVALID_HANDLE_VALUE) return last_windows_error();
    pair.child = fd_of(child);
    return pair;
}

Result<Fd> null_device(bool for_reading) {
    SECURITY_ATTRIBUTES sa = inheritable();
    HANDLE h = ::CreateFileW(L"NUL", for_reading ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &sa, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_windows_error();
    return fd_of(h);
}

// An inheritable copy of one of this process's standard handles; empty when it has none.
Result<Fd> inherited_standard(DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return Fd();
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return Fd();  // a console handle of another kind: the child goes without
    return fd_of(copy);
}

ExitStatus status_of(DWORD code) {
    ExitStatus status;
    status.code = static_cast<int>(code);
    return status;
}

Result<ExitStatus> exit_status_of(HANDLE process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return last_windows_error();
    return status_of(code);
}

// Reads one of a child's pipes to its end into `into`; past `cap` bytes the child is ended
// (so the other pipe and the exit follow) and the read fails.
awaitable<Result<void>> drain(asio::windows::stream_handle& pipe, std::string& into, std::size_t cap,
                              HANDLE stop_target, bool stop_is_job) {
    if (!pipe.is_open()) co_return ok();
    std::vector<char> buffer(kReadChunkBytes);
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                     asio::experimental::as_tuple(use_awaitable));
        if (n > 0) {
            if (passes_output_cap(into.size(), n, cap)) {
                if (stop_is_job) ::TerminateJobObject(stop_target, kKilledExitCode);
                else ::TerminateProcess(stop_target, kKilledExitCode);
                co_return fail("child output is larger than " + std::to_string(cap) + " bytes",
                               ErrorKind::InvalidData);
            }
            into.append(buffer.data(), n);
        }
        if (ec == asio::error::eof || ec == asio::error::broken_pipe || ec.value() == ERROR_BROKEN_PIPE)
            co_return ok();
        if (ec) {
            co_await rethrow_if_cancelled(ec);
            if (stop_is_job) ::TerminateJobObject(stop_target, kKilledExitCode);
            else ::TerminateProcess(stop_target, kKilledExitCode);
            co_return asio_error(ec);
        }
    }
}

// Ends the child when the timer expires, so that the reads and the exit wait that race the
// timer complete (Windows handles give no cancellation of their own reads here).
awaitable<bool> expire(asio::steady_timer& timer, HANDLE stop_target, bool stop_is_job) {
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(use_awaitable));
    if (ec) co_return false;
    if (stop_is_job) ::TerminateJobObject(stop_target, kKilledExitCode);
    else ::TerminateProcess(stop_target, kKilledExitCode);
    co_return true;
}

awaitable<Result<void>> wait_for_exit(asio::windows::object_handle& process) {
    auto [ec] = co_await process.async_wait(asio::experimental::as_tuple(use_awaitable));
    if (ec) {
        co_await rethrow_if_cancelled(ec);
        co_return asio_error(ec);
    }
    co_return ok();
}

Result<HANDLE> duplicate(HANDLE h) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return last_windows_error();
    return copy;
}

bool names_a_path(std::string_view program) {
    return program.find_first_of("\\/:") != std::string_view::npos;
}

}  // namespace

Result<std::string> resolve_program(const std::string& program) {
    if (program.empty()) return windows_error(ERROR_FILE_NOT_FOUND);
    if (names_a_path(program)) return program;
    auto path = get_env("PATH");
    auto pathext = get_env("PATHEXT");
    std::optional<std::string_view> path_view, pathext_view;
    if (path) path_view = *path;
    if (pathext) pathext_view = *pathext;
    auto found = search_windows_path(program, path_view, pathext_view, [](const std::string& candidate) {
        auto attrs = stat_path(utf8_path(candidate));
        return attrs.ok() && attrs->regular;
    });
    if (!found) return windows_error(ERROR_FILE_NOT_FOUND);
    return *found;
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

void Fd::reset() {
    if (fd_ >= 0) {
        ::CloseHandle(reinterpret_cast<HANDLE>(fd_));
        fd_ = -1;
    }
}

std::vector<std::string> environment_snapshot() {
    std::vector<std::string> env;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return env;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
        env.push_back(to_utf8(entry));
    ::FreeEnvironmentStringsW(block);
    return env;
}

void set_environment_entry(std::vector<std::string>& env, std::string_view name, std::string_view value) {
    // Windows compares variable names without regard to case.
    auto same_name = [name](const std::string& entry) {
        // A name may itself start with "=" (the hidden per-drive folders): look past it.
        const std::size_t eq = entry.find('=', 1);
        if (eq == std::string::npos || eq != name.size()) return false;
        for (std::size_t i = 0; i < eq; ++i) {
            char a = entry[i], b = name[i];
            if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
            if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
            if (a != b) return false;
        }
        return true;
    };
    std::string entry = std::string(name) + "=" + std::string(value);
    for (auto& existing : env) {
        if (same_name(existing)) {
            existing = std::move(entry);
            return;
        }
    }
    env.push_back(std::move(entry));
}

std::string os_error_message(int code) {
    std::string text = Error::from_windows_error(static_cast<unsigned long>(code)).text();
    const std::size_t suffix = text.rfind(" (os error ");
    if (suffix != std::string::npos) text.erase(suffix);
    return text;
}

void reap_in_background(int) {
    // A Windows process leaves nothing behind to reap: its handle is all there is.
}

Result<ChildProcess> ChildProcess::spawn(const ChildOptions& options) {
    const std::string path = TRY(resolve_program(options.program));
    const CommandLine command = TRY(command_line_of(path, options.program, options.args));

    ChildProcess child;
    child.own_group_ = options.new_process_group;
    child.kill_on_drop_ = options.kill_on_drop;
    Fd child_ends[3];
    const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    Fd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
    const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int target = 0; target < 3; ++target) {
        switch (modes[target]) {
            case Stdio::Inherit: child_ends[target] = TRY(inherited_standard(standard[target])); break;
            case Stdio::Null: child_ends[target] = TRY(null_device(target == 0)); break;
            case Stdio::Pipe: {
                const DWORD bytes = target == 1 && options.stdout_pipe_bytes > 0
                                        ? static_cast<DWORD>(options.stdout_pipe_bytes)
                                        : kDefaultPipeBytes;
                auto pipe = TRY(make_pipe(target != 0, bytes));
                *parent_ends[target] = std::move(pipe.parent);
                child_ends[target] = std::move(pipe.child);
                break;
            }
        }
    }

    // Only the three standard handles pass to the child, whatever else is inheritable.
    std::vector<HANDLE> inherited;
    for (const auto& end : child_ends) {
        HANDLE h = handle_of(end);
        if (end.is_open() && std::find(inherited.begin(), inherited.end(), h) == inherited.end())
            inherited.push_back(h);
    }
    OneAttributeList attribute_list;
    const LPPROC_THREAD_ATTRIBUTE_LIST attributes = TRY(attribute_list.init());
    if (!inherited.empty() &&
        !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr))
        return last_windows_error();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_ends[0].is_open() ? handle_of(child_ends[0]) : nullptr;
    startup.StartupInfo.hStdOutput = child_ends[1].is_open() ? handle_of(child_ends[1]) : nullptr;
    startup.StartupInfo.hStdError = child_ends[2].is_open() ? handle_of(child_ends[2]) : nullptr;
    startup.lpAttributeList = attributes;

    std::wstring block;
    if (options.env) block = environment_block(*options.env);
    const std::wstring cwd = options.cwd.empty() ? std::wstring() : TRY(wide_path(options.cwd));
    std::wstring line = command.line;  // CreateProcessW may write into it

    // Where dropping the child kills it, the job made here ends its whole tree; the child is
    // started suspended so that it is in the job before it can start children of its own.
    if (options.kill_on_drop) {
        HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
        if (job == nullptr) return last_windows_error();
        child.job_ = fd_of(job);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
            return last_windows_error();
    }
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (options.kill_on_drop) flags |= CREATE_SUSPENDED;
    if (options.new_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(command.application.c_str(), line.data(), nullptr, nullptr, !inherited.empty(), flags,
                          options.env ? block.data() : nullptr, cwd.empty() ? nullptr : cwd.c_str(),
                          &startup.StartupInfo, &info))
        return last_windows_error();
    child.pidfd_ = fd_of(info.hProcess);
    child.pid_ = static_cast<int>(info.dwProcessId);
    if (options.kill_on_drop) {
        if (!::AssignProcessToJobObject(handle_of(child.job_), info.hProcess)) {
            Error error = last_windows_error();
            ::TerminateProcess(info.hProcess, kKilledExitCode);
            ::CloseHandle(info.hThread);
            return error.context("cannot put the child process in its job");
        }
        ::ResumeThread(info.hThread);
    }
    ::CloseHandle(info.hThread);
    for (auto& end : child_ends) end.reset();
    return child;
}

void ChildProcess::release() {
    // Closing the job's last handle ends every process in it (kill_on_drop); without a job
    // the child runs on, and nothing is left to reap.
    if (kill_on_drop_ && !status_ && pidfd_.is_open()) (void)kill();
    job_.reset();
    pidfd_.reset();
    pid_ = -1;
}

Result<void> ChildProcess::kill() {
    if (status_ || !pidfd_.is_open()) return ok();
    const BOOL done = job_.is_open() ? ::TerminateJobObject(handle_of(job_), kKilledExitCode)
                                     : ::TerminateProcess(handle_of(pidfd_), kKilledExitCode);
    if (!done) {
        const DWORD err = ::GetLastError();
        // A child that has ended already cannot be terminated: that is no failure.
        if (::WaitForSingleObject(handle_of(pidfd_), 0) == WAIT_OBJECT_0) return ok();
        return windows_error(err);
    }
    return ok();
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (status_) return status_;
    if (!pidfd_.is_open()) return windows_error(ERROR_INVALID_HANDLE);
    const DWORD rc = ::WaitForSingleObject(handle_of(pidfd_), 0);
    if (rc == WAIT_TIMEOUT) return std::optional<ExitStatus>();
    if (rc != WAIT_OBJECT_0) return last_windows_error();
    status_ = TRY(exit_status_of(handle_of(pidfd_)));
    return status_;
}

Result<ExitStatus> ChildProcess::wait_blocking() {
    if (status_) return *status_;
    if (!pidfd_.is_open()) return windows_error(ERROR_INVALID_HANDLE);
    if (::WaitForSingleObject(handle_of(pidfd_), INFINITE) != WAIT_OBJECT_0) return last_windows_error();
    status_ = TRY(exit_status_of(handle_of(pidfd_)));
    return *status_;
}

awaitable<Result<ExitStatus>> ChildProcess::wait() {
    if (status_) co_return *status_;
    if (!pidfd_.is_open()) co_return windows_error(ERROR_INVALID_HANDLE);
    auto copy = duplicate(handle_of(pidfd_));
    if (!copy) co_return copy.release_error();
    auto ex = co_await asio::this_coro::executor;
    asio::windows::object_handle process(ex, *copy);
    auto waited = co_await wait_for_exit(process);
    if (!waited) co_return waited.release_error();
    auto status = exit_status_of(handle_of(pidfd_));
    if (!status) co_return status.release_error();
    status_ = *status;
    co_return *status_;
}

awaitable<Result<ChildOutput>> ChildProcess::wait_with_output(
    std::size_t cap, std::optional<std::chrono::steady_clock::time_point> deadline) {
    using namespace asio::experimental::awaitable_operators;
    if (!pidfd_.is_open()) co_return windows_error(ERROR_INVALID_HANDLE);
    auto ex = co_await asio::this_coro::executor;
    asio::windows::stream_handle out(ex), err(ex);
    asio::error_code ec;
    if (stdout_.is_open()) out.assign(reinterpret_cast<HANDLE>(stdout_.release()), ec);
    if (!ec && stderr_.is_open()) err.assign(reinterpret_cast<HANDLE>(stderr_.release()), ec);
    if (ec) co_return asio_error(ec);
    auto copy = duplicate(handle_of(pidfd_));
    if (!copy) co_return copy.release_error();
    asio::windows::object_handle process(ex, *copy);
    const bool by_job = job_.is_open();
    HANDLE target = by_job ? handle_of(job_) : handle_of(pidfd_);

    ChildOutput output;
    asio::steady_timer timer(ex);
    if (deadline) timer.expires_at(*deadline);
    else timer.expires_at(asio::steady_timer::time_point::max());
    auto all = drain(out, output.out, cap, target, by_job) && drain(err, output.err, cap, target, by_job) &&
               wait_for_exit(process);
    auto timeout = expire(timer, target, by_job);
    auto first = co_await (std::move(all) || std::move(timeout));
    if (first.index() == 1) co_return fail("child did not finish in time", ErrorKind::TimedOut);
    auto& results = std::get<0>(first);
    for (Result<void>* r : {&std::get<0>(results), &std::get<1>(results), &std::get<2>(results)}) {
        if (!r->ok()) {
            (void)kill();
            co_return r->release_error();
        }
    }
    auto status = exit_status_of(handle_of(pidfd_));
    if (!status) co_return status.release_error();
    status_ = *status;
    output.status = *status;
    co_return output;
}

Result<ChildOutput> ChildProcess::wait_with_output_blocking(std::chrono::nanoseconds limit, std::size_t cap) {
    if (!pidfd_.is_open()) return windows_error(ERROR_INVALID_HANDLE);
    const auto until = std::chrono::steady_clock::now() + limit;
    ChildOutput output;
    struct Stream {
        Fd fd;
        std::string* into;
        HANDLE event = nullptr;
        OVERLAPPED overlapped{};
        std::vector<char> buffer;
        bool pending = false;
        bool done = false;
        ~Stream() {
            if (pending) {
                ::CancelIoEx(reinterpret_cast<HANDLE>(fd.get()), &overlapped);
                DWORD n = 0;
                ::GetOverlappedResult(reinterpret_cast<HANDLE>(fd.get()), &overlapped, &n, TRUE);
            }
            if (event != nullptr) ::CloseHandle(event);
        }
    };
    Stream streams[2];
    streams[0].fd = std::move(stdout_);
    streams[0].into = &output.out;
    streams[1].fd = std::move(stderr_);
    streams[1].into = &output.err;
    auto failed = [this](Error e) -> Result<ChildOutput> {
        (void)kill();
        return e;
    };
    for (auto& s : streams) {
        s.done = !s.fd.is_open();
        if (s.done) continue;
        s.event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (s.event == nullptr) return failed(last_windows_error());
        s.buffer.resize(kReadChunkBytes);
    }
    bool exited = false;
    for (;;) {
        // Start a read on each open stream that has none under way; take what completes at once.
        for (auto& s : streams) {
            while (!s.done && !s.pending) {
                std::memset(&s.overlapped, 0, sizeof s.overlapped);
                s.overlapped.hEvent = s.event;
                DWORD n = 0;
                HANDLE h = reinterpret_cast<HANDLE>(s.fd.get());
                if (::ReadFile(h, s.buffer.data(), kReadChunkBytes, &n, &s.overlapped) ||
                    ::GetLastError() == ERROR_IO_PENDING) {
                    s.pending = true;
                    break;
                }
                const DWORD e = ::GetLastError();
                if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) s.done = true;
                else return failed(windows_error(e));
            }
        }
        if (streams[0].done && streams[1].done && exited) break;
        HANDLE waits[3];
        DWORD count = 0;
        int which[3];
        for (int k = 0; k < 2; ++k) {
            if (streams[k].pending) {
                which[count] = k;
                waits[count++] = streams[k].event;
            }
        }
        if (!exited) {
            which[count] = 2;
            waits[count++] = handle_of(pidfd_);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return failed(fail("child did not finish in time", ErrorKind::TimedOut));
        const DWORD ms = static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
        const DWORD rc = ::WaitForMultipleObjects(count, waits, FALSE, ms);
        if (rc == WAIT_TIMEOUT) return failed(fail("child did not finish in time", ErrorKind::TimedOut));
        if (rc >= WAIT_OBJECT_0 + count) return failed(last_windows_error());
        const int k = which[rc - WAIT_OBJECT_0];
        if (k == 2) {
            exited = true;
            continue;
        }
        Stream& s = streams[k];
        DWORD n = 0;
        const BOOL got = ::GetOverlappedResult(reinterpret_cast<HANDLE>(s.fd.get()), &s.overlapped, &n, FALSE);
        s.pending = false;
        ::ResetEvent(s.event);
        if (!got) {
            const DWORD e = ::GetLastError();
            if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) {
                s.done = true;
                continue;
            }
            return failed(windows_error(e));
        }
        if (passes_output_cap(s.into->size(), n, cap))
            return failed(fail("child output is larger than " + std::to_string(cap) + " bytes", ErrorKind::InvalidData));
        s.into->append(s.buffer.data(), n);
    }
    status_ = TRY(exit_status_of(handle_of(pidfd_)));
    output.status = *status_;
    return output;
}

}  // namespace vesk::platform
