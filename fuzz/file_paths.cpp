// libFuzzer target for the path texts the phone sends and the sensitive-path rules applied to
// them.
//
// The input is a path text, then (after its first NUL) a second one. Checks, beyond "no
// crash": the normal form is never empty and normalising it again changes nothing; an
// absolute text lies within itself and its children within it, and its relative path to
// itself is "."; a refusal is never lifted by more folders in front; the Keynote question is
// asked only for a name whose one pattern is "*.key", and its answer decides nothing else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "files/pathtext.h"
#include "files/sensitiverules.h"

#include "check.h"

namespace {

using namespace vesk;
using fuzzing::check;

void check_text(std::string_view raw) {
    const std::string text = slash_path_text(raw);
    check(!text.empty());
    check(slash_path_text(text) == text);
    (void)path_to_text(raw);
    const PathComponents parts = path_components(raw);
    for (const auto& segment : parts.segments) check(!segment.empty() && (segment != "." || parts.segments.size() == 1));
    const std::string root = path_root_key(text);
    // A UNC text needs its share before anything can lie below it.
    if (parts.absolute && !root.empty() && !root.ends_with("::.") && !text.starts_with("//")) {
        check(path_is_within(text, text));
        check(relative_slash_path(text, text) == ".");
        const std::string child = slash_path_text(text + (text.ends_with('/') ? "child" : "/child"));
        check(path_is_within(child, text));
        check(!path_is_within(text, child));
        check(relative_slash_path(child, text) == "child");
    }
}

void check_refusal(std::string_view path) {
    bool asked = false;
    const Refusal refusal = sensitive_path_refusal(path, [&asked] {
        asked = true;
        return true;
    });
    const Refusal keynote_denied = sensitive_path_refusal(path, [] { return false; });
    if (asked) {
        std::string slashed(path);
        for (char& c : slashed)
            if (c == '\\') c = '/';
        const auto segments = path_segments(slashed);
        check(!segments.empty());
        const auto patterns = is_secret_file_name(segments.back());
        check(patterns.size() == 1 && patterns.front() == kKeynotePattern);
        check(!refusal && keynote_denied);
    } else {
        check(refusal == keynote_denied);
    }
    if (keynote_denied) {
        check(!keynote_denied->empty());
        check(sensitive_path_refusal("/home/user/" + std::string(path), [] { return false; }).has_value());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = std::min(input.find('\0'), input.size());
    const std::string_view first = input.substr(0, cut);
    const std::string_view second = cut < input.size() ? input.substr(cut + 1) : std::string_view();
    check_text(first);
    check_refusal(first);
    (void)path_is_within(first, second);
    (void)relative_slash_path(slash_path_text(first), slash_path_text(second));

    const std::string folded = fold_segment(first);
    check(fold_segment(folded) == folded);
    std::u32string name;
    for (std::size_t pos = 0; pos < first.size();) name.push_back(utf8_next(first, pos));
    check(glob_match(name, U"*"));
    if (name.find_first_of(U"*?") == std::u32string::npos) check(glob_match(name, name));
    return 0;
}
