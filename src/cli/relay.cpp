// The relay subcommands.
#include "cli/relay.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/termtext.h"
#include "cli/pair.h"
#include "net/crypto.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/logqueue.h"
#include "platform/signals.h"
#include "push/hostedcalls.h"
#include "push/hostedregister.h"
#include "push/hostedrelay.h"
#include "relay/runloop.h"
#include "relay/wsurl.h"
#include "service/schtasks.h"
#include "state/cmdsettings.h"
#include "state/devices.h"
#include "state/hostcontext.h"
#include "state/state.h"
#include "tavro/locator.h"

namespace vesk {

namespace {

constexpr std::string_view kHostedConfigureCommand = "vesk relay configure --hosted";
// relay-status.json is a few dozen bytes; anything much larger is not ours.
constexpr std::size_t kRelayStatusMaxBytes = 65'536;
constexpr std::string_view kHostedIndent = "             ";  // 13 blanks

std::string safe(std::string_view text) { return terminal_safe_text(text); }

awaitable<Result<int>> configure(const RelayArgs::Configure& args, StateStore& store, Console& console) {
    if (args.hosted) {
        if (!args.url.empty() || !args.token.empty() || !args.region.empty()) {
            console.err("--hosted takes no --url, --token or --region: the hosted relay gives this host an address "
                        "and a credential of its own\n");
            co_return kRelayRefused;
        }
        auto base = hosted_relay_base_url();
        if (!base) {
            console.err(base.error().text() + "\n");
            co_return kRelayRefused;
        }
        auto registering = register_hosted_relay(base.release_value(), store, console);
        auto outcome = co_await std::move(registering);
        if (!outcome) co_return outcome.release_error();
        if (*outcome == RegistrationOutcome::NotDone) co_return kRelayFailed;
        if (*outcome == RegistrationOutcome::Created) {
            console.out("  it forwards end-to-end encrypted traffic and sees connection metadata (addresses, times, "
                        "sizes); privacy: " +
                        std::string(kHostedPrivacyUrl) + "\n");
            console.out("run `vesk add \"<name>\"` to pair a phone through it\n");
        }
        co_return 0;
    }

    std::string token = platform::get_env(kRelayTokenEnv).value_or("");
    if (token.empty()) token = args.token;
    const std::string old_token = get_setting_text(store, "relay_token");
    const std::string old_url = get_setting_text(store, "relay_url");
    if (token.empty()) token = old_token;
    if (token.empty()) {
        console.err("pass --token or set VESK_RELAY_TOKEN\n");
        co_return kRelayRefused;
    }
    const bool credential_changed = token != old_token;

    std::vector<std::pair<std::string, Json>> settings{{"relay_url", Json(args.url)}, {"relay_token", Json(token)}};
    if (!args.region.empty()) settings.emplace_back("relay_region", Json(args.region));
    if (auto stored = update_settings(store, settings); !stored) co_return stored.release_error();
    if (credential_changed) remove_file_quietly(relay_status_path());

    console.out("relay configured: " + safe(args.url) + "\n");
    if (stored_url_differs(hosted_relay_base_for(old_url), args.url) &&
        load_hosted_relay_config(hosted_relay_config_path())) {
        console.out("this host is still registered with the hosted relay; `vesk relay unregister` deletes that "
                    "registration\n");
    }
    if (!old_url.empty() && (credential_changed || old_url != args.url)) {
        console.out("a running relay bridge switches to it within a few seconds\n");
    }
    console.out("run `vesk relay run` to dial out, then `vesk pair` for a QR\n");
    co_return 0;
}

// The rejection line of relay-status.json, when it is about the relay configured now.
struct Rejection {
    std::int64_t status = 0;
    std::int64_t at = 0;
};

std::optional<Rejection> read_rejection(const std::string& relay_url) {
    auto bytes = platform::read_user_file(relay_status_path(), kRelayStatusMaxBytes);
    if (!bytes) return std::nullopt;
    auto parsed = parse_json(*bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto record = parsed->find("credential_rejected");
    if (record == parsed->end() || !record->is_object()) return std::nullopt;
    auto url = record->find("url");
    if (url == record->end() || !url->is_string() || url->get_ref<const std::string&>() != relay_url) return std::nullopt;
    auto status = record->find("status");
    if (status == record->end() || !status->is_number_integer()) return std::nullopt;
    if (status->is_number_unsigned() ? false : status->get<std::int64_t>() < 0) return std::nullopt;
    Rejection rejection;
    rejection.status = status->is_number_unsigned()
                           ? static_cast<std::int64_t>(std::min<std::uint64_t>(status->get<std::uint64_t>(), INT64_MAX))
                           : status->get<std::int64_t>();
    if (auto at = record->find("at"); at != record->end() && at->is_number_integer()) {
        rejection.at = at->is_number_unsigned()
                           ? static_cast<std::int64_t>(std::min<std::uint64_t>(at->get<std::uint64_t>(), INT64_MAX))
                           : at->get<std::int64_t>();
    }
    return rejection;
}

// The plan, refusal or revocation lines of the hosted relay's status answer; true when the
// revocation notice was shown.
awaitable<bool> print_hosted_status(const std::string& base, const std::string& relay_token, Console& console) {
    auto op = fetch_hosted_relay_status(base, relay_token);
    HostedStatusAnswer answer = co_await std::move(op);
    const std::string indent(kHostedIndent);
    if (auto* registered = std::get_if<HostedRegistered>(&answer)) {
        for (const std::string& line : format_hosted_plan(registered->answer)) {
            console.out(indent + safe(line) + "\n");
        }
        co_return false;
    }
    if (std::holds_alternative<HostedCredentialRejected>(answer)) {
        console.out(indent + "it no longer accepts this host's registration (deleted, or blocked by the relay "
                             "operator)\n");
        console.out(indent + "register again: " + std::string(kHostedConfigureCommand) + "\n");
        co_return false;
    }
    if (auto* revoked = std::get_if<HostedRevoked>(&answer)) {
        const auto config = load_hosted_relay_config(hosted_relay_config_path());
        for (const std::string& line : format_retention_notice(revoked->notice, hosted_host_id(config))) {
            console.out(indent + safe(line) + "\n");
        }
        co_return true;
    }
    console.out(indent + "plan and usage not available: " + safe(std::get<HostedCallFailed>(answer).text) + "\n");
    co_return false;
}

awaitable<Result<int>> status(StateStore& store, Console& console) {
    const std::string relay_url = get_setting_text(store, "relay_url");
    const std::string relay_token = get_setting_text(store, "relay_token");
    const std::string region = get_setting_text(store, "relay_region");
    console.out("relay url:   " + (relay_url.empty() ? std::string("(not configured)") : safe(relay_url)) + "\n");
    console.out(std::string("relay token: ") + (relay_token.empty() ? "(not set)" : "set") + "\n");
    const std::optional<std::string> hosted = hosted_relay_base_for(relay_url);
    bool revocation_shown = false;
    if (hosted) {
        console.out("relay host:  the hosted relay " + safe(url_without_scheme(*hosted)) + " (privacy: " +
                    std::string(kHostedPrivacyUrl) + ")\n");
        auto config = load_hosted_relay_config(hosted_relay_config_path());
        if (config && same_relay_url(relay_url, config->url)) {
            auto op = print_hosted_status(*hosted, relay_token, console);
            revocation_shown = co_await std::move(op);
        } else {
            console.out(std::string(kHostedIndent) +
                        "no management credential here: `vesk relay unregister` cannot delete the registration\n");
        }
    }
    if (auto rejection = read_rejection(relay_url)) {
        console.out("relay link:  the relay rejected this host's relay credential (HTTP " +
                    std::to_string(rejection->status) + ") at " + format_local_minute(rejection->at) + "\n");
        if (revocation_shown) {
            // The notice above already says what happened and what to do.
        } else if (hosted) {
            console.out(std::string(kHostedIndent) + "register again: " + std::string(kHostedConfigureCommand) + "\n");
        } else {
            console.out("              set the right one: VESK_RELAY_TOKEN=<credential> vesk relay configure --url " +
                        safe(relay_url) + "\n");
        }
    }
    if (!region.empty()) {
        console.out("relay region: " + safe(region) + "  (pass --region " + safe(region) + " to scripts/deploy.sh in " +
                    std::string(kRelayDeployRepoUrl) + ")\n");
    }
    auto devices = relay_device_secrets(store);
    if (!devices) co_return devices.release_error();
    console.out("relay-paired devices: " + std::to_string(devices->size()) + "\n");
    for (const RelayDeviceSecret& device : *devices) {
        auto root = channel_root_key(device.root_secret);
        if (!root) co_return root.release_error();
        console.out("  - " + safe(device.id.value_or("None")) + "  " + safe(device.name.value_or("None")) +
                    "  pair=" + pair_id(*root) + "\n");
    }
    co_return 0;
}

// Forgets the hosted registration here: with the relay settings and the relay devices when the
// configured relay is this hosted relay, else only hosted-relay.json.
Result<void> forget_registration(StateStore& store, const HostedRelayConfig& config, Console& console) {
    if (!same_relay_url(get_setting_text(store, "relay_url"), config.url)) {
        remove_file_quietly(hosted_relay_config_path());
        return ok();
    }
    const std::vector<RelayDeviceEntry> devices = TRY(relay_device_entries(store));
    std::size_t removed = 0;
    for (const RelayDeviceEntry& device : devices) {
        if (device.id && TRY(remove_device(store, *device.id))) ++removed;
    }
    TRY(update_settings(store, {{"relay_url", Json("")}, {"relay_token", Json("")}, {"relay_region", Json("")}}));
    remove_file_quietly(hosted_relay_config_path());
    remove_file_quietly(relay_status_path());
    if (removed != 0) {
        console.out("removed the relay settings and the " + std::to_string(removed) + " phone(s) paired through it\n");
    } else {
        console.out("removed the relay settings\n");
    }
    if (service_task_exists(ServiceTaskKind::Relay)) {
        console.out("stop the relay bridge: vesk uninstall-service --relay\n");
    }
    return ok();
}

awaitable<Result<int>> unregister(StateStore& store, Console& console) {
    const auto config = load_hosted_relay_config(hosted_relay_config_path());
    if (!config) {
        console.err("this host has no registration with the hosted relay to delete\n");
        co_return kRelayRefused;
    }
    const std::string label = safe(url_without_scheme(config->url));
    auto op = delete_hosted_relay_registration(config->url, config->management_credential);
    HostedDeleteAnswer answer = co_await std::move(op);
    if (auto* failed = std::get_if<HostedCallFailed>(&answer)) {
        console.err("could not delete this host's registration with the hosted relay " + label + ": " +
                    safe(failed->text) + "\n");
        console.err("nothing was changed here; try again later\n");
        co_return kRelayFailed;
    }
    if (std::holds_alternative<HostedDeleted>(answer)) {
        console.out("deleted this host's registration with the hosted relay " + label + "\n");
    } else if (std::holds_alternative<HostedCredentialRejected>(answer)) {
        console.out("the hosted relay " + label +
                    " no longer accepts this host's registration (deleted, or blocked by the relay operator)\n");
    } else {
        const std::string host_id = hosted_host_id(config);
        console.out("the hosted relay " + label + " did not delete this host's registration:\n");
        for (const std::string& line : format_retention_notice(std::get<HostedRevoked>(answer).notice, host_id)) {
            console.out("  " + safe(line) + "\n");
        }
        if (!host_id.empty()) {
            console.out("  note the id down: this host forgets it now, along with the management credential\n");
        }
    }
    auto forgotten = forget_registration(store, *config, console);
    if (!forgotten) co_return forgotten.release_error();
    co_return 0;
}

}  // namespace

void print_relay_not_configured(Console& console) {
    console.err("no relay configured yet.\n");
    console.err("Use the hosted relay: " + std::string(kHostedConfigureCommand) + "\n");
    console.err("or set up a free relay in your own Cloudflare account:\n");
    console.err("  " + std::string(kCloudflareRelayGuideUrl) + "\n");
    console.err("or choose another way to connect (Tailscale or WireGuard, then `vesk pair`):\n");
    console.err("  " + std::string(kSetupGuidesUrl) + "\n");
}

namespace {

// Relay devices that can be served: a device whose secret does not decode or is too short
// is left to the loop, which names it.
Result<std::size_t> servable_device_count(StateStore& store) {
    std::vector<RelayDeviceEntry> entries = TRY(relay_device_entries(store));
    std::size_t count = 0;
    for (const RelayDeviceEntry& entry : entries) {
        if (entry.root_secret && entry.root_secret->size() >= kMinPairingSecretBytes) ++count;
    }
    return count;
}

awaitable<Result<int>> run(StateStore opened, Console& console) {
    // A log reader that stops reading must not stop the bridges.
    platform::QueuedStdConsole log_output;
    const std::string relay_url = get_setting_text(opened, "relay_url");
    const std::string relay_token = get_setting_text(opened, "relay_token");
    if (relay_url.empty() || relay_token.empty()) {
        print_relay_not_configured(console);
        co_return kRelayRefused;
    }
    auto counted = servable_device_count(opened);
    if (!counted) co_return counted.release_error();
    if (*counted == 0) {
        console.out("no relay-paired devices yet; waiting. Run `vesk add \"<name>\"` to add one.\n");
    }
    console.out("vesk relay: dialling " + safe(relay_url_for_log(relay_url)) + " for " + std::to_string(*counted) +
                " device(s)\n");
    console.out("no inbound port is opened; this host connects out\n");
    if (!find_tavro_binary()) console.out("warning: tavro not found on PATH; terminals will open a plain shell\n");

    auto shared = std::make_shared<SharedStateStore>(std::move(opened));
    using namespace asio::experimental::awaitable_operators;
    auto looping = relay_run_loop(relay_url, relay_token, default_relay_run_options(shared));
    auto interrupted = platform::wait_for_ctrl_c();
    auto race = std::move(interrupted) || std::move(looping);
    auto first = co_await std::move(race);
    if (first.index() == 0) {
        log_output.keep_last_lines();
        console.out("\nstopped\n");
        co_return 0;
    }
    Result<void> ended = std::get<1>(std::move(first));
    if (!ended) co_return ended.release_error();
    co_return 0;
}

}  // namespace

awaitable<Result<int>> run_relay_command(RelayArgs args, Console& console) {
    auto opened = open_state();
    if (!opened) co_return opened.release_error();
    if (auto* configure_args = std::get_if<RelayArgs::Configure>(&args.value)) {
        auto op = configure(*configure_args, *opened, console);
        Result<int> done = co_await std::move(op);
        co_return done;
    }
    if (std::holds_alternative<RelayArgs::Status>(args.value)) {
        auto op = status(*opened, console);
        Result<int> done = co_await std::move(op);
        co_return done;
    }
    if (std::holds_alternative<RelayArgs::Unregister>(args.value)) {
        auto op = unregister(*opened, console);
        Result<int> done = co_await std::move(op);
        co_return done;
    }
    auto op = run(opened.release_value(), console);
    Result<int> done = co_await std::move(op);
    co_return done;
}

}  // namespace vesk
