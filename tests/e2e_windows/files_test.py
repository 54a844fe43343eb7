#!/usr/bin/python3
"""The files of a tavro pane, an upload and an agent's transcript from vesk.exe under Wine, asked
for as the phone asks: a pane whose folder is a Windows path (`C:\\...`, the same folder through
its `\\\\?\\C:\\...` form, the drive root `C:\\`) with names outside ASCII; a chunked upload landing
in the cache folder under the Windows home; the transcript of the pane's agent from its log
under that home; a link planted in the pane's folder. Where the two builds must answer alike,
the Linux build is asked the same over the same folder (the prefix's drive_c)."""
import base64
import json
import os
import subprocess
import zlib
from urllib.parse import quote

import winvesk
from winvesk import Https, LinuxGateway, VeskTest, api, free_port

PROJECT = "Ünïcødé 项目"  # the pane's folder, below C:\vesk-files
NOTES = "notes — ünï.txt"
DATA = "données.bin"
SUB = "子目录"
DEEP = "深.md"
STAMP = 1700000000  # whole seconds: both builds then give the same nanoseconds
SESSION = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"
NOTES_TEXT = "line one\nzwei: ü\n三行 three\n" * 40


def snapshot(panes):
    return {"commands": {"api snapshot": {"json": {"result": {"snapshot": {
        "panes": panes, "focused_pane_id": None}}}}}}


class FilesTest(VeskTest):
    def setUp(self):
        super().setUp()
        self.top_c = os.path.join(self.session.drive_c, "vesk-files")
        self.project = os.path.join(self.top_c, PROJECT)
        subprocess.run(["rm", "-rf", self.top_c])
        os.makedirs(os.path.join(self.project, SUB))
        self.write(NOTES, NOTES_TEXT.encode())
        self.write(DATA, b"0123456789")
        self.write(os.path.join(SUB, DEEP), "# 深\n".encode())
        for folder in (os.path.join(self.project, SUB), self.project, self.top_c):
            os.utime(folder, (STAMP, STAMP))
        self.project_win = "C:\\vesk-files\\" + PROJECT

    def write(self, rel, data):
        path = os.path.join(self.project, rel)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (STAMP, STAMP))

    def scenario(self, name, panes):
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            json.dump(snapshot(panes), f)
        return path

    def windows_gateway(self, panes, env=None):
        scenario = self.scenario("tavro.json", panes)
        port = free_port()
        self.serve(port, env=dict({"FAKE_TAVRO_SCENARIO": scenario}, **(env or {})))
        token, _ = self.pair(port)
        return port, token

    def linux_gateway(self, panes, env=None):
        home = os.path.join(self.home, "linux-home")
        os.makedirs(home, mode=0o700)
        scenario = self.scenario("tavro-linux.json", panes)
        gateway = LinuxGateway(home, free_port(), dict({"FAKE_TAVRO_SCENARIO": scenario}, **(env or {})))
        self.addCleanup(gateway.close)
        return gateway.port, gateway.token

    def browse(self, port, token, pane, prefix=""):
        """The answers a phone gets walking the pane's files: (name, status, body) in order."""
        asked = [
            ("list start", "/api/fs/list", {"pane": pane, "start": True}),
            ("list sub", "/api/fs/list", {"pane": pane, "path": prefix + SUB}),
            ("read notes", "/api/fs/read", {"pane": pane, "path": prefix + NOTES}),
            ("read notes at 600", "/api/fs/read", {"pane": pane, "path": prefix + NOTES, "offset": 600}),
            ("read raw", "/api/fs/read", {"pane": pane, "path": prefix + DATA, "raw": True, "limit": 64}),
            ("read deep", "/api/fs/read", {"pane": pane, "path": prefix + SUB + "\\" + DEEP}),
            ("read a folder", "/api/fs/read", {"pane": pane, "path": prefix + SUB}),
            ("read outside", "/api/fs/read", {"pane": pane, "path": prefix + "../../x"}),
            ("read missing", "/api/fs/read", {"pane": pane, "path": prefix + "nope.txt"}),
            ("read a drive", "/api/fs/read", {"pane": pane, "path": "C:/windows/win.ini"}),
        ]
        got = []
        for name, path, body in asked:
            status, answer = api(port, "POST", path, token, body)
            got.append((name, status, answer))
        return got

    def download(self, port, token, pane, rel, extra=""):
        c = Https(port)
        try:
            return c.request("GET", "/api/fs/download?pane=%s&path=%s" % (pane, quote(rel)), token, extra=extra)
        finally:
            c.close()

    @staticmethod
    def without(answers, *keys):
        """The answers with the named keys of each result left out."""
        out = []
        for name, status, answer in answers:
            if isinstance(answer, dict) and isinstance(answer.get("result"), dict):
                answer = dict(answer, result={k: v for k, v in answer["result"].items() if k not in keys})
            out.append((name, status, answer))
        return out

    def test_the_file_browser_on_windows_paths(self):
        drive_form = "\\\\?\\" + self.project_win
        panes = [{"pane_id": "p1", "cwd": self.project_win},
                 {"pane_id": "p2", "cwd": drive_form},
                 {"pane_id": "p3", "cwd": "C:\\"},
                 {"pane_id": "p4", "cwd": "c:/vesk-files/" + PROJECT + "/"}]
        port, token = self.windows_gateway(panes)
        p1 = self.browse(port, token, "p1")

        listed = p1[0][2]
        self.assertEqual(p1[0][1], 200, listed)
        self.assertEqual(listed["result"]["root"], "C:/vesk-files/" + PROJECT)
        self.assertEqual(listed["result"]["path"], "")
        self.assertEqual(listed["result"]["start"], "")
        names = [(e["name"], e["kind"], e["size"], e["mtime"]) for e in listed["result"]["entries"]]
        self.assertEqual(sorted(names), sorted([(SUB, "dir", 0, STAMP), (NOTES, "file", len(NOTES_TEXT.encode()), STAMP),
                                                (DATA, "file", 10, STAMP)]))
        notes = p1[2][2]["result"]
        self.assertEqual((notes["path"], notes["text"], notes["mtime"]),
                         (NOTES, NOTES_TEXT, STAMP * 1000000000))
        raw = p1[4][2]["result"]
        self.assertEqual(base64.b64decode(raw["data"]), b"0123456789")
        self.assertEqual(p1[5][2]["result"]["path"], SUB + "/" + DEEP)
        self.assertEqual(p1[6][1:], (502, {"error": "不是文件：" + SUB, "detail": None}))
        self.assertEqual(p1[7][1:], (502, {"error": "路径超出了这个窗格的工作目录", "detail": None}))
        # A missing name is confined by the folders above it that exist, as spelled.
        self.assertEqual(p1[8][1:], (502, {"error": "不是文件：nope.txt", "detail": None}))
        self.assertEqual(p1[9][1:], (502, {"error": "路径无效", "detail": None}))

        # The same folder through its long-path form and with forward slashes: the same answers.
        for pane in ("p2", "p4"):
            got = self.browse(port, token, pane)
            for mine, theirs in zip(got, p1):
                self.assertEqual(json.loads(json.dumps(mine).replace('"%s"' % pane, '"p1"')), json.loads(json.dumps(theirs)),
                                 (pane, mine[0]))

        # The drive root bounds its pane; the project is below it.
        p3 = self.browse(port, token, "p3", "vesk-files/%s/" % PROJECT)
        root = api(port, "POST", "/api/fs/list", token, {"pane": "p3", "start": True})[1]["result"]
        self.assertEqual(root["root"], "C:/")
        self.assertIn({"name": "vesk-files", "kind": "dir", "size": 0, "mtime": STAMP}, root["entries"])
        self.assertIn("windows", [e["name"] for e in root["entries"]])
        for mine, theirs in zip(p3[1:6], p1[1:6]):
            self.assertEqual(mine[1], theirs[1], mine)
            rel = "vesk-files/%s/" % PROJECT
            for key in ("size", "mtime", "text", "data", "next", "entries"):
                self.assertEqual(mine[2]["result"].get(key), theirs[2]["result"].get(key), (mine[0], key))
            self.assertEqual(mine[2]["result"]["path"], (rel + theirs[2]["result"]["path"]).rstrip("/"))

        # Downloads: the whole file and a range, with the names of a non-ASCII file.
        status, head, body = self.download(port, token, "p1", DATA)
        self.assertEqual((status, body), (200, b"0123456789"), head)
        self.assertIn("\r\nContent-Disposition: attachment; filename=\"donn_es.bin\"; "
                      "filename*=UTF-8''donn%C3%A9es.bin\r\n", head)
        self.assertIn('\r\nETag: "10-%d"\r\n' % (STAMP * 1000000000), head)
        ranged = self.download(port, token, "p2", DATA, "Range: bytes=2-5\r\n")
        self.assertEqual((ranged[0], ranged[2]), (206, b"2345"), ranged[1])
        self.assertIn("\r\nContent-Range: bytes 2-5/10\r\n", ranged[1])
        missing = self.download(port, token, "p1", "nope — ü.txt")
        self.assertEqual(missing[0], 404, missing)
        self.assertTrue(json.loads(missing[2])["error"].startswith("读不了这个文件："), missing)
        self.assertTrue(json.loads(missing[2])["error"].endswith(" (os error 2)"), missing)
        deep = self.download(port, token, "p3", "vesk-files/%s/%s/%s" % (PROJECT, SUB, DEEP))
        self.assertEqual((deep[0], deep[2]), (200, "# 深\n".encode()), deep[1])

        # The Linux build over the same folder gives the same answers, but for the root's form.
        linux_port, linux_token = self.linux_gateway([{"pane_id": "p1", "cwd": self.project},
                                                      {"pane_id": "p3", "cwd": self.session.drive_c}])
        linux = self.browse(linux_port, linux_token, "p1")
        self.assertEqual(linux[0][2]["result"]["root"], self.project)
        self.assertEqual(self.without(linux, "root"), self.without(p1, "root"))
        # The drive root lists as the prefix's drive_c does on Linux.
        linux_root = api(linux_port, "POST", "/api/fs/list", linux_token, {"pane": "p3", "start": True})[1]["result"]
        self.assertEqual(dict(linux_root, root="C:/"), root)
        linux_download = self.download(linux_port, linux_token, "p1", DATA)
        self.assertEqual(linux_download[0], status)
        self.assertEqual(self.headers(linux_download[1]), self.headers(head))

    def upload(self, port, token, upload_id, data, name, chunk):
        """The answers to a chunked upload of `data`, `chunk` bytes a request."""
        answers, offset = [], 0
        while True:
            piece = data[offset:offset + chunk]
            more = offset + len(piece) < len(data)
            answers.append(api(port, "POST", "/api/upload", token,
                               {"upload": upload_id, "offset": offset, "size": len(data), "more": more,
                                "data": base64.b64encode(piece).decode(), "name": name}))
            offset += len(piece)
            if not more or answers[-1][0] != 200:
                return answers

    def test_a_chunked_upload_lands_in_the_cache_under_the_windows_home(self):
        data = ("# 上传 ünï\n" + "x" * 5000 + "\n").encode()
        name = "説明 — note.MD"
        port, token = self.windows_gateway([])
        answers = self.upload(port, token, "u-1", data, name, 2048)
        self.assertEqual([a[1] for a in answers[:-1]],
                         [{"ok": True, "pending": True, "received": n} for n in (2048, 4096)])
        status, done = answers[-1]
        self.assertEqual(status, 200, done)
        self.assertEqual(list(done), ["ok", "path", "bytes"])
        self.assertEqual(done["bytes"], len(data))
        # The folder's final path, and the name joined to it as Windows joins paths.
        folder = "C:/users/%s/.cache/tavro-mobile/uploads\\" % self.windows_user
        self.assertTrue(done["path"].startswith(folder), done)
        stored = done["path"][len(folder):]
        self.assertRegex(stored, r"\A[0-9a-f]{32}\.md\Z")
        uploads = os.path.join(self.session.drive_c, "users", self.windows_user, ".cache", "tavro-mobile", "uploads")
        self.assertEqual(os.listdir(uploads), [stored])  # no .part- file is left
        with open(os.path.join(uploads, stored), "rb") as f:
            self.assertEqual(f.read(), data)

        # An out-of-order chunk ends the upload; the next one finds nothing to go on with.
        first = api(port, "POST", "/api/upload", token, {"upload": "u-2", "offset": 0, "size": len(data), "more": True,
                                                          "data": base64.b64encode(data[:2048]).decode()})
        self.assertEqual(first, (200, {"ok": True, "pending": True, "received": 2048}))
        self.assertEqual(len(os.listdir(uploads)), 2)  # the upload's .part- file beside the stored one
        wrong = api(port, "POST", "/api/upload", token, {"upload": "u-2", "offset": 4000, "size": len(data),
                                                          "more": True, "data": ""})
        self.assertEqual(wrong, (400, {"error": "上传分片顺序不对：期望偏移 2048，收到 4000"}))
        late = api(port, "POST", "/api/upload", token, {"upload": "u-2", "offset": 2048, "size": len(data),
                                                         "more": True, "data": ""})
        self.assertEqual(late, (400, {"error": "上传已过期或不存在，请重新上传"}))
        self.assertEqual(os.listdir(uploads), [stored])

        # The Linux build answers the same chunks alike, but for where the file goes.
        linux_port, linux_token = self.linux_gateway([])
        linux = self.upload(linux_port, linux_token, "u-1", data, name, 2048)
        self.assertEqual(linux[:-1], answers[:-1])
        self.assertEqual((linux[-1][0], list(linux[-1][1]), linux[-1][1]["bytes"]), (200, list(done), done["bytes"]))

    def test_an_upload_folder_given_in_its_long_path_form(self):
        port, token = self.windows_gateway([], env={"XDG_CACHE_HOME": "\\\\?\\C:\\vesk-files\\cache"})
        status, done = self.upload(port, token, "u-1", b"plain text\n", None, 4096)[-1]
        self.assertEqual(status, 200, done)
        stored = os.listdir(os.path.join(self.top_c, "cache", "tavro-mobile", "uploads"))
        self.assertEqual(len(stored), 1, stored)
        self.assertEqual(done["path"], "C:/vesk-files/cache/tavro-mobile/uploads\\" + stored[0])

    def transcript(self, port, token, query):
        status, answer = api(port, "GET", "/api/tui/transcript?" + query, token)
        self.assertEqual(status, 200, answer)
        if not answer.get("ok"):
            return answer
        result = dict(answer["result"])
        text = zlib.decompress(base64.b64decode(result.pop("z")), -15)
        self.assertEqual(len(text), result["size"])
        result["entries"] = json.loads(text)
        return result

    def test_the_transcript_of_the_panes_agent_from_its_log_under_the_windows_home(self):
        home = os.path.join(self.session.drive_c, "users", self.windows_user)
        claude = os.path.join(home, ".claude", "projects", "C--vesk-files-proj")
        os.makedirs(claude)
        log = os.path.join(claude, SESSION + ".jsonl")
        records = [{"type": "user", "uuid": "u1", "message": {"role": "user", "content": "hello ünï"}},
                   {"type": "assistant", "uuid": "a1",
                    "message": {"role": "assistant", "content": [{"type": "text", "text": "hi 中文"}]}}]
        with open(log, "w") as f:
            f.write("".join(json.dumps(r, ensure_ascii=False) + "\n" for r in records))
        codex_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c"
        codex = os.path.join(home, ".codex", "sessions", "2026", "12", "27")
        os.makedirs(codex)
        with open(os.path.join(codex, "rollout-2026-12-27T09-30-00-%s.jsonl" % codex_id), "w") as f:
            for r in ({"timestamp": "2026-12-27T09:30:00Z", "type": "session_meta",
                       "payload": {"id": codex_id, "timestamp": "2026-12-27T09:30:00Z", "cwd": self.project_win}},
                      {"type": "response_item", "payload": {"type": "message", "id": "m1", "role": "user",
                                                             "content": [{"type": "input_text", "text": "ça va"}]}}):
                f.write(json.dumps(r, ensure_ascii=False) + "\n")
        panes = [{"pane_id": "p1", "cwd": self.project_win, "agent": "claude",
                  "agent_session": {"kind": "id", "agent": "claude", "value": SESSION}},
                 {"pane_id": "p2", "cwd": self.project_win, "agent": "codex",
                  "agent_session": {"kind": "id", "agent": "codex", "value": codex_id}},
                 {"pane_id": "p3", "cwd": self.project_win, "agent": "claude",
                  "agent_session": {"kind": "id", "agent": "claude", "value": SESSION[:-1] + "0"}}]
        port, token = self.windows_gateway(panes)
        first = self.transcript(port, token, "pane=p1")
        self.assertEqual([(e["id"], e["role"], e["text"]) for e in first["entries"]],
                         [("u1/0", "user", "hello ünï"), ("a1/0", "assistant", "hi 中文")])
        self.assertEqual(first["offset"], os.path.getsize(log))
        self.assertFalse(first["older"])
        self.assertRegex(first["file"], r"\A[0-9a-f]{16}\Z")

        # A poll from the offset gets what the agent appended since.
        with open(log, "a") as f:
            f.write(json.dumps({"type": "user", "uuid": "u2", "message": {"role": "user", "content": "more"}}) + "\n")
        polled = self.transcript(port, token, "pane=p1&offset=%d&file=%s" % (first["offset"], first["file"]))
        self.assertEqual([e["id"] for e in polled["entries"]], ["u2/0"])
        self.assertEqual((polled["offset"], polled["file"]), (os.path.getsize(log), first["file"]))

        codex_page = self.transcript(port, token, "pane=p2")
        self.assertEqual([e["text"] for e in codex_page["entries"]], ["ça va"])
        self.assertEqual(self.transcript(port, token, "pane=p3"), {"ok": False, "error": "找不到这个窗格的会话记录"})

        # The Linux build, pointed at the same logs, reads the same pages; only the file id, the
        # hash of the log's own path, differs.
        linux_port, linux_token = self.linux_gateway(
            panes, {"VESK_CLAUDE_PROJECTS": os.path.join(home, ".claude", "projects"),
                    "VESK_CODEX_SESSIONS": os.path.join(home, ".codex", "sessions")})
        linux = self.transcript(linux_port, linux_token, "pane=p1")
        self.assertNotEqual(linux.pop("file"), first["file"])
        full = self.transcript(port, token, "pane=p1")
        full.pop("file")
        self.assertEqual(linux, full)
        linux_codex = self.transcript(linux_port, linux_token, "pane=p2")
        linux_codex.pop("file")
        codex_page.pop("file")
        self.assertEqual(linux_codex, codex_page)

    def plant_links(self):
        """Unix links made from the Linux side in the pane's folder: to a file outside it, to a
        file inside it, to /etc (Z:\\etc to vesk.exe). The first listing of the pane."""
        outside = os.path.join(self.session.drive_c, "outside.txt")
        with open(outside, "w") as f:
            f.write("secret\n")
        os.utime(outside, (STAMP, STAMP))
        os.symlink(outside, os.path.join(self.project, "link-out.txt"))
        os.symlink(os.path.join(self.project, NOTES), os.path.join(self.project, "link-in.txt"))
        os.symlink("/etc", os.path.join(self.project, "link-etc"))
        self.port, self.token = self.windows_gateway([{"pane_id": "p1", "cwd": self.project_win}])
        listed = api(self.port, "POST", "/api/fs/list", self.token, {"pane": "p1", "start": True})
        self.assertEqual(listed[0], 200, listed)
        return {e["name"]: e for e in listed[1]["result"]["entries"]}

    def test_a_link_leading_out_of_the_panes_folder_is_refused(self):
        entries = self.plant_links()
        outside = {"error": "路径超出了这个窗格的工作目录", "detail": None}
        # Wine follows a Unix link in a handle's final path, so the folder it leads to shows.
        for name in ("link-out.txt", "link-etc"):
            self.assertEqual(entries[name].get("denied"), "链接指向工作目录之外", entries[name])
        self.assertNotIn("denied", entries["link-in.txt"])
        self.assertEqual(api(self.port, "POST", "/api/fs/read", self.token, {"pane": "p1", "path": "link-out.txt"}),
                         (502, outside))
        self.assertEqual(api(self.port, "POST", "/api/fs/list", self.token, {"pane": "p1", "path": "link-etc"}),
                         (502, outside))
        self.assertEqual(api(self.port, "POST", "/api/fs/read", self.token,
                             {"pane": "p1", "path": "link-etc/hostname"}), (502, outside))
        status, _, body = self.download(self.port, self.token, "p1", "link-out.txt")
        self.assertEqual((status, json.loads(body)), (403, outside))
        through = api(self.port, "POST", "/api/fs/read", self.token, {"pane": "p1", "path": "link-in.txt"})
        self.assertEqual((through[0], through[1]["result"]["path"], through[1]["result"]["text"]),
                         (200, NOTES, NOTES_TEXT))

        # The Linux build lists the same entries, and marks the links as links.
        linux_port, linux_token = self.linux_gateway([{"pane_id": "p1", "cwd": self.project}])
        linux = api(linux_port, "POST", "/api/fs/list", linux_token, {"pane": "p1", "start": True})[1]
        linux_entries = {e["name"]: e for e in linux["result"]["entries"]}
        for name in ("link-out.txt", "link-in.txt", "link-etc"):
            self.assertIs(linux_entries[name].pop("link"), True, name)
        self.assertEqual(linux_entries, entries)

    def test_a_reparse_point_in_the_panes_folder(self):
        entries = self.plant_links()
        marked = {n: entries[n].get("link") for n in ("link-out.txt", "link-in.txt", "link-etc")}
        if not any(marked.values()):
            self.skipTest("skipped under this Wine: nothing makes a reparse point. A Unix link in drive_c "
                          "has no FILE_ATTRIBUTE_REPARSE_POINT to vesk.exe (listed without \"link\": %r); "
                          "FSCTL_SET_REPARSE_POINT of a mount point fails with ERROR_NOT_SUPPORTED (50) and "
                          "CreateSymbolicLinkW answers success but makes nothing (measured with Wine 8.0)"
                          % [entries[n] for n in marked])
        self.assertEqual(marked, {"link-out.txt": True, "link-in.txt": True, "link-etc": True})
        self.assertEqual(entries["link-in.txt"]["size"], len(NOTES_TEXT.encode()))

    @staticmethod
    def headers(head):
        """The fields of an answer's head that the file decides (not the date)."""
        keep = ("content-type", "content-length", "content-disposition", "etag", "last-modified", "accept-ranges")
        return sorted(l for l in head.split("\r\n")[1:] if l.split(":", 1)[0].lower() in keep)


if __name__ == "__main__":
    winvesk.main()
