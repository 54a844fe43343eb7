// Hosted relay location, URL forms and the stored management credential on real files.
#include "push/hostedrelay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace vesk {
namespace {

namespace fs = std::filesystem;

std::string url_outcome(std::string_view url) {
    auto parsed = validate_push_url(url);
    if (!parsed) return "error: " + parsed.error().text();
    return std::string(parsed->https ? "https " : "http ") + parsed->host + " " +
           std::to_string(parsed->port) + " [" + parsed->path + "]";
}

TEST(ValidatePushUrl, Table) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    std::string host253;
    while (host253.size() < 253) host253 += host253.empty() ? "a" : ".a";
    struct Case {
        std::string url;
        std::string want;
    };
    const Case cases[] = {
        {"https://push.example.com", "https push.example.com 443 []"},
        {"http://push.example.com", "http push.example.com 80 []"},
        {"https://Push.Example.COM/V1/", "https push.example.com 443 [/V1]"},
        {"https://h:+8443", "https h 8443 []"},
        {"https://h:08443/a///", "https h 8443 [/a]"},
        {"https://h/", "https h 443 []"},
        {"https://h///", "https h 443 []"},
        {"https://h.", "https h. 443 []"},
        {"https://a..b", "https a..b 443 []"},
        {"https://" + label63 + ".x", "https " + label63 + ".x 443 []"},
        {"https://" + host253, "https " + host253 + " 443 []"},
        {"https://h:65535/p~_-.:x", "https h 65535 [/p~_-.:x]"},
        {"HTTPS://h", "error: url must be https"},
        {"ftp://h", "error: url must be https"},
        {"https:/h", "error: url must be https"},
        {"", "error: url must be https"},
        {"https://h?x=1", "error: url must be a plain https address"},
        {"https://h#f", "error: url must be a plain https address"},
        {"https://u@h", "error: url must be a plain https address"},
        {"https://h/%41", "error: url must be a plain https address"},
        {"https://[::1]", "error: url must be a plain https address"},
        {"https://h\xc3\xa9", "error: url must be a plain https address"},
        {"https://h x", "error: url must be a plain https address"},
        {"https://a+b", "error: url must be a plain https address"},
        {"https://h/a+b", "error: url must be a plain https address"},
        {"https://h:++1", "error: url must be a plain https address"},
        {"https://h:1+", "error: url must be a plain https address"},
        {"https://h:", "error: bad port in url"},
        {"https://h:+", "error: bad port in url"},
        {"https://h:-1", "error: bad port in url"},
        {"https://h:0", "error: bad port in url"},
        {"https://h:65536", "error: bad port in url"},
        {"https://h:99999999999999999999", "error: bad port in url"},
        {"https://h:80a", "error: bad port in url"},
        {"https://a:1:2", "error: url needs a host name"},
        {"https://", "error: url needs a host name"},
        {"https://:443", "error: url needs a host name"},
        {"https://a_b", "error: url needs a host name"},
        {"https://a~b", "error: url needs a host name"},
        {"https://-a.b", "error: url needs a host name"},
        {"https://a-.b", "error: url needs a host name"},
        {"https://" + label64 + ".x", "error: url needs a host name"},
        {"https://" + host253 + "a", "error: url needs a host name"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_outcome(c.url), c.want) << c.url;
}

TEST(RequireHttpsUrl, RefusesPlainHttp) {
    EXPECT_TRUE(require_https_url("https://h").ok());
    auto refused = require_https_url("http://h");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "url must be https");
    EXPECT_EQ(require_https_url("https://h:0").error().text(), "bad port in url");
}

TEST(RelayCredential, Form) {
    EXPECT_TRUE(is_relay_credential("abcdefghijklmnop"));
    EXPECT_TRUE(is_relay_credential("mc.host-1.AZaz09._~-xyz"));
    EXPECT_TRUE(is_relay_credential(std::string(512, 'x')));
    EXPECT_FALSE(is_relay_credential("abcdefghijklmno"));  // 15
    EXPECT_FALSE(is_relay_credential(std::string(513, 'x')));
    EXPECT_FALSE(is_relay_credential("abcdefgh ijklmnop"));
    EXPECT_FALSE(is_relay_credential("abcdefgh:ijklmnop"));
    EXPECT_FALSE(is_relay_credential("abcdefghijklmnop\n"));
    EXPECT_FALSE(is_relay_credential("abcdefghijklmnop\xc3\xa9"));
}

TEST(RelayUrls, WebSocketFormsAndComparisons) {
    EXPECT_EQ(relay_ws_url("https://relay.example.com/"), "wss://relay.example.com");
    EXPECT_EQ(relay_ws_url("http://relay.example.com//"), "ws://relay.example.com");
    EXPECT_EQ(relay_ws_url("HTTPS://relay.example.com/"), "HTTPS://relay.example.com");
    EXPECT_EQ(relay_ws_url("wss://x"), "wss://x");

    EXPECT_TRUE(same_relay_url("wss://relay.example.com//", "https://relay.example.com"));
    EXPECT_TRUE(same_relay_url("wss://relay.example.com/a", "https://relay.example.com/a/"));
    EXPECT_FALSE(same_relay_url("", "https://relay.example.com"));
    EXPECT_FALSE(same_relay_url("wss://Relay.example.com", "https://relay.example.com"));
    EXPECT_FALSE(same_relay_url("ws://relay.example.com", "https://relay.example.com"));

    EXPECT_EQ(url_without_scheme("https://relay.example.com/path/"), "relay.example.com/path");
    EXPECT_EQ(url_without_scheme("relay.example.com//"), "relay.example.com");
    EXPECT_EQ(url_without_scheme("a://b://c/"), "b://c");
    EXPECT_EQ(url_without_scheme(""), "");

    EXPECT_FALSE(stored_url_differs(std::nullopt, "wss://x"));
    EXPECT_FALSE(stored_url_differs(std::string("https://x"), "wss://x/"));
    EXPECT_TRUE(stored_url_differs(std::string("https://x"), "wss://y"));
    EXPECT_TRUE(stored_url_differs(std::string("https://x"), ""));
}

TEST(CredentialHostId, Table) {
    struct Case {
        const char* credential;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"mc.host42.secretpart", "host42"},
        {"rc.h.s", "h"},
        {"rc.host42", std::nullopt},
        {"rc.a.b.c", std::nullopt},
        {"rc..secret", std::nullopt},
        {"rc.host42.", std::nullopt},
        {"xx.host42.secret", std::nullopt},
        {"RC.host42.secret", std::nullopt},
        {"r.host42.secret", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(credential_host_id(c.credential), c.want) << c.credential;

    EXPECT_EQ(hosted_host_id(std::nullopt), "");
    EXPECT_EQ(hosted_host_id(HostedRelayConfig{"https://x", "given", "mc.other.secret1234567"}),
              "given");
    EXPECT_EQ(hosted_host_id(HostedRelayConfig{"https://x", "", "mc.other.secret1234567"}),
              "other");
    EXPECT_EQ(hosted_host_id(HostedRelayConfig{"https://x", "", "plain-credential-123"}), "");
}

class HostedRelayFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("vesk-hostedrelay-test-" + std::to_string(rd()));
        fs::create_directories(dir());
        for (const fs::path& p : {root_, root_ / "cfg", dir()})
            fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
        ::unsetenv("APPDATA");
        ::unsetenv("USERPROFILE");
        ::unsetenv(kHostedRelayUrlEnv);
    }
    void TearDown() override {
        ::unsetenv(kHostedRelayUrlEnv);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path dir() const { return root_ / "cfg" / "tavro-mobile"; }
    fs::path config() const { return dir() / "hosted-relay.json"; }
    void write(const std::string& bytes, unsigned mode = 0600) {
        std::error_code ignored;
        fs::remove(config(), ignored);
        std::ofstream(config(), std::ios::binary) << bytes;
        ASSERT_EQ(::chmod(config().c_str(), mode), 0);
    }

    fs::path root_;
};

TEST_F(HostedRelayFiles, Paths) {
    EXPECT_EQ(hosted_relay_config_path(), config());
    EXPECT_EQ(relay_status_path(), dir() / "relay-status.json");
}

TEST_F(HostedRelayFiles, BaseUrlFromEnvironment) {
    EXPECT_EQ(*hosted_relay_base_url(), "https://relay.vesk.example");
    ::setenv(kHostedRelayUrlEnv, " \t\n", 1);
    EXPECT_EQ(*hosted_relay_base_url(), "https://relay.vesk.example");
    ::setenv(kHostedRelayUrlEnv, "  https://relay.example.org:8443/base//  ", 1);
    EXPECT_EQ(*hosted_relay_base_url(), "https://relay.example.org:8443/base");
    struct Case {
        const char* value;
        const char* error;
    };
    const Case refused[] = {
        {"http://relay.example.org", "VESK_HOSTED_RELAY_URL: url must be https"},
        {"wss://relay.example.org", "VESK_HOSTED_RELAY_URL: url must be https"},
        {"https://relay.example.org/?x", "VESK_HOSTED_RELAY_URL: url must be a plain https address"},
        {"https://relay.example.org:0", "VESK_HOSTED_RELAY_URL: bad port in url"},
        {"https://:443", "VESK_HOSTED_RELAY_URL: url needs a host name"},
        {"https:///", "VESK_HOSTED_RELAY_URL: url must be https"},  // slashes go first
    };
    for (const auto& c : refused) {
        ::setenv(kHostedRelayUrlEnv, c.value, 1);
        auto base = hosted_relay_base_url();
        ASSERT_FALSE(base.ok()) << c.value;
        EXPECT_EQ(base.error().text(), c.error);
    }
}

TEST_F(HostedRelayFiles, LoadsAPrivateConfig) {
    write(R"({"url":"https://mine.example.com/r//","host":"h-1","managementCredential":"mc.h-1.0123456789abcdef","extra":1})"
          "\n");
    auto loaded = load_hosted_relay_config(config());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->url, "https://mine.example.com/r");
    EXPECT_EQ(loaded->host, "h-1");
    EXPECT_EQ(loaded->management_credential, "mc.h-1.0123456789abcdef");

    write(R"({"managementCredential": "0123456789abcdef", "url": "https://x", "host": 5})");
    loaded = load_hosted_relay_config(config());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->host, "");
}

TEST_F(HostedRelayFiles, MalformedOrUnsafeConfigsAreAbsent) {
    const std::string good_credential = "0123456789abcdef";
    auto doc = [](const std::string& url, const std::string& credential) {
        return R"({"url": ")" + url + R"(", "managementCredential": ")" + credential + "\"}";
    };
    struct Case {
        const char* why;
        std::string bytes;
        unsigned mode;
    };
    const Case cases[] = {
        {"15-character credential", doc("https://x", "0123456789abcde"), 0600},
        {"blank in credential", doc("https://x", "01234567 89abcdef"), 0600},
        {"credential not text", R"({"url": "https://x", "managementCredential": 1234567890123456789})", 0600},
        {"http url", doc("http://x", good_credential), 0600},
        {"no url", R"({"managementCredential": "0123456789abcdef"})", 0600},
        {"not an object", "[\"https://x\", \"0123456789abcdef\"]", 0600},
        {"not JSON", "url=https://x", 0600},
        {"not UTF-8", doc("https://x", good_credential) + " \xff", 0600},
        {"everyone may read it", doc("https://x", good_credential), 0644},
    };
    for (const auto& c : cases) {
        write(c.bytes, c.mode);
        EXPECT_EQ(load_hosted_relay_config(config()), std::nullopt) << c.why;
    }
    EXPECT_EQ(load_hosted_relay_config(dir() / "missing.json"), std::nullopt);
}

TEST_F(HostedRelayFiles, SizeLimit) {
    std::string body = R"({"url": "https://x", "managementCredential": "0123456789abcdef"})";
    std::string exact = body + std::string(kHostedRelayConfigMaxBytes - body.size(), ' ');
    write(exact);
    EXPECT_TRUE(load_hosted_relay_config(config()).has_value());
    write(exact + " ");
    EXPECT_EQ(load_hosted_relay_config(config()), std::nullopt);
}

TEST_F(HostedRelayFiles, LinksAndHardLinksAreRefused) {
    const std::string bytes = R"({"url": "https://x", "managementCredential": "0123456789abcdef"})";
    std::ofstream(dir() / "real.json", std::ios::binary) << bytes;
    ASSERT_EQ(::chmod((dir() / "real.json").c_str(), 0600), 0);
    ASSERT_TRUE(load_hosted_relay_config(dir() / "real.json").has_value());
    fs::create_symlink(dir() / "real.json", config());
    EXPECT_EQ(load_hosted_relay_config(config()), std::nullopt);
    fs::remove(config());
    fs::create_hard_link(dir() / "real.json", config());
    EXPECT_EQ(load_hosted_relay_config(config()), std::nullopt);
}

TEST_F(HostedRelayFiles, BaseForARelayUrl) {
    // No file: only the built-in service and the environment's are known.
    EXPECT_EQ(hosted_relay_base_for("wss://relay.vesk.example/"), "https://relay.vesk.example");
    EXPECT_EQ(hosted_relay_base_for("wss://mine.example.com/r"), std::nullopt);
    EXPECT_EQ(hosted_relay_base_for(""), std::nullopt);

    write(R"({"url": "https://mine.example.com/r/", "host": "", "managementCredential": "0123456789abcdef"})");
    EXPECT_EQ(hosted_relay_base_for("wss://mine.example.com/r"), "https://mine.example.com/r");
    EXPECT_EQ(hosted_relay_base_for("wss://relay.vesk.example"), "https://relay.vesk.example");
    EXPECT_EQ(hosted_relay_base_for("wss://other.example.com"), std::nullopt);

    ::setenv(kHostedRelayUrlEnv, "https://other.example.com:8443", 1);
    EXPECT_EQ(hosted_relay_base_for("wss://other.example.com:8443"),
              "https://other.example.com:8443");
    // The built-in service is still recognised while the environment points elsewhere.
    EXPECT_EQ(hosted_relay_base_for("wss://relay.vesk.example"), "https://relay.vesk.example");
    ::setenv(kHostedRelayUrlEnv, "http://other.example.com:8443", 1);
    EXPECT_EQ(hosted_relay_base_for("ws://other.example.com:8443"), std::nullopt);
}

}  // namespace
}  // namespace vesk
