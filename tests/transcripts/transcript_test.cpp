// The transcript reader on real logs in a temporary folder: first looks at short and long logs,
// polls that follow a growing log, paging back, line breaks, bytes that are not UTF-8, and the
// failures of the file system.
#include "transcripts/transcript.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "support/agent_logs.h"
#include "support/runtime.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "transcripts/claudelog.h"
#include "transcripts/codexlog.h"
#include "transcripts/window.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class TranscriptRead : public ::testing::Test {
protected:
    TranscriptRead() : temp_("vesk-transcript") {}
    void SetUp() override { ASSERT_TRUE(temp_.made()); }

    std::string log(const std::string& name, const std::string& bytes) {
        const fs::path path = temp_.path() / name;
        support::write_file(path, bytes);
        return path.string();
    }
    static Json read(const std::string& path, std::uint64_t offset = 0,
                     std::optional<std::string> before = std::nullopt,
                     TranscriptParser parser = parse_claude_transcript) {
        auto page = read_transcript_task(path, offset, std::move(before), parser);
        EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error());
        return page.ok() ? page.release_value() : Json::object();
    }
    static std::vector<std::string> texts(const Json& page) {
        std::vector<std::string> out;
        for (const Json& e : page["entries"]) out.push_back(e["text"].get<std::string>());
        return out;
    }

    support::TempDir temp_;
};

TEST_F(TranscriptRead, AnEmptyLog) {
    const Json page = read(log("empty.jsonl", ""));
    EXPECT_EQ(json_dumps(page, kJsonPythonDefaultUnicode), R"({"entries": [], "offset": 0, "older": false})");
}

TEST_F(TranscriptRead, ATenMebibyteLogShowsItsTailWithoutItsCutFirstLine) {
    // 530 records of about 20 KiB, all of one length: the last 4 MiB hold about 200.
    const std::string bytes = support::json_lines_of(
        "{'type': 'user', 'uuid': 'u%05d' % i, 'message': {'content': 'w' * 20000}}", 530);
    const std::string path = log("long.jsonl", bytes);
    ASSERT_GT(bytes.size(), 10u * 1024 * 1024);
    const std::size_t line_bytes = bytes.find('\n') + 1;
    const std::size_t start = bytes.size() - kTailWindowBytes;
    const std::size_t first_kept = (start / line_bytes + 1) * line_bytes;  // after the cut line
    const Json page = read(path);
    const std::size_t kept = (bytes.size() - first_kept) / line_bytes;
    ASSERT_EQ(page["entries"].size(), kept);
    ASSERT_LT(kept, kPageEntries);
    char first_id[16];
    std::snprintf(first_id, sizeof first_id, "u%05zu/0", first_kept / line_bytes);
    EXPECT_EQ(page["entries"][0]["id"], first_id);
    EXPECT_EQ(page["entries"][kept - 1]["id"], "u00529/0");
    EXPECT_EQ(page["offset"], bytes.size());
    EXPECT_EQ(page["older"], true);
}

TEST_F(TranscriptRead, AWindowStartingAtARecordStillDropsIt) {
    // 256 records of exactly 16 KiB fill the last 4 MiB; the window starts at the first one.
    const std::string tail = support::run_python_args(
        "import json, sys\n"
        "def rec(i, n): return json.dumps({'type': 'user', 'uuid': 'u%05d' % i, 'message': {'content': 'w' * n}})\n"
        "base = len(rec(0, 0))\n"
        "sys.stdout.write(''.join(rec(i, 16383 - base) + '\\n' for i in range(256)))\n");
    ASSERT_EQ(tail.size(), kTailWindowBytes);
    const Json page = read(log("aligned.jsonl", "{\"type\": \"user\"}\n" + tail));
    ASSERT_EQ(page["entries"].size(), 255u);
    EXPECT_EQ(page["entries"][0]["id"], "u00001/0");
    EXPECT_EQ(page["older"], true);
}

TEST_F(TranscriptRead, PollsFollowAGrowingLog) {
    const std::string done = support::json_lines({support::claude_user_text("u1", "one"),
                                                  support::claude_assistant_text("a1", "two")});
    const std::string pending = support::json_lines({support::claude_user_text("u2", "three")});
    const std::string path = log("grow.jsonl", done + pending.substr(0, pending.size() - 1));

    Json page = read(path);
    EXPECT_EQ(texts(page), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(page["offset"], done.size());  // stops at the unfinished record's first byte
    EXPECT_EQ(page["older"], false);

    page = read(path, done.size());
    EXPECT_TRUE(page["entries"].empty());
    EXPECT_EQ(page["offset"], done.size());

    std::ofstream(path, std::ios::app | std::ios::binary) << "\n";
    page = read(path, done.size());
    EXPECT_EQ(texts(page), (std::vector<std::string>{"three"}));
    EXPECT_EQ(page["offset"], done.size() + pending.size());
    EXPECT_EQ(page["older"], false);

    // At the end: nothing new, the same offset.
    page = read(path, done.size() + pending.size());
    EXPECT_TRUE(page["entries"].empty());
    EXPECT_EQ(page["offset"], done.size() + pending.size());
}

TEST_F(TranscriptRead, AnOffsetBeyondTheEndReadsTheWholeLogAgain) {
    const std::string bytes = support::json_lines_of(
        "{'type': 'user', 'uuid': 'u%d' % i, 'message': {'content': 'm%d' % i}}", 302);
    const std::string path = log("rotated.jsonl", bytes);
    const Json page = read(path, bytes.size() + 1000);
    ASSERT_EQ(page["entries"].size(), 300u);
    EXPECT_EQ(page["entries"][0]["id"], "u2/0");
    EXPECT_EQ(page["older"], true);
    EXPECT_EQ(page["offset"], bytes.size());

    const std::string few = support::json_lines({support::claude_user_text("u", "only")});
    const Json small = read(log("small.jsonl", few), 5000);
    EXPECT_EQ(texts(small), (std::vector<std::string>{"only"}));
    EXPECT_EQ(small["older"], false);
}

TEST_F(TranscriptRead, PagingBackWithACursor) {
    const std::string bytes = support::json_lines_of(
        "{'type': 'user', 'uuid': 'u%d' % i, 'message': {'content': 'm%d' % i}}", 700);
    const std::string path = log("paging.jsonl", bytes);
    Json page = read(path, 0, "u650/0");
    ASSERT_EQ(page["entries"].size(), 300u);
    EXPECT_EQ(page["entries"][0]["id"], "u350/0");
    EXPECT_EQ(page["older"], true);
    // The offset does not move the window of a cursor read.
    page = read(path, 12345, "u100/0");
    EXPECT_EQ(page["entries"].size(), 100u);
    EXPECT_EQ(page["older"], false);
    EXPECT_EQ(page["offset"], bytes.size());
    // The very first entry: nothing before it, and the window began at byte 0.
    page = read(path, 0, "u0/0");
    EXPECT_TRUE(page["entries"].empty());
    EXPECT_EQ(page["older"], false);
    // A cursor that matches nothing: the newest 300.
    page = read(path, 0, "elsewhere");
    EXPECT_EQ(page["entries"][0]["id"], "u400/0");
    // An empty cursor is none: with an offset within the log, a poll (of a cut record here).
    page = read(path, bytes.size() - 10, "");
    EXPECT_TRUE(page["entries"].empty());
    EXPECT_EQ(page["offset"], bytes.size());
}

TEST_F(TranscriptRead, LineBreaksAsBytesSplitlines) {
    // A raw U+2028 or U+0085 inside a string is no line break: the records come back whole.
    const std::string raw = support::json_lines({support::claude_user_text("u1", "a\u2028b"),
                                                 support::claude_user_text("u2", "c\u0085d")});
    ASSERT_NE(raw.find("\xE2\x80\xA8"), std::string::npos);
    Json page = read(log("unicode-breaks.jsonl", raw));
    EXPECT_EQ(texts(page), (std::vector<std::string>{"a\u2028b", "c\u0085d"}));

    // CR LF ends records like LF; a lone CR ends one inside the consumed part too, but only
    // bytes up to the last LF are consumed.
    const std::string one = support::split(support::json_lines({support::claude_user_text("u3", "crlf")}), '\n')[0];
    const std::string two = support::split(support::json_lines({support::claude_user_text("u4", "cr")}), '\n')[0];
    page = read(log("crlf.jsonl", one + "\r\n" + two + "\r\n"));
    EXPECT_EQ(texts(page), (std::vector<std::string>{"crlf", "cr"}));
    page = read(log("cr.jsonl", one + "\r" + two + "\r"));
    EXPECT_TRUE(page["entries"].empty());
    EXPECT_EQ(page["offset"], 0);
    page = read(log("cr-then-lf.jsonl", one + "\r" + two + "\n"));
    EXPECT_EQ(texts(page), (std::vector<std::string>{"crlf", "cr"}));
}

TEST_F(TranscriptRead, InvalidUtf8ReachesTheParserAsReplacementCharacters) {
    const std::string line = "{\"type\": \"user\", \"uuid\": \"u\", \"message\": {\"content\": \"a\xFF\xC3(b\"}}\n";
    const Json page = read(log("bad.jsonl", line));
    EXPECT_EQ(texts(page), (std::vector<std::string>{"a\xEF\xBF\xBD\xEF\xBF\xBD(b"}));
    EXPECT_EQ(page["offset"], line.size());
}

TEST_F(TranscriptRead, HostileRecords) {
    const std::string good = support::json_lines({support::claude_user_text("u", "fine")});
    // Nesting past the JSON reader's limit is a line like any broken one.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']') + "\n";
    Json page = read(log("deep.jsonl", deep + good));
    EXPECT_EQ(texts(page), (std::vector<std::string>{"fine"}));
    // A record longer than any read: a poll stays at it.
    const std::string path = log("huge-record.jsonl", good + std::string(kReadLimitBytes + 10, 'x') + "\n" + good);
    page = read(path, good.size());
    EXPECT_TRUE(page["entries"].empty());
    EXPECT_EQ(page["offset"], good.size());
}

TEST_F(TranscriptRead, CodexLogsThroughTheCodexParser) {
    const std::string bytes = support::json_lines({
        support::codex_session_meta("0190a1b2-0000-4000-8000-000000000001", "2024-05-01T09:30:00.000Z", "/w"),
        support::codex_message("msg_1", "user", "fix it"),
        support::codex_message("msg_2", "assistant", "fixed"),
    });
    const Json page = read(log("rollout.jsonl", bytes), 0, std::nullopt, parse_codex_transcript);
    EXPECT_EQ(json_dumps(page["entries"], kJsonPythonDefaultUnicode),
              R"([{"id": "m/msg_1", "role": "user", "text": "fix it"}, )"
              R"({"id": "m/msg_2", "role": "assistant", "text": "fixed"}])");
}

TEST_F(TranscriptRead, FailuresAreOsErrorTexts) {
    const std::string missing = (temp_.path() / "gone.jsonl").string();
    auto page = read_transcript_task(missing, 0, std::nullopt, parse_claude_transcript);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), "[Errno 2] No such file or directory (os error 2): '" + missing + "'");

    const std::string quoted = (temp_.path() / "it's.jsonl").string();
    page = read_transcript_task(quoted, 0, std::nullopt, parse_claude_transcript);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), "[Errno 2] No such file or directory (os error 2): \"" + quoted + "\"");

    // A pipe named like a log neither blocks the reader nor gives a page.
    const std::string fifo = (temp_.path() / "fifo.jsonl").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    page = read_transcript_task(fifo, 0, std::nullopt, parse_claude_transcript);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), "[Errno 29] Illegal seek (os error 29): '" + fifo + "'");

    const std::string folder = temp_.path().string();
    page = read_transcript_task(folder, 0, std::nullopt, parse_claude_transcript);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), "[Errno 21] Is a directory (os error 21): '" + folder + "'");
}

class TranscriptReadOnPool : public support::TempDirRuntimeTest {
protected:
    TranscriptReadOnPool() : TempDirRuntimeTest("vesk-transcript-pool") {}
};

TEST_F(TranscriptReadOnPool, TheBlockingPoolReadsIt) {
    const std::string path = (dir_ / "pool.jsonl").string();
    support::write_file(path, support::json_lines({support::claude_user_text("u", "pooled")}));
    auto page = rt_->block_on([](std::string path) -> awaitable<ValueOr<Json, std::string>> {
        auto reading = read_transcript(path, 0, std::nullopt, parse_claude_transcript);
        auto done = co_await std::move(reading);
        co_return done;
    }(path));
    ASSERT_TRUE(page.ok());
    EXPECT_EQ((*page)["entries"][0]["text"], "pooled");
}

}  // namespace
}  // namespace vesk
