// The pair command.
#include "cli/pair.h"

#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hostcheck.h"
#include "base/pytext.h"
#include "cli/qr.h"
#include "net/crypto.h"
#include "pairing/pairutil.h"
#include "platform/fs.h"
#include "state/cmdsettings.h"
#include "state/devices.h"
#include "state/state.h"

namespace vesk {

namespace {

// The pairing code that create_pairing will make has this many characters; the QR code is
// tried on a link of that length before anything is stored.
constexpr std::size_t kPairingCodeChars = (4 * kPairingCodeBytes + 2) / 3;
constexpr std::size_t kShortCodeGroup = 4;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The `port` setting when it is a JSON integer that fits 64 signed bits.
std::optional<std::int64_t> port_setting(const StateStore& store) {
    const Json& data = store.data();
    auto settings = data.find("settings");
    if (settings == data.end() || !settings->is_object()) return std::nullopt;
    auto port = settings->find("port");
    if (port == settings->end()) return std::nullopt;
    if (port->is_number_unsigned()) {
        const auto value = port->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    if (port->is_number_integer()) return port->get<std::int64_t>();
    return std::nullopt;
}

std::string link_base(const CliCommand::Pair& args, const StateStore& store,
                      const DetectedHost& host) {
    std::string base = args.url;
    if (base.empty()) base = get_setting_text(store, "public_url");
    if (base.empty()) {
        std::int64_t port = args.port;
        if (port == 0) port = port_setting(store).value_or(kDefaultGatewayPort);
        base = std::string(args.insecure ? "http" : "https") + "://" + url_host_text(host.host) +
               ":" + std::to_string(port);
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

Result<void> check_pairing_host(const DetectedHost& host) {
    if (valid_host_text(host.host)) return ok();
    if (host.source == "config") {
        return fail("the public_host setting " + py_repr_str(host.host) +
                    " is not a host name or IP address");
    }
    return fail("the detected host " + py_repr_str(host.host) + " is not a host name or IP address");
}

// Whether a pinned link can be made, and the pin (which may come out empty).
struct Pin {
    bool pinned = false;
    std::string hex;
};

Pin fingerprint_pin(const CliCommand::Pair& args, const StateStore& store) {
    Pin pin;
    if (args.insecure || gateway_is_plain_http(store)) return pin;
    const Path cert = gateway_cert_file(store);
    if (!platform::stat_path(cert).ok() || !cert_is_self_signed(cert)) return pin;
    pin.pinned = true;
    for (char c : certificate_fingerprint(cert)) {
        if (c == ':') continue;
        pin.hex.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return pin;
}

// Readiness of the gateway: true to go on, false when the user must act first (the reason is
// printed), or a store error.
awaitable<Result<bool>> wait_for_gateway(StateStore& store, Console& console, const Clock& clock) {
    if (gateway_ready(store)) co_return true;
    if (service_task_exists(ServiceTaskKind::Gateway)) {
        console.err("waiting for the gateway service to finish starting...\n");
        const SteadyTime deadline = clock.now() + kGatewayStartWait;
        while (clock.now() < deadline) {
            co_await sleep_for(clock, kGatewayStartPoll);
            auto reloaded = reload_state(store);
            if (!reloaded) co_return reloaded.release_error();
            if (gateway_ready(store)) co_return true;
        }
        const Path cert = gateway_cert_file(store);
        const std::string reason = platform::stat_path(cert).ok()
                                       ? std::string("it has not saved its address yet")
                                       : "no certificate at " + path_utf8(cert);
        console.err("the gateway service has not finished starting after " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kGatewayStartWait).count()) +
                    " s (" + reason + ").\n" + "Check its log, then run `vesk pair` again:\n" +
                    "  " + gateway_log_path() + "\n");
        co_return false;
    }
    if (!get_setting_text(store, "public_url").empty()) {
        console.err("the gateway's certificate is missing: " + path_utf8(gateway_cert_file(store)) +
                    "\n" + "Restart the gateway so it makes a new one, then run `vesk pair` again.\n");
        co_return false;
    }
    console.err(
        "no gateway has started on this host yet, so a QR code made now could not carry its "
        "certificate.\n"
        "Start it, then run `vesk pair` again:\n"
        "  vesk install-service --bind <address the phone connects to>\n"
        "or run `vesk serve` in another terminal and wait for its \"phone URL:\" line.\n"
        "Setup guides: " +
        std::string(kSetupGuidesUrl) + "\n");
    co_return false;
}

std::string pairing_link(const std::string& base, const Pin& pin, std::string_view code) {
    std::string link = base + "/p";
    if (!pin.hex.empty()) link += "?f=" + pin.hex;
    link += "#";
    link += code;
    return link;
}

awaitable<Result<int>> direct_pair(const CliCommand::Pair& args, StateStore& store,
                                   Console& console, const Clock& clock) {
    if (!args.insecure) {
        auto ready = co_await wait_for_gateway(store, console, clock);
        if (!ready) co_return ready.release_error();
        if (!*ready) co_return kPairNoGateway;
    }
    const DetectedHost host = co_await resolve_public_host(store);
    if (auto checked = check_pairing_host(host); !checked) co_return checked.release_error();
    const std::string base = link_base(args, store, host);
    const Pin pin = fingerprint_pin(args, store);

    // The QR code depends only on the length of the link: a link that is too long is refused
    // before a pairing is stored.
    if (auto trial = encode_qr(pairing_link(base, pin, std::string(kPairingCodeChars, 'A')), args.ascii);
        !trial) {
        co_return trial.release_error();
    }
    auto created = create_pairing(store, args.ttl, args.label);
    if (!created) co_return created.release_error();
    const NewPairing& pairing = *created;
    const std::string link = pairing_link(base, pin, pairing.code);
    auto qr = encode_qr(link, args.ascii);
    if (!qr) co_return qr.release_error();

    std::string text = "\n" + *qr + "\n\n";
    text += "  Scan with your phone camera, or open:\n";
    text += "  " + link + "\n\n";
    text += "  Pairing code (type this inside an installed home-screen app):\n";
    text += "      " + pairing.short_code.substr(0, kShortCodeGroup) + " " +
            pairing.short_code.substr(kShortCodeGroup) + "\n\n";
    text += "  Valid for " + std::to_string(floor_div(args.ttl, 60)) +
            " minutes, single use \u2014 the QR and the code are the same pairing.\n";
    if (pin.pinned) {
        text += "  TLS: self-signed, pinned by fingerprint in the QR.\n";
        text += "       The app connects with no warning; a browser asks once.\n";
    } else if (!args.insecure) {
        text += "  TLS: CA-signed certificate, validated by the system trust store,\n";
        text += "       so renewals keep working. No fingerprint is pinned.\n";
    }
    text += "\n";
    text += "  Treat this QR and code like a password: whoever uses it first gets access.\n";
    text += "\n";
    console.out(text);
    co_return kPairDone;
}

Result<int> relay_pair(const CliCommand::Pair& args, StateStore& store, Console& console,
                       const std::string& relay_url, const std::string& relay_token) {
    const std::string name = args.label.empty() ? std::string(kDefaultRelayName) : args.label;
    // Checked on a stand-in secret of the same length before the device is stored.
    const std::string trial = TRY(relay_pairing_uri(relay_url, relay_token,
                                                    std::string(kRelaySecretBytes, '\0')));
    TRY(encode_qr(trial, args.ascii));

    const NewRelayDevice added = TRY(add_relay_device(store, name));
    const std::string pairing_text = TRY(relay_pairing_uri(relay_url, relay_token, added.secret));
    const std::string root_key = TRY(channel_root_key(added.secret));
    const std::string device_id = device_id_text(added.device);
    const std::string qr = TRY(encode_qr(pairing_text, args.ascii));

    std::string text = "\n" + qr + "\n\n";
    text += "  Scan with the Vesk app. Relay mode: no inbound port on this host.\n\n";
    const std::string fallback = write_pair_fallback(pairing_text, "");
    if (!fallback.empty()) {
        text += "  If the camera will not cooperate, the same value is in:\n";
        text += "    " + fallback + "\n";
        text += "    (delete it once paired: rm " + fallback + ")\n";
    }
    text += "\n";
    text += "  device " + device_id + "   pair id " + pair_id(root_key) + "\n\n";
    text += "  The relay only ever sees ciphertext. Revoke with:\n";
    text += "    vesk devices --revoke " + device_id + "\n\n";
    text += "  Treat this QR like a password: it contains the tunnel key.\n";
    if (args.ascii) {
        text += "  --ascii renders it as text, so this pane's scrollback now\n";
        text += "  holds a recoverable copy. Clear it when you are done.\n";
    }
    text += "\n";
    console.out(text);
    return kPairDone;
}

}  // namespace

awaitable<Result<int>> pair_command(CliCommand::Pair args, Console& console, const Clock& clock) {
    auto opened = open_state();
    if (!opened) co_return opened.release_error();
    StateStore store = opened.release_value();
    const std::string relay_url = get_setting_text(store, "relay_url");
    const std::string relay_token = get_setting_text(store, "relay_token");
    if (!relay_url.empty() && !relay_token.empty() && !args.direct) {
        co_return relay_pair(args, store, console, relay_url, relay_token);
    }
    co_return co_await direct_pair(args, store, console, clock);
}

}  // namespace vesk
