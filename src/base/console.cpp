#include "base/console.h"

#include <cstdio>
#include <mutex>

namespace vesk {

namespace {

class StdConsole final : public Console {
public:
    void out(std::string_view text) override { write(stdout, text); }
    void err(std::string_view text) override { write(stderr, text); }

private:
    void write(std::FILE* stream, std::string_view text) {
        std::lock_guard<std::mutex> hold(lock_);
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
    }
    std::mutex lock_;
};

}  // namespace

Console& std_console() {
    static StdConsole console;
    return console;
}

}  // namespace vesk
