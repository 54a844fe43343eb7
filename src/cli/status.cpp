// The status command.
#include "cli/status.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/termtext.h"
#include "base/text.h"
#include "cli/help.h"
#include "pairing/pairutil.h"
#include "push/hostedrelay.h"
#include "runtime/childcmd.h"
#include "state/cmdsettings.h"
#include "state/devices.h"
#include "state/paths.h"
#include "state/state.h"
#include "tavro/locator.h"

namespace vesk {

namespace {

std::string setting_or(const StateStore& store, std::string_view key, std::string_view empty) {
    std::string value = get_setting_text(store, key);
    return value.empty() ? std::string(empty) : terminal_safe_text(value);
}

std::string configuration_lines(const StateStore& store, const DetectedHost& host,
                                const std::optional<std::string>& tavro) {
    std::string text = "vesk " + std::string(kVeskVersion) + "\n";
    text += "  config:        " + path_utf8(config_dir() / kStateDirName) + "\n";
    text += "  public url:    " + setting_or(store, "public_url", "(not served yet)") + "\n";
    text += "  detected host: " + terminal_safe_text(host.host) + " (" + host.source + ")\n";
    text += "  tavro:         " + (tavro ? *tavro : std::string("NOT FOUND")) + "\n";
    // Always the gateway's own certificate file; a `cert_file` setting is not consulted.
    const Path cert = gateway_cert_paths().cert;
    if (platform::stat_path(cert).ok()) {
        text += "  certificate:   " + path_utf8(cert) + "\n";
        text += "  fingerprint:   " + certificate_fingerprint(cert) + "\n";
    }
    const std::string relay_url = get_setting_text(store, "relay_url");
    const std::string relay_token = get_setting_text(store, "relay_token");
    const bool relay = !relay_url.empty() && !relay_token.empty();
    text += "  relay:         " + (relay ? terminal_safe_text(relay_url) : "(not configured)") + "\n";
    if (!relay_token.empty() && hosted_relay_base_for(relay_url)) {
        text += "                 the hosted relay; plan and usage: vesk relay status\n";
    }
    text += "  crypto:        " + std::string(kCryptoBackendName) + " backend\n";
    return text;
}

// The paired devices and pending pairings as they stand once the expired ones are dropped
// (in memory only; the file keeps them until a writer prunes it).
Result<std::string> device_lines(StateStore& store) {
    TRY(reload_state(store));
    prune_expired(store);
    const std::vector<Json> devices = state_object_list(store, "devices");
    const std::size_t pending = state_object_list(store, "pairings").size();
    std::string text = "  devices:       " + std::to_string(devices.size()) + " paired, " +
                       std::to_string(pending) + " pairing codes pending\n";
    for (const Json& device : devices) {
        auto name = device.find("name");
        const std::string name_text = name == device.end() ? "None" : py_str(*name);
        text += "    - " + terminal_safe_text(device_id_text(device)) + "  " +
                terminal_safe_text(name_text) + "\n";
    }
    return text;
}

awaitable<std::string> sessions_line(const std::string& tavro) {
    std::vector<std::string> args{"session", "list", "--json"};
    auto answer = co_await run_with_timeout(tavro, std::move(args), kStatusTavroTimeout);
    std::optional<std::string> names;
    if (answer) names = running_sessions_text(answer->out);
    co_return "  tavro sessions running: " + (names ? terminal_safe_text(*names) : "unknown") + "\n";
}

}  // namespace

std::optional<std::string> running_sessions_text(std::string_view answer) {
    if (utf8_validate(answer)) return std::nullopt;
    auto parsed = parse_json(answer);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::vector<std::string> names;
    auto sessions = parsed->find("sessions");
    if (sessions == parsed->end()) {
        // no list: no sessions
    } else if (sessions->is_array()) {
        for (const Json& session : *sessions) {
            if (!session.is_object()) return std::nullopt;
            auto running = session.find("running");
            if (running == session.end() || !py_bool(*running)) continue;
            auto name = session.find("name");
            if (name == session.end() || !name->is_string()) return std::nullopt;
            names.push_back(name->get<std::string>());
        }
    } else if ((sessions->is_string() && sessions->get_ref<const std::string&>().empty()) ||
               (sessions->is_object() && sessions->empty())) {
        // an empty text or object: no sessions
    } else {
        return std::nullopt;
    }
    if (names.empty()) return std::string("none");
    std::string joined;
    for (const auto& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

awaitable<Result<int>> status_command(Console& console) {
    auto opened = open_state();
    if (!opened) co_return opened.release_error();
    StateStore store = opened.release_value();
    const DetectedHost host = co_await resolve_public_host(store);
    const std::optional<std::string> tavro = find_tavro_binary();
    console.out(configuration_lines(store, host, tavro));

    auto devices = device_lines(store);
    if (!devices) co_return devices.release_error();
    console.out(*devices);

    if (tavro) console.out(co_await sessions_line(*tavro));
    co_return 0;
}

}  // namespace vesk
