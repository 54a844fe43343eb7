#include "cli/help.h"

namespace vesk {

namespace {

// Spliced into two texts below; the static_assert keeps it equal to the public constant.
#define VESK_HELP_HOSTED_RELAY_HOST "relay.vesk.example"
static_assert(kHelpHostedRelayHost == VESK_HELP_HOSTED_RELAY_HOST);

// 20 lines
constexpr std::string_view kRootHelp = R"(usage: vesk [-h] [--version]
            {serve,pair,add,relay,status,devices,install-service,uninstall-service} ...

Vesk: phone terminal into your Tavro sessions

positional arguments:
  {serve,pair,add,relay,status,devices,install-service,uninstall-service}
    serve               run the gateway
    pair                print a single-use pairing QR code
    add                 add a phone: name it, show its QR, and keep serving it
                        at boot
    relay               reach this host through a relay, with no inbound port
    status              show configuration and paired devices
    devices             list or revoke paired devices
    install-service     run vesk at boot (systemd/launchd)
    uninstall-service   remove the service

options:
  -h, --help            show this help message and exit
  --version             show program's version number and exit
)";
static_assert(kRootHelp.size() == 896);

// 14 lines
constexpr std::string_view kServeHelp = R"(usage: vesk serve [-h] [--bind BIND] [--port PORT] [--host HOST] [--cert CERT]
                  [--key KEY] [--insecure]

options:
  -h, --help   show this help message and exit
  --bind BIND  address to listen on (default 127.0.0.1; a phone elsewhere
               needs e.g. your Tailscale address, or 0.0.0.0 with the port
               firewalled to the phone)
  --port PORT
  --host HOST  hostname or IP the phone should use; it is remembered, pass
               'auto' to forget it
  --cert CERT  certificate file (PEM) to serve TLS with; needs --key
  --key KEY    the certificate's private key file; needs --cert
  --insecure   plaintext HTTP; loopback bind only; not with --cert and --key
)";
static_assert(kServeHelp.size() == 702);

// 12 lines
constexpr std::string_view kPairHelp = R"(usage: vesk pair [-h] [--ttl TTL] [--url URL] [--port PORT] [--label LABEL]
                 [--ascii] [--insecure] [--direct]

options:
  -h, --help     show this help message and exit
  --ttl TTL      seconds the code stays valid
  --url URL      override the base URL in the QR
  --port PORT
  --label LABEL
  --ascii        render with block characters only
  --insecure
  --direct       force a direct-connection QR even when a relay is configured
)";
static_assert(kPairHelp.size() == 453);

// 12 lines
constexpr std::string_view kAddHelp = R"(usage: vesk add [-h] [--ascii] [--no-service] [--skip-hosted] [name]

positional arguments:
  name           e.g. "Murl's iPhone"

options:
  -h, --help     show this help message and exit
  --ascii        render the QR with block characters only
  --no-service   do not install or start the relay bridge (the QR then only
                 works while it runs)
  --skip-hosted  on a host with no relay and no direct gateway yet, do not
                 register with the hosted relay ()" VESK_HELP_HOSTED_RELAY_HOST R"()
)";
static_assert(kAddHelp.size() == 487 + kHelpHostedRelayHost.size());

// 11 lines
constexpr std::string_view kRelayHelp = R"(usage: vesk relay [-h] {configure,run,status,unregister} ...

positional arguments:
  {configure,run,status,unregister}
    configure           store the relay endpoint and credential
    run                 dial the relay and stay connected
    status              show relay configuration and paired devices
    unregister          delete this host's registration with the hosted relay

options:
  -h, --help            show this help message and exit
)";
static_assert(kRelayHelp.size() == 454);

// 10 lines
constexpr std::string_view kRelayConfigureHelp = R"(usage: vesk relay configure [-h] (--url URL | --hosted) [--token TOKEN]
                            [--region REGION]

options:
  -h, --help       show this help message and exit
  --url URL
  --hosted         register this host with the hosted relay ()" VESK_HELP_HOSTED_RELAY_HOST R"()
                   instead, which gives it an address and credential of its own
  --token TOKEN    or set VESK_RELAY_TOKEN, which keeps it out of argv
  --region REGION  where the relay stack lives; shown by `vesk relay status`
)";
static_assert(kRelayConfigureHelp.size() == 482 + kHelpHostedRelayHost.size());

// 4 lines
constexpr std::string_view kRelayRunHelp = R"(usage: vesk relay run [-h]

options:
  -h, --help  show this help message and exit
)";
static_assert(kRelayRunHelp.size() == 83);

// 4 lines
constexpr std::string_view kRelayStatusHelp = R"(usage: vesk relay status [-h]

options:
  -h, --help  show this help message and exit
)";
static_assert(kRelayStatusHelp.size() == 86);

// 4 lines
constexpr std::string_view kRelayUnregisterHelp = R"(usage: vesk relay unregister [-h]

options:
  -h, --help  show this help message and exit
)";
static_assert(kRelayUnregisterHelp.size() == 90);

// 4 lines
constexpr std::string_view kStatusHelp = R"(usage: vesk status [-h]

options:
  -h, --help  show this help message and exit
)";
static_assert(kStatusHelp.size() == 80);

// 8 lines
constexpr std::string_view kDevicesHelp = R"(usage: vesk devices [-h] [--revoke REVOKE] [--rename ID] [--name NAME]

options:
  -h, --help       show this help message and exit
  --revoke REVOKE  device id, or 'all'. An id from an older version may begin
                   with '-'; write --revoke=<id> for those
  --rename ID      device id to rename
  --name NAME      the new name, with --rename
)";
static_assert(kDevicesHelp.size() == 355);

// 9 lines
constexpr std::string_view kInstallServiceHelp = R"(usage: vesk install-service [-h] [--port PORT] [--bind BIND] [--relay]

options:
  -h, --help   show this help message and exit
  --port PORT
  --bind BIND  the direct gateway's listen address (default 127.0.0.1; see
               `vesk serve --help`)
  --relay      install the relay bridge (`relay run`, no inbound port) instead
               of `serve`
)";
static_assert(kInstallServiceHelp.size() == 358);

// 6 lines
constexpr std::string_view kUninstallServiceHelp = R"(usage: vesk uninstall-service [-h] [--relay] [--all]

options:
  -h, --help  show this help message and exit
  --relay     remove only the relay bridge
  --all       remove both services
)";
static_assert(kUninstallServiceHelp.size() == 187);

// 5 lines
constexpr std::string_view kStopSnapshotHelp = R"(usage: vesk stop-snapshot [-h] [--agent AGENT]

options:
  -h, --help     show this help message and exit
  --agent AGENT  the agent whose Stop hook this is (default: claude)
)";
static_assert(kStopSnapshotHelp.size() == 175);

#undef VESK_HELP_HOSTED_RELAY_HOST

struct NamedHelp {
    std::string_view name;
    std::string_view text;
};

constexpr NamedHelp kCommandHelps[] = {
    {"serve", kServeHelp},
    {"pair", kPairHelp},
    {"add", kAddHelp},
    {"relay", kRelayHelp},
    {"status", kStatusHelp},
    {"devices", kDevicesHelp},
    {"install-service", kInstallServiceHelp},
    {"uninstall-service", kUninstallServiceHelp},
    {"stop-snapshot", kStopSnapshotHelp},
};

constexpr NamedHelp kRelayHelps[] = {
    {"configure", kRelayConfigureHelp},
    {"run", kRelayRunHelp},
    {"status", kRelayStatusHelp},
    {"unregister", kRelayUnregisterHelp},
};

template <std::size_t N>
std::string_view find_help(const NamedHelp (&table)[N], std::string_view name) {
    for (const auto& entry : table) {
        if (entry.name == name) return entry.text;
    }
    return {};
}

}  // namespace

std::string_view root_help_text() { return kRootHelp; }

std::string_view cli_help_text(std::string_view command, std::string_view relay_command) {
    if (relay_command.empty()) return find_help(kCommandHelps, command);
    if (command != "relay") return {};
    return find_help(kRelayHelps, relay_command);
}

std::string_view usage_head(std::string_view help) {
    const auto blank = help.find("\n\n");
    return blank == std::string_view::npos ? help : help.substr(0, blank);
}

}  // namespace vesk
