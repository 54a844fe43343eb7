// Request heads, URL splitting, percent decoding and query parsing. split_url, percent_decode
// and parse_query follow Python's urllib.parse, so python3 is the oracle for them: urlsplit,
// unquote and parse_qs, on tables of cases and on generated texts.
#include "net/httpparse.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "support/python_oracle.h"
#include "support/strings.h"

namespace vesk {
namespace {

using support::have_python;
using support::run_python;
using support::split_lines;

// ---------------------------------------------------------------------------------------------
// Request heads

struct HeadCase {
    const char* what;
    std::string head;
    bool accepted;
    std::string method = {};
    std::string target = {};
    HeaderList headers = {};
    std::uint64_t body_length = 0;
};

std::string head_of(const std::string& lines) { return "GET / HTTP/1.1\r\n" + lines + "\r\n"; }
HeadCase refused(const char* what, std::string head) { return {what, std::move(head), false}; }
HeadCase header(const char* what, const std::string& lines, HeaderList headers) {
    return {what, head_of(lines), true, "GET", "/", std::move(headers), 0};
}

TEST(ParseRequestHead, Table) {
    const HeadCase cases[] = {
        {"root with a host", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true, "GET", "/", {{"host", "a"}}},
        {"method kept as sent", "gEt /x?y=1 HTTP/1.0\r\n\r\n", true, "gEt", "/x?y=1", {}},
        {"no version", "PUT /p\r\n\r\n", true, "PUT", "/p", {}},
        {"extra parts ignored", "GET /a b c\r\n\r\n", true, "GET", "/a", {}},
        {"two spaces: empty target", "GET  /x HTTP/1.1\r\n\r\n", true, "GET", "", {}},
        {"trailing space: empty target", "GET \r\n\r\n", true, "GET", "", {}},
        {"a tab separates nothing", "GET\t/x HTTP/1.1\r\n\r\n", true, "GET\t/x", "HTTP/1.1", {}},
        refused("method alone", "GET\r\n\r\n"),
        refused("empty line first", "\r\nGET / HTTP/1.1\r\n\r\n"),
        refused("empty head", ""),
        {"Latin-1 method and target", "G\xc9T /\xff\x80 HTTP/1.1\r\n\r\n", true, "G\xc3\x89T",
         "/\xc3\xbf\xc2\x80", {}},

        header("empty lines between headers are skipped", "A: 1\r\n\r\nB: 2\r\n", {{"a", "1"}, {"b", "2"}}),
        header("repeated name keeps its place, takes the last value", "Host: a\r\nX: 1\r\nHOST: b\r\n",
               {{"host", "b"}, {"x", "1"}}),
        header("value stripped", "A:   b c  \r\n", {{"a", "b c"}}),
        header("value of white space alone", "A: \t \r\n", {{"a", ""}}),
        header("no value", "A:\r\n", {{"a", ""}}),
        header("VT, FF, U+001F at the ends", "A:\x0bv\x0c\x1f\r\n", {{"a", "v"}}),
        header("Latin-1 white space at the ends", "A: \xa0v w\x85\r\n", {{"a", "v w"}}),
        header("colons after the first", "A: b:c:\r\n", {{"a", "b:c:"}}),
        header("Latin-1 names lower-cased, U+00D7 and U+00DF kept", "X-\xc4\xd7\xde\xdf: caf\xe9\r\n",
               {{"x-\xc3\xa4\xc3\x97\xc3\xbe\xc3\x9f", "caf\xc3\xa9"}}),
        header("odd name characters pass", "A b\"c@: 1\r\n", {{"a b\"c@", "1"}}),
        refused("folded with a space", head_of("A: b\r\n c\r\n")),
        refused("folded with a tab", head_of("A: b\r\n\tc\r\n")),
        refused("no colon", head_of("Abc\r\n")),
        refused("empty name", head_of(": x\r\n")),
        refused("space before the colon", head_of("A : b\r\n")),
        refused("vertical tab before the colon", head_of("A\x0b: b\r\n")),
        refused("U+001C before the colon", head_of("A\x1c: b\r\n")),
        refused("NEL before the colon", head_of("A\x85: b\r\n")),
        refused("NBSP before the name", head_of("\xa0" "A: b\r\n")),
        refused("leading space", head_of(" A: b\r\n")),
        refused("transfer-encoding", head_of("Transfer-Encoding: chunked\r\n")),
        refused("transfer-encoding in capitals, no value", head_of("TRANSFER-ENCODING:\r\n")),
        refused("transfer-encoding identity", head_of("transfer-encoding: identity\r\n")),
        // RFC 9112 section 2.2: a line ends in CR LF only, and no NUL stands anywhere.
        refused("bare line feeds", "GET / HTTP/1.1\nHost: a\n\n"),
        refused("bare line feed inside a value", head_of("A: x\ny\r\n")),
        refused("bare line feed ending a header", head_of("X: y\nContent-Length: 35\r\n")),
        refused("bare carriage return inside a value", head_of("A: x\ry\r\n")),
        refused("bare carriage return in the request line", "GET /\r HTTP/1.1\r\n\r\n"),
        refused("NUL in a value", head_of(std::string("A: b\0c\r\n", 8))),
        refused("NUL in the request line", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19)),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto head = parse_request_head(c.head);
        ASSERT_EQ(head.has_value(), c.accepted);
        if (!head) continue;
        EXPECT_EQ(head->method, c.method);
        EXPECT_EQ(head->target, c.target);
        EXPECT_EQ(head->headers, c.headers);
        EXPECT_EQ(head->body_length, c.body_length);
    }
}

TEST(ParseRequestHead, ContentLength) {
    struct Case {
        std::string lines;
        std::optional<std::uint64_t> length;  // none: refused
    };
    const Case cases[] = {
        {"", 0},
        {"Content-Length: 0\r\n", 0},
        {"content-length: 12\r\n", 12},
        {"CONTENT-LENGTH:  12 \r\n", 12},
        {"Content-Length: 1048576\r\n", 1048576},
        {"Content-Length: 0001048576\r\n", 1048576},
        {"Content-Length: 000000000000000\r\n", 0},  // fifteen digits
        {"Content-Length: 1048577\r\n", std::nullopt},
        {"Content-Length: 0000000000000005\r\n", std::nullopt},  // sixteen digits
        {"Content-Length: 999999999999999999999\r\n", std::nullopt},
        {"Content-Length:\r\n", std::nullopt},
        {"Content-Length: +5\r\n", std::nullopt},
        {"Content-Length: -1\r\n", std::nullopt},
        {"Content-Length: 1 0\r\n", std::nullopt},
        {"Content-Length: 12a\r\n", std::nullopt},
        {"Content-Length: 0x10\r\n", std::nullopt},
        {"Content-Length: \xb2\r\n", std::nullopt},  // superscript two
        {"Content-Length: 5\r\nContent-Length: 5\r\n", std::nullopt},
        {"Content-Length: 5\r\nX: 1\r\ncontent-LENGTH: 6\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const auto head = parse_request_head(head_of(c.lines));
        ASSERT_EQ(head.has_value(), c.length.has_value());
        if (head) {
            EXPECT_EQ(head->body_length, *c.length);
        }
    }
}

// Thousands of short header names (a full head holds that many): every repeat still replaces
// its own entry in place, also once the list has grown past the linear search.
TEST(ParseRequestHead, ManyHeadersKeepTheirPlaces) {
    constexpr int kNames = 3000;
    std::string lines;
    HeaderList expected;
    for (int i = 0; i < kNames; ++i) {
        lines += "H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
        expected.emplace_back("h" + std::to_string(i), "v" + std::to_string(i));
        if (i % 7 == 3) {  // repeat an earlier name, in other letter case
            const int earlier = i / 2;
            lines += "h" + std::to_string(earlier) + ": again" + std::to_string(i) + "\r\n";
            expected[static_cast<std::size_t>(earlier)].second = "again" + std::to_string(i);
        }
    }
    const auto head = parse_request_head(head_of(lines));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headers, expected);
    EXPECT_EQ(get_header(head->headers, "H2999"), "v2999");
    EXPECT_FALSE(parse_request_head(head_of(lines + "Content-Length: 1\r\ncontent-length: 1\r\n")));
}

TEST(GetHeader, AnyLetterCase) {
    const auto head = parse_request_head(head_of("Sec-WebSocket-Key: k\r\nX-\xc4: l\r\nHost:  h \r\n"));
    ASSERT_TRUE(head);
    EXPECT_EQ(get_header(head->headers, "sec-websocket-key"), "k");
    EXPECT_EQ(get_header(head->headers, "SEC-WEBSOCKET-KEY"), "k");
    EXPECT_EQ(get_header(head->headers, "x-\xc3\x84"), "l");  // U+00C4 asked for in capitals
    EXPECT_EQ(get_header(head->headers, "X-\xc3\xa4"), "l");
    EXPECT_EQ(get_header(head->headers, "HOST"), "h");
    EXPECT_EQ(get_header(head->headers, "hos"), "");
    EXPECT_EQ(get_header(head->headers, "origin"), "");
}

TEST(QueryParamOr, FirstValueOrDefault) {
    const QueryMap query = {{"a", {"1", "2"}}, {"", {"e"}}, {"B", {"x"}}};
    EXPECT_EQ(query_param_or(query, "a", "d"), "1");
    EXPECT_EQ(query_param_or(query, "", "d"), "e");
    EXPECT_EQ(query_param_or(query, "b", "d"), "d");  // exact comparison
    EXPECT_EQ(query_param_or(query, "c", "d"), "d");
    EXPECT_EQ(query_param_or({{"k", {}}}, "k", "d"), "d");
}

// ---------------------------------------------------------------------------------------------
// python3 as the oracle: one JSON text per input, one JSON line per answer.

std::vector<Json> python_answers(const char* per_text, const std::vector<std::string>& texts) {
    const std::string script = std::string(R"PY(
import json, sys, urllib.parse
def answer(s):
)PY") + per_text + R"PY(
for s in json.load(sys.stdin):
    sys.stdout.write(json.dumps(answer(s)) + '\n')
)PY";
    std::vector<Json> answers;
    for (const auto& line : split_lines(run_python(script, json_dumps(Json(texts), kJsonPythonDefault)))) {
        if (!line.empty()) answers.push_back(Json::parse(line));
    }
    EXPECT_EQ(answers.size(), texts.size());
    return answers;
}

Json split_answer(std::string_view text) {
    auto split = split_url(text);
    if (auto* error = std::get_if<std::string>(&split)) return Json{{"err", *error}};
    const auto& ok = std::get<SplitUrl>(split);
    return Json{{"ok", {ok.netloc, ok.path, ok.query}}};
}

Json query_answer(std::string_view text) {
    Json out = Json::array();
    for (const auto& [key, values] : parse_query(text)) out.push_back({key, values});
    return out;
}

void expect_same_as_python(const char* per_text, const std::vector<std::string>& texts,
                           Json (*ours)(std::string_view)) {
    const auto expected = python_answers(per_text, texts);
    ASSERT_EQ(expected.size(), texts.size());
    int failures = 0;
    for (std::size_t i = 0; i < texts.size() && failures < 20; ++i) {
        if (expected[i].is_null()) continue;  // the oracle's marker for a case it cannot judge
        const Json got = ours(texts[i]);
        if (got != expected[i]) {
            ++failures;
            ADD_FAILURE() << "input " << json_dumps(Json(texts[i]), kJsonPythonDefault) << "\n ours:   "
                          << json_dumps(got, kJsonPythonDefault)
                          << "\n python: " << json_dumps(expected[i], kJsonPythonDefault);
        }
    }
}

// urlsplit with two known differences set aside (answered null): the gateway takes an IPv4
// address and any zone identifier in brackets, and reads "]" before the first "[" as an empty
// bracketed host. Those have their own table below.
constexpr const char* kSplitOracle = R"PY(
    seen = {}
    def check(host):
        seen['host'] = host
        return original_check(host)
    def netloc_split(url, start=0):
        r = original_split(url, start)
        seen['netloc'] = r[0]
        return r
    urllib.parse._check_bracketed_host = check
    urllib.parse._splitnetloc = netloc_split
    try:
        r = urllib.parse.urlsplit.__wrapped__(s)
        out = {'ok': [r.netloc, r.path, r.query]}
    except ValueError as e:
        out = {'err': str(e)}
    finally:
        urllib.parse._check_bracketed_host = original_check
        urllib.parse._splitnetloc = original_split
    n = seen.get('netloc', '')
    if '%' in seen.get('host', '') or str(out.get('err')) == 'An IPv4 address cannot be in brackets':
        return None
    if '[' in n and ']' in n and ']' not in n.partition('[')[2]:
        return None
    return out
original_check = urllib.parse._check_bracketed_host
original_split = urllib.parse._splitnetloc
)PY";

TEST(SplitUrl, SameAsPythonOnTable) {
    if (!have_python()) GTEST_SKIP() << "python3 is missing";
    const std::vector<std::string> texts = {
        "/", "", "/a/b?x=1&y=2#frag", "/a#b?c", "?q", "#f", "/p?q?r", "/p##x", "/ p a ",
        "//host/p?q#f", "//host", "//host?x", "//host#x", "///p", "//", "//h//x",
        "http://example.com:8080/p/q?a=b", "HTTPS://H/x", "a:b", "a:/x", "1a:/x", "a1+-.:rest",
        "a_b:rest", ":x", "-a:x", "\xc3\xa9:x", "  \t//h/p", std::string("\x01\x1f\x00 //h/p", 8),
        "/a\tb\nc\rd", "//a\tb/c", "h\ttp://x/y", "\t\r\nhttp://x/y", "mailto:x@y",
        "//user:pw@host:1/p", "//[::1]:8443/p", "//[::1", "//::1]/", "//[v1.x]/", "//[vA.x:y]",
        "//[V1.x]", "//[v.x]", "//[vg.x]", "//[v1.]", "//[v1x]", "//[v]", "//[]", "//[abc]",
        "//[::]", "//[1::2::3]", "//[::ffff:1.2.3.4]", "//[::ffff:1.2.3.04]", "//[::1.2.3]",
        "//[::256.1.1.1]", "//[1.2.3.4::]", "//[1:2:3:4:5:6:7:8]", "//[1:2:3:4:5:6:7:8:9]",
        "//[1:2:3:4:5:6:7::]", "//[::1:2:3:4:5:6:7]", "//[::1:2:3:4:5:6:7:8]", "//[:1::2]",
        "//[1::2:]", "//[1:2:3:4:5:6:1.2.3.4]", "//[1:2:3:4:5:6:7:1.2.3.4]", "//[::1.2.3.4]",
        "//[1::1.2.3.4]", "//[12345::]", "//[g::]", "//[fE80::aB]", "//[1:2]", "//[:]", "//[::::]",
        "//[1:2:3:4:5:6:7:8::]", "//[1:2:3:4::5:6:7:8]", "//[1:2:3:4:5:6:7::8]", "//[1:2:3:4:5:6::1.2.3.4]",
        "//[1:2:3:4:5::1.2.3.4]", "//[::2:3:4:5:6:7:8]", "//[1:2:3:4:5:6:7:8:9:10]", "//[::::::::::::]",
        "//[1:2:3:4:5:6:7:8:1.2.3.4]", "//[fe80::1%25eth0]/", "//x[::1]y/", "//[::1][x]", "//a]b[::1]",
        "/[x]", "?//[x", "//[\xc3\xa9]/", "//[::1\xc3\xa9]", "//\xc3\xa9/\xc3\xbc?\xc3\xb6=1#\xc3\xa4",
        "ws://h:1/ws?session=a&cols=80", "//[0:0:0:0:0:0:0:0]", "//[0000:0000::00000]",
    };
    expect_same_as_python(kSplitOracle, texts, split_answer);
}

// Network locations made of address characters: the bracket checks, and the IPv6 parser
// behind them, against Python's.
TEST(SplitUrl, SameAsPythonOnGeneratedNetlocs) {
    if (!have_python()) GTEST_SKIP() << "python3 is missing";
    const std::vector<std::string> pieces = {"[", "]", ":", "::", ".", "0", "1", "12", "255", "256", "ff",
                                             "fFfF", "12345", "v", "g", "%", "x", "/", "?", "#", "@",
                                             "1:2:3:", "a:b:c:d:", "1.2.3.4"};
    std::mt19937 rng(20240611);
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) {
        std::string t = i % 3 == 0 ? "http://[" : "//[";
        const int n = 1 + static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
        if (rng() % 2) t += "]";
        texts.push_back(t);
    }
    expect_same_as_python(kSplitOracle, texts, split_answer);
}

TEST(SplitUrl, WhereTheGatewayDiffersFromPython) {
    struct Case {
        const char* url;
        Json answer;
    };
    const Case cases[] = {
        {"//[1.2.3.4]:80/p", {{"ok", {"[1.2.3.4]:80", "/p", ""}}}},
        {"//[1.2.3.4%x]/", {{"ok", {"[1.2.3.4%x]", "/", ""}}}},
        {"//[fe80::1%]/", {{"ok", {"[fe80::1%]", "/", ""}}}},
        {"//[::1%a%b]", {{"ok", {"[::1%a%b]", "", ""}}}},
        {"//[abc%1]", {{"err", "'abc%1' does not appear to be an IPv4 or IPv6 address"}}},
        {"//[%]", {{"err", "'%' does not appear to be an IPv4 or IPv6 address"}}},
        {"//]x[v1.a", {{"err", "'' does not appear to be an IPv4 or IPv6 address"}}},
        {"//]x[::1", {{"err", "'' does not appear to be an IPv4 or IPv6 address"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_answer(c.url), c.answer) << c.url;
}

TEST(SplitUrl, ErrorTextQuotesLikePython) {
    EXPECT_EQ(split_answer("//[it's]"),
              Json({{"err", "\"it's\" does not appear to be an IPv4 or IPv6 address"}}));
    EXPECT_EQ(split_answer("//[a\x01]"), Json({{"err", "'a\\x01' does not appear to be an IPv4 or IPv6 address"}}));
}

// ---------------------------------------------------------------------------------------------
// Percent decoding and queries

// Texts made of escapes (valid, invalid, partial, of single bytes and whole sequences), plus
// signs and characters of every UTF-8 length.
std::vector<std::string> generated_texts(std::uint32_t seed, const std::vector<std::string>& pieces, int count) {
    std::mt19937 rng(seed);
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        std::string t;
        const int n = static_cast<int>(rng() % 10);
        for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
        texts.push_back(t);
    }
    return texts;
}

const std::vector<std::string> kEscapePieces = {
    "%", "%4", "%41", "%4g", "%%", "%zz", "%2B", "+", "%20", "a", "Z", "0", "%e9", "%C3", "%A9", "%c3%a9",
    "%FF", "%E4%B8%AD", "%E4%B8", "%F0%9F%98%80", "%F0%9F", "%ED%A0%80", "%C0%80", "%80", "%F4%90%80%80",
    "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", std::string("\0", 1), "%00", "%7F", "\x7f"};

TEST(PercentDecode, SameAsPythonUnquote) {
    if (!have_python()) GTEST_SKIP() << "python3 is missing";
    std::vector<std::string> texts = {
        "", "plain", "a+b", "%", "%4", "ab%", "%41%42", "%4a%4A", "%FF", "%e9", "%C3%A9", "%C3\xc3\xa9",
        "%C3" "\xc3\xa9" "%A9", "%E4%B8%AD", "%E4%B8" "\xe4\xb8\xad", "%2B", "%25", "%2525", "%%41", "%g1",
        "caf\xc3\xa9%20", "%F0%9F%98%80x", "%ED%A0%80", "%C0%AF", "%F8%88%80%80%80",
    };
    const auto more = generated_texts(7, kEscapePieces, 2000);
    texts.insert(texts.end(), more.begin(), more.end());
    expect_same_as_python("    return urllib.parse.unquote(s)\n", texts,
                          [](std::string_view t) { return Json(percent_decode(t)); });
}

TEST(ParseQuery, SameAsPythonParseQs) {
    if (!have_python()) GTEST_SKIP() << "python3 is missing";
    std::vector<std::string> texts = {
        "", "a=1", "a=1&a=2&b=3&a=4", "a=&b", "a", "=x", "=x&=y", "&&a=1&&", "a+b=c+d", "a%2Bb=c%2Bd",
        "k=%E4%B8%AD", "k=%FF", "a=1;b=2", "a==b", "a=b=c", "%61=1&a=2", "a=%", "é=ü", "+=+", "%20=%20",
        "session=pane:3&cols=80&rows=24&token=abc",
    };
    std::vector<std::string> pieces = kEscapePieces;
    for (const char* extra : {"=", "=", "&", "&", ";", "k", "k=", "=v"}) pieces.push_back(extra);
    const auto more = generated_texts(11, pieces, 2000);
    texts.insert(texts.end(), more.begin(), more.end());
    // Thousands of keys, repeated: the hash index once the map is long.
    std::string many;
    for (int i = 0; i < 4000; ++i) many += "k" + std::to_string(i % 2500) + "=" + std::to_string(i) + "&";
    texts.push_back(many);
    expect_same_as_python("    return [[k, v] for k, v in urllib.parse.parse_qs(s).items()]\n", texts,
                          query_answer);
}

TEST(ParseQuery, PlusAndEscapedPlus) {
    const QueryMap expected = {{"a b", {"c d", "+"}}, {"", {"e"}}};
    EXPECT_EQ(parse_query("a+b=c+d&x=&y&=e&a%20b=%2B"), expected);
}

TEST(PercentDecode, PathKeepsPlus) { EXPECT_EQ(percent_decode("/a+b%2Bc"), "/a+b+c"); }

}  // namespace
}  // namespace vesk
