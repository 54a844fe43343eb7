// The layout tree rebuilt from pane rectangles and split records: the worked tree, the depth
// bound, cut choice, weights and node ids (every id a split action accepts, for random layouts
// with hostile record ids), and the readers of trees.
#include "workspace/layouttree.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

std::string dumps(const Json& value) { return json_dumps(value, kJsonPythonDefault); }

Json rect(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
    return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

Json pane(const std::string& id, Json r) { return Json{{"pane_id", id}, {"rect", std::move(r)}}; }

TEST(LayoutTree, WorkedExample) {
    Json layout = Json::object();
    layout["panes"] = Json::array({pane("p1", rect(0, 0, 80, 40)), pane("p2", rect(81, 0, 40, 13)),
                                   pane("p3", rect(81, 14, 40, 26))});
    layout["splits"] = Json::array(
        {Json{{"rect", rect(0, 0, 121, 40)}, {"direction", "right"}, {"ratio", 0.6667}, {"id", "main split"}}});
    layout["area"] = rect(0, 0, 121, 40);
    const auto tree = tab_layout_tree("t1", layout);
    ASSERT_TRUE(tree);
    EXPECT_EQ(dumps(*tree),
              R"({"type": "row", "id": "t1~main_split", "children": [)"
              R"({"type": "block", "id": "p1", "terminal": "p1", "weight": 0.6667}, )"
              R"({"type": "column", "id": "t1~cut_1_14", "children": [)"
              R"({"type": "block", "id": "p2", "terminal": "p2", "weight": 0.35}, )"
              R"({"type": "block", "id": "p3", "terminal": "p3", "weight": 0.65}], "weight": 0.3333}]})");
    EXPECT_EQ(layout_leaf_ids(*tree), (std::vector<std::string>{"p1", "p2", "p3"}));
    const Json* column = find_layout_node(*tree, "t1~cut_1_14");
    ASSERT_NE(column, nullptr);
    EXPECT_EQ((*column)["type"], "column");
    EXPECT_EQ(find_layout_node(*tree, "t1~nothing"), nullptr);
}

Json side_by_side(int count) {
    Json layout = Json::object();
    layout["panes"] = Json::array();
    for (int i = 0; i < count; ++i) layout["panes"].push_back(pane("p" + std::to_string(i), rect(i * 2, 0, 1, 10)));
    layout["area"] = rect(0, 0, count * 2, 10);
    return layout;
}

TEST(LayoutTree, DepthBound) {
    EXPECT_TRUE(tab_layout_tree("t", side_by_side(34)));
    EXPECT_FALSE(tab_layout_tree("t", side_by_side(35)));
}

TEST(LayoutTree, NothingWithoutPanesOrArea) {
    const char* cases[] = {
        R"({"panes": [{"pane_id": "-p", "rect": {"x": 0, "y": 0, "width": 1, "height": 1}}], "area": {"x": 0, "y": 0, "width": 1, "height": 1}})",
        R"({"panes": [{"pane_id": 5, "rect": {"x": 0, "y": 0, "width": 1, "height": 1}}], "area": {"x": 0, "y": 0, "width": 1, "height": 1}})",
        R"({"panes": [{"pane_id": "p"}], "area": {"x": 0, "y": 0, "width": 1, "height": 1}})",
        R"({"panes": [{"pane_id": "p", "rect": {"x": 0, "y": 0, "width": 1, "height": 1}}], "area": {"x": 0, "y": 0, "width": 1}})",
    };
    for (const char* c : cases) EXPECT_FALSE(tab_layout_tree("t", Json::parse(c))) << c;
    // One pane is a block wherever the area lies.
    const auto one = tab_layout_tree("t", Json::parse(
        R"({"panes": [{"pane_id": "p", "rect": {"x": 5, "y": 5, "width": 1, "height": 1}}], "area": {"x": 0, "y": 0, "width": 9, "height": "9"}})"));
    ASSERT_TRUE(one);
    EXPECT_EQ(dumps(*one), R"({"type": "block", "id": "p", "terminal": "p"})");
}

// Two panes side by side at x 0 and 50 in an area 100 wide, one record over the area.
std::string two_pane_root(const Json& record) {
    Json layout = Json::object();
    layout["panes"] = Json::array({pane("a", rect(0, 0, 50, 10)), pane("b", rect(50, 0, 50, 10))});
    layout["splits"] = Json::array({record});
    layout["area"] = rect(0, 0, 100, 10);
    const auto tree = tab_layout_tree("t", layout);
    if (!tree) return "none";
    return (*tree)["id"].get<std::string>() + " " + dumps((*tree)["children"][0]["weight"]) + " " +
           dumps((*tree)["children"][1]["weight"]);
}

TEST(LayoutTree, WeightsAndIdsOfRecords) {
    const Json area = rect(0, 0, 100, 10);
    const struct {
        Json record;
        const char* root;
    } cases[] = {
        {Json{{"rect", area}, {"direction", "right"}, {"ratio", 0.98}, {"id", "s"}}, "t~s 0.95 0.05"},
        {Json{{"rect", area}, {"direction", "right"}, {"ratio", -3}, {"id", "s"}}, "t~s 0.05 0.95"},
        {Json{{"rect", area}, {"direction", "right"}, {"ratio", "0.25"}, {"id", "s"}}, "t~s 0.25 0.75"},
        {Json{{"rect", area}, {"direction", "right"}, {"ratio", "nan"}, {"id", "s"}}, "t~s 0.05 0.95"},
        {Json{{"rect", area}, {"direction", "right"}, {"ratio", nullptr}, {"id", "s"}}, "t~s 0.5 0.5"},
        {Json{{"rect", area}, {"direction", "Right"}, {"ratio", 0.7}, {"id", "s"}}, "t~cut_0_50 0.5 0.5"},
        // Record ids: cleaned, cut to 64 characters, and a generated id where none is usable.
        {Json{{"rect", area}, {"direction", "right"}, {"id", std::string(100, 'k')}}, nullptr},
        {Json{{"rect", area}, {"direction", "right"}, {"id", "a b/\xc3\xbc:"}}, "t~a_b___ 0.5 0.5"},
        {Json{{"rect", area}, {"direction", "right"}, {"id", ""}}, "t~cut_0_50 0.5 0.5"},
        {Json{{"rect", area}, {"direction", "right"}, {"id", "-x"}}, "t~cut_0_50 0.5 0.5"},
        {Json{{"rect", area}, {"direction", "right"}, {"id", ".x"}}, "t~cut_0_50 0.5 0.5"},
        {Json{{"rect", area}, {"direction", "right"}, {"id", 7}}, "t~cut_0_50 0.5 0.5"},
    };
    for (const auto& c : cases) {
        if (c.root == nullptr) {
            EXPECT_EQ(two_pane_root(c.record), "t~" + std::string(64, 'k') + " 0.5 0.5");
            continue;
        }
        EXPECT_EQ(two_pane_root(c.record), c.root) << dumps(c.record);
    }
}

TEST(LayoutTree, NegativeCutGetsAnIdThatMatches) {
    Json layout = Json::object();
    layout["panes"] = Json::array({pane("a", rect(-10, 0, 5, 10)), pane("b", rect(-5, 0, 5, 10))});
    layout["area"] = rect(-10, 0, 10, 10);
    const auto tree = tab_layout_tree("t", layout);
    ASSERT_TRUE(tree);
    EXPECT_EQ((*tree)["id"], "t~cut_0__5");
    EXPECT_TRUE(layout_node_tab_id((*tree)["id"].get<std::string>()));
}

TEST(LayoutTree, CutNearestTheRatio) {
    const std::vector<PaneRect> panes = {{"a", {0, 0, 40, 10}}, {"b", {40, 0, 40, 10}}, {"c", {80, 0, 40, 10}}};
    const CellRect area{0, 0, 120, 10};
    const struct {
        std::optional<CutAxis> preferred;
        std::optional<double> ratio;
        CutAxis axis;
        std::int64_t at;
    } cases[] = {
        {CutAxis::X, 0.6, CutAxis::X, 80},
        {CutAxis::X, 0.5, CutAxis::X, 40},  // a tie goes to the smaller
        {CutAxis::X, std::nan(""), CutAxis::X, 40},
        {std::nullopt, 0.9, CutAxis::X, 40},  // a ratio counts only on the preferred axis
        {CutAxis::Y, 0.9, CutAxis::X, 40},    // no cut on y: x's smallest
    };
    for (const auto& c : cases) {
        const auto cut = find_guillotine_cut(area, panes, c.preferred, c.ratio);
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->axis, c.axis);
        EXPECT_EQ(cut->at, c.at);
    }
}

TEST(LayoutTree, RoundRatio) {
    EXPECT_EQ(round_ratio(0.33335), 0.3333);
    EXPECT_EQ(round_ratio(0.03125), 0.0312);
    EXPECT_EQ(round_ratio(1 - 0.6667), 0.3333);
    EXPECT_EQ(round_ratio(0.00495), 0.005);  // stored just above the tie
    EXPECT_TRUE(std::isnan(round_ratio(std::nan(""))));
    EXPECT_TRUE(std::isinf(round_ratio(INFINITY)));
}

TEST(LayoutTree, NodeIdPattern) {
    const struct {
        const char* id;
        const char* tab;
    } cases[] = {
        {"t1~main_split", "t1"}, {"w:1.t~a.b", "w:1.t"}, {"t~", nullptr}, {"t~_x", nullptr}, {"t~a:b", nullptr},
        {"-t~a", nullptr},        {"t", nullptr},        {"t~a~b", nullptr}, {"t~a b", nullptr},
    };
    for (const auto& c : cases) {
        const auto tab = layout_node_tab_id(c.id);
        if (c.tab == nullptr) {
            EXPECT_FALSE(tab) << c.id;
        } else {
            ASSERT_TRUE(tab) << c.id;
            EXPECT_EQ(*tab, c.tab);
        }
    }
    EXPECT_TRUE(layout_node_tab_id("t~" + std::string(64, 'a')));
    EXPECT_FALSE(layout_node_tab_id("t~" + std::string(65, 'a')));
}

// A random guillotine layout of `area` into `count` panes, with a split record for every cut
// whose id is drawn from hostile texts.
void random_layout(std::mt19937& rng, const CellRect& area, int count, Json& layout, int& next) {
    if (count == 1 || area.width < 4 || area.height < 4) {
        layout["panes"].push_back(pane("p" + std::to_string(next++), rect(area.x, area.y, area.width, area.height)));
        return;
    }
    static const std::vector<Json> ids = {"-", ".", "", " ", ":", "-a", ".b", "a-b", "x y", "\xe2\x9c\x97", 7, nullptr};
    const bool across = rng() % 2 == 0;
    const std::int64_t extent = across ? area.width : area.height;
    const std::int64_t at = 1 + static_cast<std::int64_t>(rng() % static_cast<unsigned>(extent - 2));
    const int left = 1 + static_cast<int>(rng() % static_cast<unsigned>(count - 1));
    Json record = {{"rect", rect(area.x, area.y, area.width, area.height)},
                   {"direction", across ? "right" : "down"},
                   {"ratio", static_cast<double>(rng() % 100) / 100.0},
                   {"id", ids[rng() % ids.size()]}};
    layout["splits"].push_back(record);
    CellRect first = area;
    CellRect second = area;
    if (across) {
        first.width = at;
        second.x = area.x + at;
        second.width = area.width - at;
    } else {
        first.height = at;
        second.y = area.y + at;
        second.height = area.height - at;
    }
    random_layout(rng, first, left, layout, next);
    random_layout(rng, second, count - left, layout, next);
}

void expect_node_ids_match(const Json& node) {
    if (node["type"] == "block") return;
    EXPECT_TRUE(layout_node_tab_id(node["id"].get<std::string>())) << node["id"];
    for (const Json& child : node["children"]) expect_node_ids_match(child);
}

TEST(LayoutTree, RandomLayoutsGiveOnlyAcceptedNodeIds) {
    std::mt19937 rng(20261227);
    int trees = 0;
    for (int round = 0; round < 300; ++round) {
        Json layout = {{"panes", Json::array()}, {"splits", Json::array()}};
        const CellRect area{static_cast<std::int64_t>(rng() % 20) - 10, 0, 120, 60};
        layout["area"] = rect(area.x, area.y, area.width, area.height);
        int next = 0;
        random_layout(rng, area, 2 + static_cast<int>(rng() % 6), layout, next);
        const auto tree = tab_layout_tree("tab:1", layout);
        if (!tree) continue;
        ++trees;
        expect_node_ids_match(*tree);
        EXPECT_EQ(layout_leaf_ids(*tree).size(), layout["panes"].size());
    }
    EXPECT_GT(trees, 250);
}

TEST(LayoutReaders, ObjectListJsonOrRectAndLeaves) {
    const Json value = Json::parse(R"({"l": [1, {"a": 1}, "x", {"b": 2}], "n": 5})");
    EXPECT_EQ(object_list_at(value, "l").size(), 2u);
    EXPECT_TRUE(object_list_at(value, "n").empty());
    EXPECT_TRUE(object_list_at(Json::array(), "l").empty());
    EXPECT_EQ(json_or(Json(0), Json("b")), "b");
    EXPECT_EQ(json_or(Json("a"), Json("b")), "a");
    const auto r = rect_from_json(Json::parse(R"({"x": true, "y": 3.7, "width": "12", "height": 1})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (CellRect{1, 3, 12, 1}));
    EXPECT_FALSE(rect_from_json(Json::parse(R"({"x": 1, "y": 1, "width": "a", "height": 1})")));
    EXPECT_EQ(layout_leaf_ids(Json::parse(R"({"type": "block", "id": 7})")), std::vector<std::string>{"7"});
    const Json twins = Json::parse(
        R"({"type": "row", "id": "x", "children": [{"type": "row", "id": "d", "children": [], "k": 1}, {"type": "row", "id": "d", "k": 2}]})");
    EXPECT_EQ((*find_layout_node(twins, "d"))["k"], 1);
}

}  // namespace
}  // namespace vesk
