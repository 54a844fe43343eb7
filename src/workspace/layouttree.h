// A tab's split layout as the phone draws it: tavro describes a tab as flat geometry (pane
// rectangles, split records and the tab's area); the tree of rows, columns and blocks is
// rebuilt from it by straight cuts that run through no pane. Beside it, the small readers the
// workspace view shares for layouts and trees. Pure functions, callable from any thread.
//
// A LayoutNode is a JSON object: {"type": "block", "id": <pane>, "terminal": <pane>} or
// {"type": "row"|"column", "id": "<tab>~<cut id>", "children": [...]}, each child of a split
// node built here carrying a "weight" (a float, null when not finite) after its own keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vesk {

// Split nodes stand at depths 0 to this; a node of two or more panes deeper fails the tree.
inline constexpr std::int64_t kLayoutMaxSplitDepth = 32;
inline constexpr std::size_t kCutIdMaxChars = 64;
// A record's ratio is held within these bounds for the weights.
inline constexpr double kLayoutMinWeight = 0.05;
inline constexpr double kLayoutMaxWeight = 0.95;

struct CellRect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const CellRect&) const = default;
};

struct PaneRect {
    std::string id;
    CellRect rect;
};

enum class CutAxis { X, Y };  // X: a vertical line, parts side by side ("row")

// The object elements of value[key], in order, pointing into `value`: nothing for a missing
// key, a value that is no object or a member that is no array.
std::vector<const Json*> object_list_at(const Json& value, std::string_view key);
// Python's `a or b`.
const Json& json_or(const Json& a, const Json& b);
// x, y, width and height read by py_int; none for a non-object or a member that does not read.
std::optional<CellRect> rect_from_json(const Json& value);
// x written with four decimals (the exact binary value correctly rounded) and read back;
// non-finite values stay as they are.
double round_ratio(double x);

// Whether `text` is a node id of a split: a layout id, "~", then a letter or digit followed by
// up to 63 letters, digits, "_" or "." (the whole text). The tab id part, when it is one.
std::optional<std::string_view> layout_node_tab_id(std::string_view text);

// The tree of one tab, or none: no usable pane, no area, a node too deep, or no cut found.
// Only panes whose pane_id is a layout id take part; the first split record per rectangle
// counts. Every split node's id is "<tab_id>~<cut id>", the cut id from the record's text id
// (characters outside [A-Za-z0-9_.] made "_", at most kCutIdMaxChars), else, and also when
// that is empty or starts with "_" or ".", "cut_<depth>_<cut>" with "-" made "_".
std::optional<Json> tab_layout_tree(std::string_view tab_id, const Json& layout);

// Of the panes: an axis and the cut coordinate on it, or none. Axes are tried in the order
// preferred, x, y; the candidates are the panes' starts, above the origin, crossing no pane.
// The smallest wins, except on the preferred axis with a ratio and two or more candidates,
// where the one nearest ratio * extent + origin wins (the smaller on a tie).
struct GuillotineCut {
    CutAxis axis;
    std::int64_t at;
};
std::optional<GuillotineCut> find_guillotine_cut(const CellRect& area, const std::vector<PaneRect>& panes,
                                                 std::optional<CutAxis> preferred, std::optional<double> ratio);

// Depth first, a node before its children: the first node whose "id" is the text `id`.
const Json* find_layout_node(const Json& tree, std::string_view id);
// The ids of the blocks under a node, in document order (a non-text id as its Python repr).
std::vector<std::string> layout_leaf_ids(const Json& node);

}  // namespace vesk
