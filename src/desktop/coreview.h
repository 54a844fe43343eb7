// The phone's view of the tavro desktop app, built from what the core daemon and the app
// answer: terminals, spaces with their tabs and layout trees, in the shapes of the workspace
// view. Pure: the caller asks the daemon and the app (corestate.h) and feeds the answers in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>  // the view holds values; few files include this header

#include "base/json.h"

namespace vesk {

// The id as machine `machine` knows it: unchanged for this computer (an empty machine), for
// an empty id and for an id that already holds a "/"; else "<machine>/<id>".
std::string qualify_id(std::string_view id, std::string_view machine);

// The name a space gets from its folder: "~" for the empty path, the home directory `home`
// (trailing "/" ignored on both), "/root" and /home/<user> with or without a trailing "/";
// otherwise the last "/"-separated part, or the path itself when that is empty ("/").
std::string folder_display_name(std::string_view path, std::string_view home);

// A core layout node in the workspace view's layout shape: "type" (as it is; "block" when
// absent), "id" (qualified), "weight" (a positive "size"."weight" as a float, null when
// infinite), then for a node whose type is not the text "block" its converted "children", and
// for a block its qualified "terminal" or else its "mod". Recursive; the JSON reader's nesting
// limit bounds the depth.
Json convert_core_layout(const Json& node, std::string_view machine);

// The first terminal id of a layout tree, unqualified, depth first: a node whose "type" is the
// text "block" answers for itself; any other node (one without "type" too) searches its
// children.
std::optional<std::string> first_layout_terminal(const Json& node);

// One record of "terminal.list" as the phone sees it: "agent", "status", "cwd", "title",
// "parent", "status_ms" (an integer or boolean as it is, else 0) and "state".
Json core_terminal_object(const Json& record);

// The machines whose documents are read, from the "machine.list" result (a list, or an object
// holding it as "machines"): "" for this computer first, then each name that is a scoped name
// without "/", not temporary, and not listed already.
std::vector<std::string> core_machine_names(const Json& result);

// Space id to name, from the standard output of `tavro-app ls`; empty for output that is not
// JSON. A repeated id takes the later name.
using AppSpaceNames = std::unordered_map<std::string, std::string>;
AppSpaceNames app_space_names(std::string_view output);

// {"available": false, "app": <app_found>, "spaces": [], "terminals": {}}
Json core_unavailable_answer(bool app_found);

// The tables of one computation, filled in the order the daemon is asked.
class CoreView {
public:
    explicit CoreView(std::string home);

    // The "terminal.list" result: a list, or an object holding it as "terminals".
    void add_terminals(const Json& result);
    void set_app_space_names(AppSpaceNames names) { app_names_ = std::move(names); }
    // The "doc.get" result of `machine` ("" for this computer): the spaces of its "value".
    void add_document(std::string_view machine, const Json& result);
    // A failed "doc.get": "<machine or local>: <text>".
    void add_error(std::string_view machine, std::string_view text);

    // {"available": true, "app", "spaces", "terminals", "errors"}
    Json answer(bool app_found);

private:
    Json space_object(const Json& space, std::string_view machine) const;
    std::string space_name(const Json& space, const std::string& id, std::string_view machine) const;

    std::string home_;
    Json terminals_;
    std::unordered_map<std::string, std::string> label_names_;
    AppSpaceNames app_names_;
    Json spaces_;
    Json errors_;
};

}  // namespace vesk
