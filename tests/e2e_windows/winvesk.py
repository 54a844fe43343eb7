"""vesk.exe under Wine for the Windows end-to-end tests: one scratch prefix per test file (its
wineboot costs seconds), the Linux clients talking to it over loopback.

Wine gives every Windows process APPDATA, LOCALAPPDATA, USERPROFILE and COMPUTERNAME from its
own profile, whatever the Linux environment holds (measured with Wine 8.0: `cmd /c echo
%APPDATA%` under APPDATA=Z:\\x prints C:\\users\\<user>\\AppData\\Roaming), so the tests of a
file share the prefix's %APPDATA%\\tavro-mobile, emptied before each test.

    winvesk.py tests run as  <test>.py --wine WINE64 --forward FORWARD_EXE --vesk VESK_EXE [unittest args]
"""
import json
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes", "win"))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))

from wine_session import WineSession, prefix_processes, wait_until, win_path  # noqa: E402
import wsproto  # noqa: E402

ARGS = {}
STEP_LIMIT = 30  # s: one command of vesk.exe, one answer (a loaded machine starts Wine slowly)
SYSTEM_PATH = "C:\\windows\\system32;C:\\windows"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Output:
    """A child's output file read with deadlines."""

    def __init__(self, path):
        self.path = path

    def text(self):
        try:
            with open(self.path, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for(self, wanted, limit=STEP_LIMIT):
        if not wait_until(lambda: wanted in self.text(), limit):
            raise AssertionError("no %r within %d s in %s:\n%s" % (wanted, limit, self.path, self.text()))


class Server:
    """A long-running vesk.exe (serve, relay run) with its output in files."""

    def __init__(self, session, args, env, folder, tag):
        self.session = session
        self.out = Output(os.path.join(folder, tag + ".out"))
        self.err = Output(os.path.join(folder, tag + ".err"))
        with open(self.out.path, "wb") as out, open(self.err.path, "wb") as err:
            self.proc = session.wine([ARGS["vesk"]] + args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=err)

    def interrupt(self, limit=STEP_LIMIT):
        """SIGINT to the Wine process (Wine hands it to the program as CTRL_C_EVENT); its status.

        Wine 8 turns SIGINT into CTRL_C_EVENT inside its signal handler, which starts the
        handler's thread there; when the signal lands while the program is starting a child
        (Wine's CreateProcess forks, holding the C library's allocator locks), that thread
        creation waits on those locks for ever and the whole process hangs (measured: the
        main thread's stack is fork, the signal handler, NtCreateThreadEx, pthread_create,
        calloc). Windows delivers Ctrl-C from the console instead. So the signal is sent once
        no forwarded test double has started for a while and none still runs."""
        wait_until(lambda: children_quiet(self.session), limit)
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(limit)


CHILDREN_QUIET = 1.5  # s without a new forwarded test double, none of them running


def children_quiet(session):
    """Whether no forwarded test double has started for CHILDREN_QUIET s and none still runs."""
    events = session.host_events()
    runs = {e["conn"] for e in events if e["event"] == "run"}
    ended = {e["conn"] for e in events if e["event"] in ("exit", "dropped")}
    if runs - ended:
        return False
    try:
        changed = os.path.getmtime(session.host_log)
    except OSError:
        return True
    return time.time() - changed >= CHILDREN_QUIET


class Https:
    """One TLS connection to 127.0.0.1:port (the gateway's certificate is not checked here;
    its fingerprint is compared by the tests)."""

    def __init__(self, port):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection(("127.0.0.1", port), timeout=STEP_LIMIT)
        self.sock = context.wrap_socket(raw)

    def certificate(self):
        return self.sock.getpeercert(binary_form=True)

    def request(self, method, path, token=None, body=None, extra=""):
        data = b"" if body is None else json.dumps(body).encode()
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s" % (method, path, extra)
        if token:
            head += "Authorization: Bearer %s\r\n" % token
        if body is not None:
            head += "Content-Type: application/json\r\n"
        head += "Content-Length: %d\r\n\r\n" % len(data)
        self.sock.sendall(head.encode() + data)
        return self.answer()

    def answer(self):
        """(status, head, body) of the next answer."""
        head, rest = wsproto.read_head(self.sock)
        lines = head.decode().split("\r\n")
        status = int(lines[0].split()[1])
        length = 0
        for line in lines[1:]:
            if line.lower().startswith("content-length:"):
                length = int(line.split(":", 1)[1])
        while len(rest) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        return status, head.decode(), rest[:length]

    def websocket(self, path):
        """Upgrades this connection; (the switching answer's head, a FrameSocket)."""
        key = "dGhlIHNhbXBsZSBub25jZQ=="
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (path, key)).encode())
        head, rest = wsproto.read_head(self.sock)
        return head.decode(), wsproto.FrameSocket(self.sock, rest, mask_outgoing=True)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def api(port, method, path, token=None, body=None):
    """One request on a connection of its own: (status, decoded JSON body or the raw bytes)."""
    c = Https(port)
    try:
        status, _, data = c.request(method, path, token, body)
    finally:
        c.close()
    try:
        return status, json.loads(data)
    except ValueError:
        return status, data


class LinuxGateway:
    """The Linux build's `vesk serve --host 127.0.0.1` beside vesk.exe, for the answers the two
    must give alike: a private home of its own, the Linux fake tavro, a device paired."""

    def __init__(self, home, port, env):
        os.makedirs(os.path.join(home, "cfg"), mode=0o700, exist_ok=True)
        self.home, self.port = home, port
        self.env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "cfg"), "PATH": "/usr/bin:/bin",
                    "LANG": "C.UTF-8", "VESK_TAVRO_PATH": os.path.join(HERE, "..", "fakes", "tavro")}
        self.env.update(env)
        self.out = Output(os.path.join(home, "serve.out"))
        with open(self.out.path, "wb") as out, open(os.path.join(home, "serve.err"), "wb") as err:
            self.proc = subprocess.Popen([ARGS["linux_vesk"], "serve", "--host", "127.0.0.1", "--port", str(port)],
                                         env=self.env, cwd=home, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, umask=0o077)
        self.out.wait_for("vesk listening on ")
        pair = subprocess.run([ARGS["linux_vesk"], "pair"], env=self.env, cwd=home, capture_output=True,
                              timeout=STEP_LIMIT, umask=0o077)
        codes = [l.strip() for l in pair.stdout.decode().splitlines()
                 if l.startswith(" ") and len(l.strip()) == 9 and l.strip()[4] == " "]
        if pair.returncode != 0 or not codes:
            raise AssertionError("vesk pair of the Linux build: %r %r" % (pair.stdout, pair.stderr))
        status, answer = api(port, "POST", "/api/pair", body={"code": codes[-1].replace(" ", ""), "name": "linux"})
        if status != 200:
            raise AssertionError("pairing with the Linux build: %d %r" % (status, answer))
        self.token = answer["token"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class VeskTest(unittest.TestCase):
    """One Wine prefix for the class; a folder of its own for each test."""

    @classmethod
    def setUpClass(cls):
        cls.top = os.path.realpath(tempfile.mkdtemp(prefix="vesk-wine-e2e-"))
        cls.session = WineSession(ARGS["wine"], ARGS["forward"], cls.top)
        users = [u for u in os.listdir(os.path.join(cls.session.drive_c, "users")) if u != "Public"]
        cls.roaming = os.path.join(cls.session.drive_c, "users", users[0], "AppData", "Roaming")
        cls.windows_user = users[0]
        # Wine makes a Windows program's PATH from the registry, not from the Linux one: the
        # doubles go first on the user's own PATH, where vesk.exe looks for tavro as on Windows.
        reg = cls.session.wine(["reg", "add", "HKCU\\Environment", "/v", "PATH", "/t", "REG_EXPAND_SZ",
                                "/d", cls.session.bin_win + ";" + SYSTEM_PATH, "/f"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if reg.wait(STEP_LIMIT) != 0:
            raise RuntimeError("reg add HKCU\\Environment PATH failed")

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        left = prefix_processes(cls.session.prefix)
        if not os.environ.get("WINE_E2E_KEEP"):  # kept to look at a failure
            subprocess.run(["rm", "-rf", cls.top])
        assert not left, left

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix=self._testMethodName[:40] + "-", dir=self.top)
        self.config = os.path.join(self.roaming, "tavro-mobile")
        self.config_win = "C:\\users\\%s\\AppData\\Roaming\\tavro-mobile" % self.windows_user
        subprocess.run(["rm", "-rf", self.config])
        self.env = {}
        self.servers = []

    def tearDown(self):
        # Every Windows program this test started ends with it.
        for server in self.servers:
            if server.proc.poll() is None:
                server.proc.kill()
                server.proc.wait()

    def vesk(self, args, env=None, limit=STEP_LIMIT, stdin=b""):
        """vesk.exe run to its end: (status, out, err)."""
        p = self.session.wine([ARGS["vesk"]] + args, env=dict(self.env, **(env or {})),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = p.communicate(stdin, timeout=limit)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            raise AssertionError("vesk.exe %s did not end within %d s:\n%s\n%s" % (args, limit, out, err))
        return p.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def serve(self, port, extra=(), env=None, tag="serve"):
        server = Server(self.session, ["serve", "--host", "127.0.0.1", "--port", str(port)] + list(extra),
                        dict(self.env, **(env or {})), self.home, "%s-%d" % (tag, len(self.servers)))
        self.servers.append(server)
        server.out.wait_for("vesk listening on ")
        return server

    def pair(self, port, name="wine phone"):
        """A device paired through the code `vesk.exe pair` shows: (token, device id)."""
        status, out, err = self.vesk(["pair"])
        self.assertEqual(status, 0, err)
        codes = [l.strip() for l in out.splitlines()
                 if l.startswith(" ") and len(l.strip()) == 9 and l.strip()[4] == " "]
        self.assertTrue(codes, out)
        status, answer = api(port, "POST", "/api/pair", body={"code": codes[-1].replace(" ", ""), "name": name})
        self.assertEqual(status, 200, answer)
        return answer["token"], answer["device"]


def main():
    argv = sys.argv[1:]
    rest = [sys.argv[0]]
    i = 0
    while i < len(argv):
        if argv[i] in ("--forward", "--vesk", "--wine", "--linux-vesk"):
            ARGS[argv[i][2:].replace("-", "_")] = os.path.abspath(argv[i + 1])
            i += 2
        else:
            rest.append(argv[i])
            i += 1
    unittest.main(argv=rest)
