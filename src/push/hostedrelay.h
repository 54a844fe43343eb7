// Where the hosted relay service is, whether a relay URL belongs to it, and the management
// credential this host keeps for it in `hosted-relay.json`. The HTTPS client and the
// registration build on this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"
#include "push/pushurl.h"

namespace vesk {

// The built-in service; VESK_HOSTED_RELAY_URL (https only) points the program elsewhere.
inline constexpr std::string_view kBuiltinHostedRelayUrl = "https://relay.vesk.example";
inline constexpr const char* kHostedRelayUrlEnv = "VESK_HOSTED_RELAY_URL";
inline constexpr std::string_view kHostedRelayConfigName = "hosted-relay.json";
inline constexpr std::string_view kRelayStatusName = "relay-status.json";
inline constexpr std::size_t kHostedRelayConfigMaxBytes = 65'536;
inline constexpr unsigned kHostedRelayConfigMode = 0600;
// Credentials the hosted relay hands out: [A-Za-z0-9._~-]{16,512}.
inline constexpr std::size_t kRelayCredentialMinChars = 16;
inline constexpr std::size_t kRelayCredentialMaxChars = 512;
// First part of a "<marker>.<host id>.<rest>" credential: the host's relay credential and the
// management credential.
inline constexpr std::string_view kRelayCredentialMarker = "rc";
inline constexpr std::string_view kManagementCredentialMarker = "mc";


// The whole text matches the relay credential form.
bool is_relay_credential(std::string_view text);

// VESK_HOSTED_RELAY_URL trimmed when that is not empty, else the built-in URL; without
// trailing "/". Fails with "VESK_HOSTED_RELAY_URL: <why>" when it is not an https URL.
Result<std::string> hosted_relay_base_url();
// The WebSocket form: "https://" -> "wss://", "http://" -> "ws://" (exact lower case), no
// trailing "/"; anything else unchanged.
std::string relay_ws_url(std::string_view base_url);
// Whether the relay URL (trailing "/" ignored) is the base URL's relay URL; never for "".
bool same_relay_url(std::string_view relay_url, std::string_view base_url);
// Everything after the first "://", without trailing "/"; for messages only.
std::string url_without_scheme(std::string_view url);
// True when the base URL is present and the relay URL is not its relay URL.
bool stored_url_differs(const std::optional<std::string>& base_url, std::string_view relay_url);
// The hosted relay base URL that a relay URL (normally the `relay_url` setting) belongs to:
// the one of hosted-relay.json, the built-in one, or VESK_HOSTED_RELAY_URL's; none when the
// relay is not the hosted one.
std::optional<std::string> hosted_relay_base_for(std::string_view relay_url);

// <config_dir>/tavro-mobile/hosted-relay.json and .../relay-status.json
Path hosted_relay_config_path();
Path relay_status_path();

// The contents of hosted-relay.json. The management credential can delete the registration:
// it is never printed.
struct HostedRelayConfig {
    std::string url;  // https, no trailing "/"
    std::string host;
    std::string management_credential;
};
// None for a file that is missing, not a private plain file, longer than
// kHostedRelayConfigMaxBytes, not UTF-8 JSON, or whose credential or https url is malformed.
// Reports nothing.
std::optional<HostedRelayConfig> load_hosted_relay_config(const Path& path);
// Writes the three keys as compact JSON and a line feed, through a private temporary file
// beside the path (its folder made private first) and an atomic replace; the I/O error of the
// step that failed.
Result<void> save_hosted_relay_config(const Path& path, const HostedRelayConfig& config);
// Deletes the file; every error (a missing file too) is ignored.
void remove_file_quietly(const Path& path);

// The middle part of "<marker>.<host id>.<rest>" with a known marker and non-empty parts.
std::optional<std::string> credential_host_id(std::string_view credential);
// The config's host, else the host id of its management credential, else "".
std::string hosted_host_id(const std::optional<HostedRelayConfig>& config);

}  // namespace vesk
