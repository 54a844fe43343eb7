// Uploads and the agents' commands through a real `vesk serve` over TLS with a paired token:
// python3 is the phone, on one keep-alive connection, and lists the upload folder (as `ls -a`
// would) after every answer; HOME, XDG_CACHE_HOME and the agent homes are temporary folders.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/pairing.h"
#include "support/python_oracle.h"
#include "support/serve_fixture.h"
#include "support/strings.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Reads {"port", "token", "cafile", "listdir", "steps": [...]} and answers one result per step:
// {"status", "body" (text), "json" (parsed, or null), "ls" (the folder's names with "." and
// "..", sorted; null when it does not exist)}. A step may run python code first ("py").
constexpr const char* kPhone = R"(
import http.client, json, os, socket, ssl, sys
spec = json.load(sys.stdin)
ctx = ssl.create_default_context(cafile=spec['cafile'])

class Conn(http.client.HTTPSConnection):
    def connect(self):
        raw = socket.create_connection(('127.0.0.1', spec['port']))
        self.sock = ctx.wrap_socket(raw, server_hostname='localhost')

conn = Conn('127.0.0.1', spec['port'], timeout=60)
out = []
for step in spec['steps']:
    if 'py' in step:
        exec(step['py'])
    if 'path' not in step:
        out.append(None)
        continue
    body = step.get('raw')
    if body is None and 'json' in step:
        body = json.dumps(step['json'])
    headers = {'Authorization': 'Bearer ' + spec['token']}
    if body is not None:
        headers['Content-Type'] = 'application/json'
    conn.request(step.get('method', 'POST'), step['path'], body=body, headers=headers)
    r = conn.getresponse()
    text = r.read().decode('utf-8')
    try:
        parsed = json.loads(text)
    except ValueError:
        parsed = None
    d = spec['listdir']
    ls = sorted(['.', '..'] + os.listdir(d)) if os.path.isdir(d) else None
    out.append({'status': r.status, 'body': text, 'json': parsed, 'ls': ls})
print(json.dumps(out))
)";

struct Expect {
    const char* what;
    bool own_id;    // the request carries the id of the upload made just before it
    ojson request;  // the body: a JSON value, or {"raw": text}
    int status;
    ojson answer;
};

class UploadEndToEnd : public support::ServeFixture<> {
protected:
    UploadEndToEnd() : ServeFixture("vesk-e2e-upload", "home") {}

    void serve(std::map<std::string, std::string> env = {}) {
        cache_ = fs::canonical(temp_.path()).string() + "/cache";
        claude_ = fs::canonical(temp_.path()).string() + "/claude";
        env["XDG_CACHE_HOME"] = cache_;
        env["VESK_CLAUDE_HOME"] = claude_;
        ASSERT_NO_FATAL_FAILURE(start({}, env));
        token_ = support::pair_device(VESK_BINARY, home(), serve_->port(), "e2e phone", true).token;
        ASSERT_FALSE(token_.empty());
    }
    std::string uploads() const { return cache_ + "/tavro-mobile/uploads"; }

    // Runs the steps on one connection; one result per step.
    std::vector<ojson> phone(const std::vector<ojson>& steps) {
        const ojson spec = {{"port", serve_->port()},
                            {"token", token_},
                            {"cafile", (support::config_dir(home()) / "cert.pem").string()},
                            {"listdir", uploads()},
                            {"steps", steps}};
        const std::string out = support::run_python(kPhone, spec.dump());
        const ojson results = ojson::parse(out, nullptr, false);
        EXPECT_TRUE(results.is_array()) << out;
        return results.is_array() ? results.get<std::vector<ojson>>() : std::vector<ojson>(steps.size());
    }
    static ojson upload(const ojson& body) { return {{"path", "/api/upload"}, {"json", body}}; }
    static ojson chunk(const std::string& id, std::uint64_t offset, std::uint64_t size, bool more, const std::string& b64) {
        return {{"upload", id}, {"offset", offset}, {"size", size}, {"more", more}, {"data", b64}};
    }
    // The ".part-" names among `ls`.
    static std::set<std::string> parts(const ojson& ls) {
        std::set<std::string> out;
        for (const auto& name : ls) {
            if (name.get<std::string>().starts_with(".part-")) out.insert(name.get<std::string>());
        }
        return out;
    }

    std::string cache_, claude_, token_;
};

constexpr const char* kHello = "aGVsbG8=";  // "hello"

ojson error(const char* text) { return {{"error", text}}; }

TEST_F(UploadEndToEnd, EveryCheckInOrder) {
    ASSERT_NO_FATAL_FAILURE(serve());
    // A fresh store: a chunk beyond offset 0 finds nothing, and no folder is made for it.
    const auto fresh = phone({upload(chunk("u1", 5, 10, true, ""))});
    EXPECT_EQ(fresh[0]["status"], 400);
    EXPECT_EQ(fresh[0]["json"], error("上传已过期或不存在，请重新上传"));
    EXPECT_TRUE(fresh[0]["ls"].is_null());

    // "keep" stays pending throughout: its temporary file is the only one that may remain.
    const auto kept = phone({upload(chunk("keep", 0, 1000, true, kHello))});
    ASSERT_EQ(kept[0]["status"], 200);
    EXPECT_EQ(kept[0]["body"], R"({"ok": true, "pending": true, "received": 5})");
    const std::set<std::string> keep_part = parts(kept[0]["ls"]);
    ASSERT_EQ(keep_part.size(), 1u);

    const std::string id41(41, 'i');
    std::string id40_41bytes = std::string(39, 'i') + "é";  // 40 characters in 41 bytes
    const std::string over_limit(786'433, 'A');
    const std::vector<Expect> table = {
        {"1 not an object (read as {})", false, {{"raw", "[1]"}}, 400, error("上传缺少有效的 upload id")},
        {"2 no upload id", false, {{"offset", 0}}, 400, error("上传缺少有效的 upload id")},
        {"2 empty id", false, {{"upload", ""}}, 400, error("上传缺少有效的 upload id")},
        {"2 id not a text", false, {{"upload", 5}}, 400, error("上传缺少有效的 upload id")},
        {"2 41 characters", false, {{"upload", id41}}, 400, error("上传缺少有效的 upload id")},
        {"3 cancel of an unknown id", false, {{"upload", "nobody"}, {"cancel", true}}, 200, {{"ok", true}, {"cancelled", true}}},
        {"4 no offset", true, {{"size", 10}, {"more", true}, {"data", ""}}, 400, error("上传缺少 offset 或 size")},
        {"4 offset 5.0", true, {{"offset", 5.0}, {"size", 10}, {"more", true}, {"data", ""}}, 400, error("上传缺少 offset 或 size")},
        {"4 offset \"5\"", true, {{"offset", "5"}, {"size", 10}, {"more", true}, {"data", ""}}, 400, error("上传缺少 offset 或 size")},
        {"4 size -1", true, {{"offset", 5}, {"size", -1}, {"more", true}, {"data", ""}}, 400, error("上传缺少 offset 或 size")},
        {"5 no more", true, {{"offset", 5}, {"size", 10}, {"data", ""}}, 400, error("上传缺少 more")},
        {"5 more as text", true, {{"offset", 5}, {"size", 10}, {"more", "true"}, {"data", ""}}, 400, error("上传缺少 more")},
        {"6 no data", true, {{"offset", 5}, {"size", 10}, {"more", true}}, 400, error("上传缺少 data")},
        {"6 data not a text", true, {{"offset", 5}, {"size", 10}, {"more", true}, {"data", 5}}, 400, error("上传缺少 data")},
        {"7 chunk text too long", true, {{"offset", 5}, {"size", 10}, {"more", true}, {"data", over_limit}}, 413,
         error("上传分片过大：超过 786432 字节")},
        {"8 empty file", true, {{"offset", 5}, {"size", 0}, {"more", true}, {"data", ""}}, 400, error("文件是空的")},
        {"9 over the limit", true, {{"offset", 5}, {"size", 20'971'521}, {"more", true}, {"data", ""}}, 413,
         error("文件过大：20971521 字节，上限 20971520 字节")},
        {"11 no padding", true, {{"offset", 5}, {"size", 10}, {"more", true}, {"data", "aGVsbG8"}}, 400,
         error("上传数据不是有效的 base64")},
        {"11 a line break", true, {{"offset", 5}, {"size", 10}, {"more", true}, {"data", "aGVs\nbG8="}}, 400,
         error("上传数据不是有效的 base64")},
        {"11 url-safe alphabet", true, {{"offset", 5}, {"size", 10}, {"more", true}, {"data", "-_-_"}}, 400,
         error("上传数据不是有效的 base64")},
        {"14 wrong offset", true, {{"offset", 0}, {"size", 10}, {"more", true}, {"data", kHello}}, 400,
         error("上传分片顺序不对：期望偏移 5，收到 0")},
        {"15 size changed", true, {{"offset", 5}, {"size", 11}, {"more", true}, {"data", kHello}}, 400,
         error("上传过程中文件大小变了")},
        {"16 more than declared", true, {{"offset", 5}, {"size", 10}, {"more", true}, {"data", "aGVsbG8h"}}, 413,
         error("上传的数据超过了声明的大小")},
        {"19.1 incomplete", true, {{"offset", 5}, {"size", 10}, {"more", false}, {"data", ""}}, 400,
         error("上传不完整：收到 5 字节，应为 10 字节")},
    };
    std::uint64_t keep_offset = 5;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Expect& line = table[i];
        const std::string id = "t" + std::to_string(i);
        ojson request = upload(line.request);
        if (line.request.contains("raw")) {
            request.erase("json");
            request["raw"] = line.request["raw"];
        } else if (line.own_id) {
            request["json"]["upload"] = id;
        }
        // One more byte for "keep", so it never idles out; a pending upload of this id, the
        // failing chunk, then the same id again where the upload should be gone.
        const auto got = phone({upload(chunk("keep", keep_offset++, 1000, true, "YQ==")),
                                upload(chunk(id, 0, 10, true, kHello)), request,
                                upload(chunk(id, 5, 10, true, kHello)), upload({{"upload", id}, {"cancel", true}})});
        ASSERT_EQ(got[0]["status"], 200) << line.what << got[0]["body"];
        ASSERT_EQ(got[1]["status"], 200) << line.what;
        EXPECT_EQ(got[2]["status"], line.status) << line.what;
        EXPECT_EQ(got[2]["json"], line.answer) << line.what;
        if (!line.own_id) {
            EXPECT_EQ(got[3]["status"], 200) << line.what << ": another id leaves the upload as it was";
            continue;
        }
        EXPECT_EQ(parts(got[2]["ls"]), keep_part) << line.what << ": only the pending upload's file remains";
        EXPECT_EQ(got[3]["json"], error("上传已过期或不存在，请重新上传")) << line.what;
    }

    // 12: with "keep" and three more pending, a fifth is refused and changes nothing.
    const auto full = phone({upload(chunk("a", 0, 10, true, kHello)), upload(chunk("b", 0, 10, true, kHello)),
                             upload(chunk("c", 0, 10, true, kHello)), upload(chunk("e", 0, 10, true, kHello))});
    EXPECT_EQ(full[3]["status"], 429);
    EXPECT_EQ(full[3]["json"], error("同时进行的上传太多，请稍后再试"));
    EXPECT_EQ(parts(full[3]["ls"]).size(), 4u);
    const auto cancelled = phone({upload({{"upload", "a"}, {"cancel", true}}), upload({{"upload", "b"}, {"cancel", true}}),
                                  upload({{"upload", "c"}, {"cancel", true}})});
    EXPECT_EQ(parts(cancelled[2]["ls"]), keep_part);

    // Ids: 40 characters, and 40 characters in 41 bytes, are fine; the empty last chunk at
    // offset = size finishes.
    const auto ids = phone({upload(chunk(std::string(40, 'i'), 0, 5, true, kHello)),
                            upload(chunk(std::string(40, 'i'), 5, 5, false, "")),
                            upload(chunk(id40_41bytes, 0, 5, false, kHello))});
    EXPECT_EQ(ids[0]["status"], 200);
    EXPECT_EQ(ids[1]["status"], 200) << ids[1]["body"];
    EXPECT_EQ(ids[1]["json"]["bytes"], 5);
    EXPECT_EQ(ids[2]["status"], 200) << ids[2]["body"];
    EXPECT_EQ(parts(ids[2]["ls"]), keep_part);

    // Exactly the chunk limit, and exactly the size limit, pass; a name of 256 characters is
    // ignored, one of 255 chooses the extension.
    const std::string exact_b64 = support::run_python_args("import base64; print(base64.b64encode(b'a' * 589824).decode(), end='')");
    ASSERT_EQ(exact_b64.size(), 786'432u);
    ojson named = chunk("n", 0, 589'824, false, exact_b64);
    named["name"] = std::string(252, 'x') + ".md";
    ojson unnamed = chunk("m", 0, 5, false, kHello);
    unnamed["name"] = std::string(253, 'x') + ".md";
    const auto limits = phone({upload(named), upload(unnamed), upload(chunk("s", 0, 20'971'520, true, kHello)),
                               upload({{"upload", "s"}, {"cancel", true}})});
    EXPECT_EQ(limits[0]["status"], 200) << limits[0]["body"];
    EXPECT_TRUE(limits[0]["json"]["path"].get<std::string>().ends_with(".md"));
    EXPECT_TRUE(limits[1]["json"]["path"].get<std::string>().ends_with(".txt")) << limits[1]["body"];
    EXPECT_EQ(limits[2]["status"], 200) << limits[2]["body"];
}

TEST_F(UploadEndToEnd, StoredFilesAndTheFolder) {
    ASSERT_NO_FATAL_FAILURE(serve());
    const std::string png = support::run_python_args(
        "import base64; print(base64.b64encode(b'\\x89PNG\\r\\n\\x1a\\n' + bytes(range(256)) * 4).decode(), end='')");
    const std::string zip = support::run_python_args(
        "import base64, io, zipfile\n"
        "b = io.BytesIO()\n"
        "with zipfile.ZipFile(b, 'w') as z: z.writestr('a.txt', 'x')\n"
        "print(base64.b64encode(b.getvalue()).decode(), end='')\n");
    const std::string aged = "import os, time\n"
                             "d = spec['listdir']\n"
                             "def put(name, age):\n"
                             "    open(os.path.join(d, name), 'wb').write(b'old')\n"
                             "    t = time.time() - age\n"
                             "    os.utime(os.path.join(d, name), (t, t))\n"
                             "put('0' * 32 + '.png', 2 * 86400)\n"
                             "put('.part-' + '1' * 32, 601)\n"
                             "put('.part-' + '2' * 32, 30)\n";
    const auto got = phone({upload(chunk("png", 0, 1032, false, png)), {{"py", aged}},
                            upload(chunk("png2", 0, 1032, false, png))});
    ASSERT_EQ(got[0]["status"], 200) << got[0]["body"];
    const std::string path = got[0]["json"]["path"];
    const std::string real_dir = fs::canonical(uploads()).string();
    ASSERT_TRUE(path.starts_with(real_dir + "/")) << path;
    const std::string name = path.substr(real_dir.size() + 1);
    EXPECT_EQ(name.size(), 36u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u);
    EXPECT_TRUE(name.ends_with(".png"));
    EXPECT_EQ(got[0]["body"], R"({"ok": true, "path": ")" + path + R"(", "bytes": 1032})");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(uploads().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((cache_ + "/tavro-mobile").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The second upload's clean-up removed the day-old file and the abandoned temporary file.
    ASSERT_EQ(got[2]["status"], 200);
    const std::set<std::string> after(got[2]["ls"].begin(), got[2]["ls"].end());
    EXPECT_FALSE(after.count(std::string(32, '0') + ".png"));
    EXPECT_FALSE(after.count(".part-" + std::string(32, '1')));
    EXPECT_TRUE(after.count(".part-" + std::string(32, '2')));
    EXPECT_TRUE(after.count(name));

    const auto zip_size = support::run_python_args(
        "import base64, sys; print(len(base64.b64decode(sys.argv[1])), end='')", {zip});
    const auto refused = phone({upload(chunk("zip", 0, std::stoull(zip_size), false, zip))});
    EXPECT_EQ(refused[0]["status"], 415);
    EXPECT_EQ(refused[0]["json"],
              error("不支持的文件类型：只能上传图片（PNG、JPEG、GIF、WebP）、视频、PDF、Office 文档或 UTF-8 文本"));
    EXPECT_EQ(parts(refused[0]["ls"]), std::set<std::string>{".part-" + std::string(32, '2')});
}

TEST_F(UploadEndToEnd, ALinkedOrReplacedFolderIsRefused) {
    ASSERT_NO_FATAL_FAILURE(serve());
    const std::string elsewhere = fs::canonical(temp_.path()).string() + "/elsewhere";
    fs::create_directories(elsewhere);
    const std::string replace = "import os\n"
                                "d = spec['listdir']\n"
                                "os.rename(d, d + '.old')\n"
                                "os.mkdir(d, 0o700)\n";
    const std::string link = "import os, shutil\n"
                             "shutil.rmtree(os.path.dirname(spec['listdir']))\n"
                             "os.symlink('" + elsewhere + "', os.path.dirname(spec['listdir']))\n";
    const auto got = phone({upload(chunk("r", 0, 10, true, kHello)), {{"py", replace}},
                            upload(chunk("r", 5, 10, false, kHello)), {{"py", link}},
                            upload(chunk("l", 0, 5, false, kHello))});
    EXPECT_EQ(got[2]["status"], 500);
    EXPECT_EQ(got[2]["json"], error("无法保存文件：上传目录已被替换，拒绝写入"));
    EXPECT_EQ(got[4]["status"], 500);
    EXPECT_EQ(got[4]["json"]["error"], "无法保存文件：" + cache_ + "/tavro-mobile is a reparse point");
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is written through the link";
}

TEST_F(UploadEndToEnd, AgentCommandsAndTheUploadLimit) {
    ASSERT_NO_FATAL_FAILURE(serve());
    fs::create_directories(claude_ + "/commands/git");
    support::write_file(claude_ + "/commands/git/commit.md", "---\ndescription: Commit the staged work\n---\nDo it.\n");
    const auto got = phone({{{"method", "GET"}, {"path", "/api/agent/commands?agent=Claude-Code"}},
                            {{"method", "GET"}, {"path", "/api/agent/commands?pane=p1&agent=gemini"}},
                            {{"path", "/api/upload/limit"}, {"json", {{"mb", 256}}}},
                            {{"method", "GET"}, {"path", "/api/state"}},
                            {{"path", "/api/upload/limit"}, {"json", {{"mb", "8"}}}}});
    EXPECT_EQ(got[0]["status"], 200);
    EXPECT_EQ(got[0]["body"],
              R"({"ok": true, "result": {"agent": "claude", "commands": [{"name": "git:commit", )"
              R"("description": "Commit the staged work", "argumentHint": "", "source": "user"}]}})");
    EXPECT_EQ(got[1]["body"], R"({"ok": true, "result": {"agent": "", "commands": []}})");
    EXPECT_EQ(got[2]["body"], R"({"ok": true, "result": {"upload_max_bytes": 268435456}})");
    EXPECT_EQ(got[3]["json"]["upload_max_bytes"], 268'435'456);
    EXPECT_EQ(got[3]["json"]["upload_max_fixed"], false);
    EXPECT_EQ(got[4]["status"], 400);
    EXPECT_EQ(got[4]["json"], error("上限须是 1 到 256 之间的整数（MB）"));
}

}  // namespace
}  // namespace vesk
