// Files for the phone through a real `vesk serve` (plain HTTP on loopback): the fake tavro's
// snapshot places panes in test folders (a repository made with real git), python3 and curl
// ask as a phone would, and every answer is checked as the phone sees it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "support/child_run.h"
#include "support/git_repo.h"
#include "support/pairing.h"
#include "support/python_oracle.h"
#include "support/api_call.h"
#include "support/serve_fixture.h"
#include "support/serve_process.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

using Answer = support::ApiAnswer;

// The JSON text the gateway writes for `value` (Python's separators, ASCII escapes).
std::string python_json(const ojson& value) {
    return support::run_python("import json, sys\nprint(json.dumps(json.loads(sys.stdin.read())), end='')\n",
                               value.dump());
}

class FilesEndToEnd : public support::ServeFixture<> {
protected:
    FilesEndToEnd() : ServeFixture("vesk-e2e-files", "home") {}

    void SetUp() override {
        ServeFixture::SetUp();
        if (HasFatalFailure()) return;
        work_ = fs::canonical(temp_.path()).string() + "/work";
        fs::create_directories(work_ + "/proj/src");
        support::git_init(work_ + "/proj");
        support::write_file(work_ + "/proj/a.txt", "1");
        support::write_file(work_ + "/proj/src/x.c", "1");
        support::git_commit_all(work_ + "/proj");
        support::write_file(work_ + "/proj/a.txt", "2");
        support::write_file(work_ + "/proj/src/x.c", "2");
        fs::create_directories(work_ + "/proj/new");
        support::write_file(work_ + "/proj/new/n", "n");
        support::write_file(work_ + "/proj/ten.bin", "0123456789");
        support::write_file(work_ + "/proj/a\"b.txt", "quoted");
        support::write_file(work_ + "/proj/big.bin", std::string(1001, 'b'));
        snapshot("p1");
    }
    void snapshot(const ojson& focused) {
        const ojson panes = {{{"pane_id", "p1"}, {"cwd", work_ + "/proj/src"}}};
        ojson snap = {{"panes", panes}, {"focused_pane_id", focused}};
        fake_.script({{"api snapshot", {{"json", {{"result", {{"snapshot", snap}}}}}}}});
    }
    void serve() {
        ASSERT_NO_FATAL_FAILURE(start({"--insecure"}, {{"VESK_TAVRO_PATH", testing::FakeTavro::program()},
                                                       {"FAKE_TAVRO_LOG", fake_.log_path()},
                                                       {"FAKE_TAVRO_SCENARIO", fake_.scenario_path()}}));
        token_ = support::pair_device(VESK_BINARY, home(), serve_->port()).token;
        ASSERT_FALSE(token_.empty());
        fake_.clear_calls();
    }

    Answer send(const std::string& request_line, const std::string& body = "", const std::string& headers = "") {
        return support::api_call(serve_->port(), token_, request_line, body, 30s, headers);
    }
    Answer post(const std::string& path, const ojson& body) { return send("POST " + path, body.dump()); }

    // curl with the bearer token; `extra` before the URL. Its standard output is the body.
    support::RunOutcome curl(const std::vector<std::string>& extra, const std::string& query) {
        std::vector<std::string> args = {"-sS", "-H", "Authorization: Bearer " + token_};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(serve_->base_url(false) + "/api/fs/download?" + query);
        return support::run_to_end("/usr/bin/curl", args, support::private_home_env(home()), temp_.path(), "curl");
    }
    Answer download(const std::string& query, const std::string& headers = "") {
        return send("GET /api/fs/download?" + query, "", headers);
    }
    std::size_t open_descriptors() {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(serve_->child().pid()) + "/fd")) {
            (void)entry;
            ++n;
        }
        return n;
    }

    testing::FakeTavro fake_;
    std::string work_;
    std::string token_;
};

TEST_F(FilesEndToEnd, ListingAndReadsOnTheDirectRoad) {
    ASSERT_NO_FATAL_FAILURE(serve());
    const Answer listed = post("/api/fs/list", {{"pane", "p1"}, {"path", ""}});
    ASSERT_EQ(listed.status, 200) << listed.body;
    const ojson answer = ojson::parse(listed.body);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["result"]["git"], true);
    EXPECT_EQ(answer["result"]["root"], work_ + "/proj");
    EXPECT_EQ(answer["result"]["start"], "src");
    std::map<std::string, std::string> git;
    for (const auto& e : answer["result"]["entries"]) git[e["name"]] = e.value("git", "");
    EXPECT_EQ(git["a.txt"], "M");
    EXPECT_EQ(git["new"], "?");
    EXPECT_EQ(git["src"], "\u2022");
    EXPECT_EQ(git["ten.bin"], "?");
    EXPECT_EQ(listed.body, python_json(answer));

    const Answer outside = post("/api/fs/read", {{"pane", "p1"}, {"path", "../x"}});
    EXPECT_EQ(outside.status, 502);
    EXPECT_EQ(outside.body, python_json({{"error", "路径超出了这个窗格的工作目录"}, {"detail", nullptr}}));

    fs::resize_file(work_ + "/proj/ten.bin", 8388609);
    const Answer huge = post("/api/fs/read", {{"pane", "p1"}, {"path", "ten.bin"}, {"raw", true}});
    EXPECT_EQ(huge.status, 502);
    EXPECT_EQ(huge.body, python_json({{"error", "文件太大（8192 KB），不在手机上显示"}, {"detail", nullptr}}));

    // Unknown paths are the request's fault; the other methods do not reach the handlers.
    EXPECT_EQ(post("/api/fs/stat", {{"pane", "p1"}}).body, R"({"error": "unknown path /api/fs/stat"})");
    const Answer post_download = post("/api/fs/download", {{"pane", "p1"}});
    EXPECT_EQ(post_download.status, 400);
    EXPECT_EQ(post_download.body, R"({"error": "unknown path /api/fs/download"})");
    EXPECT_EQ(send("GET /api/fs/list").status, 404);
    const Answer head = send("HEAD /api/fs/download?path=ten.bin");
    EXPECT_EQ(head.status, 404);
    EXPECT_EQ(head.body, "");

    snapshot(nullptr);
    fake_.clear_calls();
    const Answer nobody = post("/api/fs/read", {{"path", "a.txt"}});
    EXPECT_EQ(nobody.status, 502);
    EXPECT_EQ(nobody.body, python_json({{"error", "找不到窗格 （没有聚焦的窗格）"}, {"detail", nullptr}}));
}

TEST_F(FilesEndToEnd, ThePaneLookupIsKeptForTenSeconds) {
    ASSERT_NO_FATAL_FAILURE(serve());
    const ojson read = {{"pane", "p1"}, {"path", "a.txt"}};
    ASSERT_EQ(post("/api/fs/read", read).status, 200);
    std::this_thread::sleep_for(5s);
    ASSERT_EQ(post("/api/fs/read", read).status, 200);
    EXPECT_EQ(fake_.calls().size(), 1u);
    std::this_thread::sleep_for(5500ms);
    ASSERT_EQ(post("/api/fs/read", read).status, 200);
    EXPECT_EQ(fake_.calls().size(), 2u);
}

TEST_F(FilesEndToEnd, DownloadsWithCurl) {
    ASSERT_NO_FATAL_FAILURE(serve());
    // Warm up: each worker sets up its I/O the first time it serves a connection.
    for (int i = 0; i < 24; ++i) ASSERT_EQ(download("pane=p1&path=ten.bin").status, 200);
    const std::size_t descriptors = open_descriptors();

    const Answer too_big = download("pane=p1&path=big.bin&limit=1000");
    EXPECT_EQ(too_big.status, 413);
    EXPECT_EQ(too_big.body, python_json({{"error", "文件太大（1001 字节），超过下载上限 1000 字节"},
                                         {"detail", {{"size", 1001}, {"limit", 1000}}}}));

    const Answer beyond = download("pane=p1&path=ten.bin", "Range: bytes=10-\r\n");
    EXPECT_EQ(beyond.status, 416);
    EXPECT_TRUE(beyond.has_header("Content-Range: bytes */10")) << beyond.head;
    EXPECT_EQ(beyond.body, python_json({{"error", "请求的范围超出文件末尾"}, {"detail", {{"size", 10}}}}));

    const Answer first = download("pane=p1&path=ten.bin", "Range: bytes=0-0\r\n");
    EXPECT_EQ(first.status, 206);
    EXPECT_TRUE(first.has_header("Content-Range: bytes 0-0/10")) << first.head;
    EXPECT_TRUE(first.has_header("Content-Length: 1"));
    EXPECT_EQ(first.body, "0");
    for (const char* range : {"bytes=-5", "bytes=0-1,4-5", "bytes=5-3"}) {
        const Answer whole = download("pane=p1&path=ten.bin", std::string("Range: ") + range + "\r\n");
        EXPECT_EQ(whole.status, 200) << range;
        EXPECT_EQ(whole.body, "0123456789") << range;
    }

    const Answer plain = download("pane=p1&path=ten.bin");
    ASSERT_EQ(plain.status, 200);
    const std::size_t etag_at = plain.head.find("\r\nETag: ");
    ASSERT_NE(etag_at, std::string::npos);
    const std::string etag = plain.head.substr(etag_at + 8, plain.head.find("\r\n", etag_at + 2) - etag_at - 8);
    EXPECT_TRUE(etag.starts_with("\"10-")) << etag;
    EXPECT_TRUE(plain.has_header("Accept-Ranges: bytes"));
    EXPECT_TRUE(plain.has_header("Cache-Control: no-store"));
    EXPECT_TRUE(plain.has_header("Content-Type: application/octet-stream"));
    const std::string order = plain.head.substr(plain.head.find("Content-Disposition"));
    EXPECT_LT(order.find("ETag"), order.find("Last-Modified"));
    EXPECT_LT(order.find("Last-Modified"), order.find("Accept-Ranges"));
    EXPECT_EQ(download("pane=p1&path=ten.bin", "Range: bytes=2-3\r\nIf-Range: " + etag + "\r\n").status, 206);
    EXPECT_EQ(download("pane=p1&path=ten.bin", "Range: bytes=2-3\r\nIf-Range: W/" + etag + "\r\n").status, 200);
    EXPECT_EQ(download("pane=p1&path=ten.bin", "Range: bytes=2-3\r\nIf-Range: Thu, 01 Jan 2099 00:00:00 GMT\r\n").status,
              200);

    const Answer quoted = download("pane=p1&path=a%22b.txt");
    EXPECT_TRUE(quoted.has_header("Content-Disposition: attachment; filename=\"a_b.txt\"; filename*=UTF-8''a%22b.txt"))
        << quoted.head;
    EXPECT_TRUE(quoted.has_header("Content-Type: text/plain; charset=utf-8"));

    const Answer missing = download("pane=p1&path=nothing.txt");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, python_json({{"error", "读不了这个文件：No such file or directory (os error 2)"},
                                         {"detail", nullptr}}));
    EXPECT_EQ(download("pane=p1&path=src").body, python_json({{"error", "不是文件：src"}, {"detail", nullptr}}));
    EXPECT_EQ(download("pane=p1&path=").status, 400);
    EXPECT_EQ(download("pane=p1&path=..%2Fx").status, 403);
    EXPECT_EQ(download("pane=p1&path=a%3Ab").body, python_json({{"error", "路径无效"}, {"detail", nullptr}}));
    EXPECT_EQ(download("pane=nope&path=a.txt").status, 404);

    // A resumed download: curl asks for the rest of what it has and appends it.
    std::string content;
    for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
    support::write_file(work_ + "/proj/resume.dat", content);
    {
        // Out of the page cache: its first pieces are read on the blocking pool.
        const int fd = ::open((work_ + "/proj/resume.dat").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    const fs::path out = temp_.path() / "resume.out";
    support::write_file(out, content.substr(0, 123457));
    const auto resumed = curl({"-C", "-", "-o", out.string()}, "pane=p1&path=resume.dat&limit=1000000");
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    const std::string sums = support::run_python(
        "import hashlib, sys\nfor p in sys.argv[1:] or sys.stdin.read().split():\n"
        "    print(hashlib.sha256(open(p, 'rb').read()).hexdigest())\n",
        out.string() + " " + work_ + "/proj/resume.dat");
    const auto lines = support::split_lines(sums);
    ASSERT_EQ(lines.size(), 3u) << sums;  // two sums and the empty rest after the last line
    EXPECT_EQ(lines[0].size(), 64u);
    EXPECT_EQ(lines[0], lines[1]);

    // Children and their pipes are gone a moment after their answers; nothing stays open.
    for (int i = 0; i < 50 && open_descriptors() > descriptors; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_LE(open_descriptors(), descriptors);
}

TEST_F(FilesEndToEnd, AStalledReaderEndsItsDownload) {
    ASSERT_NO_FATAL_FAILURE(serve());
    fs::resize_file(work_ + "/proj/ten.bin", 256 * 1024 * 1024);
    support::RawConnection conn = connect();
    conn.send("GET /api/fs/download?pane=p1&path=ten.bin&limit=536870912 HTTP/1.1\r\nHost: x\r\n"
              "Authorization: Bearer " + token_ + "\r\n\r\n");
    const auto head = conn.read_until_count("\r\n\r\n", 1, 30s);
    ASSERT_NE(head.bytes.find("200 OK"), std::string::npos);
    std::this_thread::sleep_for(80s);  // the gateway gives up one piece's write after 75 s
    const auto rest = conn.read_until_closed(30s);
    EXPECT_TRUE(rest.closed);
    EXPECT_LT(head.bytes.size() + rest.bytes.size(), 64u * 1024 * 1024);
}

TEST_F(FilesEndToEnd, AFileChangedDuringItsDownloadIsCutShort) {
    ASSERT_NO_FATAL_FAILURE(serve());
    const std::uint64_t size = 64 * 1024 * 1024;
    fs::resize_file(work_ + "/proj/ten.bin", size);
    support::RawConnection conn = connect();
    conn.send("GET /api/fs/download?pane=p1&path=ten.bin&limit=536870912 HTTP/1.1\r\nHost: x\r\n"
              "Authorization: Bearer " + token_ + "\r\n\r\n");
    const auto head = conn.read_until_count("\r\n\r\n", 1, 30s);
    ASSERT_NE(head.bytes.find("200 OK"), std::string::npos);
    // The reader holds back, so the last piece is still to come when the file changes.
    std::this_thread::sleep_for(500ms);
    fs::last_write_time(work_ + "/proj/ten.bin", fs::file_time_type::clock::now() - 1h);
    const auto rest = conn.read_until_closed(60s);
    EXPECT_TRUE(rest.closed);  // not kept alive: the body fell short of its Content-Length
    const std::size_t body = head.bytes.size() - (head.bytes.find("\r\n\r\n") + 4) + rest.bytes.size();
    EXPECT_LT(body, size);
    EXPECT_GE(body, size - 65536);
}

TEST_F(FilesEndToEnd, AHangingGitLeavesTheListingWithoutStatus) {
    support::write_file(home() / "bin" / "git", "#!/bin/sh\nsleep 30 & echo $! >> '" +
                                                  (temp_.path() / "git-pids").string() + "'\nwait\n");
    fs::permissions(home() / "bin" / "git", fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(serve());
    const auto began = std::chrono::steady_clock::now();
    const Answer listed = post("/api/fs/list", {{"pane", "p1"}, {"start", true}});
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_LT(took, 11s);
    const ojson answer = ojson::parse(listed.body);
    EXPECT_EQ(answer["result"]["git"], false);
    EXPECT_EQ(answer["result"]["root"], work_ + "/proj/src");  // no top-level in time
    std::this_thread::sleep_for(500ms);
    for (const std::string& pid : support::split_lines(support::read_file(temp_.path() / "git-pids"))) {
        if (pid.empty()) continue;
        EXPECT_FALSE(fs::exists("/proc/" + pid + "/cmdline") &&
                     !support::read_file("/proc/" + pid + "/cmdline").empty())
            << "sleep " << pid << " still runs";
    }
}

}  // namespace
}  // namespace vesk
