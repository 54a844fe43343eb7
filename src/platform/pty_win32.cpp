// Pseudo consoles on Windows (ConPTY): the console reads its input from one pipe and writes
// its output to another; this side holds overlapped ends of both, driven by Asio's stream
// handles. The program runs attached to the console, in a job of its own that ends what it
// leaves running.
#include "platform/ptyjob_win32.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/windows/object_handle.hpp>
#include <asio/windows/stream_handle.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cmdline_win32.h"
#include "platform/procattr_win32.h"
#include "platform/widetext_win32.h"

namespace vesk::platform {

namespace {

// The buffer of each of the console's pipes.
constexpr DWORD kPipeBytes = 64 * 1024;
constexpr UINT kKilledExitCode = 1;

HANDLE handle_of(const Fd& fd) { return reinterpret_cast<HANDLE>(fd.get()); }
Fd fd_of(HANDLE h) { return Fd(reinterpret_cast<NativeHandle>(h)); }

std::atomic<unsigned long> pipe_serial{0};

// A pipe whose end on this side is overlapped and whose other end, for the console, is plain.
struct ConsolePipe {
    Fd ours;
    Fd theirs;
};
Result<ConsolePipe> make_console_pipe(bool we_read) {
    const std::wstring name = L"\\\\.\\pipe\\vesk-pty-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++pipe_serial) + L"-" + std::to_wstring(::GetTickCount64());
    HANDLE ours = ::CreateNamedPipeW(
        name.c_str(), (we_read ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                          FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBytes, kPipeBytes, 0,
        nullptr);
    if (ours == INVALID_HANDLE_VALUE) return last_windows_error();
    ConsolePipe pipe;
    pipe.ours = fd_of(ours);
    HANDLE theirs = ::CreateFileW(name.c_str(), we_read ? GENERIC_WRITE : GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
    if (theirs == INVALID_HANDLE_VALUE) return last_windows_error();
    pipe.theirs = fd_of(theirs);
    return pipe;
}

Result<Fd> duplicate(const Fd& fd) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle_of(fd), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return last_windows_error();
    return fd_of(copy);
}

// A failed HRESULT as the error of its Windows code where it carries one.
Error hresult_error(HRESULT hr) {
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return windows_error(HRESULT_CODE(hr));
    return windows_error(static_cast<unsigned long>(hr));
}

// The console's side of the pipe has closed: everything it wrote before has been read.
bool is_end(DWORD code) {
    return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA ||
           code == ERROR_HANDLE_EOF;
}
bool is_end(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::broken_pipe || is_end(static_cast<DWORD>(ec.value()));
}

}  // namespace

void PtyConsole::close() {
    HPCON closing = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        output.reset();
        input.reset();
        closing = std::exchange(console, nullptr);
    }
    // Outside the lock: a resize meanwhile fails at once instead of waiting for the close.
    if (closing != nullptr) ::ClosePseudoConsole(closing);
}

void PtyKiller::Shared::end_session() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (job.is_open()) ::TerminateJobObject(handle_of(job), kKilledExitCode);
    }
    // No program is left to write to the console: closing it ends its output for the reader.
    if (console) console->close();
}

struct PtyStream::Io {
    explicit Io(const Executor& ex) : handle(ex) {}
    asio::windows::stream_handle handle;
    bool stopped = false;
    bool reading = false;  // a read waits for bytes
};

PtyStream::PtyStream(const Executor& ex, PtyEnd end) : io_(std::make_shared<Io>(ex)) {
    if (!end.fd_.is_open()) return;
    HANDLE raw = reinterpret_cast<HANDLE>(end.fd_.release());
    asio::error_code ec;
    io_->handle.assign(raw, ec);
    if (ec) ::CloseHandle(raw);  // the stream stays closed: its reads and writes fail
}

bool PtyStream::is_open() const { return io_ && io_->handle.is_open(); }

void PtyStream::stop() {
    if (!io_) return;
    io_->stopped = true;
    if (io_->reading) {
        asio::error_code ignored;
        io_->handle.cancel(ignored);
    }
}

void PtyStream::close() {
    if (!io_) return;
    asio::error_code ignored;
    io_->handle.close(ignored);
}

// A pipe gives no readiness, so a read is a read: a stop or a time limit cancels it (a read
// that had bytes by then completes with them all the same), and once stopped the pipe is
// peeked at before each read, which then only starts when bytes are there. A wait that is
// cancelled while its task is not only makes the loop look again.
awaitable<Result<PtyStream::Read>> PtyStream::read_some(char* data, std::size_t size, bool heed_stop,
                                                        std::chrono::milliseconds idle) {
    using asio::experimental::as_tuple;
    std::shared_ptr<Io> io = io_;
    if (!io) co_return fail("the terminal is closed", ErrorKind::BrokenPipe);
    for (;;) {
        if (!io->handle.is_open()) co_return fail("the terminal is closed", ErrorKind::BrokenPipe);
        if (heed_stop && io->stopped) {
            DWORD ready = 0;
            if (!::PeekNamedPipe(io->handle.native_handle(), nullptr, 0, nullptr, &ready, nullptr)) {
                const DWORD err = ::GetLastError();
                if (is_end(err)) co_return Read{Outcome::End, 0};
                co_return windows_error(err);
            }
            if (ready == 0) co_return Read{Outcome::Stopped, 0};
        }

        auto timed_out = std::make_shared<bool>(false);
        std::optional<asio::steady_timer> timer;
        if (idle.count() >= 0) {
            timer.emplace(io->handle.get_executor());
            timer->expires_after(idle);
            timer->async_wait([weak = std::weak_ptr<Io>(io), timed_out](const asio::error_code& ec) {
                if (ec) return;
                *timed_out = true;
                if (auto live = weak.lock()) {
                    asio::error_code ignored;
                    live->handle.cancel(ignored);
                }
            });
        }
        io->reading = true;
        const std::size_t chunk = std::min<std::size_t>(size, 1u << 30);
        auto [ec, n] = co_await io->handle.async_read_some(asio::buffer(data, chunk), as_tuple(use_awaitable));
        io->reading = false;
        if (timer) timer->cancel();
        if (n > 0) co_return Read{Outcome::Data, n};
        if (is_end(ec) || !ec) co_return Read{Outcome::End, 0};  // a read of nothing: the end
        if (ec == asio::error::operation_aborted) {
            co_await rethrow_if_cancelled(ec);
            if (*timed_out) co_return Read{Outcome::Idle, 0};
            continue;
        }
        co_return asio_error(ec);
    }
}

awaitable<Result<void>> PtyStream::write_all(std::string_view bytes) {
    using asio::experimental::as_tuple;
    std::shared_ptr<Io> io = io_;
    while (!bytes.empty()) {
        if (!io || !io->handle.is_open()) co_return fail("the terminal is closed", ErrorKind::BrokenPipe);
        const std::size_t chunk = std::min<std::size_t>(bytes.size(), 1u << 30);
        auto [ec, n] = co_await io->handle.async_write_some(asio::buffer(bytes.data(), chunk), as_tuple(use_awaitable));
        bytes.remove_prefix(n);
        if (ec == asio::error::operation_aborted) {
            co_await rethrow_if_cancelled(ec);
            continue;
        }
        if (is_end(ec)) co_return fail("the terminal is closed", ErrorKind::BrokenPipe);
        if (ec) co_return asio_error(ec);
    }
    co_return ok();
}

Result<void> PtyMaster::resize(std::uint16_t rows, std::uint16_t cols) {
    std::lock_guard<std::mutex> lock(console_->mutex);
    if (console_->console == nullptr) return windows_error(ERROR_INVALID_HANDLE);
    const HRESULT hr = ::ResizePseudoConsole(console_->console, COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)});
    if (FAILED(hr)) return hresult_error(hr);
    return ok();
}

Result<PtyEnd> PtyMaster::reader() const {
    std::lock_guard<std::mutex> lock(console_->mutex);
    if (!console_->output.is_open()) return windows_error(ERROR_INVALID_HANDLE);
    return PtyEnd(TRY(duplicate(console_->output)));
}

Result<PtyEnd> PtyMaster::writer() const {
    std::lock_guard<std::mutex> lock(console_->mutex);
    if (!console_->input.is_open()) return windows_error(ERROR_INVALID_HANDLE);
    return PtyEnd(TRY(duplicate(console_->input)));
}

Result<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols) {
    auto input = TRY(make_console_pipe(false));
    auto output = TRY(make_console_pipe(true));
    auto console = std::make_shared<PtyConsole>();
    const HRESULT hr = ::CreatePseudoConsole(COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)},
                                             handle_of(input.theirs), handle_of(output.theirs), 0, &console->console);
    if (FAILED(hr)) return hresult_error(hr);
    // The console holds its own copies of its ends: once it is closed, the output ends.
    input.theirs.reset();
    output.theirs.reset();
    console->input = std::move(input.ours);
    console->output = std::move(output.ours);
    return PtyPair{PtyMaster(console), PtySlave(console)};
}

void PtyKiller::terminate() const {
    if (!shared_) return;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->reaped) return;
    if (shared_->job.is_open()) ::TerminateJobObject(handle_of(shared_->job), kKilledExitCode);
    else if (shared_->process.is_open()) ::TerminateProcess(handle_of(shared_->process), kKilledExitCode);
}

Result<PtyChild> PtyChild::spawn(const PtySlave& slave, const PtyCommand& command) {
    const auto& console = slave.console();
    if (!console || console->console == nullptr) return windows_error(ERROR_INVALID_HANDLE);
    const std::string path = TRY(resolve_program(command.program));
    const CommandLine line = TRY(command_line_of(path, command.program, command.args));

    OneAttributeList attribute_list;
    const LPPROC_THREAD_ATTRIBUTE_LIST attributes = TRY(attribute_list.init());
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console->console,
                                     sizeof(HPCON), nullptr, nullptr))
        return last_windows_error();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes;
    // Standard handles given and null: the program's come from the pseudo console, never this
    // process's own (which, redirected to a pipe or the log, would otherwise pass to it).
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    std::wstring block;
    for (const auto& entry : command.env) {
        block += to_wide(entry);
        block += L'\0';
    }
    if (command.env.empty()) block += L'\0';
    block += L'\0';
    const std::wstring cwd = command.cwd.empty() ? std::wstring() : TRY(wide_path(command.cwd));
    std::wstring text = line.line;

    auto shared = std::make_shared<PtyKiller::Shared>();
    shared->console = console;
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return last_windows_error();
    shared->job = fd_of(job);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return last_windows_error();
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(line.application.c_str(), text.data(), nullptr, nullptr, FALSE,
                          EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, block.data(),
                          cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo, &info))
        return last_windows_error();
    shared->process = fd_of(info.hProcess);
    shared->pid = static_cast<int>(info.dwProcessId);
    if (!::AssignProcessToJobObject(job, info.hProcess)) {
        Error error = last_windows_error();
        ::TerminateProcess(info.hProcess, kKilledExitCode);
        ::CloseHandle(info.hThread);
        return error.context("cannot put the program in its job");
    }
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    return PtyChild(std::move(shared), Fd());
}

PtyChild::~PtyChild() {
    if (!shared_) return;
    PtyKiller(shared_).terminate();
}

int PtyChild::pid() const { return shared_ ? shared_->pid : -1; }

awaitable<Result<void>> PtyChild::exited() {
    if (!shared_ || !shared_->process.is_open()) co_return fail("the child process was moved away", ErrorKind::InvalidInput);
    // A copy of the process handle for the wait: the object handle closes what it is given.
    auto copy = duplicate(shared_->process);
    if (!copy) co_return copy.release_error();
    auto ex = co_await asio::this_coro::executor;
    asio::windows::object_handle process(ex, reinterpret_cast<HANDLE>(copy->release()));
    // Signalled once the program has exited; its handle keeps its exit code for reap().
    auto [ec] = co_await process.async_wait(asio::experimental::as_tuple(use_awaitable));
    if (ec) {
        co_await rethrow_if_cancelled(ec);
        co_return asio_error(ec);
    }
    co_return ok();
}

Result<ExitStatus> PtyChild::reap() {
    if (!shared_ || !shared_->process.is_open()) return fail("the child process was moved away", ErrorKind::InvalidInput);
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->reaped) return fail("the child process was already reaped");
    }
    // What is left of the session goes, the program too if it still runs.
    shared_->end_session();
    HANDLE process = handle_of(shared_->process);
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return last_windows_error();
    DWORD code = 0;
    const bool got = ::GetExitCodeProcess(process, &code) != 0;
    const DWORD err = got ? ERROR_SUCCESS : ::GetLastError();
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->reaped = true;
    }
    if (!got) return windows_error(err);
    ExitStatus status;
    status.code = static_cast<int>(code);
    return status;
}

}  // namespace vesk::platform
