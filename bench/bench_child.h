// What the terminal benchmarks share: the 200 MB file they `cat`, the bare pseudo-terminal
// reader loop their sessions are set against, and a child started with exactly the
// environment given and its two output streams in files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/pty.h"
#include "support/spawn_files.h"
#include "terminal/ptysession.h"

namespace vesk::bench {

inline constexpr std::size_t kCatFileBytes = 200u * 1000 * 1000;
inline constexpr std::size_t kCatLineBytes = 100;  // 99 printable bytes and a line feed

// The file to `cat`, written once into the temporary directory and kept there for later runs.
inline const std::string& cat_data_file() {
    static const std::string path = [] {
        auto dir = std::filesystem::temp_directory_path() / "vesk_pty_bench";
        std::filesystem::create_directories(dir);
        auto file = (dir / "cat-200MB.txt").string();
        if (std::filesystem::exists(file) && std::filesystem::file_size(file) == kCatFileBytes) {
            return file;
        }
        std::string line;
        for (std::size_t i = 0; i + 1 < kCatLineBytes; ++i) line += static_cast<char>('!' + i % 90);
        line += '\n';
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (std::size_t n = 0; n < kCatFileBytes; n += kCatLineBytes) out << line;
        return file;
    }();
    return path;
}

// One bare run: the bytes read, or what kept it from running (then no bytes).
struct BareRun {
    std::size_t bytes = 0;
    std::string error;
};

// One cat of the data file on a fresh pseudo terminal of rows x cols, read to its end by a
// blocking loop with the session's read size.
inline BareRun bare_cat_run(std::uint16_t rows, std::uint16_t cols) {
    using namespace vesk::platform;
    auto pair = open_pty(rows, cols);
    if (!pair) return {0, "no pseudo terminal"};
    PtyCommand command{"cat", {cat_data_file()}, "", environment_snapshot()};
    auto child = PtyChild::spawn(pair->slave, command);
    if (!child) return {0, "cannot run cat"};
    pair->slave.reset();
    auto reader = pair->master.reader();
    if (!reader || !reader->set_blocking()) return {0, "no reader"};
    std::string buffer(vesk::kPtyReadChunk, '\0');
    std::size_t delivered = 0;
    for (;;) {
        auto n = reader->read_blocking(buffer.data(), buffer.size());
        if (!n || *n == 0) break;
        delivered += *n;
    }
    (void)child->wait_and_reap(vesk::kPtyDrainLimit);
    return {delivered, ""};
}

using support::spawn_with_output_files;

}  // namespace vesk::bench
