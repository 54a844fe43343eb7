#!/usr/bin/python3
"""The Linux side of the forwarded test doubles (see README.md beside this file).

    forward_host.py --prefix WINEPREFIX [--fakes DIR] [--map NAME=PATH]... [--keep-paths NAME]...
                    [--bin DIR --exe FORWARD_EXE [--name NAME]...] [--config FILE]...
                    [--log FILE] [--ready FILE]

Listens on 127.0.0.1 (an ephemeral port), writes the port and a fresh token into every
--config file and into DIR/vesk-forward.cfg for --bin, copies FORWARD_EXE there as NAME.exe for
each --name, writes "ready" to --ready, and serves until SIGTERM or SIGINT, which kill every
fake still running. Each connection of forward.exe either runs a fake (mode "run": NAME is
looked up in --map, else as an executable file DIR/NAME, DIR defaulting to the folder of the
fakes) or bridges to a Unix stream socket (mode "unix", the named-pipe server).

The fake runs in a process group of its own, with:
  - the arguments, Windows paths mapped to Linux ones (map_windows_path) unless the fake's
    name is given to --keep-paths;
  - the Windows environment, values mapped the same way line by line, except PATH, which is
    the host's own (the fakes are Linux programs); HOME is the mapped USERPROFILE when the
    Windows side has no HOME;
  - the Windows current folder, mapped, when that folder exists (else the host's).
When the Windows side goes away (killed, its job ended) before the fake ends, the whole
process group is killed with SIGKILL. When the fake ends, its output is read to the end and
then its exit status is sent; a fake killed by signal N exits with 128 + N.

--log FILE gets one JSON line per event: {"event": "run", "conn", "name", "argv" (as the
Windows side gave it), "mapped" (as the fake got it), "cwd", "pid"}, {"event": "exit", "conn",
"pid", "status"}, {"event": "dropped", "conn", "pid"} (the Windows side went away; the group
was killed), {"event": "unix", "conn", "path", "ok"} and {"event": "refused", "conn",
"reason"}.
"""
import hmac
import json
import os
import secrets
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading

FAKES_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHUNK = 65536
MAX_HEADER = 16 << 20


# ---- Windows paths ----

def read_drives(prefix):
    """{'c': '/.../drive_c', 'z': '/'}: the drive letters the prefix's dosdevices define."""
    drives = {}
    folder = os.path.join(prefix, "dosdevices")
    try:
        entries = os.listdir(folder)
    except OSError:
        return drives
    for entry in entries:
        if len(entry) == 2 and entry[1] == ":" and entry[0].isalpha():
            target = os.path.realpath(os.path.join(folder, entry))
            if os.path.isdir(target):
                drives[entry[0].lower()] = target
    return drives


def resolve_components(root, parts):
    """Joins parts onto root, each matched without regard to letter case where the exact name is
    missing and one entry matches (as Wine finds files); the rest are kept as they are."""
    path = root
    for i, part in enumerate(parts):
        if part in ("", "."):
            continue
        if part == "..":
            path = os.path.dirname(path) if path != root else path
            continue
        exact = os.path.join(path, part)
        if os.path.lexists(exact):
            path = exact
            continue
        try:
            matches = [e for e in os.listdir(path) if e.lower() == part.lower()]
        except OSError:
            matches = []
        if len(matches) == 1:
            path = os.path.join(path, matches[0])
            continue
        return os.path.join(path, *[p for p in parts[i:] if p not in ("", ".")])
    return path


def map_windows_path(text, drives):
    """The Linux path for an absolute Windows path on a defined drive (C:\\x, C:/x, C:, the
    \\\\?\\ and \\??\\ forms of these), else None."""
    t = text
    if t.startswith("\\\\?\\") or t.startswith("\\??\\"):
        t = t[4:]
    if len(t) < 2 or t[1] != ":" or not t[0].isascii() or not t[0].isalpha():
        return None
    if len(t) > 2 and t[2] not in "\\/":
        return None  # C:x is relative to the drive's current folder
    root = drives.get(t[0].lower())
    if root is None:
        return None
    return resolve_components(root, t[3:].replace("\\", "/").split("/"))


def map_argument(arg, drives):
    """A whole Windows path, or the value of an option written --name=value, mapped."""
    mapped = map_windows_path(arg, drives)
    if mapped is not None:
        return mapped
    if arg.startswith("-") and "=" in arg:
        name, value = arg.split("=", 1)
        mapped = map_windows_path(value, drives)
        if mapped is not None:
            return name + "=" + mapped
    return arg


def map_env_value(value, drives):
    lines = value.split("\n")
    return "\n".join(m if (m := map_windows_path(line, drives)) is not None else line for line in lines)


def fake_environment(windows_env, drives):
    env = {}
    for entry in windows_env:
        name, sep, value = entry.partition("=")
        if not sep or name.upper() == "PATH":
            continue
        env[name] = map_env_value(value, drives)
    env["PATH"] = os.environ.get("PATH", "/usr/bin:/bin")
    if "HOME" not in env:
        profile = next((v for k, v in env.items() if k.upper() == "USERPROFILE"), None)
        if profile:
            env["HOME"] = profile
    return env


# ---- wire ----

def recv_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def read_frame(sock):
    head = recv_exact(sock, 5)
    if head is None:
        return None, None
    size = struct.unpack("<I", head[1:])[0]
    if size > MAX_HEADER:
        return None, None
    body = recv_exact(sock, size) if size else b""
    if body is None:
        return None, None
    return head[:1], body


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def text(self):
        (n,) = struct.unpack_from("<I", self.data, self.at)
        self.at += 4
        value = self.data[self.at:self.at + n]
        if len(value) != n:
            raise ValueError("short header")
        self.at += n
        return value.decode("utf-8", "surrogateescape")

    def texts(self):
        (n,) = struct.unpack_from("<I", self.data, self.at)
        self.at += 4
        return [self.text() for _ in range(n)]


class Host:
    def __init__(self, opts):
        self.opts = opts
        self.token = secrets.token_hex(16)
        self.drives = read_drives(opts["prefix"])
        self.log_lock = threading.Lock()
        self.groups_lock = threading.Lock()
        self.groups = set()  # pids (= process group ids) of the fakes that run
        self.conn_count = 0

    def log(self, record):
        path = self.opts.get("log")
        if not path:
            return
        with self.log_lock:
            fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
            try:
                os.write(fd, (json.dumps(record) + "\n").encode())
            finally:
                os.close(fd)

    def fake_path(self, name):
        mapped = self.opts["map"].get(name.lower())
        if mapped:
            return mapped
        if not name or "/" in name or name.startswith("."):
            return None
        # Windows names ignore letter case: TAVRO.EXE is tavro.
        folder = self.opts["fakes"]
        candidates = [name] + sorted(e for e in os.listdir(folder) if e.lower() == name.lower() and e != name)
        for candidate in candidates:
            path = os.path.join(folder, candidate)
            if os.path.isfile(path) and os.access(path, os.X_OK):
                return path
        return None

    def kill_all(self):
        with self.groups_lock:
            groups = list(self.groups)
        for pgid in groups:
            try:
                os.killpg(pgid, signal.SIGKILL)
            except OSError:
                pass

    # -- one connection --

    def serve(self, sock, conn):
        try:
            kind, body = read_frame(sock)
            if kind != b"H":
                return
            r = Reader(body)
            token, mode, target, cwd = r.text(), r.text(), r.text(), r.text()
            args, env = r.texts(), r.texts()
            if not hmac.compare_digest(token.encode("utf-8", "surrogateescape"), self.token.encode()):
                self.log({"event": "refused", "conn": conn, "reason": "token"})
                return
            if mode == "run":
                self.run(sock, conn, target, cwd, args, env)
            elif mode == "unix":
                self.bridge(sock, conn, target)
        except (OSError, ValueError, struct.error) as e:
            self.log({"event": "refused", "conn": conn, "reason": str(e)})
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def send_frame(self, sock, lock, kind, data):
        with lock:
            try:
                sock.sendall(kind + struct.pack("<I", len(data)) + data)
                return True
            except OSError:
                return False

    def run(self, sock, conn, name, cwd, args, env):
        lock = threading.Lock()
        program = self.fake_path(name)
        if program is None:
            self.log({"event": "refused", "conn": conn, "reason": "no fake named %r" % name})
            self.send_frame(sock, lock, b"R", ("vesk-forward: no fake named %r\n" % name).encode())
            self.send_frame(sock, lock, b"X", struct.pack("<I", 127))
            return
        keep = name.lower() in self.opts["keep"]
        mapped = args if keep else [map_argument(a, self.drives) for a in args]
        fake_env = fake_environment(env, self.drives)
        linux_cwd = map_windows_path(cwd, self.drives)
        if linux_cwd is None or not os.path.isdir(linux_cwd):
            linux_cwd = None
        try:
            proc = subprocess.Popen([program] + mapped, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=fake_env, cwd=linux_cwd,
                                    start_new_session=True, close_fds=True)
        except OSError as e:
            self.log({"event": "refused", "conn": conn, "reason": "cannot start %s: %s" % (program, e)})
            self.send_frame(sock, lock, b"R", ("vesk-forward: cannot start %s: %s\n" % (program, e)).encode())
            self.send_frame(sock, lock, b"X", struct.pack("<I", 126))
            return
        with self.groups_lock:
            self.groups.add(proc.pid)
        self.log({"event": "run", "conn": conn, "name": name, "argv": args, "mapped": mapped,
                  "cwd": linux_cwd, "pid": proc.pid})
        state = {"exit_sent": False, "dropped": False}
        state_lock = threading.Lock()

        def drop():
            with state_lock:
                if state["exit_sent"] or state["dropped"]:
                    return
                state["dropped"] = True
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
            self.log({"event": "dropped", "conn": conn, "pid": proc.pid})

        def watch():
            # The peer's end of the connection (a FIN or a reset) shows even while unread
            # standard input is queued before it.
            p = select.poll()
            p.register(sock.fileno(), select.POLLRDHUP | select.POLLERR | select.POLLHUP)
            while True:
                with state_lock:
                    if state["exit_sent"]:
                        return
                if p.poll(200):
                    drop()
                    return

        def feed():
            stdin = proc.stdin
            try:
                while True:
                    kind, data = read_frame(sock)
                    if kind is None:
                        break
                    if kind == b"I":
                        stdin.write(data)
                        stdin.flush()
                    elif kind == b"E":
                        break
            except OSError:
                pass
            try:
                stdin.close()
            except OSError:
                pass

        def pump(stream, kind):
            fd = stream.fileno()
            while True:
                try:
                    data = os.read(fd, CHUNK)
                except OSError:
                    break
                if not data:
                    break
                if not self.send_frame(sock, lock, kind, data):
                    drop()
            stream.close()

        threads = [threading.Thread(target=watch, daemon=True),
                   threading.Thread(target=feed, daemon=True),
                   threading.Thread(target=pump, args=(proc.stdout, b"O"), daemon=True),
                   threading.Thread(target=pump, args=(proc.stderr, b"R"), daemon=True)]
        for t in threads:
            t.start()
        status = proc.wait()
        threads[2].join()
        threads[3].join()
        with self.groups_lock:
            self.groups.discard(proc.pid)
        if status < 0:
            status = 128 - status
        with state_lock:
            dropped = state["dropped"]
            state["exit_sent"] = True
        self.log({"event": "exit", "conn": conn, "pid": proc.pid, "status": status})
        if not dropped:
            self.send_frame(sock, lock, b"X", struct.pack("<I", status & 0xFFFFFFFF))
            # The Windows side ends on this frame; wait for its end before closing, so no
            # reset can overtake the frame.
            sock.settimeout(10)
            try:
                while sock.recv(CHUNK):
                    pass
            except OSError:
                pass

    def bridge(self, sock, conn, path):
        mapped = map_windows_path(path, self.drives) or path
        unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            unix.connect(mapped)
        except OSError as e:
            self.log({"event": "unix", "conn": conn, "path": mapped, "ok": False, "error": str(e)})
            unix.close()
            return
        self.log({"event": "unix", "conn": conn, "path": mapped, "ok": True})
        sock.sendall(b"\0")

        def copy(src, dst):
            try:
                while True:
                    data = src.recv(CHUNK)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=copy, args=(sock, unix), daemon=True)
        t.start()
        copy(unix, sock)
        t.join()
        unix.close()


def parse_args(argv):
    opts = {"fakes": FAKES_DIR, "map": {}, "keep": set(), "names": [], "config": []}
    single = {"--prefix": "prefix", "--fakes": "fakes", "--bin": "bin", "--exe": "exe",
              "--log": "log", "--ready": "ready"}
    i = 0
    while i < len(argv):
        flag = argv[i]
        if i + 1 >= len(argv):
            sys.exit("forward_host.py: %s needs a value" % flag)
        value = argv[i + 1]
        if flag in single:
            opts[single[flag]] = value
        elif flag == "--map":
            name, _, path = value.partition("=")
            opts["map"][name.lower()] = os.path.abspath(path)
        elif flag == "--keep-paths":
            opts["keep"].add(value.lower())
        elif flag == "--name":
            opts["names"].append(value)
        elif flag == "--config":
            opts["config"].append(value)
        else:
            sys.exit("forward_host.py: unknown option %s" % flag)
        i += 2
    if "prefix" not in opts:
        opts["prefix"] = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    if opts["names"] and ("bin" not in opts or "exe" not in opts):
        sys.exit("forward_host.py: --name needs --bin and --exe")
    return opts


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


def main():
    opts = parse_args(sys.argv[1:])
    host = Host(opts)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    config = "port=%d\ntoken=%s\n" % (listener.getsockname()[1], host.token)
    configs = list(opts["config"])
    if "bin" in opts:
        os.makedirs(opts["bin"], exist_ok=True)
        configs.append(os.path.join(opts["bin"], "vesk-forward.cfg"))
        for name in opts["names"]:
            shutil.copyfile(opts["exe"], os.path.join(opts["bin"], name + ".exe"))
    for path in configs:
        write_atomically(path, config)

    def stop(signum, frame):
        host.kill_all()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if opts.get("ready"):
        write_atomically(opts["ready"], "ready\n")
    while True:
        sock, _ = listener.accept()
        host.conn_count += 1
        threading.Thread(target=host.serve, args=(sock, host.conn_count), daemon=True).start()


if __name__ == "__main__":
    main()
