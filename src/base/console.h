// Where a command prints: the process's standard output and standard error, or two buffers
// in tests. Writes are whole texts; the standard console flushes after each.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

class Console {
public:
    virtual ~Console() = default;
    virtual void out(std::string_view text) = 0;
    virtual void err(std::string_view text) = 0;
};

// The process's standard output and standard error (safe to use from any thread).
Console& std_console();

// Hands every text of std_console() to `route` instead of writing it (a queue in front of the
// streams, say); null writes them again. `route` must live for the rest of the process.
void route_std_console(Console* route);

class BufferConsole final : public Console {
public:
    void out(std::string_view text) override { out_text += text; }
    void err(std::string_view text) override { err_text += text; }
    std::string out_text;
    std::string err_text;
};

}  // namespace vesk
