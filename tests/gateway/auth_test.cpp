// Who a request speaks for: the token sources, the origin test, the error text, and the device
// lookup against a real state file that other writers change underneath.
#include "gateway/auth.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "runtime/runtime.h"
#include "state/state.h"
#include "state/tokens.h"
#include "support/runtime.h"
#include "support/server_state.h"
#include "support/strings.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

HttpRequest request_with(HeaderList headers, QueryMap query = {}) {
    HttpRequest request;
    request.method = "GET";
    request.path = "/api/state";
    request.headers = std::move(headers);
    request.query = std::move(query);
    return request;
}

TEST(RequestToken, FirstNonEmptySourceWins) {
    const struct {
        const char* cookie;         // nullptr: no header
        const char* authorization;  // nullptr: no header
        const char* query;          // nullptr: no key; "<none>": key without a value
        const char* token;
    } cases[] = {
        {"vesk_token=abc", nullptr, nullptr, "abc"},
        {"other=1; vesk_token=abc", nullptr, nullptr, "abc"},
        {"  vesk_token=abc  ;x=y", nullptr, nullptr, "abc"},
        {"vesk_token=a=b=c", nullptr, nullptr, "a=b=c"},
        {"vesk_token=\"q%20\"", nullptr, nullptr, "\"q%20\""},  // no unquoting, no decoding
        {"vesk_token =abc", nullptr, nullptr, ""},               // blank before "=": other name
        {"VESK_TOKEN=abc", nullptr, nullptr, ""},
        {"vesk_token", nullptr, nullptr, ""},
        // The first vesk_token piece decides, even empty: then the other sources are tried.
        {"vesk_token=; vesk_token=second", nullptr, nullptr, ""},
        {"vesk_token=; vesk_token=second", "Bearer fromheader", nullptr, "fromheader"},
        {"vesk_token=; vesk_token=second", nullptr, "fromquery", "fromquery"},
        {"vesk_token=cookie", "Bearer header", "query", "cookie"},
        {"\x1cvesk_token=abc\x1f", nullptr, nullptr, "abc"},  // str.strip() takes 0x1C..0x1F
        {nullptr, "Bearer abc", nullptr, "abc"},
        {nullptr, "BEARER  abc ", nullptr, "abc"},
        {nullptr, "bEaReR abc", nullptr, "abc"},
        {nullptr, "Bearer", nullptr, ""},
        {nullptr, "Bearer ", nullptr, ""},
        {nullptr, "Basic abc", nullptr, ""},
        {nullptr, "Bearer\tabc", nullptr, ""},
        {nullptr, "Bearer a b", nullptr, "a b"},
        {nullptr, "Bearer x", "q", "x"},
        {nullptr, "Basic x", "q", "q"},
        {nullptr, nullptr, "q", "q"},
        {nullptr, nullptr, "<none>", ""},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        HeaderList headers;
        if (c.cookie) headers.emplace_back("cookie", c.cookie);
        if (c.authorization) headers.emplace_back("authorization", c.authorization);
        QueryMap query;
        if (c.query) {
            std::vector<std::string> values;
            if (std::string_view(c.query) != "<none>") values.push_back(c.query);
            query.emplace_back("token", values);
        }
        EXPECT_EQ(request_token(request_with(headers, query)), c.token)
            << (c.cookie ? c.cookie : "-") << " | " << (c.authorization ? c.authorization : "-");
    }
}

TEST(RequestToken, QueryTakesTheFirstValue) {
    QueryMap query = {{"other", {"x"}}, {"token", {"one", "two"}}};
    EXPECT_EQ(request_token(request_with({}, query)), "one");
}

TEST(SliceCharsFrom, CountsCharacters) {
    EXPECT_EQ(slice_chars_from("Bearer abc", 7), "abc");
    EXPECT_EQ(slice_chars_from("\xC3\xA9\xC3\xA9x", 2), "x");
    EXPECT_EQ(slice_chars_from("\xF0\x9F\x98\x80z", 1), "z");
    EXPECT_EQ(slice_chars_from("abc", 3), "");
    EXPECT_EQ(slice_chars_from("abc", 10), "");
    EXPECT_EQ(slice_chars_from("abc", 0), "abc");
}

TEST(StateErrorText, NameAndPythonRepr) {
    EXPECT_EQ(state_error_text(Error("bad file").with_type("StateError")), "StateError('bad file')");
    EXPECT_EQ(state_error_text(Error("it's").with_type("ValueError")), "ValueError(\"it's\")");
    EXPECT_EQ(state_error_text(Error::from_errno(13).with_type("OSError")),
              "OSError('Permission denied (os error 13)')");
    EXPECT_EQ(state_error_text(Error("inner").context("outer").with_type("StateError")),
              "StateError('outer: inner')");
    EXPECT_EQ(state_error_text(Error("tab\there").with_type("StateError")),
              "StateError('tab\\there')");
}

TEST(SameOrigin, NetworkLocationAgainstHost) {
    const struct {
        const char* origin;  // nullptr: no header
        const char* host;    // nullptr: no header
        bool same;
    } cases[] = {
        {nullptr, "anything", true},
        {nullptr, nullptr, true},
        {"", "h", true},
        {"https://h:8443", "h:8443", true},
        {"http://h:8443", "h:8443", true},  // the scheme is not compared
        {"https://h:8443", "H:8443", false},
        {"https://H:8443", "h:8443", false},
        {"https://h", "h:443", false},
        {"https://h.:8443", "h:8443", false},
        {"https://evil.example", "h:8443", false},
        {"https://[::1]:8443", "[::1]:8443", true},
        {"https://[::1:8443", "[::1:8443", false},  // an unclosed bracket does not split
        {"null", "h", false},
        {"https://h:8443", nullptr, false},
        {"https://h:8443/path?q", "h:8443", true},
    };
    for (const auto& c : cases) {
        HeaderList headers;
        if (c.origin) headers.emplace_back("origin", c.origin);
        if (c.host) headers.emplace_back("host", c.host);
        EXPECT_EQ(same_origin(headers), c.same)
            << (c.origin ? c.origin : "-") << " vs " << (c.host ? c.host : "-");
    }
}

Json device(std::string_view id, std::string_view token, Json expires, Json last_seen = nullptr) {
    Json record = Json::object();
    record["id"] = std::string(id);
    record["name"] = "phone " + std::string(id);
    record["hash"] = sha256_hex(token);
    record["created"] = unix_now();
    record["expires"] = std::move(expires);
    record["last_seen"] = last_seen.is_null() ? Json(unix_now()) : last_seen;
    return record;
}

class Authenticate : public support::ServerStateTest {
protected:
    Authenticate() : ServerStateTest("vesk-auth") {}

    // Replaces the file with `devices`, as another process would.
    void write_devices(const Json& devices) {
        StateStore other(state_path());
        other.data() = initial_state();
        other.data()["devices"] = devices;
        ASSERT_TRUE(save_state(other).ok());
    }
    // The file's modification time an hour back, so a reading of it counts as settled.
    void age_file() {
        fs::last_write_time(state_path(), fs::last_write_time(state_path()) - std::chrono::hours(1));
    }
    Json file_json() const { return Json::parse(support::read_file(state_path())); }
    std::uint64_t file_identity() const {
        auto attrs = platform::probe_path(state_path());
        EXPECT_TRUE(attrs.ok());
        return attrs.ok() ? attrs->index : 0;
    }

    AuthResult authenticate(const HttpRequest& request) {
        return asio::co_spawn(rt_->executor(), authenticate_request(plain_, request),
                              asio::use_future)
            .get();
    }
    AuthResult with_token(std::string_view token) {
        return authenticate(request_with({{"authorization", "Bearer " + std::string(token)}}));
    }
    // The accepted device's id, "<none>" for no device, "<error> ..." for a store error.
    std::string outcome(const AuthResult& result) {
        if (auto* found = std::get_if<std::shared_ptr<const Json>>(&result)) {
            return (**found)["id"].get<std::string>();
        }
        if (auto* error = std::get_if<AuthStoreError>(&result)) return "<error> " + error->text;
        return "<none>";
    }

};

TEST_F(Authenticate, MatchingRules) {
    const double now = static_cast<double>(unix_now());
    Json no_expiry = device("noexp", "tok-noexp", now + 1000);
    no_expiry.erase("expires");
    write_devices(Json::array({
        "not an object",
        Json::object({{"hash", 12}, {"id", "numeric-hash"}, {"expires", now + 1000}}),
        device("live", "tok-live", now + 1000),
        device("float", "tok-float", now + 1000.5),
        device("expired", "tok-expired", now - 10),
        no_expiry,
        device("textexp", "tok-textexp", "99999999999"),
        device("dup-old", "tok-dup", now - 10),
        device("dup-new", "tok-dup", now + 1000),
        device("dup2-new", "tok-dup2", now + 1000),
        device("dup2-old", "tok-dup2", now - 10),
    }));
    const struct {
        const char* token;
        const char* outcome;
    } cases[] = {
        {"tok-live", "live"},
        {"tok-float", "float"},
        {"tok-expired", "<none>"},
        {"tok-noexp", "<none>"},  // no expiry reads as 0
        {"tok-textexp", "<none>"},
        {"tok-dup", "<none>"},  // the first device with the hash decides
        {"tok-dup2", "dup2-new"},
        {"tok-unknown", "<none>"},
        {"12", "<none>"},
    };
    testing::internal::CaptureStdout();
    for (const auto& c : cases) EXPECT_EQ(outcome(with_token(c.token)), c.outcome) << c.token;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // refusals log nothing
}

TEST_F(Authenticate, EveryTokenSourceReachesTheLookup) {
    write_devices(Json::array({device("d", "secret", unix_now() + 1000)}));
    EXPECT_EQ(outcome(authenticate(request_with({{"cookie", "vesk_token=secret"}}))), "d");
    EXPECT_EQ(outcome(authenticate(request_with({}, {{"token", {"secret"}}}))), "d");
    EXPECT_EQ(outcome(authenticate(request_with({}))), "<none>");
}

TEST_F(Authenticate, LastSeenWrittenWhenStale) {
    const std::int64_t stale = unix_now() - 3600;
    write_devices(Json::array({device("d", "secret", unix_now() + 1000, stale)}));
    const std::int64_t before = unix_now();
    auto result = with_token("secret");
    ASSERT_EQ(outcome(result), "d");
    const Json& record = *std::get<std::shared_ptr<const Json>>(result);
    EXPECT_GE(record["last_seen"].get<std::int64_t>(), before);
    const std::int64_t written = file_json()["devices"][0]["last_seen"].get<std::int64_t>();
    EXPECT_GE(written, before);

    // Fresh now: the next request changes nothing on disk.
    const auto identity = file_identity();
    ASSERT_EQ(outcome(with_token("secret")), "d");
    EXPECT_EQ(file_identity(), identity);
    EXPECT_EQ(file_json()["devices"][0]["last_seen"].get<std::int64_t>(), written);
}

TEST_F(Authenticate, FailedLastSeenSaveIsLoggedAndTheDeviceStillPasses) {
    write_devices(Json::array({device("d", "secret", unix_now() + 1000, unix_now() - 3600)}));
    // A folder where the lock file belongs: the save cannot take the lock.
    fs::path lock = state_path();
    lock += ".lock";
    fs::remove(lock);
    fs::create_directory(lock);
    testing::internal::CaptureStdout();
    const std::string seen = outcome(with_token("secret"));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(seen, "d");
    EXPECT_EQ(log.rfind("could not save when device was last seen (", 0), 0u) << log;
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(log.find('\n'), log.size() - 1);
}

// Changes by other processes count from the next request on, whatever the file's times say.
TEST_F(Authenticate, SeesEveryChangeOfTheFile) {
    const double far = static_cast<double>(unix_now() + 100000);
    write_devices(Json::array({device("a", "token-a", far)}));
    ASSERT_EQ(outcome(with_token("token-a")), "a");

    // Replaced at once, within the file system's time granularity.
    write_devices(Json::array({device("b", "token-b", far)}));
    EXPECT_EQ(outcome(with_token("token-a")), "<none>");
    EXPECT_EQ(outcome(with_token("token-b")), "b");

    // A settled file, read and remembered...
    age_file();
    ASSERT_EQ(outcome(with_token("token-b")), "b");
    ASSERT_EQ(outcome(with_token("token-b")), "b");
    // ...then rewritten in place with the same size, and its modification time put back.
    const auto old_time = fs::last_write_time(state_path());
    std::string text = support::read_file(state_path());
    const std::string from = sha256_hex("token-b");
    const std::string to = sha256_hex("token-c");
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(), to);
    {
        std::fstream out(state_path(), std::ios::in | std::ios::out | std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    fs::last_write_time(state_path(), old_time);
    EXPECT_EQ(outcome(with_token("token-b")), "<none>");
    EXPECT_EQ(outcome(with_token("token-c")), "b");

    // Removed entirely: the initial document, no devices.
    fs::remove(state_path());
    EXPECT_EQ(outcome(with_token("token-c")), "<none>");
}

// A change made to the store's memory in this process, and not saved, is undone by the
// re-read even while the file stays as it was.
TEST_F(Authenticate, MemoryChangedInProcessIsReadAgain) {
    write_devices(Json::array({device("a", "token-a", unix_now() + 100000)}));
    age_file();
    ASSERT_EQ(outcome(with_token("token-a")), "a");
    ASSERT_EQ(outcome(with_token("token-a")), "a");
    {
        std::lock_guard<std::mutex> lock(plain_->store->mutex);
        plain_->store->store.data()["devices"] = Json::array();
    }
    EXPECT_EQ(outcome(with_token("token-a")), "a");
    {
        std::lock_guard<std::mutex> lock(plain_->store->mutex);
        plain_->store->store.data()["devices"][0]["hash"] = sha256_hex("forged");
    }
    EXPECT_EQ(outcome(with_token("forged")), "<none>");
}

TEST_F(Authenticate, UnreadableStateIsAnError) {
    support::write_file(state_path(), "{\"devices\": [");
    const std::string seen = outcome(with_token("anything"));
    EXPECT_EQ(seen.rfind("<error> StateError('", 0), 0u) << seen;
    EXPECT_NE(seen.find("is unreadable"), std::string::npos) << seen;
    // Without a token the store is not touched, so its state does not matter.
    EXPECT_EQ(outcome(authenticate(request_with({}))), "<none>");
}

// The lookup waits for the store's lock on the blocking pool: with every worker's worth of
// requests stuck behind it, the workers still run other tasks.
TEST_F(Authenticate, WaitsOffTheWorkers) {
    write_devices(Json::array({device("d", "secret", unix_now() + 1000)}));
    std::vector<std::future<AuthResult>> pending;
    {
        std::lock_guard<std::mutex> lock(plain_->store->mutex);
        const HttpRequest request = request_with({{"authorization", "Bearer secret"}});
        for (unsigned i = 0; i < 4 * kWorkers; ++i) {
            pending.push_back(asio::co_spawn(rt_->executor(),
                                             authenticate_request(plain_, request),
                                             asio::use_future));
        }
        std::promise<void> ran;
        asio::post(rt_->executor(), [&ran] { ran.set_value(); });
        EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        for (auto& p : pending) {
            EXPECT_EQ(p.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        }
    }
    for (auto& p : pending) EXPECT_EQ(outcome(p.get()), "d");
}

}  // namespace
}  // namespace vesk
