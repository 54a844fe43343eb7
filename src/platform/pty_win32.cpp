// Pseudo consoles on Windows (ConPTY): the console reads its input from one pipe and writes
// its output to another; this side holds overlapped ends of both, so every wait below can also
// see a PtyStop or a time limit. The program runs attached to the console, in a job of its
// own that ends what it leaves running.

// The pseudo console came with Windows 10 1809: its declarations need that version named.
#if !defined(NTDDI_VERSION) || NTDDI_VERSION < 0x0A000006
#undef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000006
#endif

#include "platform/pty.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cmdline_win32.h"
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

Result<Fd> new_event() {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return last_windows_error();
    return fd_of(event);
}

// One overlapped transfer on `pipe`, waited for together with `stop` and at most `wait_ms`
// (INFINITE: no limit). Answers the bytes moved; none when the stop or the limit came first
// (the transfer is then cancelled, unless it completed meanwhile).
struct Transfer {
    std::optional<DWORD> bytes;
    bool stopped = false;
};
Result<Transfer> transfer(HANDLE pipe, HANDLE event, bool reading, char* data, DWORD size, HANDLE stop,
                          DWORD wait_ms) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    ::ResetEvent(event);
    DWORD n = 0;
    const BOOL done = reading ? ::ReadFile(pipe, data, size, &n, &overlapped)
                              : ::WriteFile(pipe, data, size, &n, &overlapped);
    if (!done && ::GetLastError() != ERROR_IO_PENDING) return last_windows_error();
    HANDLE waits[2] = {event, stop};
    const DWORD count = stop != nullptr ? 2 : 1;
    const DWORD rc = ::WaitForMultipleObjects(count, waits, FALSE, wait_ms);
    Transfer out;
    if (rc != WAIT_OBJECT_0) {
        if (rc == WAIT_FAILED) return last_windows_error();
        out.stopped = rc == WAIT_OBJECT_0 + 1;
        ::CancelIoEx(pipe, &overlapped);
    }
    if (!::GetOverlappedResult(pipe, &overlapped, &n, TRUE)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_OPERATION_ABORTED) return out;  // stopped or idle, nothing moved
        return windows_error(err);
    }
    out.bytes = n;
    return out;
}

// A failed HRESULT as the error of its Windows code where it carries one.
Error hresult_error(HRESULT hr) {
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return windows_error(HRESULT_CODE(hr));
    return windows_error(static_cast<unsigned long>(hr));
}

bool is_end(const Error& error) {
    return error.os_code() == ERROR_BROKEN_PIPE || error.os_code() == ERROR_PIPE_NOT_CONNECTED ||
           error.os_code() == ERROR_NO_DATA;
}

}  // namespace

struct PtyConsole {
    HPCON console = nullptr;
    Fd output;  // read end of the console's output
    Fd input;   // write end of the console's input
    std::mutex mutex;

    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        if (console != nullptr) {
            ::ClosePseudoConsole(console);
            console = nullptr;
        }
    }
    ~PtyConsole() { close(); }
};

struct PtyKiller::Shared {
    std::mutex mutex;
    Fd process;
    Fd job;
    int pid = -1;
    bool reaped = false;
    std::shared_ptr<PtyConsole> console;
};

Result<PtyStop> PtyStop::create() { return PtyStop(TRY(new_event())); }

void PtyStop::raise() const { ::SetEvent(handle_of(fd_)); }

bool PtyStop::raised() const { return ::WaitForSingleObject(handle_of(fd_), 0) == WAIT_OBJECT_0; }

Result<PtyEnd::Read> PtyEnd::read_some(char* data, std::size_t size, const PtyStop* stop,
                                       std::chrono::milliseconds idle) {
    if (!fd_.is_open()) return Read{};
    if (!event_.is_open()) event_ = TRY(new_event());
    const DWORD wait_ms = idle.count() < 0 ? INFINITE : static_cast<DWORD>(idle.count());
    HANDLE stop_event = stop != nullptr ? reinterpret_cast<HANDLE>(stop->fd()) : nullptr;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    auto moved = transfer(handle_of(fd_), handle_of(event_), true, data, chunk, stop_event, wait_ms);
    if (!moved) {
        if (is_end(moved.error())) return Read{};
        return moved.release_error();
    }
    if (moved->bytes && *moved->bytes > 0) return Read{Outcome::Data, *moved->bytes};
    if (moved->bytes) return Read{};  // a read of nothing: the end
    if (moved->stopped) return Read{Outcome::Stopped, 0};
    return Read{Outcome::Idle, 0};
}

Result<void> PtyEnd::write_all(std::string_view bytes, const PtyStop& stop) {
    if (!event_.is_open()) event_ = TRY(new_event());
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        auto moved = TRY(transfer(handle_of(fd_), handle_of(event_), false, const_cast<char*>(bytes.data()), chunk,
                                  reinterpret_cast<HANDLE>(stop.fd()), INFINITE));
        if (!moved.bytes) return fail("the terminal's input was stopped", ErrorKind::BrokenPipe);
        if (*moved.bytes == 0) return fail("failed to write whole buffer", ErrorKind::WriteZero);
        bytes.remove_prefix(*moved.bytes);
    }
    return ok();
}

Result<void> PtyEnd::set_blocking() { return ok(); }  // read_blocking waits by itself

Result<std::size_t> PtyEnd::read_blocking(char* data, std::size_t size) {
    auto read = TRY(read_some(data, size, nullptr));
    return read.outcome == Outcome::Data ? read.size : 0;
}

Result<void> PtyMaster::resize(std::uint16_t rows, std::uint16_t cols) {
    std::lock_guard<std::mutex> lock(console_->mutex);
    if (console_->console == nullptr) return windows_error(ERROR_INVALID_HANDLE);
    const HRESULT hr = ::ResizePseudoConsole(console_->console, COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)});
    if (FAILED(hr)) return hresult_error(hr);
    return ok();
}

Result<PtyEnd> PtyMaster::reader() const { return PtyEnd(TRY(duplicate(console_->output))); }

Result<PtyEnd> PtyMaster::writer() const { return PtyEnd(TRY(duplicate(console_->input))); }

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

    SIZE_T list_bytes = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_bytes);
    std::vector<std::uint64_t> list_buffer((list_bytes + 7) / 8 + 1);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_bytes)) return last_windows_error();
    struct ListCloser {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListCloser() { ::DeleteProcThreadAttributeList(list); }
    } closer{attributes};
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
    return PtyChild(std::move(shared));
}

PtyChild::~PtyChild() {
    if (!shared_) return;
    PtyKiller(shared_).terminate();
}

int PtyChild::pid() const { return shared_ ? shared_->pid : -1; }

Result<ExitStatus> PtyChild::wait_and_reap(std::chrono::milliseconds) {
    HANDLE process = handle_of(shared_->process);
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return last_windows_error();
    DWORD code = 0;
    const bool got = ::GetExitCodeProcess(process, &code) != 0;
    const DWORD err = got ? ERROR_SUCCESS : ::GetLastError();
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // What the program left running goes with its job: the Windows form of a hang-up.
        if (shared_->job.is_open()) ::TerminateJobObject(handle_of(shared_->job), kKilledExitCode);
        shared_->reaped = true;
    }
    // No program is left to write to the console: closing it ends its output for the reader.
    if (shared_->console) shared_->console->close();
    if (!got) return windows_error(err);
    ExitStatus status;
    status.code = static_cast<int>(code);
    return status;
}

}  // namespace vesk::platform
