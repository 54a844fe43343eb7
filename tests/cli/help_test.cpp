#include "cli/help.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/front.h"

namespace vesk {
namespace {

struct HelpText {
    std::vector<std::string> path;  // command words
    int lines;
    std::size_t bytes;              // the hosted relay host included
    std::string_view text;
};

// Expected texts, byte for byte; "relay.vesk.example" is the hosted relay service's host.
const std::vector<HelpText> kHelpTexts = {
    {{}, 20, 896,
     R"(usage: vesk [-h] [--version]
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
)"},
    {{"serve"}, 14, 702,
     R"(usage: vesk serve [-h] [--bind BIND] [--port PORT] [--host HOST] [--cert CERT]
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
)"},
    {{"pair"}, 12, 453,
     R"(usage: vesk pair [-h] [--ttl TTL] [--url URL] [--port PORT] [--label LABEL]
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
)"},
    {{"add"}, 12, 505,
     R"(usage: vesk add [-h] [--ascii] [--no-service] [--skip-hosted] [name]

positional arguments:
  name           e.g. "Murl's iPhone"

options:
  -h, --help     show this help message and exit
  --ascii        render the QR with block characters only
  --no-service   do not install or start the relay bridge (the QR then only
                 works while it runs)
  --skip-hosted  on a host with no relay and no direct gateway yet, do not
                 register with the hosted relay (relay.vesk.example)
)"},
    {{"relay"}, 11, 454,
     R"(usage: vesk relay [-h] {configure,run,status,unregister} ...

positional arguments:
  {configure,run,status,unregister}
    configure           store the relay endpoint and credential
    run                 dial the relay and stay connected
    status              show relay configuration and paired devices
    unregister          delete this host's registration with the hosted relay

options:
  -h, --help            show this help message and exit
)"},
    {{"relay", "configure"}, 10, 500,
     R"(usage: vesk relay configure [-h] (--url URL | --hosted) [--token TOKEN]
                            [--region REGION]

options:
  -h, --help       show this help message and exit
  --url URL
  --hosted         register this host with the hosted relay (relay.vesk.example)
                   instead, which gives it an address and credential of its own
  --token TOKEN    or set VESK_RELAY_TOKEN, which keeps it out of argv
  --region REGION  where the relay stack lives; shown by `vesk relay status`
)"},
    {{"relay", "run"}, 4, 83,
     R"(usage: vesk relay run [-h]

options:
  -h, --help  show this help message and exit
)"},
    {{"relay", "status"}, 4, 86,
     R"(usage: vesk relay status [-h]

options:
  -h, --help  show this help message and exit
)"},
    {{"relay", "unregister"}, 4, 90,
     R"(usage: vesk relay unregister [-h]

options:
  -h, --help  show this help message and exit
)"},
    {{"status"}, 4, 80,
     R"(usage: vesk status [-h]

options:
  -h, --help  show this help message and exit
)"},
    {{"devices"}, 8, 355,
     R"(usage: vesk devices [-h] [--revoke REVOKE] [--rename ID] [--name NAME]

options:
  -h, --help       show this help message and exit
  --revoke REVOKE  device id, or 'all'. An id from an older version may begin
                   with '-'; write --revoke=<id> for those
  --rename ID      device id to rename
  --name NAME      the new name, with --rename
)"},
    {{"install-service"}, 9, 358,
     R"(usage: vesk install-service [-h] [--port PORT] [--bind BIND] [--relay]

options:
  -h, --help   show this help message and exit
  --port PORT
  --bind BIND  the direct gateway's listen address (default 127.0.0.1; see
               `vesk serve --help`)
  --relay      install the relay bridge (`relay run`, no inbound port) instead
               of `serve`
)"},
    {{"uninstall-service"}, 6, 187,
     R"(usage: vesk uninstall-service [-h] [--relay] [--all]

options:
  -h, --help  show this help message and exit
  --relay     remove only the relay bridge
  --all       remove both services
)"},
    {{"stop-snapshot"}, 5, 175,
     R"(usage: vesk stop-snapshot [-h] [--agent AGENT]

options:
  -h, --help     show this help message and exit
  --agent AGENT  the agent whose Stop hook this is (default: claude)
)"},
};

std::string_view stored_help(const std::vector<std::string>& path) {
    if (path.empty()) return root_help_text();
    return cli_help_text(path[0], path.size() > 1 ? std::string_view(path[1]) : std::string_view());
}

TEST(CliHelp, EveryTextIsExact) {
    ASSERT_EQ(kHelpTexts.size(), 14u);
    for (const auto& h : kHelpTexts) {
        const std::string_view text = stored_help(h.path);
        EXPECT_EQ(text, h.text) << testing::PrintToString(h.path);
        EXPECT_EQ(text.size(), h.bytes) << testing::PrintToString(h.path);
        int lines = 0;
        for (char c : text) {
            lines += c == '\n';
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << testing::PrintToString(h.path);
        }
        EXPECT_EQ(lines, h.lines) << testing::PrintToString(h.path);
        EXPECT_TRUE(text.ends_with('\n'));
        EXPECT_EQ(text.find(" \n"), std::string_view::npos) << testing::PrintToString(h.path);
    }
    EXPECT_EQ(root_help_text().size(), 896u);
    EXPECT_EQ(cli_help_text("add").size(), 487 + kHelpHostedRelayHost.size());
    EXPECT_EQ(cli_help_text("relay", "configure").size(), 482 + kHelpHostedRelayHost.size());
}

TEST(CliHelp, EveryCommandPrintsItsTextForEveryHelpForm) {
    for (const auto& h : kHelpTexts) {
        for (const char* form : {"-h", "--help", "--he", "--hel"}) {
            std::vector<std::string> args = h.path;
            args.emplace_back(form);
            auto result = read_command_line(args);
            ASSERT_TRUE(std::holds_alternative<CliOutput>(result)) << testing::PrintToString(args);
            const auto& out = std::get<CliOutput>(result);
            EXPECT_EQ(out.stdout_text, h.text) << testing::PrintToString(args);
            EXPECT_EQ(out.stderr_text, "");
            EXPECT_EQ(out.exit_code, 0);
        }
    }
}

TEST(CliHelp, TreeCarriesTheTexts) {
    const CliCommandSpec root = build_cli();
    EXPECT_EQ(root.help, root_help_text());
    for (const auto& sub : root.subcommands) {
        EXPECT_EQ(sub.help, cli_help_text(sub.name)) << sub.name;
        for (const auto& inner : sub.subcommands)
            EXPECT_EQ(inner.help, cli_help_text(sub.name, inner.name)) << inner.name;
    }
    // Hidden options and the hook command appear in no help text.
    for (const auto& h : kHelpTexts) {
        EXPECT_EQ(h.text.find("log-file"), std::string_view::npos);
        if (!h.path.empty() && h.path[0] == "stop-snapshot") continue;
        EXPECT_EQ(h.text.find("stop-snapshot"), std::string_view::npos);
    }
}

TEST(CliHelp, UsageHead) {
    EXPECT_EQ(usage_head(cli_help_text("status")), "usage: vesk status [-h]");
    EXPECT_EQ(usage_head(cli_help_text("relay", "configure")),
              "usage: vesk relay configure [-h] (--url URL | --hosted) [--token TOKEN]\n"
              "                            [--region REGION]");
    EXPECT_EQ(usage_head("one line\n"), "one line\n");
    EXPECT_EQ(usage_head(""), "");
    EXPECT_EQ(cli_help_text("nothing"), "");
    EXPECT_EQ(cli_help_text("relay", "nothing"), "");
    EXPECT_EQ(cli_help_text("serve", "run"), "");
    EXPECT_EQ(cli_help_text("configure"), "");
}

}  // namespace
}  // namespace vesk
