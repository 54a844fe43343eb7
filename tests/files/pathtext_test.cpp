// Path texts: the normal form, the root keys, containment and the relative form, from tables
// (drive, UNC and volume forms included) and against python3's posixpath on generated paths.
#include "files/pathtext.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python_oracle.h"
#include "support/strings.h"

namespace vesk {
namespace {

struct TextCase {
    const char* in;
    const char* out;
};

TEST(SlashPathText, NormalForms) {
    const TextCase cases[] = {
        {"", "."},
        {"a\\b\\..\\c", "a/c"},
        {"./", "."},
        {"../../x", "../../x"},
        {"/../x", "/x"},
        {"///a//b/", "/a/b"},
        {"//srv/share/./d", "//srv/share/d"},
        {"//?/C:/x/./y", "C:/x/y"},
        {"\\\\?\\UNC\\srv\\share\\d", "//srv/share/d"},
        {"//?/Volume{abc}/x/../y", "//?/Volume{abc}/y"},
        {"//?/Volume{abc}", "//?/Volume{abc}"},
        {"C:\\", "C:/"},
        {"C:/..", "C:"},
        {"C:x", "C:x"},
        {"C:/a/../..", "C:"},
        {"//", "//"},
        {"/", "/"},
        {"a/../..", ".."},
        {"/vesk-web-root/../../etc/passwd", "/etc/passwd"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(slash_path_text(c.in), c.out) << c.in;
}

// A UNC text whose server reads "?" reads back as a long-path prefix: its normal form is the
// one that reading gives, so that every normal form is its own. Likewise what stands first once
// a ".." has removed a drive gets the drive root's "/" only when it is a drive, and a volume
// prefix is one whole segment (no "/" inside its braces), else the text is no volume text.
TEST(SlashPathText, NormalFormsReadBackAsThemselves) {
    const TextCase cases[] = {
        {"//?/UNC//?/UNC/srv/share", "//srv/share"},
        {"//?/UNC/?/UNC/?/UNC/srv/d", "//srv/d"},
        {"//?/UNC/?/C:/x", "C:/x"},
        {"//?/UNC/?/Volume{v}/x", "//?/Volume{v}/x"},
        {"//?/UNC/?/UNC", "UNC"},
        {"//?/UNC/?", "//?"},
        {"//?/UNC/x/../?/y", "y"},
        {"//?/UNC/?/?/x", "?/x"},
        {"C:/\\\\../\xAB:", "\xAB:"},
        {"C:/../D:", "D:/"},
        {"//?/Volume{a/./b}/x", "Volume{a/b}/x"},
        {"\\\\?\\Volume{a\\..}\\y", "Volume{a/..}/y"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(slash_path_text(c.in), c.out) << c.in;
        EXPECT_EQ(slash_path_text(c.out), c.out) << c.out;
    }
}

TEST(PathToText, RewritesLongPrefixesOnly) {
    const TextCase cases[] = {
        {"\\\\?\\UNC\\srv\\share\\a\\..\\b", "//srv/share/a/../b"},
        {"\\\\?\\Volume{x}\\d", "//?/Volume{x}/d"},
        {"\\\\?\\C:\\Users\\me", "C:/Users/me"},
        {"/home/me/./x", "/home/me/./x"},
        {"/a/\xFF", "/a/\xEF\xBF\xBD"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(path_to_text(c.in), c.out) << c.in;
}

TEST(PathRootKey, FoldsDrivesSharesAndVolumes) {
    const TextCase cases[] = {
        {"C:/Work/a", "c:"},         {"c:\\", "c:"},          {"C:x", "c::."},
        {"//Srv/Share/x", "//srv/share"}, {"//srv", "//srv"}, {"//?/Volume{AB}/x", "//?/volume{ab}"},
        {"/usr", "/"},               {"rel/x", ""},
    };
    for (const TextCase& c : cases) EXPECT_EQ(path_root_key(c.in), c.out) << c.in;
}

TEST(PathIsWithin, Table) {
    struct Case {
        const char* child;
        const char* parent;
        bool within;
    };
    const Case cases[] = {
        {"C:/Work/a", "c:/Work", true},
        {"C:/Work/a", "C:/work", false},  // later segments keep their case
        {"C:/Work", "C:/Work", true},
        {"C:/Workshop", "C:/Work", false},
        {"//Srv/Share/x", "//srv/share", true},
        {"//srv/share2/x", "//srv/share", false},
        {"C:/a", "D:/a", false},
        {"a/b", "/a", false},  // a relative path is never within an absolute one
        {"/a/b/../c", "/a/b", false},
        {"/home/me/x", "/home/me", true},
        {"/home/Me/x", "/home/me", false},
        {"/", "/", true},
        {"/x", "/", true},
    };
    for (const Case& c : cases) EXPECT_EQ(path_is_within(c.child, c.parent), c.within) << c.child << " in " << c.parent;
}

TEST(RelativeSlashPath, Table) {
    struct Case {
        const char* path;
        const char* start;
        const char* out;
    };
    const Case cases[] = {
        {"C:/w/a/b", "C:/w", "a/b"}, {"C:/w", "C:/w/a", ".."}, {"C:/w", "C:/w", "."},
        {"D:/x", "C:/w", "D:/x"},    {"c:/W/x", "C:/W", "x"}, {"//srv/s/a", "//SRV/s", "a"},
        {"/a/b", "/a/c/d", "../../b"},
    };
    for (const Case& c : cases) EXPECT_EQ(relative_slash_path(c.path, c.start), c.out) << c.path << " from " << c.start;
}

// Generated POSIX path texts: single leading slashes or none, segments that fold.
std::vector<std::string> generated_paths(std::size_t count, bool absolute_only) {
    static constexpr const char* kSegments[] = {"a", "b", "..", ".", "", "c.d", "\xC3\xA9", "...", " x"};
    std::mt19937 rng(15);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string path = absolute_only || rng() % 2 ? "/" : "";
        const int n = static_cast<int>(rng() % 7);
        for (int k = 0; k < n; ++k) {
            if (k) path += "/";
            path += kSegments[rng() % std::size(kSegments)];
        }
        if (path.empty()) path = "a";
        out.push_back(path);
    }
    return out;
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

TEST(SlashPathText, AgreesWithPosixpathNormpath) {
    VESK_SKIP_WITHOUT_PYTHON();
    const auto paths = generated_paths(3000, false);
    const std::string want = support::run_python(
        "import sys, posixpath\n"
        "for line in sys.stdin.buffer.read().decode().split('\\n')[:-1]:\n"
        "    sys.stdout.buffer.write((posixpath.normpath(line) + '\\n').encode())\n",
        joined_lines(paths));
    std::string got;
    for (const auto& path : paths) got += slash_path_text(path) + "\n";
    EXPECT_EQ(got, want);
}

TEST(RelativeSlashPath, AgreesWithPosixpathRelpath) {
    VESK_SKIP_WITHOUT_PYTHON();
    const auto paths = generated_paths(2000, true);
    std::string input;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t i = 0; i + 1 < paths.size(); i += 2) {
        std::string path = slash_path_text(paths[i]);
        std::string start = slash_path_text(paths[i + 1]);
        // "//x" is a share root here and a plain name on POSIX.
        if (path.starts_with("//") || start.starts_with("//")) continue;
        pairs.emplace_back(std::move(path), std::move(start));
        input += pairs.back().first + "\t" + pairs.back().second + "\n";
    }
    const std::string want = support::run_python(
        "import sys, posixpath\n"
        "for line in sys.stdin.buffer.read().decode().split('\\n')[:-1]:\n"
        "    p, s = line.split('\\t')\n"
        "    sys.stdout.buffer.write((posixpath.relpath(p, s) + '\\n').encode())\n",
        input);
    std::string got;
    for (const auto& [path, start] : pairs) got += relative_slash_path(path, start) + "\n";
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vesk
