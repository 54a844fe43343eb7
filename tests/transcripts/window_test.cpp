// The windows of a transcript read: where a read starts, what of its bytes is used, the lines
// against python3's bytes.splitlines(), and the page cut of the entries.
#include "transcripts/window.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "support/python_oracle.h"
#include "support/strings.h"

namespace vesk {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(TranscriptWindow, WhereAReadStarts) {
    struct Case {
        std::uint64_t size, offset;
        bool cursor;
        WindowPlan want;
    };
    const std::vector<Case> cases = {
        {0, 0, false, {0, false}},
        {10 * kMiB, 0, false, {6 * kMiB, false}},
        {4 * kMiB, 0, false, {0, false}},
        {10 * kMiB, 5, false, {5, true}},
        {10 * kMiB, 10 * kMiB, false, {10 * kMiB, true}},
        {100, 101, false, {0, false}},
        {100 * kMiB, 0, true, {36 * kMiB, false}},
        {100 * kMiB, 99 * kMiB, true, {36 * kMiB, false}},
        {1000, 500, true, {0, false}},
    };
    for (const Case& c : cases) {
        const WindowPlan got = plan_window(c.size, c.offset, c.cursor);
        EXPECT_EQ(got.start, c.want.start) << c.size << " " << c.offset << " " << c.cursor;
        EXPECT_EQ(got.poll, c.want.poll) << c.size << " " << c.offset << " " << c.cursor;
    }
}

TEST(TranscriptWindow, WhatOfTheBytesIsUsed) {
    struct Case {
        std::string bytes;
        WindowPlan plan;
        std::string consumed;
        std::uint64_t start;
        bool older;
    };
    const std::vector<Case> cases = {
        {"", {0, false}, "", 0, false},
        {"a\nb\nunfinished", {0, false}, "a\nb\n", 0, false},
        // A tail above byte 0 drops its first line even when it is whole.
        {"whole\nnext\n", {100, false}, "next\n", 106, true},
        {"no line break at all", {100, false}, "", 100, true},
        // A poll keeps its first line.
        {"x\ny\n", {7, true}, "x\ny\n", 7, false},
        {"still writing", {7, true}, "", 7, false},
    };
    for (const Case& c : cases) {
        const WindowCut cut = cut_window(c.bytes, c.plan);
        EXPECT_EQ(cut.consumed, c.consumed) << c.bytes;
        EXPECT_EQ(cut.start, c.start) << c.bytes;
        EXPECT_EQ(cut.older, c.older) << c.bytes;
    }
}

TEST(TranscriptWindow, LinesAsPythonBytesSplitlines) {
    VESK_SKIP_WITHOUT_PYTHON();
    const std::vector<std::string> samples = {
        "", "a", "a\n", "a\n\nb", "a\r\nb\r\n", "a\rb\r", "\r\n\r\n", "\n\r", "a\r\r\nb",
        "\x0b\x0c\x1c\x1d\x1e|", "raw \xE2\x80\xA8 and \xC2\x85 stay\n", "bad \xFF\xFE bytes\r",
    };
    std::string input, got;
    for (const std::string& sample : samples) {
        input += support::hex(sample) + "\n";
        for (std::string_view line : log_lines(sample)) got += support::hex(line) + ",";
        got += "\n";
    }
    const std::string want = support::run_python(
        "import sys\n"
        "for h in sys.stdin.read().split('\\n')[:-1]:\n"
        "    print(''.join(line.hex() + ',' for line in bytes.fromhex(h).splitlines()))\n",
        input);
    EXPECT_EQ(got, want);
}

std::vector<Json> numbered_entries(int n) {
    std::vector<Json> entries;
    for (int i = 0; i < n; ++i) {
        Json e = Json::object();
        e["id"] = "e" + std::to_string(i);
        entries.push_back(std::move(e));
    }
    return entries;
}

std::string first_and_last(const Json& page) {
    const Json& entries = page["entries"];
    if (entries.empty()) return "none";
    return entries.front()["id"].get<std::string>() + ".." + entries.back()["id"].get<std::string>() + " (" +
           std::to_string(entries.size()) + ")";
}

TEST(TranscriptWindow, PagesCutTheEntries) {
    // A tail read gives the last 300; older tells that more came before, or the mark.
    Json page = transcript_page(numbered_entries(301), false, std::nullopt, false, 77);
    EXPECT_EQ(json_dumps(page, kJsonPythonDefaultUnicode).substr(0, 12), R"({"entries": )");
    EXPECT_EQ(first_and_last(page), "e1..e300 (300)");
    EXPECT_EQ(page["offset"], 77);
    EXPECT_EQ(page["older"], true);
    page = transcript_page(numbered_entries(300), false, std::nullopt, false, 0);
    EXPECT_EQ(page["older"], false);
    page = transcript_page(numbered_entries(3), false, std::nullopt, true, 0);
    EXPECT_EQ(page["older"], true);
    // A poll gives everything and never "older".
    page = transcript_page(numbered_entries(1000), true, std::nullopt, false, 5);
    EXPECT_EQ(first_and_last(page), "e0..e999 (1000)");
    EXPECT_EQ(page["older"], false);
    // A cursor: the up to 300 before its first match.
    page = transcript_page(numbered_entries(1000), false, "e500", false, 0);
    EXPECT_EQ(first_and_last(page), "e200..e499 (300)");
    EXPECT_EQ(page["older"], true);
    page = transcript_page(numbered_entries(1000), false, "e300", false, 0);
    EXPECT_EQ(first_and_last(page), "e0..e299 (300)");
    EXPECT_EQ(page["older"], false);
    page = transcript_page(numbered_entries(10), false, "e0", true, 0);
    EXPECT_EQ(first_and_last(page), "none");
    EXPECT_EQ(page["older"], true);
    page = transcript_page(numbered_entries(400), false, "nowhere", false, 0);
    EXPECT_EQ(first_and_last(page), "e100..e399 (300)");
    // Only a text id matches the cursor.
    std::vector<Json> odd = numbered_entries(3);
    odd[1]["id"] = 5;
    page = transcript_page(std::move(odd), false, "5", false, 0);
    EXPECT_EQ(first_and_last(page), "e0..e2 (3)");
}

}  // namespace
}  // namespace vesk
