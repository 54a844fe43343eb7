// Text windows from the bytes read: the sniff, the cut before a character the window cuts off,
// and the halving while the JSON form is too large.
#include "files/textwindow.h"

#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(TextWindow, CutsAndHalves) {
    // CJK (three bytes each): 10,922 whole characters, 65,534 bytes of JSON, not halved.
    const std::string cjk = repeat("\u4e2d", 20000);
    TextWindow w = text_window(std::string_view(cjk).substr(0, kTextWindowBytes), 0, cjk.size());
    ASSERT_EQ(w.kind, TextWindow::Kind::Text);
    EXPECT_EQ(w.text.size(), 32766u);
    // Four-byte characters (12 bytes of JSON each): halved once, to 4,096 characters.
    const std::string astral = repeat("\U0001F600", 20000);
    w = text_window(std::string_view(astral).substr(0, kTextWindowBytes), 0, astral.size());
    ASSERT_EQ(w.kind, TextWindow::Kind::Text);
    EXPECT_EQ(w.text.size(), 16384u);
    // Control characters (six bytes of JSON each): halved twice.
    const std::string controls(40000, '\x01');
    w = text_window(std::string_view(controls).substr(0, kTextWindowBytes), 5, 50000);
    EXPECT_EQ(w.text.size(), 8192u);
    // The first two bytes of a three-byte character at the end of the window.
    const std::string cut = "ab\xE4\xB8";
    w = text_window(cut, 10, 100);
    EXPECT_EQ(w.text, "ab");
    // ... and at the end of the file: not UTF-8.
    EXPECT_EQ(text_window(cut, 96, 100).kind, TextWindow::Kind::NotUtf8);
    EXPECT_EQ(text_window(cut, 0, 4).kind, TextWindow::Kind::Binary);
}

TEST(TextWindow, SniffsOnlyTheStartOfTheFile) {
    std::string bytes(kTextWindowBytes, 'a');
    bytes[8191] = '\0';
    EXPECT_EQ(text_window(bytes, 0, 1 << 20).kind, TextWindow::Kind::Binary);
    EXPECT_EQ(text_window(bytes, 1, 1 << 20).kind, TextWindow::Kind::Text);
    bytes[8191] = 'a';
    bytes[8192] = '\0';
    const TextWindow late = text_window(bytes, 0, 1 << 20);
    ASSERT_EQ(late.kind, TextWindow::Kind::Text);
    EXPECT_EQ(late.text.size(), kTextWindowBytes);
    // Latin-1: binary at the start, not UTF-8 later.
    EXPECT_EQ(text_window("caf\xE9 au lait", 0, 100).kind, TextWindow::Kind::Binary);
    EXPECT_EQ(text_window("caf\xE9 au lait", 100, 200).kind, TextWindow::Kind::NotUtf8);
    EXPECT_EQ(text_window("", 0, 0).text, "");
    EXPECT_TRUE(has_nul_byte(std::string_view("ab\0", 3), 3));
    EXPECT_FALSE(has_nul_byte(std::string_view("ab\0", 3), 2));
}

}  // namespace
}  // namespace vesk
