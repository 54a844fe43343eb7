#include "state/state.h"

#include <chrono>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "state/paths.h"
#include "state/platform_fs.h"

namespace vesk {

namespace {

Error typed(Error e, std::string_view type) { return std::move(e).with_type(std::string(type)); }
Error os_error(Error e) { return typed(std::move(e), kOsErrorType); }

Error unreadable(const StateStore& store, const std::string& why) {
    return typed(fail(path_utf8(store.path()) + " is unreadable (" + why +
                      "). Move it aside to start fresh; every device will need to pair again."),
                 kStateErrorType);
}

// The directory that holds the state file, its lock and its temporary files.
Path state_dir(const StateStore& store) {
    Path parent = store.path().parent_path();
    return parent.empty() ? Path(".") : parent;
}

// data() is an object by construction; this keeps a caller's stray assignment from turning
// into an exception inside the helpers below.
Json& root(StateStore& store) {
    Json& data = store.data();
    if (!data.is_object()) data = initial_state();
    return data;
}


}  // namespace

std::int64_t unix_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

StateStore::StateStore(Path path)
    : path_(std::move(path)), data_(std::make_unique<Json>(initial_state())) {}
StateStore::~StateStore() = default;
StateStore::StateStore(StateStore&&) noexcept = default;
StateStore& StateStore::operator=(StateStore&&) noexcept = default;

Path default_state_path() {
    return config_dir() / std::string(kStateDirName) / std::string(kStateFileName);
}

Result<StateStore> open_state(std::optional<Path> path) {
    Path chosen = (path && !path->empty()) ? std::move(*path) : default_state_path();
    StateStore store(std::move(chosen));
    if (auto made = ensure_private_dir(state_dir(store)); !made) {
        return os_error(made.release_error());
    }
    TRY(reload_state(store));
    return store;
}

Result<void> reload_state(StateStore& store) {
    auto opened = open_plain_file(store.path());
    if (!opened) {
        if (opened.error().kind() == ErrorKind::NotFound) {
            // The file was never saved, or has been moved aside: start from the initial
            // document, so the next save does not write the old devices back.
            store.data() = initial_state();
            return ok();
        }
        return unreadable(store, opened.error().text());
    }
    auto bytes = platform::read_all(*opened);
    if (!bytes) return unreadable(store, bytes.error().text());
    opened->close();

    if (auto merged = merge_state_bytes(root(store), *bytes); !merged) {
        return unreadable(store, merged.error().text());
    }
    return ok();
}

Result<StateLock> lock_state(const StateStore& store) {
    Path lock_path = store.path();
    lock_path += std::string(kStateLockSuffix);
    if (auto made = ensure_private_dir(state_dir(store)); !made) {
        return os_error(made.release_error());
    }
    // Failures from here on name the lock file: it is not the file the user knows about.
    auto lock_error = [&lock_path](Error e) {
        return os_error(std::move(e).context(path_utf8(lock_path)));
    };
    auto file = platform::open_file(lock_path, platform::OpenFor::LockFile, kStateFileMode);
    if (!file) return lock_error(file.release_error());
    if (auto acl = set_private_acl(*file, kStateFileMode); !acl) {
        return lock_error(acl.release_error());
    }
    if (auto plain = check_plain_file(*file); !plain) return lock_error(plain.release_error());
    for (;;) {
        auto locked = platform::lock_exclusive(*file);
        if (locked) break;
        if (locked.error().kind() != ErrorKind::Interrupted) {
            return lock_error(locked.release_error());
        }
    }
    return StateLock(file.release_value());
}

Result<void> save_state(const StateStore& store) {
    const Path dir = state_dir(store);
    if (auto made = ensure_private_dir(dir); !made) return os_error(made.release_error());
    auto temp = mkstemp(dir, kStateTempPrefix, kStateTempSuffix);
    if (!temp) return os_error(temp.release_error());

    auto write_and_replace = [&]() -> Result<void> {
        TRY(set_private_acl(temp->file, kStateFileMode));
        TRY(platform::write_all(temp->file, state_text(store.data())));
        TRY(platform::flush_to_disk(temp->file));
        temp->file.close();
        TRY(replace_file(temp->path, store.path()));
        return ok();
    };
    if (auto done = write_and_replace(); !done) {
        temp->file.close();
        (void)platform::remove_file(temp->path);  // the old state file is still whole
        return os_error(done.release_error());
    }
    remove_stale_temp_files(dir, kStateTempPrefix, kStateTempSuffix, kStaleStateTempAge);
    return ok();
}

std::vector<Json> state_object_list(const StateStore& store, std::string_view key) {
    std::vector<Json> objects;
    const Json& data = store.data();
    if (!data.is_object()) return objects;
    auto it = data.find(key);
    if (it == data.end() || !it->is_array()) return objects;
    objects.reserve(it->size());
    for (const Json& element : *it) {
        if (element.is_object()) objects.push_back(element);
    }
    return objects;
}

Json& state_list_mut(StateStore& store, std::string_view key) {
    Json& data = root(store);
    Json* list = state_member(data, key);
    if (list == nullptr) {
        list = &*data.emplace(std::string(key), Json::array()).first;
    } else if (!list->is_array()) {
        *list = Json::array();
    }
    return *list;
}

void state_set_list(StateStore& store, std::string_view key, std::vector<Json> objects) {
    Json list = Json::array();
    auto& elements = list.get_ref<Json::array_t&>();
    elements.reserve(objects.size());
    for (Json& object : objects) elements.push_back(std::move(object));
    state_set_member(root(store), key, std::move(list));
}

void state_set_setting(StateStore& store, std::string_view key, Json value) {
    Json& data = root(store);
    Json* settings = state_member(data, "settings");
    if (settings == nullptr) {
        settings = &*data.emplace("settings", Json::object()).first;
    } else if (!settings->is_object()) {
        *settings = Json::object();
    }
    state_set_member(*settings, key, std::move(value));
}

Result<void> update_settings(StateStore& store,
                             const std::vector<std::pair<std::string, Json>>& settings) {
    auto lock = TRY(lock_state(store));
    TRY(reload_state(store));
    for (const auto& [key, value] : settings) state_set_setting(store, key, value);
    TRY(save_state(store));
    return ok();
}

}  // namespace vesk
