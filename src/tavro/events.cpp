#include "tavro/events.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "async/changes.h"
#include "async/linereader.h"
#include "base/pytext.h"
#include "base/termtext.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/ipc.h"
#include "state/paths.h"

namespace vesk {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kFileTimeUnixEpochSeconds = 11'644'473'600;
constexpr std::uint64_t kNanosPerTick = 100;
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// serde-style compact text: no spaces, characters beyond ASCII as they are.
constexpr JsonDumpOptions kCompactText{",", ":", false};

constexpr std::string_view kSubscribeId = "vesk-events";
constexpr std::string_view kSubscribeMethod = "events.subscribe";
constexpr std::string_view kPaneStatusEvent = "pane.agent_status_changed";
constexpr std::string_view kGeneralEvents[] = {"pane.created", "pane.closed", "pane.exited",
                                               "pane.agent_detected"};
// Events after which the pane list is out of date: the subscription is renewed.
constexpr std::string_view kPaneListEvents[] = {"pane.created", "pane.closed", "pane.exited"};

constexpr std::string_view kUnavailablePrefix = "agent events: unavailable (";
constexpr std::string_view kUnavailableSuffix = "); polling every few seconds instead";
constexpr std::string_view kTooLongText = "Separator is not found, and chunk exceed the limit";

bool is_pane_list_event(std::string_view name) {
    return std::find(std::begin(kPaneListEvents), std::end(kPaneListEvents), name) !=
           std::end(kPaneListEvents);
}

const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

void log(const TavroEventsState& state, const std::string& line) {
    if (state.log_line) state.log_line(line);
}

void wake(const TavroEventsState& state) {
    if (state.wake_watcher) {
        state.wake_watcher();
    } else {
        wake_agent_watcher();
    }
}

// The long-poll waiters first, then the watcher.
void signal_change(const TavroEventsState& state) {
    notify_state_changed();
    wake(state);
}

}  // namespace

// ---- The socket file ----

Path tavro_socket_path_from(const std::optional<std::string>& xdg_config_home,
                            const std::optional<std::string>& appdata, const Path& home) {
    Path base;
    if (xdg_config_home && !xdg_config_home->empty()) {
        base = Path(*xdg_config_home);
    } else if (appdata) {
        base = Path(*appdata);
    } else {
        base = home / "AppData" / "Roaming";
    }
    return base / "tavro" / "tavro.sock";
}

Path tavro_socket_path() {
    auto xdg = platform::get_env("XDG_CONFIG_HOME");
    auto appdata = platform::get_env("APPDATA");
    // The home folder matters only when neither variable decides.
    if ((xdg && !xdg->empty()) || appdata) return tavro_socket_path_from(xdg, appdata, Path());
    return tavro_socket_path_from(xdg, appdata, home_dir());
}

std::optional<std::uint64_t> file_time_ticks(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
    __int128 ticks = (static_cast<__int128>(unix_seconds) + kFileTimeUnixEpochSeconds) *
                         static_cast<__int128>(kFileTimeTicksPerSecond) +
                     nanoseconds / kNanosPerTick;
    if (ticks < 0 || ticks > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()))
        return std::nullopt;
    return static_cast<std::uint64_t>(ticks);
}

SocketTime unix_nanos_from_file_time(std::uint64_t ticks) {
    if (ticks < kFileTimeUnixEpochTicks) return 0;
    std::uint64_t t = ticks - kFileTimeUnixEpochTicks;
    return static_cast<SocketTime>(t / kFileTimeTicksPerSecond) * kNanosPerSecond +
           static_cast<SocketTime>(t % kFileTimeTicksPerSecond) * kNanosPerTick;
}

SocketTime tavro_socket_mtime() {
    auto time = endpoint_modified_time(tavro_socket_path());
    if (!time) return 0;
    auto ticks = file_time_ticks(time->seconds, time->nanoseconds);
    if (!ticks) return 0;
    return unix_nanos_from_file_time(*ticks);
}

// ---- Pure helpers of the event stream ----

std::optional<std::string> next_pane_id(const Json& panes, std::size_t& index) {
    if (!panes.is_array()) return std::nullopt;
    while (index < panes.size()) {
        const Json& pane = panes[index++];
        const Json* id = member(pane, "pane_id");
        if (!id || !py_bool(*id)) continue;
        if (id->is_string()) return id->get<std::string>();
        return json_dumps(*id, kCompactText);
    }
    return std::nullopt;
}

std::vector<std::string> snapshot_pane_ids(const Json& reply) {
    static const Json kEmptyObject = Json::object();
    const Json* result = member(reply, "result");
    const Json& r = (result && result->is_object()) ? *result
                    : reply.is_object()             ? reply
                                                    : kEmptyObject;
    const Json* snapshot = member(r, "snapshot");
    const Json& s = (snapshot && py_bool(*snapshot)) ? *snapshot : kEmptyObject;
    std::vector<std::string> ids;
    const Json* panes = member(s, "panes");
    if (!panes || !panes->is_array()) return ids;
    std::size_t index = 0;
    while (auto id = next_pane_id(*panes, index)) ids.push_back(std::move(*id));
    return ids;
}

const Json* truthy_subfield(const Json& value, std::string_view key, std::string_view sub) {
    const Json* inner = member(value, key);
    if (!inner || !py_bool(*inner)) return nullptr;
    return member(*inner, sub);
}

std::string text_or_default(const Json* value, std::string_view fallback) {
    if (!value || !py_bool(*value)) return std::string(fallback);
    if (value->is_string()) return value->get<std::string>();
    return json_dumps(*value, kCompactText);
}

std::string events_subscribe_line(const std::vector<std::string>& pane_ids) {
    Json subscriptions = Json::array();
    for (const auto& id : pane_ids) {
        Json entry = Json::object();
        entry["type"] = json_string(kPaneStatusEvent);
        entry["pane_id"] = json_string(id);
        subscriptions.push_back(std::move(entry));
    }
    for (std::string_view type : kGeneralEvents) {
        Json entry = Json::object();
        entry["type"] = json_string(type);
        subscriptions.push_back(std::move(entry));
    }
    Json request = Json::object();
    request["id"] = json_string(kSubscribeId);
    request["method"] = json_string(kSubscribeMethod);
    request["params"] = Json::object();
    request["params"]["subscriptions"] = std::move(subscriptions);
    std::string line = json_dumps(request, kJsonPythonDefault);
    line.push_back('\n');
    return line;
}

std::string event_error_text(const Error& error) {
    std::string text;
    if (error.os_code() != 0) {
        std::string_view message = error.root_message();
        auto cut = message.find(" (os error");
        if (cut != std::string_view::npos) message = message.substr(0, cut);
        text = "[Errno " + std::to_string(error.os_code()) + "] " + std::string(message);
    } else {
        text = error.chain().empty() ? std::string() : error.chain().front();
    }
    // tavro's messages reach the log: no control character of theirs is written raw.
    text = terminal_safe_text(text);
    if (utf8_length(text) > kEventErrorTextMaxChars) {
        text.resize(utf8_prefix_bytes(text, kEventErrorTextMaxChars - 2));
        text += "...";
    }
    return text;
}

// ---- The task ----

awaitable<Result<void>> subscribe_tavro_events(std::shared_ptr<TavroEventsState> state,
                                               const Clock& clock) {
    if (!state->fetch_snapshot) co_return fail("no snapshot source");
    auto fetch = state->fetch_snapshot();
    auto snapshot = co_await std::move(fetch);
    if (!snapshot) co_return snapshot.release_error();
    std::vector<std::string> pane_ids = snapshot_pane_ids(*snapshot);

    auto connecting = IpcStream::connect(state->socket_path, clock.now() + kEventConnectTimeout, clock);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return connected.release_error();
    IpcStream& stream = **connected;

    std::string request = events_subscribe_line(pane_ids);
    auto writing = stream.write_all(request);
    auto bounded = with_timeout(clock, kEventRequestWriteTimeout, std::move(writing));
    auto written = co_await std::move(bounded);
    if (!written) co_return Error::from_errno(ETIMEDOUT);
    if (!*written) co_return written->release_error();

    BufferedReader reader(stream, kReadBufferBytes);
    auto reading = read_line_limited(reader, kEventLineLimit, clock.now() + kEventReplyTimeout, clock);
    LineRead reply_line = co_await std::move(reading);
    switch (reply_line.status) {
        case LineRead::Status::TimedOut: co_return fail("TimeoutError");
        case LineRead::Status::EndOfInput:
            co_return fail("Expecting value: line 1 column 1 (char 0)");
        case LineRead::Status::TooLong: co_return fail(std::string(kTooLongText));
        case LineRead::Status::Failed: co_return std::move(*reply_line.error);
        case LineRead::Status::Line: break;
    }
    auto reply = parse_json(reply_line.line);
    if (!reply) co_return reply.release_error();
    const Json* started = truthy_subfield(*reply, "result", "type");
    if (!started || !started->is_string() || started->get_ref<const std::string&>() != "subscription_started") {
        co_return fail(text_or_default(truthy_subfield(*reply, "error", "message"),
                                       "subscription refused"));
    }

    if (!state->events_available.load()) {
        log(*state, "agent events: subscribed to " + std::to_string(pane_ids.size()) + " pane(s)");
    }
    state->events_available.exchange(true);
    state->outage_logged.exchange(false);
    wake(*state);
    const SteadyTime deadline = clock.now() + kEventSubscriptionLifetime;

    for (;;) {
        if (clock.now() >= deadline) co_return ok();
        auto next = read_line_limited(reader, kEventLineLimit, deadline, clock);
        LineRead line = co_await std::move(next);
        switch (line.status) {
            case LineRead::Status::TimedOut: co_return ok();
            case LineRead::Status::Failed: co_return std::move(*line.error);
            case LineRead::Status::EndOfInput: co_return fail("tavro closed the event stream");
            case LineRead::Status::TooLong: co_return fail(std::string(kTooLongText));
            case LineRead::Status::Line: break;
        }
        auto message = parse_json(line.line);
        if (!message) continue;
        if (!message->is_object()) co_return fail("unexpected event stream message");
        if (message->contains("error")) {
            co_return fail(text_or_default(truthy_subfield(*message, "error", "message"),
                                           "event stream error"));
        }
        std::string name = text_or_default(member(*message, "event"), "");
        if (is_pane_list_event(name)) {
            signal_change(*state);
            co_await sleep_for(clock, kEventPaneChangePause);
            co_return ok();
        }
        if (name == "pane.agent_detected" || name == kPaneStatusEvent) {
            signal_change(*state);
            continue;
        }
        std::string dotted = name;
        std::replace(dotted.begin(), dotted.end(), '_', '.');
        if (is_pane_list_event(dotted)) signal_change(*state);
    }
}

awaitable<void> agent_events_task(std::shared_ptr<TavroEventsState> state, const Clock& clock) {
    double backoff = kEventBackoffFirstSeconds;
    for (;;) {
        auto subscription = subscribe_tavro_events(state, clock);
        auto outcome = co_await std::move(subscription);
        if (outcome) {
            backoff = kEventBackoffFirstSeconds;
            continue;
        }
        if (state->events_available.load() || !state->outage_logged.load()) {
            log(*state, std::string(kUnavailablePrefix) + event_error_text(outcome.error()) +
                            std::string(kUnavailableSuffix));
            state->outage_logged.exchange(true);
        }
        state->events_available.exchange(false);
        co_await sleep_for(clock, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::duration<double>(backoff)));
        backoff = std::min(backoff * 2, kEventBackoffMaxSeconds);
    }
}

}  // namespace vesk
