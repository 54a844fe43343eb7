// The Windows side of the forwarded test doubles (see README.md beside this file).
//
// One Windows console program. A copy of it named after a Linux fake (tavro.exe,
// tavro-core.exe, schtasks.exe, ...) connects to forward_host.py over loopback TCP and has the
// host run that fake: the command line, the environment and the current folder go over, the
// three standard streams are streamed both ways while the fake runs, and the fake's exit
// status becomes this process's. When this process dies the connection drops and the host
// kills the fake's process group.
//
// Named `forward.exe` it takes a mode as its first argument:
//   forward.exe run NAME ARGS...             forward to the fake NAME
//   forward.exe serve-pipe --pipe NAME --unix PATH [--instances N] [--ready FILE]
//                                            serve the named pipe NAME; every client is
//                                            bridged to the Unix stream socket PATH
//
// The host's port and token come from the file vesk-forward.cfg beside the executable, or
// from the file named by VESK_FORWARD_CONFIG (lines "port=N" and "token=TEXT").
//
// Wire format: frames of [type: 1 byte][length: 4 bytes, little endian][payload]. The first
// frame is the header 'H'; then 'I' (standard input bytes) and 'E' (end of standard input)
// go to the host, 'O' and 'R' (standard output and error bytes) and 'X' (exit status, 4
// bytes, little endian) come back. The pipe bridge sends the header only and then raw bytes.
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD kIoChunkBytes = 64 * 1024;
constexpr DWORD kPipeBufferBytes = 64 * 1024;
constexpr int kDefaultPipeInstances = 4;
// Exit statuses of the forwarder's own failures (a fake never reaches them by itself).
constexpr UINT kExitNoHost = 251;    // no configuration or no connection to the host
constexpr UINT kExitHostLost = 252;  // the host went away before the fake's exit status came
constexpr UINT kExitUsage = 253;

std::string to_utf8(const wchar_t* text, int length = -1) {
    if (length == 0) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    if (length < 0 && !out.empty()) out.pop_back();  // the terminating NUL
    return out;
}

std::wstring to_wide(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

void write_all(HANDLE h, const char* data, size_t size);

void say(const std::string& text) {
    std::string line = "vesk-forward: " + text + "\n";
    write_all(GetStdHandle(STD_ERROR_HANDLE), line.data(), line.size());
}

std::wstring own_path() {
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

// "tavro" for C:\bin\tavro.exe (letter case kept, the extension dropped).
std::string own_name() {
    std::wstring path = own_path();
    size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos) name.resize(dot);
    return to_utf8(name.c_str());
}

struct Config {
    std::string port;
    std::string token;
};

bool read_config(Config& config) {
    std::wstring path;
    wchar_t env[32768];
    DWORD n = GetEnvironmentVariableW(L"VESK_FORWARD_CONFIG", env, 32768);
    if (n > 0 && n < 32768) {
        path = env;
    } else {
        path = own_path();
        size_t slash = path.find_last_of(L"\\/");
        path = path.substr(0, slash + 1) + L"vesk-forward.cfg";
    }
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        say("cannot open the configuration " + to_utf8(path.c_str()) + " (error " +
            std::to_string(GetLastError()) + ")");
        return false;
    }
    std::string text;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
    CloseHandle(f);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("port=", 0) == 0) config.port = line.substr(5);
        if (line.rfind("token=", 0) == 0) config.token = line.substr(6);
        at = end + 1;
    }
    if (config.port.empty() || config.token.empty()) {
        say("the configuration " + to_utf8(path.c_str()) + " lacks port= or token=");
        return false;
    }
    return true;
}

// ---- the connection to the host ----

SOCKET connect_host(const Config& config) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return INVALID_SOCKET;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo("127.0.0.1", config.port.c_str(), &hints, &found) != 0) return INVALID_SOCKET;
    // No handle of this program may outlive it in a child: WSA_FLAG_NO_HANDLE_INHERIT.
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s != INVALID_SOCKET && connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
        closesocket(s);
        s = INVALID_SOCKET;
    }
    freeaddrinfo(found);
    if (s != INVALID_SOCKET) {
        BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    } else {
        say("cannot reach the host at 127.0.0.1:" + config.port + " (error " + std::to_string(WSAGetLastError()) + ")");
    }
    return s;
}

bool send_all(SOCKET s, const char* data, size_t size) {
    while (size > 0) {
        int n = send(s, data, static_cast<int>(size > kIoChunkBytes ? kIoChunkBytes : size), 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool recv_all(SOCKET s, char* data, size_t size) {
    while (size > 0) {
        int n = recv(s, data, static_cast<int>(size), 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t get_u32(const char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

void put_text(std::string& out, const std::string& text) {
    put_u32(out, static_cast<uint32_t>(text.size()));
    out += text;
}

void put_list(std::string& out, const std::vector<std::string>& items) {
    put_u32(out, static_cast<uint32_t>(items.size()));
    for (const std::string& item : items) put_text(out, item);
}

bool send_frame(SOCKET s, char type, const char* data, size_t size) {
    std::string head(1, type);
    put_u32(head, static_cast<uint32_t>(size));
    return send_all(s, head.data(), head.size()) && send_all(s, data, size);
}

// Header: token, mode ("run" or "unix"), target (the fake's name or the socket path), the
// current folder, the arguments, the environment ("NAME=value" each).
bool send_header(SOCKET s, const Config& config, const std::string& mode, const std::string& target,
                 const std::vector<std::string>& args) {
    std::string payload;
    put_text(payload, config.token);
    put_text(payload, mode);
    put_text(payload, target);
    wchar_t cwd[32768];
    DWORD n = GetCurrentDirectoryW(32768, cwd);
    put_text(payload, n > 0 && n < 32768 ? to_utf8(cwd) : std::string());
    put_list(payload, args);
    std::vector<std::string> env;
    wchar_t* block = GetEnvironmentStringsW();
    for (wchar_t* p = block; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) {
        if (*p == L'=') continue;  // the per-drive folders ("=C:=C:\x") are no variables
        env.push_back(to_utf8(p));
    }
    if (block != nullptr) FreeEnvironmentStringsW(block);
    put_list(payload, env);
    return send_frame(s, 'H', payload.data(), payload.size());
}

// ---- standard handles ----

bool is_pipe(HANDLE h) { return GetFileType(h) == FILE_TYPE_PIPE; }

// A pipe end handed over by the parent may have been opened for overlapped I/O; reading or
// writing it with an OVERLAPPED and waiting serves both kinds. Files and consoles are used
// synchronously (an OVERLAPPED would give them an offset).
bool pipe_io(HANDLE h, bool reading, char* data, DWORD size, DWORD& done) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = reading ? ReadFile(h, data, size, &done, &ov) : WriteFile(h, data, size, &done, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &done, TRUE);
    CloseHandle(ov.hEvent);
    return ok != FALSE;
}

void write_all(HANDLE h, const char* data, size_t size) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    bool pipe = is_pipe(h);
    while (size > 0) {
        DWORD chunk = size > kIoChunkBytes ? kIoChunkBytes : static_cast<DWORD>(size);
        DWORD done = 0;
        bool ok = pipe ? pipe_io(h, false, const_cast<char*>(data), chunk, done)
                       : WriteFile(h, data, chunk, &done, nullptr) != FALSE;
        if (!ok || done == 0) return;  // the reader is gone: the rest is dropped, as a fake's would be
        data += done;
        size -= done;
    }
}

struct StdinPump {
    SOCKET socket;
};

DWORD WINAPI pump_stdin(void* arg) {
    SOCKET s = static_cast<StdinPump*>(arg)->socket;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in != nullptr && in != INVALID_HANDLE_VALUE) {
        bool pipe = is_pipe(in);
        std::vector<char> buf(kIoChunkBytes);
        for (;;) {
            DWORD n = 0;
            bool ok = pipe ? pipe_io(in, true, buf.data(), kIoChunkBytes, n)
                           : ReadFile(in, buf.data(), kIoChunkBytes, &n, nullptr) != FALSE;
            if (!ok) break;                 // ERROR_BROKEN_PIPE: the writer closed its end
            if (n == 0 && !pipe) break;     // end of a file or console input
            if (n == 0) continue;           // a zero-length write into the pipe
            if (!send_frame(s, 'I', buf.data(), n)) return 0;
        }
    }
    send_frame(s, 'E', nullptr, 0);
    return 0;
}

// ---- run: one fake ----

int run_fake(const std::string& name, const std::vector<std::string>& args) {
    Config config;
    if (!read_config(config)) return kExitNoHost;
    SOCKET s = connect_host(config);
    if (s == INVALID_SOCKET) return kExitNoHost;
    if (!send_header(s, config, "run", name, args)) {
        say("the host closed the connection");
        return kExitHostLost;
    }
    StdinPump pump{s};
    HANDLE thread = CreateThread(nullptr, 0, pump_stdin, &pump, 0, nullptr);
    if (thread != nullptr) CloseHandle(thread);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    std::vector<char> buf;
    for (;;) {
        char head[5];
        if (!recv_all(s, head, 5)) break;
        uint32_t size = get_u32(head + 1);
        buf.resize(size);
        if (!recv_all(s, buf.data(), size)) break;
        if (head[0] == 'O') write_all(out, buf.data(), size);
        if (head[0] == 'R') write_all(err, buf.data(), size);
        if (head[0] == 'X' && size == 4) {
            // Everything the fake wrote came before this frame and is written: end here,
            // whatever the standard-input pump is blocked in.
            ExitProcess(get_u32(buf.data()));
        }
    }
    say("the host went away before " + name + " ended");
    return kExitHostLost;
}

// ---- serve-pipe: the named-pipe bridge ----

struct PipeServer {
    std::wstring name;
    std::string unix_path;
    Config config;
};

struct Bridge {
    HANDLE pipe;
    SOCKET socket;
};

// Client -> socket, until the client closes its end (or the instance is disconnected).
DWORD WINAPI pipe_to_socket(void* arg) {
    Bridge* b = static_cast<Bridge*>(arg);
    std::vector<char> buf(kPipeBufferBytes);
    for (;;) {
        DWORD n = 0;
        if (!pipe_io(b->pipe, true, buf.data(), kPipeBufferBytes, n)) break;
        if (n > 0 && !send_all(b->socket, buf.data(), n)) break;
    }
    shutdown(b->socket, SD_SEND);
    return 0;
}

// Socket -> client, until the far side ends; then the client reads what is left and sees the
// end of the pipe.
void serve_client(const PipeServer& server, HANDLE pipe) {
    SOCKET s = connect_host(server.config);
    char status = 1;
    if (s == INVALID_SOCKET || !send_header(s, server.config, "unix", server.unix_path, {}) ||
        !recv_all(s, &status, 1) || status != 0) {
        // No stream behind the pipe: the client sees its end at once.
        if (s != INVALID_SOCKET) closesocket(s);
        DisconnectNamedPipe(pipe);
        return;
    }
    Bridge bridge{pipe, s};
    HANDLE reader = CreateThread(nullptr, 0, pipe_to_socket, &bridge, 0, nullptr);
    std::vector<char> buf(kPipeBufferBytes);
    for (;;) {
        int n = recv(s, buf.data(), static_cast<int>(buf.size()), 0);
        if (n <= 0) break;
        DWORD done = 0;
        DWORD at = 0;
        while (at < static_cast<DWORD>(n) && pipe_io(pipe, false, buf.data() + at, static_cast<DWORD>(n) - at, done))
            at += done;
        if (at < static_cast<DWORD>(n)) break;  // the client went away
    }
    // Disconnecting throws away what the client has not read yet: wait until it has.
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    if (reader != nullptr) {
        WaitForSingleObject(reader, INFINITE);
        CloseHandle(reader);
    }
    closesocket(s);
}

struct Instance {
    const PipeServer* server;
    HANDLE pipe;
};

// One pipe instance, serving its clients one after another; it stays in place between them,
// so a client never finds the pipe missing while the server runs.
DWORD WINAPI serve_instance(void* arg) {
    Instance* inst = static_cast<Instance*>(arg);
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        BOOL connected = ConnectNamedPipe(inst->pipe, &ov);
        DWORD error = connected ? ERROR_SUCCESS : GetLastError();
        if (error == ERROR_IO_PENDING) {
            DWORD ignored = 0;
            error = GetOverlappedResult(inst->pipe, &ov, &ignored, TRUE) ? ERROR_SUCCESS : GetLastError();
        }
        CloseHandle(ov.hEvent);
        if (error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED) {
            serve_client(*inst->server, inst->pipe);
        } else {
            DisconnectNamedPipe(inst->pipe);
        }
    }
    return 0;
}

bool write_ready(const std::wstring& path) {
    std::wstring tmp = path + L".tmp";
    HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    WriteFile(f, "ready\n", 6, &done, nullptr);
    CloseHandle(f);
    return MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

int serve_pipe(const std::vector<std::string>& args) {
    PipeServer server;
    std::wstring ready;
    int instances = kDefaultPipeInstances;
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--pipe") server.name = to_wide(args[i + 1]);
        else if (args[i] == "--unix") server.unix_path = args[i + 1];
        else if (args[i] == "--instances") instances = std::atoi(args[i + 1].c_str());
        else if (args[i] == "--ready") ready = to_wide(args[i + 1]);
        else {
            say("serve-pipe: unknown option " + args[i]);
            return kExitUsage;
        }
    }
    if (args.size() % 2 != 0 || server.name.empty() || server.unix_path.empty() || instances < 1 ||
        instances >= static_cast<int>(PIPE_UNLIMITED_INSTANCES)) {
        say("usage: forward.exe serve-pipe --pipe NAME --unix PATH [--instances N] [--ready FILE]");
        return kExitUsage;
    }
    if (!read_config(server.config)) return kExitNoHost;
    std::vector<Instance> all(static_cast<size_t>(instances));
    for (int i = 0; i < instances; ++i) {
        DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        HANDLE pipe = CreateNamedPipeW(server.name.c_str(), open_mode,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                       static_cast<DWORD>(instances), kPipeBufferBytes, kPipeBufferBytes, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            say("serve-pipe: cannot create the pipe " + to_utf8(server.name.c_str()) + " (error " +
                std::to_string(GetLastError()) + ")");
            return 1;
        }
        all[static_cast<size_t>(i)] = Instance{&server, pipe};
    }
    for (Instance& inst : all) {
        HANDLE thread = CreateThread(nullptr, 0, serve_instance, &inst, 0, nullptr);
        if (thread != nullptr) CloseHandle(thread);
    }
    if (!ready.empty() && !write_ready(ready)) {
        say("serve-pipe: cannot write " + to_utf8(ready.c_str()));
        return 1;
    }
    Sleep(INFINITE);
    return 0;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; argv != nullptr && i < argc; ++i) args.push_back(to_utf8(argv[i]));
    if (argv != nullptr) LocalFree(argv);

    std::string name = own_name();
    if (_stricmp(name.c_str(), "forward") != 0) return run_fake(name, args);
    if (!args.empty() && args[0] == "run" && args.size() >= 2)
        return run_fake(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    if (!args.empty() && args[0] == "serve-pipe")
        return serve_pipe(std::vector<std::string>(args.begin() + 1, args.end()));
    say("usage: forward.exe run NAME ARGS... | forward.exe serve-pipe --pipe NAME --unix PATH "
        "[--instances N] [--ready FILE]");
    return kExitUsage;
}
