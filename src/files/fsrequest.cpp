// The phone's POST /api/fs/... requests; see fsrequest.h.
#include "files/fsrequest.h"

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "files/listing.h"
#include "files/panearg.h"
#include "files/readwindow.h"

namespace vesk {

namespace {

Json argument(const Json& arguments, std::string_view key) {
    auto it = arguments.find(key);
    return it == arguments.end() ? Json(nullptr) : *it;
}

Json ok_answer(Json result) {
    Json answer = Json::object();
    answer["ok"] = true;
    answer["result"] = std::move(result);
    return answer;
}

// A positive integer as Python's int() reads it, or none.
std::optional<std::uint64_t> positive_int(const Json& value) {
    const auto number = py_int(value);
    if (!number || *number <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(*number);
}

}  // namespace

awaitable<FileResult<Json>> fs_request(std::shared_ptr<FilesContext> context, std::string path,
                                       Json arguments) {
    if (!arguments.is_object()) arguments = Json::object();
    auto lookup_op = pane_cwd(std::move(context), clean_pane_arg(argument(arguments, "pane")));
    auto lookup = co_await std::move(lookup_op);
    if (!lookup) co_return lookup.release_error();
    const PaneDir dir = lookup.release_value();

    if (path == "/api/fs/list") {
        Json requested = py_bool(argument(arguments, "start")) ? Json(dir.start) : argument(arguments, "path");
        auto listing_op = list_dir_with_git(dir.pane, dir.root, std::move(requested));
        auto listing = co_await std::move(listing_op);
        if (!listing) co_return listing.release_error();
        Json result = listing.release_value();
        result["start"] = dir.start;
        co_return ok_answer(std::move(result));
    }
    if (path == "/api/fs/read") {
        const Json offset_value = argument(arguments, "offset");
        const std::uint64_t offset = positive_int(py_bool(offset_value) ? offset_value : Json(0)).value_or(0);
        const bool raw = py_bool(argument(arguments, "raw"));
        const auto limit = positive_int(argument(arguments, "limit"));
        auto read = read_file_window(dir.pane, dir.root, argument(arguments, "path"), offset, raw, limit);
        if (!read) co_return read.release_error();
        co_return ok_answer(read.release_value());
    }
    co_return FileError::refusal("unknown path " + path, kUnknownFsPathStatus);
}

}  // namespace vesk
