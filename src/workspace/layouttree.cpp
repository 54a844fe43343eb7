// The layout tree: guillotine cuts over the pane rectangles, at most 34 levels deep, so the
// recursion is bounded; the pane lists are copied per level, which suits the few panes of a tab.
#include "workspace/layouttree.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/pyfloat.h"
#include "base/pyint.h"
#include "base/pytext.h"
#include "base/text.h"
#include "tavro/phoneid.h"

namespace vesk {

namespace {

bool is_cut_id(std::string_view text) {
    if (text.empty() || text.size() > kCutIdMaxChars || !is_ascii_alnum(text.front())) return false;
    return std::all_of(text.begin() + 1, text.end(), [](char c) { return is_ascii_alnum(c) || c == '_' || c == '.'; });
}

// One "_" per character outside [A-Za-z0-9_.]; a multi-byte character (or a stray byte of
// one) counts once.
std::string clean_cut_id(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            const char c = static_cast<char>(byte);
            out.push_back(is_ascii_alnum(c) || c == '_' || c == '.' ? c : '_');
            ++i;
            continue;
        }
        out.push_back('_');
        std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        ++i;
        while (--length > 0 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

std::string generated_cut_id(std::int64_t depth, std::int64_t cut) {
    std::string id = "cut_" + std::to_string(depth) + "_" + std::to_string(cut);
    std::replace(id.begin(), id.end(), '-', '_');
    return id;
}

std::int64_t start_on(const CellRect& r, CutAxis axis) { return axis == CutAxis::X ? r.x : r.y; }
std::int64_t extent_on(const CellRect& r, CutAxis axis) { return axis == CutAxis::X ? r.width : r.height; }

struct SplitRecord {
    CellRect rect;
    const Json* record;
};

const Json* split_for(const std::vector<SplitRecord>& splits, const CellRect& area) {
    for (const SplitRecord& split : splits)
        if (split.rect == area) return split.record;
    return nullptr;
}

CutAxis split_axis(const Json& record) {
    const Json& direction = py_get(record, "direction");
    return direction.is_string() && direction.get_ref<const std::string&>() == "right" ? CutAxis::X : CutAxis::Y;
}

Json weight_value(double r) {
    const double rounded = round_ratio(r);
    if (!std::isfinite(rounded)) return nullptr;
    return Json(rounded);
}

// Holds r within the weight bounds; NaN gives the lower one.
double clamp_weight(double r) {
    if (std::isnan(r)) return kLayoutMinWeight;
    return std::min(std::max(r, kLayoutMinWeight), kLayoutMaxWeight);
}

std::optional<Json> build_layout_node(std::string_view tab_id, const std::vector<SplitRecord>& splits,
                                      const CellRect& area, const std::vector<PaneRect>& panes, std::int64_t depth) {
    if (panes.size() == 1) {
        Json block = Json::object();
        block["type"] = "block";
        block["id"] = panes.front().id;
        block["terminal"] = panes.front().id;
        return block;
    }
    if (depth > kLayoutMaxSplitDepth) return std::nullopt;
    const Json* record = split_for(splits, area);
    std::optional<CutAxis> preferred;
    std::optional<double> ratio;
    if (record != nullptr) {
        preferred = split_axis(*record);
        ratio = py_float(py_get(*record, "ratio"));
    }
    const auto cut = find_guillotine_cut(area, panes, preferred, ratio);
    if (!cut) return std::nullopt;
    std::vector<PaneRect> first;
    std::vector<PaneRect> second;
    for (const PaneRect& pane : panes) (start_on(pane.rect, cut->axis) < cut->at ? first : second).push_back(pane);
    if (first.empty() || second.empty()) return std::nullopt;
    CellRect first_area = area;
    CellRect second_area = area;
    if (cut->axis == CutAxis::X) {
        first_area.width = cut->at - area.x;
        second_area.x = cut->at;
        second_area.width = area.x + area.width - cut->at;
    } else {
        first_area.height = cut->at - area.y;
        second_area.y = cut->at;
        second_area.height = area.y + area.height - cut->at;
    }
    auto child1 = build_layout_node(tab_id, splits, first_area, first, depth + 1);
    if (!child1) return std::nullopt;
    auto child2 = build_layout_node(tab_id, splits, second_area, second, depth + 1);
    if (!child2) return std::nullopt;

    double r = 0;
    if (ratio) {
        r = clamp_weight(*ratio);
    } else {
        const std::int64_t extent = extent_on(area, cut->axis);
        r = static_cast<double>(cut->at - start_on(area, cut->axis)) / static_cast<double>(extent == 0 ? 1 : extent);
    }
    (*child1)["weight"] = weight_value(r);
    (*child2)["weight"] = weight_value(1 - r);

    std::string cut_id;
    if (record != nullptr && py_get(*record, "id").is_string())
        cut_id = truncate_chars(clean_cut_id(py_get(*record, "id").get_ref<const std::string&>()), kCutIdMaxChars).text;
    if (cut_id.empty() || cut_id.front() == '_' || cut_id.front() == '.') cut_id = generated_cut_id(depth, cut->at);

    Json node = Json::object();
    node["type"] = cut->axis == CutAxis::X ? "row" : "column";
    node["id"] = std::string(tab_id) + "~" + cut_id;
    node["children"] = Json::array({std::move(*child1), std::move(*child2)});
    return node;
}

}  // namespace

std::vector<const Json*> object_list_at(const Json& value, std::string_view key) {
    std::vector<const Json*> out;
    const Json& list = py_get(value, key);
    if (!list.is_array()) return out;
    for (const Json& item : list)
        if (item.is_object()) out.push_back(&item);
    return out;
}

const Json& json_or(const Json& a, const Json& b) { return py_bool(a) ? a : b; }

std::optional<CellRect> rect_from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto x = py_int(py_get(value, "x"));
    const auto y = py_int(py_get(value, "y"));
    const auto width = py_int(py_get(value, "width"));
    const auto height = py_int(py_get(value, "height"));
    if (!x || !y || !width || !height) return std::nullopt;
    return CellRect{*x, *y, *width, *height};
}

double round_ratio(double x) {
    if (!std::isfinite(x)) return x;
    char text[400];
    const int n = std::snprintf(text, sizeof text, "%.4f", x);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return x;
    char* end = nullptr;
    const double back = std::strtod(text, &end);
    if (end == text) return x;
    return back;
}

std::optional<std::string_view> layout_node_tab_id(std::string_view text) {
    const auto tilde = text.find('~');
    if (tilde == std::string_view::npos) return std::nullopt;
    const std::string_view tab = text.substr(0, tilde);
    if (!is_phone_id(tab) || !is_cut_id(text.substr(tilde + 1))) return std::nullopt;
    return tab;
}

std::optional<GuillotineCut> find_guillotine_cut(const CellRect& area, const std::vector<PaneRect>& panes,
                                                 std::optional<CutAxis> preferred, std::optional<double> ratio) {
    std::vector<CutAxis> axes;
    if (preferred) axes.push_back(*preferred);
    axes.push_back(CutAxis::X);
    axes.push_back(CutAxis::Y);
    for (const CutAxis axis : axes) {
        const std::int64_t origin = start_on(area, axis);
        std::vector<std::int64_t> candidates;
        for (const PaneRect& pane : panes) candidates.push_back(start_on(pane.rect, axis));
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        std::erase_if(candidates, [&](std::int64_t u) {
            if (u == origin) return true;
            return std::any_of(panes.begin(), panes.end(), [&](const PaneRect& pane) {
                const std::int64_t start = start_on(pane.rect, axis);
                return start < u && u < start + extent_on(pane.rect, axis);
            });
        });
        if (candidates.empty()) continue;
        std::int64_t cut = candidates.front();
        if (preferred && axis == *preferred && ratio && candidates.size() >= 2) {
            const double target = *ratio * static_cast<double>(extent_on(area, axis)) + static_cast<double>(origin);
            if (!std::isnan(target)) {
                double best = std::fabs(static_cast<double>(cut) - target);
                for (const std::int64_t u : candidates) {
                    const double distance = std::fabs(static_cast<double>(u) - target);
                    if (distance < best) {
                        best = distance;
                        cut = u;
                    }
                }
            }
        }
        return GuillotineCut{axis, cut};
    }
    return std::nullopt;
}

std::optional<Json> tab_layout_tree(std::string_view tab_id, const Json& layout) {
    std::vector<PaneRect> panes;
    for (const Json* pane : object_list_at(layout, "panes")) {
        const auto rect = rect_from_json(py_get(*pane, "rect"));
        const Json& id = py_get(*pane, "pane_id");
        if (!rect || !id.is_string() || !is_phone_id(id.get_ref<const std::string&>())) continue;
        panes.push_back(PaneRect{id.get<std::string>(), *rect});
    }
    std::vector<SplitRecord> splits;
    for (const Json* split : object_list_at(layout, "splits")) {
        const auto rect = rect_from_json(py_get(*split, "rect"));
        const Json& direction = py_get(*split, "direction");
        if (!rect || !direction.is_string()) continue;
        const auto& text = direction.get_ref<const std::string&>();
        if (text != "right" && text != "down") continue;
        if (split_for(splits, *rect) != nullptr) continue;
        splits.push_back(SplitRecord{*rect, split});
    }
    const auto area = rect_from_json(py_get(layout, "area"));
    if (!area || panes.empty()) return std::nullopt;
    return build_layout_node(tab_id, splits, *area, panes, 0);
}

const Json* find_layout_node(const Json& tree, std::string_view id) {
    const Json& own = py_get(tree, "id");
    if (own.is_string() && own.get_ref<const std::string&>() == id) return &tree;
    const Json& children = py_get(tree, "children");
    if (!children.is_array()) return nullptr;
    for (const Json& child : children)
        if (const Json* found = find_layout_node(child, id)) return found;
    return nullptr;
}

namespace {
void collect_leaf_ids(const Json& node, std::vector<std::string>& out) {
    const Json& type = py_get(node, "type");
    if (type.is_string() && type.get_ref<const std::string&>() == "block") {
        const Json& id = py_get(node, "id");
        out.push_back(id.is_string() ? id.get<std::string>() : py_repr(id));
        return;
    }
    const Json& children = py_get(node, "children");
    if (!children.is_array()) return;
    for (const Json& child : children) collect_leaf_ids(child, out);
}
}  // namespace

std::vector<std::string> layout_leaf_ids(const Json& node) {
    std::vector<std::string> out;
    collect_leaf_ids(node, out);
    return out;
}

}  // namespace vesk
