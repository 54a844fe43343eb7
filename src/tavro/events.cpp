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

constexpr std::string_view kUnavailablePrefix = "agent events: unavailable (";
constexpr std::string_view kUnavailableSuffix = "); polling every few seconds instead";
constexpr std::string_view kTooLongText = "Separator is not found, and chunk exceed the limit";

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
        base = utf8_path(*xdg_config_home);
    } else if (appdata) {
        base = utf8_path(*appdata);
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
    if (auto started = read_subscription_reply(reply_line.line); !started) co_return started.release_error();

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
        const EventLine event = read_event_line(line.line);
        switch (event.kind) {
            case EventLine::Kind::Ignore: break;
            case EventLine::Kind::End: co_return fail(event.error);
            case EventLine::Kind::Changed: signal_change(*state); break;
            case EventLine::Kind::PaneListChanged:
                signal_change(*state);
                co_await sleep_for(clock, kEventPaneChangePause);
                co_return ok();
        }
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
