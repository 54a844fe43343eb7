// Small operations that `pair`, `add` and `status` share with the gateway, the relay command
// and the service installer: whether a scheduled task of this program exists, whether a
// gateway has finished starting, the host the phone should use, the certificate's self-signed
// test and fingerprint, the relay pairing text, the hosted-relay decision, the pair-fallback
// file and the gateway's log path.
//
// None of them takes the state lock or reloads the state: each reads the store as its caller
// loaded it. The task query, service_task_exists, sits with the task tools
// (service/schtasks.h), which the installer below this folder uses too.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "async/async.h"
#include "base/result.h"
#include "pairing/hostdiscovery.h"
#include "platform/fs.h"
#include "runtime/childcmd.h"
#include "service/schtasks.h"
#include "service/taskkind.h"
#include "state/state.h"

namespace vesk {

inline constexpr std::string_view kPairFallbackName = "pair-fallback.txt";
inline constexpr unsigned kPairFallbackMode = 0600;

// `public_url` begins with exactly "http://" and `cert_file` is empty.
bool gateway_is_plain_http(const StateStore& store);
// A gateway has recorded `public_url` and is plain HTTP or has its certificate file in place.
bool gateway_ready(const StateStore& store);

// The `public_host` setting as it is (source "config") when it is set, without any network
// activity; otherwise what detect_host_address finds. Never fails; the text is not checked
// here (valid_host_text, base/hostcheck.h, is the check).
awaitable<DetectedHost> resolve_public_host(const StateStore& store);

// The host text of a URL: an IPv6 literal (anything holding ":") in brackets, a name or an
// IPv4 literal as it is.
std::string url_host_text(std::string_view host);

// The first certificate of the file has a non-empty subject equal, in DER, to its issuer.
// False when the file cannot be read, holds no certificate or does not parse.
bool cert_is_self_signed(const Path& path);
// SHA-256 of the first certificate's DER bytes as 32 upper-case hexadecimal pairs joined by
// ":" (95 characters); "" when the file holds no certificate.
std::string certificate_fingerprint(const Path& path);

// "vesk://r?u=<url without wss:// and ws://>&t=<token>&s=<secret, base64url unpadded>".
// Nothing is percent-encoded, so a url or token holding "&", "#", white space or a control
// character is refused: "the relay url cannot go into a pairing link: it holds {}" (or
// "relay credential"), with the Python repr of the first such character.
Result<std::string> relay_pairing_uri(std::string_view relay_url, std::string_view relay_token,
                                      std::string_view secret);

// Whether `add` registers with the hosted relay first: no relay configured, no gateway
// recorded, no device paired (a store failure is the error), and no gateway task.
Result<bool> should_register_hosted(StateStore& store);

// Writes "<value>\n" to pair-fallback.txt (empty label) or pair-fallback-<label>.txt in the
// private configuration folder, replacing the file atomically through a private temporary
// file. Answers the path, or "" on any failure (nothing is reported).
std::string write_pair_fallback(std::string_view value, std::string_view label);

// <config_dir>/tavro-mobile/vesk.log, the log of the gateway's scheduled task.
std::string gateway_log_path();

}  // namespace vesk
