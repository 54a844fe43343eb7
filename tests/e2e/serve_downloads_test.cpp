// Downloads that phones give up on, against a running `vesk serve` over TLS: eight phones
// (tests/support/drop_downloads.py) ask for ranges of a 50 MB file, read a little of each
// and drop the connection, with a reset or a plain close. The gateway watched from /proc: its
// descriptors and its resident memory, while they drop and after.
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "support/child_run.h"
#include "support/pairing.h"
#include "support/proc.h"
#include "support/serve_fixture.h"
#include "support/serve_process.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// Resident memory only means something without the sanitizers' shadow memory and quarantine.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCheckResidentMemory = false;
#else
constexpr bool kCheckResidentMemory = true;
#endif

constexpr std::uint64_t kFileBytes = 50'000'000;
constexpr int kPhones = 8;
constexpr int kLoadSeconds = 10;
constexpr std::size_t kBytesPerMiB = 1024 * 1024;
constexpr rlim_t kDescriptorLimit = 1024;
// An open download holds its socket and, while its pane is looked up, a child's two pipes
// and its process handle, or, while it sends, its file and the file's second handle.
constexpr std::size_t kDescriptorsPerDownload = 5;
constexpr std::size_t kDescriptorSlack = 16;
constexpr auto kBackToBaseline = 1s;
constexpr auto kMemorySettle = 10s;
constexpr std::size_t kMemoryMarginBytes = 64 * kBytesPerMiB;

std::size_t open_descriptors(int pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    return n;
}

class DroppedDownloads : public support::ServeFixture<> {
protected:
    DroppedDownloads() : ServeFixture("vesk-e2e-downloads", "home") {}

    void SetUp() override {
        ServeFixture::SetUp();
        if (HasFatalFailure()) return;
        work_ = fs::canonical(temp_.path()).string() + "/work";
        fs::create_directories(work_);
        support::write_file(work_ + "/big.bin", "");
        fs::resize_file(work_ + "/big.bin", kFileBytes);
        const ojson panes = {{{"pane_id", "p1"}, {"cwd", work_}}};
        const ojson snap = {{"panes", panes}, {"focused_pane_id", "p1"}};
        fake_.script({{"api snapshot", {{"json", {{"result", {{"snapshot", snap}}}}}}}});
        ASSERT_NO_FATAL_FAILURE(start({}, {{"VESK_TAVRO_PATH", testing::FakeTavro::program()},
                                           {"FAKE_TAVRO_LOG", fake_.log_path()},
                                           {"FAKE_TAVRO_SCENARIO", fake_.scenario_path()}}));
        token_ = support::pair_device(VESK_BINARY, home(), serve_->port(), "e2e phone", true).token;
        ASSERT_FALSE(token_.empty());
    }

    int gateway() { return serve_->child().pid(); }

    support::ChildRun phones(int count, double seconds) {
        return support::ChildRun("/usr/bin/python3",
                                 {std::string(VESK_SOURCE_DIR) + "/tests/support/drop_downloads.py",
                                  std::to_string(serve_->port()), token_, "big.bin",
                                  std::to_string(kFileBytes), std::to_string(count), std::to_string(seconds)},
                                 support::private_home_env(home()), temp_.path(),
                                 "phones-" + std::to_string(++runs_));
    }

    testing::FakeTavro fake_;
    std::string work_;
    std::string token_;
    int runs_ = 0;
};

TEST_F(DroppedDownloads, DroppedDownloadsGiveBackTheirDescriptorsAndMemory) {
    // A gateway that may hold no more than this many descriptors, as a small host would give it.
    const rlimit few{kDescriptorLimit, kDescriptorLimit};
    ASSERT_EQ(::prlimit(gateway(), RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);
    {  // warmed up: pools, the pane lookup's cache, the first TLS sessions
        auto warm = phones(2, 1.0);
        ASSERT_EQ(warm.wait_exit(60s), 0) << warm.err();
    }
    std::this_thread::sleep_for(1500ms);
    const std::size_t base_fds = open_descriptors(gateway());
    const std::size_t base_rss = support::resident_bytes(gateway());

    auto load = phones(kPhones, kLoadSeconds);
    std::size_t peak_fds = 0;
    std::size_t peak_rss = 0;
    while (load.running()) {
        peak_fds = std::max(peak_fds, open_descriptors(gateway()));
        peak_rss = std::max(peak_rss, support::resident_bytes(gateway()));
        std::this_thread::sleep_for(5ms);
    }
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_EQ(load.wait_exit(1s), 0) << load.err();
    while (open_descriptors(gateway()) > base_fds && std::chrono::steady_clock::now() - ended < 10s) {
        std::this_thread::sleep_for(1ms);
    }
    const auto settled = std::chrono::steady_clock::now() - ended;
    const std::size_t after_fds = open_descriptors(gateway());
    std::this_thread::sleep_until(ended + kMemorySettle);
    const std::size_t after_rss = support::resident_bytes(gateway());

    const ojson report = ojson::parse(load.out());
    std::printf("dropped downloads: %s\n", report.dump().c_str());
    std::printf("dropped downloads: descriptors %zu at rest, %zu at the peak, %zu after (%lld ms after the last drop);"
                " resident memory %zu KiB at rest, %zu KiB at the peak, %zu KiB %lld s after\n",
                base_fds, peak_fds, after_fds,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(settled).count()),
                base_rss / 1024, peak_rss / 1024, after_rss / 1024,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kMemorySettle).count()));

    // Every download was answered with its range; none failed for want of a descriptor.
    EXPECT_GT(report["downloads"].get<int>(), kPhones);
    EXPECT_EQ(report["answers"].size(), 1u) << report.dump();
    EXPECT_EQ(report["answers"].value("206", 0), report["downloads"].get<int>()) << report.dump();
    EXPECT_EQ(report["failure_count"], 0) << report.dump();
    EXPECT_EQ(report["cut_short"], 0) << report.dump();
    EXPECT_EQ(serve_->child().out().find("accept error"), std::string::npos) << serve_->child().out();

    // A dropped connection is closed at once: no more descriptors than the open downloads need.
    EXPECT_LE(peak_fds, base_fds + kPhones * kDescriptorsPerDownload + kDescriptorSlack);
    EXPECT_LE(after_fds, base_fds);
    EXPECT_LE(settled, kBackToBaseline);
    if (kCheckResidentMemory) {
        EXPECT_LE(after_rss, base_rss + kMemoryMarginBytes);
    }
}

}  // namespace
}  // namespace vesk
