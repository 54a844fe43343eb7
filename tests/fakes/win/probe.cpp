// A Windows parent and pipe client for the forwarder's tests (forward_test.py).
//
//   probe.exe spawn [--job] [--overlapped] [--on-eof kill|exit] COMMAND_LINE
//       Starts COMMAND_LINE as given (CreateProcessW parses nothing of it: the child reads it
//       with CommandLineToArgvW) with three anonymous pipes, and relays this process's standard
//       input to the child and the child's output and error to its own, while the child runs.
//       --overlapped gives the child named-pipe ends opened for overlapped I/O instead (both
//       ends overlapped, as an asynchronous parent may make them).
//       --job puts the child into a job that kills its processes when its last handle closes.
//       When this process's input ends, the child's input is closed; --on-eof kill then
//       terminates the child instead, --on-eof exit ends this process (and so closes the job).
//       Exits with the child's exit status once the child's output has ended.
//   probe.exe pipe NAME TEXT [PAUSE_MS]
//       Opens the named pipe NAME (waiting while every instance is busy, and saying "busy" on
//       standard error the first time), writes TEXT, waits PAUSE_MS (a slow reader), reads
//       until the server ends and prints what it read. Exit 0, or 2 when the pipe cannot be
//       opened ("open failed: error N").
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

constexpr DWORD kChunk = 64 * 1024;
constexpr DWORD kBusyWaitMs = 20000;

std::wstring wide(const char* text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    out.pop_back();
    return out;
}

// Pipes are read and written with an OVERLAPPED and a wait, which serves ends opened either
// way; other handles synchronously.
bool io(HANDLE h, bool reading, char* data, DWORD size, DWORD& done) {
    if (GetFileType(h) != FILE_TYPE_PIPE)
        return (reading ? ReadFile(h, data, size, &done, nullptr) : WriteFile(h, data, size, &done, nullptr)) != FALSE;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = reading ? ReadFile(h, data, size, &done, &ov) : WriteFile(h, data, size, &done, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &done, TRUE);
    CloseHandle(ov.hEvent);
    return ok != FALSE;
}

void write_all(HANDLE h, const char* data, DWORD size) {
    while (size > 0) {
        DWORD done = 0;
        if (!io(h, false, const_cast<char*>(data), size, done) || done == 0) return;
        data += done;
        size -= done;
    }
}

void print(HANDLE h, const std::string& text) { write_all(h, text.data(), static_cast<DWORD>(text.size())); }

struct Copy {
    HANDLE from;
    HANDLE to;
};

DWORD WINAPI copy(void* arg) {
    Copy* c = static_cast<Copy*>(arg);
    std::vector<char> buf(kChunk);
    DWORD n = 0;
    while (io(c->from, true, buf.data(), kChunk, n) && n > 0) write_all(c->to, buf.data(), n);
    return 0;
}

// A pipe of which both ends are overlapped; r is the server end, for reading.
bool overlapped_pipe(HANDLE& r, HANDLE& w, SECURITY_ATTRIBUTES* inherit) {
    static int count = 0;
    std::wstring name = L"\\\\.\\pipe\\probe-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++count);
    r = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, kChunk, kChunk, 0, inherit);
    if (r == INVALID_HANDLE_VALUE) return false;
    w = CreateFileW(name.c_str(), GENERIC_WRITE, 0, inherit, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    return w != INVALID_HANDLE_VALUE;
}

int spawn(bool job, bool overlapped, const std::string& on_eof, const std::wstring& command_line) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
    if (overlapped) {
        if (!overlapped_pipe(in_r, in_w, &inherit) || !overlapped_pipe(out_r, out_w, &inherit) ||
            !overlapped_pipe(err_r, err_w, &inherit))
            return 89;
    } else if (!CreatePipe(&in_r, &in_w, &inherit, 0) || !CreatePipe(&out_r, &out_w, &inherit, 0) ||
               !CreatePipe(&err_r, &err_w, &inherit, 0)) {
        return 90;
    }
    // Only the child's ends are inherited.
    SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_r;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    PROCESS_INFORMATION pi{};
    std::wstring line = command_line;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
        print(GetStdHandle(STD_ERROR_HANDLE), "probe: CreateProcessW failed: error " + std::to_string(GetLastError()) + "\n");
        return 91;
    }
    if (job) {
        HANDLE j = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (j == nullptr || !SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
            !AssignProcessToJobObject(j, pi.hProcess)) {
            print(GetStdHandle(STD_ERROR_HANDLE), "probe: job object failed: error " + std::to_string(GetLastError()) + "\n");
            TerminateProcess(pi.hProcess, 92);
            return 92;
        }
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    CloseHandle(in_r);
    CloseHandle(out_w);
    CloseHandle(err_w);
    Copy out{out_r, GetStdHandle(STD_OUTPUT_HANDLE)};
    Copy err{err_r, GetStdHandle(STD_ERROR_HANDLE)};
    HANDLE threads[2] = {CreateThread(nullptr, 0, copy, &out, 0, nullptr), CreateThread(nullptr, 0, copy, &err, 0, nullptr)};
    // Standard input, here in the main thread: its end is what --on-eof acts on.
    Copy in{GetStdHandle(STD_INPUT_HANDLE), in_w};
    copy(&in);
    if (on_eof == "kill") TerminateProcess(pi.hProcess, 9);
    if (on_eof == "exit") ExitProcess(93);
    CloseHandle(in_w);
    WaitForSingleObject(pi.hProcess, INFINITE);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<int>(code);
}

int pipe_client(const std::wstring& name, const std::string& text, DWORD pause_ms) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    bool said_busy = false;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (;;) {
        pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        DWORD error = GetLastError();
        if (error != ERROR_PIPE_BUSY) {
            print(err, "open failed: error " + std::to_string(error) + "\n");
            return 2;
        }
        if (!said_busy) print(err, "busy\n");
        said_busy = true;
        WaitNamedPipeW(name.c_str(), kBusyWaitMs);
    }
    write_all(pipe, text.data(), static_cast<DWORD>(text.size()));
    Sleep(pause_ms);
    Copy c{pipe, GetStdHandle(STD_OUTPUT_HANDLE)};
    copy(&c);
    CloseHandle(pipe);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The command line of `spawn` is the rest of this process's own, untouched.
    if (argc >= 3 && std::string(argv[1]) == "spawn") {
        bool job = false;
        bool overlapped = false;
        std::string on_eof;
        int i = 2;
        for (; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "--job") job = true;
            else if (a == "--overlapped") overlapped = true;
            else if (a == "--on-eof" && i + 1 < argc) on_eof = argv[++i];
            else break;
        }
        if (i >= argc) return 64;
        // The child's command line: the last argument, as this process got it.
        int wargc = 0;
        wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
        std::wstring line = wargv[wargc - 1];
        return spawn(job, overlapped, on_eof, line);
    }
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "pipe")
        return pipe_client(wide(argv[2]), argv[3], argc == 5 ? static_cast<DWORD>(std::atoi(argv[4])) : 0);
    print(GetStdHandle(STD_ERROR_HANDLE), "usage: probe.exe spawn [--job] [--overlapped] [--on-eof kill|exit] COMMAND_LINE | probe.exe pipe NAME TEXT [PAUSE_MS]\n");
    return 64;
}
