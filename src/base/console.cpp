#include "base/console.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace vesk {

namespace {

std::atomic<Console*> std_route{nullptr};

class StdConsole final : public Console {
public:
    void out(std::string_view text) override {
        if (Console* route = std_route.load(std::memory_order_acquire)) return route->out(text);
        write(stdout, text);
    }
    void err(std::string_view text) override {
        if (Console* route = std_route.load(std::memory_order_acquire)) return route->err(text);
        write(stderr, text);
    }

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

void route_std_console(Console* route) { std_route.store(route, std::memory_order_release); }

}  // namespace vesk
