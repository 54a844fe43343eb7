// Pseudo consoles on Windows: a program's output through the console where a console attaches
// to it, and everywhere the pipes, the reader's stop and idle limits, the writer, resizing, the
// program's exit and the end of the output once the console is closed.
#include "platform/pty.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/process.h"

namespace vesk::platform {
namespace {

bool under_wine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

PtyCommand cmd(const std::string& line) {
    PtyCommand command;
    command.program = "cmd.exe";
    command.args = {"/d", "/c", line};
    command.env = environment_snapshot();
    return command;
}

// Reads until the end of the output or `limit`, whichever comes first.
std::string read_all(PtyEnd& reader, std::chrono::milliseconds limit, bool* ended) {
    std::string out;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + limit;
    *ended = false;
    while (std::chrono::steady_clock::now() < until) {
        auto read = reader.read_some(buf, sizeof buf, nullptr, std::chrono::milliseconds(200));
        if (!read) {
            ADD_FAILURE() << read.error().text();
            break;
        }
        if (read->outcome == PtyEnd::Outcome::End) {
            *ended = true;
            break;
        }
        if (read->outcome == PtyEnd::Outcome::Data) out.append(buf, read->size);
    }
    return out;
}

TEST(Pty, TheProgramsOutputComesThroughTheConsoleAndEndsWithIt) {
    auto pair = open_pty(24, 80);
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    auto reader = pair->master.reader();
    ASSERT_TRUE(reader.ok());
    auto child = PtyChild::spawn(pair->slave, cmd("echo vesk-pty-marker"));
    ASSERT_TRUE(child.ok()) << child.error().text();
    pair->slave.reset();
    auto resized = pair->master.resize(30, 100);
    std::thread waiter([&] {
        auto status = child->wait_and_reap(std::chrono::milliseconds(100));
        EXPECT_TRUE(status.ok());
    });
    bool ended = false;
    const std::string out = read_all(*reader, std::chrono::seconds(20), &ended);
    waiter.join();
    // The console is closed once the program has exited: the output ends.
    EXPECT_TRUE(ended);
    if (out.find("vesk-pty-marker") == std::string::npos && under_wine())
        GTEST_SKIP() << "Wine 8's CreatePseudoConsole answers S_OK and the program starts, but it is not "
                        "attached to it (it writes to the test's own console) and nothing reaches the "
                        "output pipe (measured "
                     << out.size() << " bytes); ResizePseudoConsole answers "
                     << (resized.ok() ? std::string("S_OK") : resized.error().text());
    EXPECT_TRUE(resized.ok()) << resized.error().text();
    EXPECT_NE(out.find("vesk-pty-marker"), std::string::npos) << out;
}

TEST(Pty, ReaderStopsOnTheSignalAndAfterTheIdleLimit) {
    auto pair = open_pty(24, 80);
    ASSERT_TRUE(pair.ok());
    auto reader = pair->master.reader();
    ASSERT_TRUE(reader.ok());
    auto stop = PtyStop::create();
    ASSERT_TRUE(stop.ok());
    char buf[64];
    // Nothing runs on the console yet: only its own start-up bytes may come, then nothing.
    PtyEnd::Outcome outcome = PtyEnd::Outcome::Data;
    for (int i = 0; i < 20 && outcome == PtyEnd::Outcome::Data; ++i) {
        auto read = reader->read_some(buf, sizeof buf, &*stop, std::chrono::milliseconds(100));
        ASSERT_TRUE(read.ok()) << read.error().text();
        outcome = read->outcome;
    }
    EXPECT_EQ(outcome, PtyEnd::Outcome::Idle);
    EXPECT_FALSE(stop->raised());
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop->raise();
    });
    auto read = reader->read_some(buf, sizeof buf, &*stop);
    raiser.join();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->outcome, PtyEnd::Outcome::Stopped);
    EXPECT_TRUE(stop->raised());
}

TEST(Pty, TheWriterTakesInputUntilTheProgramIsGone) {
    auto pair = open_pty(24, 80);
    ASSERT_TRUE(pair.ok());
    auto writer = pair->master.writer();
    auto reader = pair->master.reader();
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(reader.ok());
    auto stop = PtyStop::create();
    ASSERT_TRUE(stop.ok());
    auto child = PtyChild::spawn(pair->slave, cmd("set /p line= & echo got %line%"));
    ASSERT_TRUE(child.ok()) << child.error().text();
    pair->slave.reset();
    EXPECT_TRUE(writer->write_all("typed\r\n", *stop).ok());
    // Killing ends the program; the waiter then closes the console and the output ends.
    child->killer().terminate();
    auto status = child->wait_and_reap(std::chrono::milliseconds(100));
    ASSERT_TRUE(status.ok());
    bool ended = false;
    (void)read_all(*reader, std::chrono::seconds(10), &ended);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(pair->master.resize(10, 10).ok()) << "the console is closed";
}

}  // namespace
}  // namespace vesk::platform
