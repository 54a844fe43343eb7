// The phone view of a snapshot: the three forms with their key orders, ids checked, tabs and
// spaces sorted and grouped, the layout trusted only when it holds exactly the tab's panes,
// and the terminal records.
#include "workspace/phoneview.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

std::string dumps(const Json& value) { return json_dumps(value, kJsonPythonDefault); }

bool no_transcript(const Json&) { return false; }

TEST(PhoneView, UnavailableAndFailedForms) {
    EXPECT_EQ(dumps(phone_view_unavailable()),
              R"({"available": false, "app": false, "spaces": [], "terminals": {}, "errors": []})");
    const std::string long_message = std::string(299, 'x') + "\xc3\xa9" + "tail" + std::string(96, 'y');
    EXPECT_EQ(dumps(phone_view_failed(long_message)),
              R"({"available": true, "app": true, "spaces": [], "terminals": {}, "errors": [")" +
                  std::string(299, 'x') + R"(\u00e9"]})");
}

TEST(PhoneView, FullForm) {
    const Json snapshot = Json::parse(R"({
      "workspaces": [{"workspace_id": "w2", "number": 2}, {"workspace_id": "w0", "number": null, "label": "zero"},
                     {"workspace_id": "w1", "number": 1, "label": ""}, {"workspace_id": "bad/id"}, 5],
      "tabs": [{"tab_id": "t2", "workspace_id": "w1", "number": 2, "label": "two"},
               {"tab_id": "t1", "workspace_id": "w1", "number": 3, "label": "3"},
               {"tab_id": "t3", "workspace_id": "w2", "label": "only bad"},
               {"tab_id": "t4", "workspace_id": "nowhere"}],
      "panes": [{"pane_id": "p1", "tab_id": "t1", "agent": "claude", "agent_status": "working",
                 "foreground_cwd": "", "cwd": "/x", "terminal_title": "T", "scroll": {"max_offset_from_bottom": "12"}},
                {"pane_id": "p2", "tab_id": "t1", "agent_status": "Working", "scroll": {"max_offset_from_bottom": -5}},
                {"pane_id": "p3", "tab_id": "t2", "agent_status": true, "scroll": {"max_offset_from_bottom": 7.9}},
                {"pane_id": "a/b", "tab_id": "t3"},
                {"pane_id": "p4", "tab_id": "t4"}],
      "layouts": [{"tab_id": "t1", "panes": [], "area": {"x": 0, "y": 0, "width": 10, "height": 10}},
                  {"tab_id": "t1", "area": {"x": 0, "y": 0, "width": 10, "height": 10},
                   "panes": [{"pane_id": "p1", "rect": {"x": 0, "y": 0, "width": 5, "height": 10}},
                             {"pane_id": "p2", "rect": {"x": 5, "y": 0, "width": 5, "height": 10}}]},
                  {"tab_id": 7}],
      "focused_workspace_id": "w1", "focused_tab_id": "t-bad", "focused_pane_id": 3
    })");
    const Json view = phone_view_from_snapshot(snapshot, [](const Json& pane) { return pane["pane_id"] == "p3"; });
    EXPECT_EQ(dumps(view),
              R"({"available": true, "app": true, "spaces": [)"
              R"({"id": "w0", "name": "zero", "machine": "", "folder": "", "tabs": []}, )"
              R"({"id": "w1", "name": "w1", "machine": "", "folder": "", "tabs": [)"
              R"({"id": "t2", "name": "two", "root": {"type": "row", "id": "t2~flat", "children": [{"type": "block", "id": "p3", "terminal": "p3"}]}}, )"
              R"({"id": "t1", "name": "", "root": {"type": "row", "id": "t1~cut_0_5", "children": [)"
              R"({"type": "block", "id": "p1", "terminal": "p1", "weight": 0.5}, )"
              R"({"type": "block", "id": "p2", "terminal": "p2", "weight": 0.5}]}}]}, )"
              R"({"id": "w2", "name": "w2", "machine": "", "folder": "", "tabs": []}], )"
              R"("terminals": {)"
              R"("p1": {"agent": "claude", "status": "working", "cwd": "/x", "title": "T", "parent": "", "status_ms": 0, "state": "", "history": 12, "transcript": false}, )"
              R"("p2": {"agent": "", "status": "", "cwd": "", "title": "", "parent": "", "status_ms": 0, "state": "", "history": 0, "transcript": false}, )"
              R"("p3": {"agent": "", "status": "", "cwd": "", "title": "", "parent": "", "status_ms": 0, "state": "", "history": 7, "transcript": true}, )"
              R"("p4": {"agent": "", "status": "", "cwd": "", "title": "", "parent": "", "status_ms": 0, "state": "", "history": 0, "transcript": false}}, )"
              R"("focused": {"space": "w1", "tab": "", "pane": ""}, "errors": []})");
}

TEST(PhoneView, FlatRowWhenTheLayoutDisagrees) {
    const struct {
        const char* layouts;
    } cases[] = {
        // leaves out p2
        {R"([{"tab_id": "t1", "area": {"x": 0, "y": 0, "width": 10, "height": 10},
              "panes": [{"pane_id": "p1", "rect": {"x": 0, "y": 0, "width": 10, "height": 10}}]}])"},
        // keyed by the number 7, the tab by the text "7"
        {R"([{"tab_id": 7}])"},
        // no tree at all
        {R"([])"},
    };
    for (const auto& c : cases) {
        Json snapshot = Json::parse(R"({"workspaces": [{"workspace_id": "w"}],
            "tabs": [{"tab_id": "t1", "workspace_id": "w"}, {"tab_id": "7", "workspace_id": "w"}],
            "panes": [{"pane_id": "p2", "tab_id": "t1"}, {"pane_id": "p1", "tab_id": "t1"}, {"pane_id": "q", "tab_id": "7"}]})");
        snapshot["layouts"] = Json::parse(c.layouts);
        const Json view = phone_view_from_snapshot(snapshot, no_transcript);
        EXPECT_EQ(dumps(view["spaces"][0]["tabs"][0]["root"]),
                  R"({"type": "row", "id": "t1~flat", "children": [{"type": "block", "id": "p2", "terminal": "p2"}, )"
                  R"({"type": "block", "id": "p1", "terminal": "p1"}]})")
            << c.layouts;
        EXPECT_EQ(view["spaces"][0]["tabs"][1]["root"]["id"], "7~flat");
    }
}

TEST(PhoneView, AgentStatusText) {
    const struct {
        Json value;
        const char* text;
    } cases[] = {{"idle", "idle"}, {"done", "done"}, {"working", "working"}, {"blocked", "blocked"},
                 {"Working", ""},  {true, ""},       {nullptr, ""},         {"busy", ""}};
    for (const auto& c : cases) EXPECT_EQ(agent_status_text(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace vesk
