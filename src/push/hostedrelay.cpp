// Hosted relay location and the stored management credential.
#include "push/hostedrelay.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/pytext.h"
#include "base/text.h"
#include "platform/env.h"
#include "state/paths.h"
#include "state/platform_fs.h"
#include "state/state.h"

namespace vesk {

namespace {

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('.', start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string text_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

}  // namespace

bool is_relay_credential(std::string_view text) {
    if (text.size() < kRelayCredentialMinChars || text.size() > kRelayCredentialMaxChars)
        return false;
    for (char c : text)
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '~' && c != '-') return false;
    return true;
}

Result<std::string> hosted_relay_base_url() {
    std::string chosen(kBuiltinHostedRelayUrl);
    if (auto configured = platform::get_env(kHostedRelayUrlEnv)) {
        std::string_view trimmed = py_strip(*configured);
        if (!trimmed.empty()) chosen = std::string(trimmed);
    }
    chosen = std::string(without_trailing_slashes(chosen));
    if (auto checked = require_https_url(chosen); !checked)
        return fail(std::string(kHostedRelayUrlEnv) + ": " + checked.error().text());
    return chosen;
}

std::string relay_ws_url(std::string_view base_url) {
    std::string_view url = without_trailing_slashes(base_url);
    if (url.starts_with(kHttpsPrefix))
        return "wss://" + std::string(url.substr(kHttpsPrefix.size()));
    if (url.starts_with(kHttpPrefix))
        return "ws://" + std::string(url.substr(kHttpPrefix.size()));
    return std::string(url);
}

bool same_relay_url(std::string_view relay_url, std::string_view base_url) {
    if (relay_url.empty()) return false;
    return without_trailing_slashes(relay_url) == relay_ws_url(base_url);
}

std::string url_without_scheme(std::string_view url) {
    if (const std::size_t sep = url.find("://"); sep != std::string_view::npos)
        url.remove_prefix(sep + 3);
    return std::string(without_trailing_slashes(url));
}

bool stored_url_differs(const std::optional<std::string>& base_url, std::string_view relay_url) {
    return base_url.has_value() && !same_relay_url(relay_url, *base_url);
}

std::optional<std::string> hosted_relay_base_for(std::string_view relay_url) {
    if (auto config = load_hosted_relay_config(hosted_relay_config_path());
        config && same_relay_url(relay_url, config->url))
        return config->url;
    if (same_relay_url(relay_url, kBuiltinHostedRelayUrl))
        return std::string(kBuiltinHostedRelayUrl);
    if (auto base = hosted_relay_base_url(); base && same_relay_url(relay_url, *base))
        return base.release_value();
    return std::nullopt;
}

Path hosted_relay_config_path() {
    return config_dir() / std::string(kStateDirName) / std::string(kHostedRelayConfigName);
}

Path relay_status_path() {
    return config_dir() / std::string(kStateDirName) / std::string(kRelayStatusName);
}

std::optional<HostedRelayConfig> load_hosted_relay_config(const Path& path) {
    auto file = platform::open_file(path, platform::OpenFor::Read);
    if (!file || !check_plain_file(*file)) return std::nullopt;
    // The file was checked to be this user's own private plain file before it is read whole.
    auto bytes = platform::read_at_most(*file, kHostedRelayConfigMaxBytes);
    if (!bytes || utf8_validate(*bytes))
        return std::nullopt;
    auto document = parse_json(*bytes);
    if (!document || !document->is_object()) return std::nullopt;
    HostedRelayConfig config;
    config.url = text_member(*document, "url");
    config.management_credential = text_member(*document, "managementCredential");
    if (!is_relay_credential(config.management_credential)) return std::nullopt;
    if (!require_https_url(config.url)) return std::nullopt;
    config.url = std::string(without_trailing_slashes(config.url));
    config.host = text_member(*document, "host");
    return config;
}

Result<void> save_hosted_relay_config(const Path& path, const HostedRelayConfig& config) {
    Path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    TRY(ensure_private_dir(dir));
    Json document = Json::object();
    document["url"] = config.url;
    document["host"] = config.host;
    document["managementCredential"] = config.management_credential;
    std::string text = json_dumps(document, JsonDumpOptions{",", ":", false});
    text.push_back('\n');
    return write_file_with_mode(path, text, kHostedRelayConfigMode);
}

void remove_file_quietly(const Path& path) { (void)platform::remove_file(path); }

std::optional<std::string> credential_host_id(std::string_view credential) {
    auto parts = split_dots(credential);
    if (parts.size() != 3) return std::nullopt;
    if (parts[0] != kRelayCredentialMarker && parts[0] != kManagementCredentialMarker)
        return std::nullopt;
    if (parts[1].empty() || parts[2].empty()) return std::nullopt;
    return std::string(parts[1]);
}

std::string hosted_host_id(const std::optional<HostedRelayConfig>& config) {
    if (!config) return "";
    if (!config->host.empty()) return config->host;
    if (auto id = credential_host_id(config->management_credential)) return *id;
    return "";
}

}  // namespace vesk
