// The file requests with the fake tavro's snapshot placing panes in test folders: the pane
// lookup and its cache, the listing and the read as the phone asks for them, and the texts of
// every refusal.
#include "files/fsrequest.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "files/panedir.h"
#include "support/git_repo.h"
#include "support/runtime.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

class FsRequest : public support::TempDirRuntimeTest {
protected:
    FsRequest() : TempDirRuntimeTest("vesk-fsrequest") {}
    void SetUp() override {
        TempDirRuntimeTest::SetUp();
        if (HasFatalFailure()) return;
        real_ = fs::canonical(dir_).string();
        repo_ = real_ + "/repo";
        fs::create_directories(repo_ + "/src/app");
        fs::create_directories(repo_ + "/docs");
        support::git_init(repo_);
        support::write_file(repo_ + "/src/app/main.c", "int main(void);\n");
        support::git_commit_all(repo_);
        support::write_file(repo_ + "/src/app/main.c", "int main;\n");
        fs::create_directories(real_ + "/plain");
        context_ = std::make_shared<FilesContext>(TavroLocator::with_path(testing::FakeTavro::program()), clock_);
        snapshot({{{"pane_id", "p1"}, {"cwd", repo_ + "/src/app"}},
                  {{"pane_id", "w1:p3"}, {"cwd", ""}, {"foreground_cwd", real_ + "/plain"}},
                  {{"pane_id", 12}, {"cwd", real_ + "/plain"}},
                  {{"pane_id", "file"}, {"cwd", repo_ + "/src/app/main.c"}},
                  {{"pane_id", "gone"}, {"cwd", real_ + "/missing"}},
                  {{"pane_id", "creds"}, {"cwd", real_ + "/.aws"}}},
                 "w1:p3");
        fs::create_directories(real_ + "/.aws");
    }
    void snapshot(const ojson& panes, const ojson& focused) {
        ojson snap = {{"workspaces", ojson::array()}, {"panes", panes}, {"focused_pane_id", focused}};
        fake_.script({{"api snapshot", {{"json", {{"result", {{"snapshot", snap}}}}}}}});
    }
    FileResult<Json> request(const std::string& path, const ojson& args) {
        return rt_->block_on(fs_request(context_, path, args));
    }
    std::string failure(const std::string& path, const ojson& args) {
        auto got = request(path, args);
        return got ? "answered" : got.error().message;
    }
    std::size_t snapshot_calls() const { return fake_.calls().size(); }

    testing::FakeTavro fake_;
    VirtualClock clock_;
    std::shared_ptr<FilesContext> context_;
    std::string real_, repo_;
};

TEST_F(FsRequest, ListsThePaneFolderBelowItsRepository) {
    auto started = request("/api/fs/list", {{"pane", "p1"}, {"start", true}, {"path", "docs"}});
    ASSERT_TRUE(started) << started.error().message;
    const Json& answer = *started;
    EXPECT_EQ(answer["ok"], true);
    const Json& result = answer["result"];
    EXPECT_EQ(result["root"], repo_);
    EXPECT_EQ(result["path"], "src/app");
    EXPECT_EQ(result["start"], "src/app");
    EXPECT_EQ(result["git"], true);
    EXPECT_EQ(result["entries"][0]["name"], "main.c");
    EXPECT_EQ(result["entries"][0]["git"], "M");
    std::string last_key;
    for (auto it = result.begin(); it != result.end(); ++it) last_key = it.key();
    EXPECT_EQ(last_key, "start");

    auto docs = request("/api/fs/list", {{"pane", "p1"}, {"path", "docs"}});
    ASSERT_TRUE(docs);
    EXPECT_EQ((*docs)["result"]["path"], "docs");
    EXPECT_EQ((*docs)["result"]["start"], "src/app");

    // The focused pane, through its foreground directory, outside any repository.
    auto focused = request("/api/fs/list", ojson::object());
    ASSERT_TRUE(focused);
    EXPECT_EQ((*focused)["result"]["pane"], "w1:p3");
    EXPECT_EQ((*focused)["result"]["root"], real_ + "/plain");
    EXPECT_EQ((*focused)["result"]["start"], "");
    EXPECT_EQ((*focused)["result"]["git"], false);
}

TEST_F(FsRequest, ReadsWindowsAsThePhoneAsks) {
    auto read = request("/api/fs/read", {{"pane", "p1"}, {"path", "src/app/main.c"}});
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ((*read)["result"]["text"], "int main;\n");
    EXPECT_EQ((*read)["result"]["pane"], "p1");
    struct Offset {
        ojson value;
        std::uint64_t offset;
    };
    const Offset offsets[] = {{-5, 0}, {"-5", 0}, {"abc", 0}, {nullptr, 0}, {false, 0},
                              {1.9, 1}, {true, 1}, {" 3 ", 3}, {"1_0", 10}};
    for (const Offset& o : offsets) {
        auto got = request("/api/fs/read", {{"pane", "p1"}, {"path", "src/app/main.c"}, {"offset", o.value}});
        ASSERT_TRUE(got) << o.value.dump();
        EXPECT_EQ((*got)["result"]["offset"], o.offset) << o.value.dump();
    }
    auto raw = request("/api/fs/read", {{"pane", "p1"}, {"path", "src/app/main.c"}, {"raw", 1}, {"limit", "5"}});
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message, "文件太大（10 字节），超过下载上限 5 字节");
    EXPECT_EQ(failure("/api/fs/read", {{"pane", "p1"}, {"path", "src/app/main.c"}, {"raw", 1}, {"limit", 0}}), "answered");
    EXPECT_EQ(failure("/api/fs/read", {{"pane", "p1"}, {"path", "../x"}}), "路径超出了这个窗格的工作目录");
}

TEST_F(FsRequest, PaneLookupRefusals) {
    EXPECT_EQ(failure("/api/fs/list", {{"pane", "nope"}}), "找不到窗格 nope");
    EXPECT_EQ(failure("/api/fs/list", {{"pane", 12}}), "找不到窗格 12");  // a text never equals a number
    EXPECT_EQ(failure("/api/fs/list", {{"pane", "file"}}), "这个窗格没有可用的工作目录");
    EXPECT_EQ(failure("/api/fs/list", {{"pane", "gone"}}), "这个窗格没有可用的工作目录");
    EXPECT_EQ(failure("/api/fs/list", {{"pane", "creds"}}), ".aws 可能包含凭证，不允许查看");
    auto unknown = request("/api/fs/stat", {{"pane", "p1"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "unknown path /api/fs/stat");
    EXPECT_EQ(unknown.error().status, kUnknownFsPathStatus);
    EXPECT_EQ(failure("/api/fs/LIST", {{"pane", "p1"}}), "unknown path /api/fs/LIST");

    snapshot(ojson::array(), nullptr);
    EXPECT_EQ(failure("/api/fs/list", ojson::object()), "找不到窗格 （没有聚焦的窗格）");
    fake_.script({{"api snapshot", {{"exit", 1}, {"stderr", "{\"error\": \"down\"}"}}}});
    auto broken = request("/api/fs/stat", {{"pane", "x"}});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "{\"error\": \"down\"}");  // the lookup comes first
    EXPECT_FALSE(broken.error().not_found);
    EXPECT_EQ(broken.error().detail_value().dump(), R"({"error":"down"})");
}

TEST_F(FsRequest, ThePaneFolderIsKeptForTenSeconds) {
    ASSERT_EQ(failure("/api/fs/list", {{"pane", "p1"}}), "answered");
    EXPECT_EQ(snapshot_calls(), 1u);
    clock_.advance(5s);
    ASSERT_EQ(failure("/api/fs/read", {{"pane", "p1"}, {"path", "src/app/main.c"}}), "answered");
    EXPECT_EQ(snapshot_calls(), 1u);
    clock_.advance(5s);
    ASSERT_EQ(failure("/api/fs/list", {{"pane", "p1"}}), "answered");
    EXPECT_EQ(snapshot_calls(), 2u);
    // Another pane argument is another entry; a failed lookup is not kept.
    EXPECT_EQ(failure("/api/fs/list", {{"pane", "nope"}}), "找不到窗格 nope");
    EXPECT_EQ(failure("/api/fs/list", {{"pane", "nope"}}), "找不到窗格 nope");
    EXPECT_EQ(snapshot_calls(), 4u);
}

}  // namespace
}  // namespace vesk
