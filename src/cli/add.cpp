// The add command.
#include "cli/add.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/termtext.h"
#include "cli/pair.h"
#include "cli/qr.h"
#include "cli/relay.h"
#include "net/crypto.h"
#include "pairing/pairutil.h"
#include "push/hostedregister.h"
#include "push/hostedrelay.h"
#include "runtime/runtime.h"
#include "service/install.h"
#include "service/powershell.h"
#include "state/cmdsettings.h"
#include "state/devices.h"
#include "state/state.h"

namespace vesk {

namespace {

std::string safe(std::string_view text) { return terminal_safe_text(text); }

void print_other_ways(Console& console) {
    console.err("Set up a free relay in your own Cloudflare account:\n");
    console.err("  " + std::string(kCloudflareRelayGuideUrl) + "\n");
    console.err("or choose another way to connect (Tailscale or WireGuard, then `vesk pair`):\n");
    console.err("  " + std::string(kSetupGuidesUrl) + "\n");
}

// Whether the hosted relay serves this host now (newly or from before); none when the command
// ends here with kAddNotSetUp.
awaitable<Result<std::optional<bool>>> use_hosted_relay(StateStore& store, Console& console) {
    auto should = should_register_hosted(store);
    if (!should) co_return should.release_error();
    if (!*should) co_return std::optional<bool>(false);
    auto base = hosted_relay_base_url();
    if (!base) {
        console.err(base.error().text() + "\n");
        co_return std::optional<bool>();
    }
    console.out("No relay or direct connection is set up here, so this host uses the free hosted relay " +
                safe(url_without_scheme(*base)) +
                ": it forwards end-to-end encrypted traffic and sees connection metadata (privacy: " +
                std::string(kHostedPrivacyUrl) + "). Pass --skip-hosted to set it up another way.\n");
    auto registering = register_hosted_relay(base.release_value(), store, console);
    auto outcome = co_await std::move(registering);
    if (!outcome) co_return outcome.release_error();
    if (*outcome == RegistrationOutcome::NotDone) {
        print_other_ways(console);
        co_return std::optional<bool>();
    }
    co_return std::optional<bool>(true);
}

Result<std::string> device_name(const CliCommand::Add& args, StateStore& store, Console& console) {
    if (!args.name.empty()) return args.name;
    const std::vector<std::string> names = TRY(device_names(store));
    std::string name(kDefaultRelayName);
    if (!names.empty()) name += " " + std::to_string(names.size() + 1);
    console.out("no name given, using " + py_repr_str(name) + " (pass a name: vesk add \"Murl's iPhone\")\n");
    return name;
}

// The "this host now serves" block, when other relay devices are there.
Result<void> print_served_devices(StateStore& store, const std::string& device_id, Console& console) {
    const std::vector<RelayDeviceSecret> first = TRY(relay_device_secrets(store));
    std::size_t others = 0;
    for (const RelayDeviceSecret& device : first) {
        if (device.id.value_or("None") != device_id) ++others;
    }
    if (others == 0) return ok();
    const std::vector<RelayDeviceSecret> devices = TRY(relay_device_secrets(store));
    std::string text = "  this host now serves " + std::to_string(others + 1) + " devices:\n";
    for (const RelayDeviceSecret& device : devices) {
        const std::string id = device.id.value_or("None");
        text += "    " + std::string(id == device_id ? "new" : "   ") + " " + safe(id) + "  " +
                safe(device.name.value_or("None")) + "\n";
    }
    text += "\n";
    console.out(text);
    return ok();
}

}  // namespace

awaitable<Result<int>> add_command(CliCommand::Add args, Console& console) {
    auto opened = open_state();
    if (!opened) co_return opened.release_error();
    StateStore store = opened.release_value();

    bool registered_now = false;
    if (!args.skip_hosted) {
        auto hosting = use_hosted_relay(store, console);
        auto hosted = co_await std::move(hosting);
        if (!hosted) co_return hosted.release_error();
        if (!*hosted) co_return kAddNotSetUp;
        registered_now = **hosted;
    }
    auto named = device_name(args, store, console);
    if (!named) co_return named.release_error();
    const std::string relay_url = get_setting_text(store, "relay_url");
    const std::string relay_token = get_setting_text(store, "relay_token");
    if (relay_url.empty() || relay_token.empty()) {
        print_relay_not_configured(console);
        co_return kAddNotSetUp;
    }

    // The QR code depends only on the length of the text: tried on a stand-in secret of the same
    // length before the device is stored.
    auto trial = relay_pairing_uri(relay_url, relay_token, std::string(kRelaySecretBytes, '\0'));
    if (!trial) co_return trial.release_error();
    if (auto encoded = encode_qr(*trial, args.ascii); !encoded) co_return encoded.release_error();

    auto added = add_relay_device(store, *named);
    if (!added) co_return added.release_error();
    auto pairing_text = relay_pairing_uri(relay_url, relay_token, added->secret);
    if (!pairing_text) co_return pairing_text.release_error();
    auto root_key = channel_root_key(added->secret);
    if (!root_key) co_return root_key.release_error();
    const std::string device_id = device_id_text(added->device);
    auto qr = encode_qr(*pairing_text, args.ascii);
    if (!qr) co_return qr.release_error();

    std::string text = "\n" + *qr + "\n\n";
    auto name = added->device.find("name");
    const std::string shown = name == added->device.end() ? std::string("None") : py_str(*name);
    text += "  Scan with the Vesk app. It will appear as \"" + shown + "\".\n\n";
    if (const std::string fallback = write_pair_fallback(*pairing_text, device_id); !fallback.empty()) {
        text += "  If the camera will not cooperate, the same value is in:\n";
        text += "    " + fallback + "\n";
        text += "    (delete it once paired: rm " + fallback + ")\n\n";
    }
    text += "  device " + safe(device_id) + "   pair id " + pair_id(*root_key) + "\n";
    if (args.ascii) {
        text += "  --ascii renders the QR as text, so this pane's scrollback now holds\n";
        text += "  a recoverable copy of the key. Clear it when you are done.\n";
    }
    text += "\n";
    console.out(text);

    if (auto listed = print_served_devices(store, device_id, console); !listed) co_return listed.release_error();

    if (args.no_service) {
        console.out("  --no-service given, so nothing was started. The QR only works while\n");
        console.out("  `vesk relay run` is running.\n");
        co_return 0;
    }
    if (!registered_now && relay_task_running()) {
        console.out("  the relay bridge is already running; it will pick this device up\n");
        console.out("  within a few seconds. Nothing else to do.\n");
        co_return 0;
    }
    console.out("  starting the relay bridge and enabling it at boot:\n");
    auto job = spawn_blocking([&console] { return install_service(true, kAddServicePort, kAddServiceBind, console); });
    auto installed = co_await std::move(job);
    if (!installed) co_return installed.release_error();
    co_return installed.release_value();
}

}  // namespace vesk
