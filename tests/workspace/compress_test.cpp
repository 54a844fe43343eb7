// Compressed pane text against python3's zlib: "z" inflates to exactly "size" bytes, valid
// UTF-8, a suffix of the input that starts after a line feed when the cut tail held one; the
// budget is met where the text can be cut, and a text under 1,024 bytes is never cut.
#include "workspace/compress.h"

#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/python_oracle.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

// "ok", or what the oracle found wrong.
std::string oracle(const std::filesystem::path& dir, const std::string& input, const CompressedText& packed,
                   bool after_line_feed) {
    const auto path = dir / "input.bin";
    std::ofstream(path, std::ios::binary) << input;
    nlohmann::json request = {{"path", path.string()}, {"z", packed.z}, {"size", packed.size}, {"lf", after_line_feed}};
    return support::run_python(
        "import sys, json, zlib, base64\n"
        "d = json.loads(sys.stdin.read())\n"
        "inp = open(d['path'], 'rb').read()\n"
        "out = zlib.decompress(base64.b64decode(d['z'], validate=True), -15)\n"
        "if len(out) != d['size']: print('size %d, inflated %d' % (d['size'], len(out))); sys.exit()\n"
        "try: out.decode('utf-8')\n"
        "except UnicodeDecodeError as e: print('utf-8: %s' % e); sys.exit()\n"
        "if not inp.endswith(out): print('not a suffix'); sys.exit()\n"
        "cut = len(inp) - len(out)\n"
        "if d['lf'] and cut > 0 and inp[cut - 1:cut] != b'\\n': print('not after a line feed'); sys.exit()\n"
        "print('ok')\n",
        request.dump());
}

std::string ansi_lines(std::size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string text;
    while (text.size() < bytes) {
        text += "\x1b[3" + std::to_string(rng() % 8) + "m";
        const std::size_t width = 20 + rng() % 100;
        for (std::size_t i = 0; i < width; ++i) text.push_back(static_cast<char>('!' + rng() % 90));
        text += "\x1b[0m \xe4\xb8\xad\xe6\x96\x87\n";
    }
    return text;
}

// Three-byte characters and no line feed at all.
std::string wide_without_line_feeds(std::size_t chars, unsigned seed) {
    std::mt19937 rng(seed);
    std::string text;
    for (std::size_t i = 0; i < chars; ++i) {
        const unsigned cp = 0x4E00 + rng() % 0x5000;
        text.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return text;
}

TEST(CompressPaneText, AgainstZlib) {
    if (!support::have_python()) GTEST_SKIP() << "python3 is not here";
    support::TempDir dir("vesk-compress");
    ASSERT_TRUE(dir.made());
    const struct {
        std::string text;
        std::size_t budget;
        bool after_line_feed;
        bool within_budget;
    } cases[] = {
        {"", 10, true, true},
        {ansi_lines(1 << 20, 1), 73728, true, true},
        {ansi_lines(400000, 2), 2000, true, true},
        {ansi_lines(200000, 3), 1u << 30, true, true},
        {wide_without_line_feeds(300000, 4), 73728, false, true},
        {wide_without_line_feeds(300000, 5), 999, false, false},
        {std::string(1023, 'q') + wide_without_line_feeds(1, 6), 4, false, false},
    };
    for (const auto& c : cases) {
        const CompressedText packed = compress_pane_text(c.text, c.budget);
        EXPECT_EQ(oracle(dir.path(), c.text, packed, c.after_line_feed), "ok\n") << c.text.size() << " " << c.budget;
        if (c.within_budget) {
            EXPECT_LE(packed.z.size(), c.budget) << c.text.size();
        }
    }
}

TEST(CompressPaneText, ShortTextsAreNeverCut) {
    std::mt19937 rng(7);
    std::string noise;
    for (int i = 0; i < 1023; ++i) noise.push_back(static_cast<char>('a' + rng() % 26));
    const CompressedText short_one = compress_pane_text(noise, 1);
    EXPECT_EQ(short_one.size, 1023u);
    noise.push_back('\n');
    const CompressedText long_one = compress_pane_text(noise, 1);
    EXPECT_LT(long_one.size, 1024u);
    // Exactly at the budget: kept whole.
    const std::string text = ansi_lines(5000, 8);
    const std::size_t full = compress_pane_text(text, 1u << 30).z.size();
    EXPECT_EQ(compress_pane_text(text, full).size, text.size());
    EXPECT_LT(compress_pane_text(text, full - 1).size, text.size());
}

TEST(CompressPaneText, JsonForm) {
    EXPECT_EQ(json_dumps(compressed_text_json(compress_pane_text("", 10)), kJsonPythonDefault),
              R"({"z": "AwA=", "size": 0})");
}

}  // namespace
}  // namespace vesk
