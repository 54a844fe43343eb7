// Media types of the web client's files, and the Content-Type the router completes them into.
#include "server/webmime.h"

#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(WebMimeType, Table) {
    struct Case {
        const char* path;
        const char* media_type;  // null: none
        const char* content_type;
    };
    const Case cases[] = {
        {"index.html", "text/html", "text/html; charset=utf-8"},
        {"/index.htm", "text/html", "text/html; charset=utf-8"},
        {"vendor/xterm.js", "text/javascript", "text/javascript; charset=utf-8"},
        {"sw.js", "text/javascript", "text/javascript; charset=utf-8"},
        {"m.mjs", "text/javascript", "text/javascript; charset=utf-8"},
        {"style.css", "text/css", "text/css; charset=utf-8"},
        {"vendor/xterm.css", "text/css", "text/css; charset=utf-8"},
        {"README.md", "text/markdown", "text/markdown; charset=utf-8"},
        {"a.txt", "text/plain", "text/plain; charset=utf-8"},
        {"a.xml", "application/xml", "application/xml"},
        {"a.json", "application/json", "application/json; charset=utf-8"},
        {"manifest.webmanifest", "application/manifest+json", "application/manifest+json; charset=utf-8"},
        {"a.wasm", "application/wasm", "application/wasm"},
        {"icon-180.png", "image/png", "image/png"},
        {"a.jpg", "image/jpeg", "image/jpeg"},
        {"a.jpeg", "image/jpeg", "image/jpeg"},
        {"a.gif", "image/gif", "image/gif"},
        {"a.webp", "image/webp", "image/webp"},
        {"a.svg", "image/svg+xml", "image/svg+xml"},
        {"favicon.ico", "image/x-icon", "image/x-icon"},
        {"f.ttf", "font/ttf", "font/ttf"},
        {"f.otf", "font/otf", "font/otf"},
        {"f.woff", "font/woff", "font/woff"},
        {"f.woff2", "font/woff2", "font/woff2"},
        {"INDEX.HTML", "text/html", "text/html; charset=utf-8"},
        {"Manifest.WebManifest", "application/manifest+json", "application/manifest+json; charset=utf-8"},
        {"a.min.js", "text/javascript", "text/javascript; charset=utf-8"},
        {"a.js.map", nullptr, "application/octet-stream"},
        {"archive.tar.gz", nullptr, "application/octet-stream"},
        {".css", "text/css", "text/css; charset=utf-8"},
        {"dir/.css", "text/css", "text/css; charset=utf-8"},
        {"name.", nullptr, "application/octet-stream"},
        {"Makefile", nullptr, "application/octet-stream"},
        {"vendor/", nullptr, "application/octet-stream"},
        {"", nullptr, "application/octet-stream"},
        {"v1.2/readme", nullptr, "application/octet-stream"},
        {"a\\b.css", "text/css", "text/css; charset=utf-8"},
        {"x.css\\readme", nullptr, "application/octet-stream"},
        {"a.j", nullptr, "application/octet-stream"},
        {"a.webmanifests", nullptr, "application/octet-stream"},
        {"a.htmlx", nullptr, "application/octet-stream"},
        {"a.\xc3\x89S", nullptr, "application/octet-stream"},
        {"a.HTM\xc3\x8c", nullptr, "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto type = web_mime_type(c.path);
        if (c.media_type) {
            ASSERT_TRUE(type);
            EXPECT_EQ(*type, c.media_type);
        } else {
            EXPECT_FALSE(type);
        }
        EXPECT_EQ(web_content_type(c.path), c.content_type);
    }
}

}  // namespace
}  // namespace vesk
