// The phone's view of the desktop app: terminal records, machines, space naming, folder names,
// qualification and the conversion of layout trees, each against the whole JSON it gives.
#include "desktop/coreview.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

Json J(const std::string& text) { return parse_json(text).value(); }

// Compact text with the members in their order: what the phone receives, less the spacing.
std::string text(const Json& value) { return value.dump(); }

TEST(CoreView, TerminalRecords) {
    struct Case {
        const char* record;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {R"({})", R"({"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":0,"state":""})"},
        {R"({"status": "working"})", R"({"agent":"","status":"working","cwd":"","title":"","parent":"","status_ms":0,"state":""})"},
        {R"({"status": ""})", R"({"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":0,"state":""})"},
        {R"({"status": {"app": "claude", "state": "idle"}})", R"({"agent":"claude","status":"idle","cwd":"","title":"","parent":"","status_ms":0,"state":""})"},
        {R"({"status": {"app": 0, "state": null}})", R"({"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":0,"state":""})"},
        {R"({"status": 5})", R"({"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":0,"state":""})"},
        {R"({"status_ms": 1500})", R"({"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":1500,"state":""})"},
        {R"({"status_ms": -2})", R"({"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":-2,"state":""})"},
        {R"({"status_ms": true})", R"({"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":true,"state":""})"},
        {R"({"status_ms": 1.5})", R"({"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":0,"state":""})"},
        {R"({"status_ms": "10"})", R"({"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":0,"state":""})"},
        {R"({"foreground": {"cwd": ""}, "cwd": "/srv"})", R"({"agent":"","status":"","cwd":"/srv","title":"","parent":"","status_ms":0,"state":""})"},
        {R"({"foreground": {"cwd": "/fg"}, "cwd": "/srv"})", R"({"agent":"","status":"","cwd":"/fg","title":"","parent":"","status_ms":0,"state":""})"},
        {R"({"foreground": "/fg", "cwd": 7})", R"({"agent":"","status":"","cwd":"7","title":"","parent":"","status_ms":0,"state":""})"},
        {R"({"title": null, "parent": 0, "state": true})", R"({"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":0,"state":"True"})"},
        {R"({"title": 7, "parent": "t0", "state": "running"})", R"({"agent":"","status":"","cwd":"","title":"7","parent":"t0","status_ms":0,"state":"running"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(core_terminal_object(J(c.record))), c.expected) << c.record;
}

TEST(CoreView, TheTerminalListAndItsLabels) {
    const std::string list = R"([
        {"address": "t1", "title": "first"},
        {"address": "m1/t2", "labels": {"tavro.space": "s1", "where": "  Build /  tab 2 / shell"}},
        {"address": "m1/t3", "labels": {"tavro.space": "s1", "where": "Other"}},
        {"address": "m1/t4", "labels": {"tavro.space": "m2/s9", "where": "Far"}},
        {"address": "t5", "labels": {"tavro.space": "s5", "where": " / rest"}},
        {"address": "t6", "labels": {"tavro.space": 6, "where": "Six"}},
        {"address": "t7", "labels": {"tavro.space": "s7", "where": 7}},
        {"address": "a/b/c"}, {"address": "-x"}, {"address": "a b"}, {"address": ")" + std::string(81, 'a') + R"("},
        {"address": 5}, "t8", {"title": "no address"},
        {"address": "t1", "title": "again"}
    ])";
    CoreView from_list("/home/u");
    from_list.add_terminals(J(list));
    CoreView from_object("/home/u");
    from_object.add_terminals(J(R"({"terminals": )" + list + "}"));
    CoreView from_other("/home/u");
    from_other.add_terminals(J(R"({"items": )" + list + "}"));
    from_other.add_terminals(J("5"));

    // The label names show through the naming of spaces that have no name of their own.
    const char* doc = R"({"value": {"spaces": [{"id": "s1"}, {"id": "m2/s9"}, {"id": "s5"}, {"id": "s7"}]}})";
    from_list.add_document("m1", J(doc));
    from_list.add_document("", J(R"({"value": {"spaces": [{"id": "s5"}, {"id": "s7"}, {"id": "6"}]}})"));
    const Json answer = from_list.answer(false);
    EXPECT_EQ(text(answer["terminals"]),
              R"({"t1":{"agent":"","status":"","cwd":"","title":"again","parent":"","status_ms":0,"state":""},)"
              R"("m1/t2":{"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":0,"state":""},)"
              R"("m1/t3":{"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":0,"state":""},)"
              R"("m1/t4":{"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":0,"state":""},)"
              R"("t5":{"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":0,"state":""},)"
              R"("t6":{"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":0,"state":""},)"
              R"("t7":{"agent":"","status":"","cwd":"","title":"","parent":"","status_ms":0,"state":""}})");
    std::vector<std::string> names;
    for (const Json& space : answer["spaces"]) names.push_back(space["id"].get<std::string>() + "=" + space["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"m1/s1=Build", "m2/s9=Far", "m1/s5=~", "m1/s7=~", "s5=~", "s7=7", "6=~"}));
    EXPECT_EQ(text(from_object.answer(false)["terminals"]), text(answer["terminals"]));
    EXPECT_EQ(text(from_other.answer(false)["terminals"]), "{}");
}

TEST(CoreView, MachinesAreListedOnceEach) {
    struct Case {
        const char* result;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {R"(["m1", {"name": "m2", "temporary": true}, {"name": "a/b"}, {"name": 5}, "m1"])", {"", "m1"}},
        {R"({"machines": ["m1", {"name": "m2", "temporary": 0}, {"name": "m3", "temporary": "yes"}, "m2"]})", {"", "m1", "m2"}},
        {R"({"machines": "m1"})", {""}},
        {R"({"other": ["m1"]})", {""}},
        {R"(null)", {""}},
        {R"(["", "-m", "m 1", 7, null, ["m4"], "m5"])", {"", "m5"}},
    };
    for (const Case& c : cases) EXPECT_EQ(core_machine_names(J(c.result)), c.expected) << c.result;
}

TEST(CoreView, AppSpaceNames) {
    const AppSpaceNames names = app_space_names(
        R"({"spaces": [{"id": "s1", "name": "One"}, {"id": "m1/s2", "name": "Two"}, {"id": "s1", "name": "Uno"},)"
        R"( {"id": "-s", "name": "x"}, {"id": "s3"}, {"id": 4, "name": "four"}, {"id": "s5", "name": 5}, "s6"]})");
    EXPECT_EQ(names, (AppSpaceNames{{"s1", "Uno"}, {"m1/s2", "Two"}}));
    for (const char* output : {"", "not json", "[1]", R"({"spaces": {"id": "s1"}})", "\xff"}) {
        EXPECT_TRUE(app_space_names(output).empty()) << output;
    }
}

TEST(CoreView, FolderNamesAndQualification) {
    const std::vector<std::pair<std::string, std::string>> folders = {
        {"", "~"},          {"/home/alice", "~"},     {"/home/alice/", "~"},  {"/root", "~"},
        {"/srv/me", "~"},   {"/srv/me///", "~"},      {"/home/alice/src/", "src"}, {"/root/x", "x"},
        {"/root/", "root"}, {"/", "/"},               {"//", "//"},          {"/home//", "home"},
        {"/home/a/b", "b"}, {"C:\\Users\\me", "C:\\Users\\me"}, {"rel", "rel"}, {"/home/", "home"},
    };
    for (const auto& [path, name] : folders) EXPECT_EQ(folder_display_name(path, "/srv/me/"), name) << path;

    EXPECT_EQ(qualify_id("s1", "m1"), "m1/s1");
    EXPECT_EQ(qualify_id("m2/s1", "m1"), "m2/s1");
    EXPECT_EQ(qualify_id("", "m1"), "");
    EXPECT_EQ(qualify_id("s1", ""), "s1");
}

TEST(CoreView, LayoutTrees) {
    struct Case {
        const char* node;
        const char* machine;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {R"({"type": "row", "children": [{"size": {"weight": 2}, "content": {"terminal": "t1"}}]})", "m1",
         R"({"type":"row","id":"","children":[{"type":"block","id":"","weight":2.0,"terminal":"m1/t1"}]})"},
        {R"({"type": "block", "id": "b1", "size": {"weight": 0.25}, "content": {"mod": "files"}})", "",
         R"({"type":"block","id":"b1","weight":0.25,"mod":"files"})"},
        {R"({"type": "block", "content": {"terminal": "", "mod": "files"}})", "", R"({"type":"block","id":"","mod":"files"})"},
        {R"({"type": "block", "content": {"terminal": 7}})", "m1", R"({"type":"block","id":"","terminal":"m1/7"})"},
        {R"({"type": "block", "content": {"terminal": "m2/t1"}})", "m1", R"({"type":"block","id":"","terminal":"m2/t1"})"},
        {R"({"type": "block", "content": {}})", "", R"({"type":"block","id":""})"},
        {R"({"size": {"weight": 0}})", "", R"({"type":"block","id":""})"},
        {R"({"size": {"weight": -1}, "id": null})", "m1", R"({"type":"block","id":"m1/None"})"},
        {R"({"size": {"weight": "0.5"}})", "", R"({"type":"block","id":""})"},
        {R"({"size": {"weight": true}})", "", R"({"type":"block","id":""})"},
        {R"({"size": {"weight": Infinity}})", "", R"({"type":"block","id":"","weight":null})"},
        {R"({"size": {"weight": NaN}})", "", R"({"type":"block","id":""})"},
        {R"({"size": 1, "children": [{}]})", "", R"({"type":"block","id":""})"},
        {R"({"type": null, "children": [{"type": "col", "children": 5}]})", "",
         R"({"type":null,"id":"","children":[{"type":"col","id":"","children":[]}]})"},
        {R"({"type": 3, "id": 4})", "m1", R"({"type":3,"id":"m1/4","children":[]})"},
        {R"("leaf")", "", R"({"type":"block","id":""})"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(convert_core_layout(J(c.node), c.machine)), c.expected) << c.node;

    struct First {
        const char* node;
        std::optional<std::string> expected;
    };
    const std::vector<First> firsts = {
        {R"({"type": "block", "content": {"terminal": "t1"}})", "t1"},
        {R"({"type": "block", "content": {"terminal": 0}, "children": [{"type": "block", "content": {"terminal": "t2"}}]})", std::nullopt},
        // No "type": a container here, though convert_core_layout takes it for a leaf.
        {R"({"content": {"terminal": "t0"}, "children": [{"type": "row", "children": [{"type": "block", "content": {"mod": "m"}},)"
         R"( {"type": "block", "content": {"terminal": "t3"}}]}, {"type": "block", "content": {"terminal": "t4"}}]})", "t3"},
        {R"({"type": "row", "children": {"a": 1}})", std::nullopt},
        {"null", std::nullopt},
    };
    for (const First& c : firsts) EXPECT_EQ(first_layout_terminal(J(c.node)), c.expected) << c.node;

    // The deepest tree the reader lets through converts without trouble.
    std::string deep;
    for (int i = 0; i < 254; ++i) deep += R"({"children": [)";
    deep += "{}";
    for (int i = 0; i < 254; ++i) deep += "]}";
    std::string wrapped = R"({"type": "row", "children": [)" + deep + "]}";
    ASSERT_TRUE(parse_json(wrapped).ok());
    EXPECT_EQ(first_layout_terminal(J(wrapped)), std::nullopt);
    EXPECT_EQ(convert_core_layout(J(wrapped), "")["children"].size(), 1u);
}

TEST(CoreView, SpacesTheirNamesAndTabs) {
    CoreView view("/home/me");
    view.add_terminals(J(R"([
        {"address": "t1", "foreground": {"cwd": "/home/me/proj/"}},
        {"address": "t2", "cwd": ""},
        {"address": "m1/t9", "cwd": "/srv/remote"},
        {"address": "t3", "labels": {"tavro.space": "labelled", "where": "Label / x"}}
    ])"));
    view.set_app_space_names({{"named", "App name"}, {"labelled", "App beats label"}, {"empty", ""}});
    view.add_document("", J(R"({"value": {"spaces": [
        {"id": "named", "name": "own"},
        {"id": "labelled", "name": "own"},
        {"id": "t3space", "name": "own"},
        {"id": "empty", "folder": "/var/empty"},
        {"id": "byterm", "folder": "/ignored", "tabs": [{"root": 0}, {"id": "tb", "root": {"type": "block", "content": {"terminal": "t1"}}}]},
        {"id": "missing", "folder": "/srv/folder/", "tabs": [{"root": {"type": "block", "content": {"terminal": "t404"}}},
                                                           {"root": {"type": "block", "content": {"terminal": "t1"}}}]},
        {"id": "blankcwd", "folder": 0, "tabs": [{"root": {"type": "block", "content": {"terminal": "t2"}}}]},
        {"id": "notabs", "tabs": []},
        "not a space",
        {"id": null, "name": 0, "folder": {"p": 1}, "tabs": [{"id": 5, "name": {"n": 1}}, 7]}
    ]}})"));
    view.add_document("m1", J(R"({"value": {"spaces": [{"id": "s1", "tabs": [{"id": "tab", "name": "T",
        "root": {"type": "row", "children": [{"size": {"weight": 2}, "content": {"terminal": "t9"}}]}}]},
        {"id": "s2", "tabs": [{"root": {"type": "row", "children": [{"type": "block", "content": {"terminal": "t9"}}]}}]}]}})"));
    view.add_document("m2", J(R"({"value": 0})"));
    view.add_document("m3", J(R"({"value": {"spaces": {"id": "x"}}})"));
    view.add_error("", "tavro-core did not answer: TimeoutError");
    view.add_error("m4", "no such machine");
    const Json answer = view.answer(true);
    EXPECT_EQ(text(answer["spaces"]),
              R"([{"id":"named","name":"App name","machine":"","folder":"","tabs":[]},)"
              R"({"id":"labelled","name":"App beats label","machine":"","folder":"","tabs":[]},)"
              R"({"id":"t3space","name":"own","machine":"","folder":"","tabs":[]},)"
              R"({"id":"empty","name":"empty","machine":"","folder":"/var/empty","tabs":[]},)"
              R"({"id":"byterm","name":"proj","machine":"","folder":"/ignored","tabs":[)"
              R"({"id":"","name":"","root":{"type":"block","id":""}},)"
              R"({"id":"tb","name":"","root":{"type":"block","id":"","terminal":"t1"}}]},)"
              R"({"id":"missing","name":"folder","machine":"","folder":"/srv/folder/","tabs":[)"
              R"({"id":"","name":"","root":{"type":"block","id":"","terminal":"t404"}},)"
              R"({"id":"","name":"","root":{"type":"block","id":"","terminal":"t1"}}]},)"
              R"({"id":"blankcwd","name":"~","machine":"","folder":"","tabs":[)"
              R"({"id":"","name":"","root":{"type":"block","id":"","terminal":"t2"}}]},)"
              R"({"id":"notabs","name":"~","machine":"","folder":"","tabs":[]},)"
              R"({"id":"","name":"~","machine":"","folder":"","tabs":[]},)"
              R"({"id":"None","name":"{'p': 1}","machine":"","folder":{"p":1},"tabs":[)"
              R"({"id":"5","name":{"n":1},"root":{"type":"block","id":""}},)"
              R"({"id":"","name":"","root":{"type":"block","id":""}}]},)"
              // The child without "type" is no block to first_layout_terminal: no terminal names it.
              R"({"id":"m1/s1","name":"~","machine":"m1","folder":"","tabs":[)"
              R"({"id":"m1/tab","name":"T","root":{"type":"row","id":"","children":[)"
              R"({"type":"block","id":"","weight":2.0,"terminal":"m1/t9"}]}}]},)"
              R"({"id":"m1/s2","name":"remote","machine":"m1","folder":"","tabs":[)"
              R"({"id":"","name":"","root":{"type":"row","id":"","children":[{"type":"block","id":"","terminal":"m1/t9"}]}}]}])");
    EXPECT_EQ(text(answer["errors"]), R"(["local: tavro-core did not answer: TimeoutError","m4: no such machine"])");
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "app", "spaces", "terminals", "errors"}));
    EXPECT_EQ(answer["available"], true);
    EXPECT_EQ(answer["app"], true);
    EXPECT_EQ(text(core_unavailable_answer(false)), R"({"available":false,"app":false,"spaces":[],"terminals":{}})");
}

}  // namespace
}  // namespace vesk
