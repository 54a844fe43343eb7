#include "push/hostedregister.h"

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/termtext.h"
#include "push/hostedcalls.h"
#include "push/hostedclient.h"
#include "push/hostedrelay.h"
#include "state/cmdsettings.h"
#include "state/devices.h"

namespace vesk {

namespace {

constexpr std::size_t kHostIdChars = 64;
constexpr std::size_t kPlanChars = 40;
constexpr std::string_view kUnregisterHint = "remove it from this host: vesk relay unregister\n";

std::string label_of(std::string_view base_url) { return terminal_safe_text(url_without_scheme(base_url)); }

void print_notice(const RevokedNotice& notice, const std::optional<HostedRelayConfig>& config, Console& console) {
    for (const std::string& line : format_retention_notice(notice, hosted_host_id(config))) {
        console.err("  " + terminal_safe_text(line) + "\n");
    }
    console.err("nothing was changed\n");
    console.err(kUnregisterHint);
}

// What a 201 answer gives.
struct NewRegistration {
    std::string credential;
    std::string management_credential;
    std::string host;
    std::string plan;
    Json limits;
};

std::string text_member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The registration, or the text of why it cannot be used.
std::variant<NewRegistration, std::string> read_registration(const std::string& body) {
    auto parsed = parse_json(body);
    if (!parsed) return std::string("its answer is not JSON");
    NewRegistration made;
    if (parsed->is_object()) {
        made.credential = text_member(*parsed, "credential");
        made.management_credential = text_member(*parsed, "managementCredential");
        made.host = clean_text(text_member(*parsed, "host"), kHostIdChars);
        made.plan = clean_text(text_member(*parsed, "plan"), kPlanChars);
        if (auto limits = parsed->find("limits"); limits != parsed->end()) made.limits = *limits;
    }
    if (!is_relay_credential(made.credential) || !is_relay_credential(made.management_credential) ||
        made.credential == made.management_credential) {
        return std::string("its answer has no usable credentials");
    }
    return made;
}

std::string try_again_hint(std::uint64_t seconds) {
    if (seconds < 90) return "in a minute";
    if (seconds < 5400) return "in about " + std::to_string((seconds + 30) / 60) + " minutes";
    return "in about " + std::to_string((seconds + 1800) / 3600) + " hours";
}

enum class Step { GoOn, Existing, NotDone };

// Step 2: whether the current registration still works.
awaitable<Step> check_current(const std::string& base_url, const std::string& relay_token,
                              const std::optional<HostedRelayConfig>& config, Console& console, const Clock& clock) {
    const std::string label = label_of(base_url);
    auto op = fetch_hosted_relay_status(base_url, relay_token, clock);
    HostedStatusAnswer answer = co_await std::move(op);
    if (std::holds_alternative<HostedRegistered>(answer)) {
        console.out("this host is already registered with the hosted relay " + label + "\n");
        co_return Step::Existing;
    }
    if (std::holds_alternative<HostedCredentialRejected>(answer)) {
        console.out("the hosted relay " + label + " does not take this host's relay credential any more; "
                    "registering again\n");
        co_return Step::GoOn;
    }
    if (auto* revoked = std::get_if<HostedRevoked>(&answer)) {
        console.err("the hosted relay " + label + " does not take this host's registration:\n");
        print_notice(revoked->notice, config, console);
        co_return Step::NotDone;
    }
    console.err("could not reach the hosted relay " + label + " to check this host's registration: " +
                terminal_safe_text(std::get<HostedCallFailed>(answer).text) + "\n");
    co_return Step::NotDone;
}

// Step 3: the earlier registration of hosted-relay.json goes.
awaitable<Step> remove_earlier(const std::string& base_url, const HostedRelayConfig& config, Console& console,
                               const Clock& clock) {
    const std::string label = label_of(config.url);
    auto op = delete_hosted_relay_registration(config.url, config.management_credential, clock);
    HostedDeleteAnswer answer = co_await std::move(op);
    if (std::holds_alternative<HostedDeleted>(answer)) {
        console.out("deleted this host's earlier registration with the hosted relay " + label + "\n");
        co_return Step::GoOn;
    }
    // Gone already, or no longer this host's.
    if (std::holds_alternative<HostedCredentialRejected>(answer)) co_return Step::GoOn;
    if (auto* revoked = std::get_if<HostedRevoked>(&answer)) {
        console.err("did not delete this host's earlier registration with the hosted relay " + label + ":\n");
        print_notice(revoked->notice, config, console);
        co_return Step::NotDone;
    }
    console.err("could not delete this host's earlier registration with the hosted relay " + label + ": " +
                terminal_safe_text(std::get<HostedCallFailed>(answer).text) + "\n");
    console.err("nothing was changed; try again later\n");
    if (config.url != base_url) {
        console.err("(to leave that registration behind instead, delete " + path_utf8(hosted_relay_config_path()) +
                    ")\n");
    }
    co_return Step::NotDone;
}

// Step 4: the new registration, or none (the reason printed).
awaitable<std::optional<NewRegistration>> post_registration(const std::string& base_url, Console& console,
                                                            const Clock& clock) {
    const std::string label = label_of(base_url);
    auto refused = [&](const std::string& why) {
        console.err("could not register this host with the hosted relay " + label + ": " + terminal_safe_text(why) +
                    "\n");
    };
    for (int attempt = 1;; ++attempt) {
        auto op = hosted_relay_request("POST", base_url, std::string(kHostsPath), std::nullopt, clock);
        auto reply = co_await std::move(op);
        if (!reply) {
            refused(reply.error().text());
            co_return std::nullopt;
        }
        if (reply->status == 201) {
            auto read = read_registration(reply->body);
            if (auto* why = std::get_if<std::string>(&read)) {
                refused(*why);
                co_return std::nullopt;
            }
            co_return std::get<NewRegistration>(std::move(read));
        }
        if (reply->status != 429 && reply->status != 503) {
            refused(http_error_message(HttpAnswer{reply->status, reply->body}));
            co_return std::nullopt;
        }
        const std::string detail = terminal_safe_text(http_error_detail(HttpAnswer{reply->status, reply->body}));
        if (reply->retry_after && *reply->retry_after <= kHostedRetryMaxSeconds && attempt == 1) {
            console.out(detail + "\n");
            console.out("waiting " + std::to_string(*reply->retry_after) +
                        " s, as the hosted relay asks, then trying once more\n");
            auto waiting = sleep_for(clock, std::chrono::seconds(*reply->retry_after));
            co_await std::move(waiting);
            continue;
        }
        console.err("the hosted relay " + label + " did not register this host: " + detail + "\n");
        if (reply->retry_after) console.err("try again " + try_again_hint(*reply->retry_after) + "\n");
        co_return std::nullopt;
    }
}

}  // namespace

awaitable<Result<RegistrationOutcome>> register_hosted_relay(std::string base_url, StateStore& store,
                                                             Console& console, const Clock& clock) {
    const std::string relay_url = get_setting_text(store, "relay_url");
    const std::string relay_token = get_setting_text(store, "relay_token");
    const Path config_path = hosted_relay_config_path();
    const std::optional<HostedRelayConfig> config = load_hosted_relay_config(config_path);

    if (config && config->url == base_url && same_relay_url(relay_url, base_url) && !relay_token.empty()) {
        auto op = check_current(base_url, relay_token, config, console, clock);
        const Step step = co_await std::move(op);
        if (step == Step::Existing) co_return RegistrationOutcome::Existing;
        if (step == Step::NotDone) co_return RegistrationOutcome::NotDone;
    }
    if (config) {
        auto op = remove_earlier(base_url, *config, console, clock);
        const Step step = co_await std::move(op);
        if (step == Step::NotDone) co_return RegistrationOutcome::NotDone;
    }
    auto posting = post_registration(base_url, console, clock);
    std::optional<NewRegistration> made = co_await std::move(posting);
    if (!made) co_return RegistrationOutcome::NotDone;

    HostedRelayConfig kept{base_url, made->host, made->management_credential};
    if (auto saved = save_hosted_relay_config(config_path, kept); !saved) {
        // A registration this host cannot delete later must not stay behind.
        auto undo = delete_hosted_relay_registration(base_url, made->management_credential, clock);
        (void)co_await std::move(undo);
        co_return fail("could not keep the hosted relay's management credential in " + path_utf8(config_path) + " (" +
                       saved.error().text() + ")");
    }
    auto devices = relay_device_secrets(store);
    if (!devices) co_return devices.release_error();
    auto updated = update_settings(store, {{"relay_url", Json(relay_ws_url(base_url))},
                                           {"relay_token", Json(made->credential)},
                                           {"relay_region", Json("")}});
    if (!updated) co_return updated.release_error();
    remove_file_quietly(relay_status_path());

    console.out("registered this host with the hosted relay " + label_of(base_url) + "\n");
    if (auto limits = format_hosted_limits(made->limits)) {
        console.out("  plan " + terminal_safe_text(made->plan) + ": " + *limits + "\n");
    }
    if (!relay_token.empty()) console.out("a running relay bridge uses the new registration within a few seconds\n");
    if (!devices->empty()) {
        console.out("the " + std::to_string(devices->size()) +
                    " phone(s) paired before cannot reach this host through it: pair each again with `vesk add`, "
                    "then remove the old entry with `vesk devices --revoke <id>`:\n");
        for (const RelayDeviceSecret& device : *devices) {
            console.out("  - " + terminal_safe_text(device.id.value_or("None")) + "  " +
                        terminal_safe_text(device.name.value_or("None")) + "\n");
        }
    }
    co_return RegistrationOutcome::Created;
}

}  // namespace vesk
