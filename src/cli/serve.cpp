// The serve command.
#include "cli/serve.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/serverstate.h"
#include "net/selfsigned.h"
#include "pairing/hostdiscovery.h"
#include "pairing/pairutil.h"
#include "platform/fs.h"
#include "platform/logqueue.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "runtime/childcmd.h"
#include "server/gatewaytasks.h"
#include "server/server.h"
#include "state/cmdsettings.h"
#include "state/hostcontext.h"
#include "state/platform_fs.h"
#include "state/state.h"
#include "tavro/locator.h"

namespace vesk {

namespace {

constexpr unsigned kKeyFileMode = 0600;
constexpr unsigned kCertFileMode = 0644;  // the certificate is public; pairing pins it
constexpr std::uint64_t kPortLimit = 65536;

std::string plaintext_refusal(std::string_view bind) {
    return "refusing to serve plaintext on " + std::string(bind) +
           "; bind 127.0.0.1 and front it with a TLS proxy";
}

struct Certificate {
    std::optional<Path> cert;
    std::optional<Path> key;
};

bool file_exists(const Path& path) { return platform::stat_path(path).ok(); }

// The gateway's own pair in the configuration folder, made for `host` when either file is
// missing. The key file is private from its first byte; both appear whole or not at all.
Result<Certificate> own_certificate(const std::string& host, Console& console) {
    const GatewayCertPaths paths = gateway_cert_paths();
    if (!file_exists(paths.cert) || !file_exists(paths.key)) {
        TRY(ensure_private_dir(paths.cert.parent_path()));
        // Two gateways started together in one home would each make a pair, and the
        // certificate of one could end up beside the key of the other: one makes it, under
        // a lock, and the other finds it made.
        Path lock_path = paths.key;
        lock_path += ".lock";
        auto lock = TRY(platform::open_file(lock_path, platform::OpenFor::LockFile, kKeyFileMode)
                            .context("locking " + path_utf8(lock_path)));
        TRY(platform::lock_exclusive(lock).context("locking " + path_utf8(lock_path)));
        if (!file_exists(paths.cert) || !file_exists(paths.key)) {
            auto made = TRY(generate_self_signed_cert(host));
            TRY(write_file_with_mode(paths.key, made.key_pem, kKeyFileMode)
                    .context("writing " + path_utf8(paths.key)));
            if (auto written = write_file_with_mode(paths.cert, made.cert_pem, kCertFileMode);
                !written) {
                // The new key is of no use without its certificate: the folder is left as it
                // was (a missing pair), and the next start makes both again.
                (void)platform::remove_file(paths.key);
                return written.release_error().context("writing " + path_utf8(paths.cert));
            }
        }
    }
    console.out("using self-signed certificate for " + host + "\n");
    console.out("  sha256 fingerprint: " + certificate_fingerprint(paths.cert) + "\n");
    return Certificate{paths.cert, paths.key};
}

awaitable<Result<Certificate>> choose_certificate(const ServeArgs& args,
                                                  const DetectedHost& host, Console& console) {
    if (args.insecure) co_return Certificate{};
    if (!args.cert.empty()) co_return Certificate{utf8_path(args.cert), utf8_path(args.key)};
    if (host.source == "tailscale") {
        if (auto fetched = fetch_tailscale_cert(host.host)) {
            console.out("using tailscale certificate for " + host.host + "\n");
            co_return Certificate{fetched->first, fetched->second};
        }
    }
    co_return own_certificate(host.host, console);
}

// A bind text that names loopback may still resolve elsewhere (a changed hosts file): plain
// HTTP is refused unless every address is a loopback one. A lookup that fails is left to
// the listening step, which reports it.
awaitable<bool> resolves_beyond_loopback(const std::string& bind) {
    auto lookup = listen_addresses(bind, 0);
    auto addresses = co_await std::move(lookup);
    if (!addresses) co_return false;
    for (const auto& address : *addresses) {
        if (!platform::is_loopback(address)) co_return true;
    }
    co_return false;
}

awaitable<DetectedHost> choose_host(const ServeArgs& args, const StateStore& store) {
    if (args.host.empty()) {
        auto resolved = resolve_public_host(store);
        co_return co_await std::move(resolved);
    }
    if (args.host == "auto") {
        auto detected = detect_host_address();
        co_return co_await std::move(detected);
    }
    co_return DetectedHost{args.host, "flag"};
}

Result<void> save_settings(SharedStateStore& shared, const ServeArgs& args,
                           const std::string& public_url, std::uint16_t port,
                           const Certificate& certificate) {
    std::vector<std::pair<std::string, Json>> settings;
    settings.emplace_back("public_url", Json(public_url));
    settings.emplace_back("port", Json(port));
    settings.emplace_back("cert_file", Json(certificate.cert ? path_utf8(*certificate.cert) : ""));
    if (!args.host.empty()) {
        settings.emplace_back("public_host", Json(args.host == "auto" ? "" : args.host));
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    return update_settings(shared.store, settings);
}

}  // namespace

bool is_loopback_bind_text(std::string_view bind) {
    return bind == "127.0.0.1" || bind == "::1" || bind == "localhost";
}

std::optional<std::string> serve_options_refusal(const ServeArgs& args) {
    const bool cert = !args.cert.empty();
    const bool key = !args.key.empty();
    if (cert && key && args.insecure) {
        return "--insecure serves plain HTTP, but --cert and --key make it serve TLS: leave out "
               "--insecure to serve TLS with your certificate, or leave out --cert and --key to "
               "serve plain HTTP behind your TLS proxy";
    }
    if (args.insecure && !is_loopback_bind_text(args.bind)) return plaintext_refusal(args.bind);
    if (cert != key) {
        const std::string missing = cert ? "--key" : "--cert";
        const std::string given = cert ? "--cert" : "--key";
        const std::string add = cert ? "add --key <private key file> (the same file again if it "
                                       "holds the key too)"
                                     : "add --cert <certificate file>";
        const std::string advice =
            args.insecure ? "leave out " + given +
                                " to serve plain HTTP behind your TLS proxy, or leave out "
                                "--insecure and " + add + " to serve TLS"
                          : add + ", or leave out " + given +
                                " to let vesk pick a certificate (Tailscale's, or a "
                                "self-signed one)";
        return "--cert and --key go together, and " + missing + " is missing: " + advice;
    }
    return std::nullopt;
}

awaitable<Result<int>> run_serve(ServeArgs args, Console& console) {
    // A log reader that stops reading must not stop the gateway.
    platform::QueuedStdConsole log_output;
    if (auto refusal = serve_options_refusal(args)) {
        console.err(*refusal + "\n");
        co_return kServeOptionsRefused;
    }
    if (args.insecure) {
        auto beyond = resolves_beyond_loopback(args.bind);
        if (co_await std::move(beyond)) {
            console.err(plaintext_refusal(args.bind) + "\n");
            co_return kServeOptionsRefused;
        }
    }

    auto opened = open_state();
    if (!opened) co_return opened.release_error();
    auto shared = std::make_shared<SharedStateStore>(opened.release_value());

    auto host_choice = choose_host(args, shared->store);
    const DetectedHost host = co_await std::move(host_choice);

    auto certificate_choice = choose_certificate(args, host, console);
    auto certificate = co_await std::move(certificate_choice);
    if (!certificate) co_return certificate.release_error();

    const std::string public_url = std::string(args.insecure ? "http" : "https") + "://" +
                                   url_host_text(host.host) + ":" + std::to_string(args.port);
    if (static_cast<std::uint64_t>(args.port) >= kPortLimit) {
        co_return fail("port must be 0-65535, not " + std::to_string(args.port));
    }
    const auto port = static_cast<std::uint16_t>(args.port);

    ServerOptions options;
    options.bind = args.bind;
    options.public_url = public_url;
    options.cert = certificate->cert;
    options.key = certificate->key;
    options.port = port;
    options.insecure = args.insecure;
    auto state = std::make_shared<ServerState>(options, shared, new_tavro_locator());

    auto starting = start_server(state);
    auto started = co_await std::move(starting);
    if (!started) co_return started.release_error();

    if (auto saved = save_settings(*shared, args, public_url, port, *certificate); !saved) {
        co_return saved.release_error();
    }

    GatewayBackgroundTasks background = start_gateway_background_tasks(shared, stdout_host_log());

    console.out("phone URL: " + public_url + "  (host detected via " + host.source + ")\n");
    if (is_loopback_bind_text(args.bind)) {
        console.out("listening on " + args.bind +
                    " only: phones on other machines cannot connect. Use the relay (vesk add), "
                    "or pass --bind <address> deliberately.\n");
    }
    if (!find_tavro_binary()) {
        console.out("warning: tavro not found on PATH; terminals will open a plain shell\n");
    }

    using namespace asio::experimental::awaitable_operators;
    auto serving = run_server(state, started.release_value());
    auto interrupted = platform::wait_for_ctrl_c();
    auto race = std::move(interrupted) || std::move(serving);
    auto first = co_await std::move(race);
    if (first.index() == 0) {
        log_output.keep_last_lines();
        console.out("\nstopped\n");
    }
    background.agent_watcher.abort();
    co_return kServeStopped;
}

}  // namespace vesk
