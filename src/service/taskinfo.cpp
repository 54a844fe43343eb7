// Reading the PowerShell answers; see taskinfo.h.
#include "service/taskinfo.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vesk {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kOwnerPrefix = "O:";
constexpr std::string_view kAdministratorsOwner = "BA";
constexpr std::string_view kAdministratorsHint =
    " It belongs to the Administrators group, as a task created from an elevated prompt does "
    "(1.7.0 could only create it there). From an elevated prompt, uninstall-service removes it "
    "(with --relay for VeskRelay) and names any vesk.exe it leaves running; end that, then run "
    "install-service from a normal prompt to create one of your own.";
static_assert(kAdministratorsHint.size() == 331);

std::string_view without_bom(std::string_view output) {
    if (output.starts_with(kUtf8Bom)) output.remove_prefix(kUtf8Bom.size());
    return output;
}

// "`key`". Built by appending: g++ 12 takes `"`" + std::string(key)` for an overlapping copy
// (a false -Wrestrict in the release build).
std::string quoted_key(std::string_view key) {
    std::string text = "`";
    text.append(key);
    text += '`';
    return text;
}

// Member readers: every listed key must be there with a value of its type.
Result<const Json*> member(const Json& object, std::string_view key) {
    if (!object.is_object()) return fail("expected an object");
    auto it = object.find(key);
    if (it == object.end()) return fail("missing field `" + std::string(key) + "`");
    return &*it;
}

Error wrong_type(std::string_view key, std::string_view expected) {
    return fail("invalid type for `" + std::string(key) + "`: expected " + std::string(expected));
}

Result<bool> read_bool(const Json& object, std::string_view key) {
    const Json* value = TRY(member(object, key));
    if (!value->is_boolean()) return wrong_type(key, "a boolean");
    return value->get<bool>();
}

Result<std::string> read_text(const Json& object, std::string_view key) {
    const Json* value = TRY(member(object, key));
    if (!value->is_string()) return wrong_type(key, "a string");
    return value->get<std::string>();
}

Result<std::int64_t> read_i64_value(const Json& value, std::string_view key) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(quoted_key(key) + " out of range: " + std::to_string(n) +
                        " is not a signed 64-bit integer");
        }
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return wrong_type(key, "an integer");
}

Result<std::int64_t> read_i64(const Json& object, std::string_view key) {
    const Json* value = TRY(member(object, key));
    return read_i64_value(*value, key);
}

Result<std::uint32_t> read_u32(const Json& object, std::string_view key) {
    const Json* value = TRY(member(object, key));
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        if (n > std::numeric_limits<std::uint32_t>::max()) {
            return fail(quoted_key(key) + " out of range: " + std::to_string(n) +
                        " is not an unsigned 32-bit integer");
        }
        return static_cast<std::uint32_t>(n);
    }
    if (value->is_number_integer()) {
        return fail(quoted_key(key) + " out of range: " +
                    std::to_string(value->get<std::int64_t>()) + " is not an unsigned 32-bit integer");
    }
    return wrong_type(key, "an integer");
}

template <class T, class F>
Result<std::vector<T>> read_list(const Json& object, std::string_view key, F read_one) {
    const Json* value = TRY(member(object, key));
    if (!value->is_array()) return wrong_type(key, "a list");
    std::vector<T> items;
    items.reserve(value->size());
    for (const Json& element : *value) items.push_back(TRY(read_one(element)));
    return items;
}

Result<TaskAction> read_action(const Json& value) {
    TaskAction action;
    action.command = TRY(read_text(value, "command"));
    action.arguments = TRY(read_text(value, "arguments"));
    return action;
}

Result<TaskInstance> read_instance(const Json& value) {
    TaskInstance instance;
    instance.guid = TRY(read_text(value, "guid"));
    instance.pid = TRY(read_u32(value, "pid"));
    return instance;
}

Result<TaskInfo> read_task_info(const Json& value) {
    TaskInfo info;
    info.enabled = TRY(read_bool(value, "enabled"));
    info.actions = TRY(read_list<TaskAction>(value, "actions", read_action));
    info.instances = TRY(read_list<TaskInstance>(value, "instances", read_instance));
    info.last_run = TRY(read_text(value, "last_run"));
    info.last_result = TRY(read_i64(value, "last_result"));
    info.owner = TRY(read_text(value, "owner"));
    info.elevated = TRY(read_bool(value, "elevated"));
    if (info.owner.starts_with(kOwnerPrefix)) info.owner.erase(0, kOwnerPrefix.size());
    return info;
}

Result<ProcessRecord> read_process(const Json& value) {
    ProcessRecord record;
    record.pid = TRY(read_u32(value, "pid"));
    const Json* created_ms = TRY(member(value, "created_ms"));
    if (!created_ms->is_null()) record.created_ms = TRY(read_i64_value(*created_ms, "created_ms"));
    record.created = TRY(read_text(value, "created"));
    record.path = TRY(read_text(value, "path"));
    record.command_line = TRY(read_text(value, "command_line"));
    record.owner = TRY(read_text(value, "owner"));
    return record;
}

Result<Processes> read_processes(const Json& value) {
    Processes answer;
    answer.user = TRY(read_text(value, "user"));
    answer.processes = TRY(read_list<ProcessRecord>(value, "processes", read_process));
    return answer;
}

bool is_absent_answer(const Json& value) {
    if (!value.is_object()) return false;
    auto it = value.find("exists");
    return it != value.end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace

TaskQuery read_task_listing(std::string_view output) {
    auto value = parse_json(without_bom(output));
    if (!value) return value.release_error().context("unexpected task listing");
    if (is_absent_answer(*value)) return TaskAbsent{};
    auto info = read_task_info(*value);
    if (!info) return info.release_error().context("unexpected task listing");
    return info.release_value();
}

Result<Processes> read_process_listing(std::string_view output) {
    auto value = parse_json(without_bom(output));
    if (!value) return value.release_error().context("unexpected process listing");
    return read_processes(*value).context("unexpected process listing");
}

std::string task_result_hex(std::int64_t result) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(result) & 0xFFFFFFFFu);
    std::string digits;
    do {
        digits.insert(digits.begin(), kHex[low & 0xF]);
        low >>= 4;
    } while (low != 0);
    return "0x" + digits;
}

std::string describe_task_state(std::string_view name, const TaskQuery& query) {
    if (std::holds_alternative<TaskAbsent>(query)) {
        return "The scheduled task " + std::string(name) + " does not exist.";
    }
    if (const auto* error = std::get_if<Error>(&query)) {
        return "Its state could not be read again: " + error->text();
    }
    const auto& info = std::get<TaskInfo>(query);
    std::string text = std::string(name) + " is " + (info.enabled ? "enabled" : "disabled") +
                       ", with " + std::to_string(info.instances.size()) +
                       " running instance(s); last run " + info.last_run + ", last result " +
                       task_result_hex(info.last_result) + ".";
    if (info.owner == kAdministratorsOwner && !info.elevated) text += kAdministratorsHint;
    return text;
}

}  // namespace vesk
