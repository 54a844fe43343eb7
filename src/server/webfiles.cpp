#include "server/webfiles.h"

namespace vesk {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Walks the components of a path text, skipping empty and "." components.
class Components {
public:
    explicit Components(std::string_view text) : text_(text) {}

    // The next component, or none at the end.
    std::optional<std::string_view> next() {
        for (;;) {
            while (pos_ < text_.size() && is_separator(text_[pos_])) ++pos_;
            if (pos_ == text_.size()) return std::nullopt;
            const std::size_t start = pos_;
            while (pos_ < text_.size() && !is_separator(text_[pos_])) ++pos_;
            std::string_view part = text_.substr(start, pos_ - start);
            if (part != ".") return part;
        }
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

bool same_components(std::string_view a, std::string_view b) {
    Components left(a);
    Components right(b);
    for (;;) {
        auto x = left.next();
        auto y = right.next();
        if (!x || !y) return !x && !y;
        if (*x != *y) return false;
    }
}

}  // namespace

std::optional<WebEntry> find_web_entry(std::span<const WebTableEntry> table,
                                       std::string_view relative) {
    // Nothing but components names an entry: the bare root is not one.
    if (!Components(relative).next()) return std::nullopt;
    for (const WebTableEntry& entry : table) {
        if (same_components(entry.path, relative)) return WebEntry{entry.is_folder, entry.bytes};
    }
    return std::nullopt;
}

std::optional<WebEntry> find_web_file(std::string_view relative) {
    return find_web_entry(web_table(), relative);
}

}  // namespace vesk
