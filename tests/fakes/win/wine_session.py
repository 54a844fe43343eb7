"""A scratch Wine prefix with the forwarded test doubles in place, for tests that run Windows
programs under Wine from the Linux side (README.md beside this file).

    session = WineSession(wine="/usr/lib/wine/wine64", forward_exe=".../forward.exe", folder=tmp)
    p = session.wine(["vesk.exe", "serve", ...], env={"PATH": session.bin_win + ";C:\\windows\\system32"})
    session.serve_events(r"C:\\users\\me\\AppData\\Roaming\\tavro\\tavro.sock", {"connections": [...]})
    ...
    session.close()   # kills what it started, the host and its fakes, and `wineserver -k`

`folder` must be a fresh folder of the test's own; the prefix, the bin folder (with the copies
of forward.exe and vesk-forward.cfg) and the logs go there.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.dirname(HERE)

DOUBLES = ["tavro", "tavro-core", "tavro-app", "schtasks", "powershell", "tailscale"]
PREFIX_START_LIMIT = 120  # s: wineboot in a new prefix (about 5 s on an idle machine)
READY_LIMIT = 20          # s: a helper process writes its ready file


def win_path(path):
    """The Windows path of an absolute Linux path, through Wine's Z: drive (the file system root)."""
    return "Z:" + path.replace("/", "\\")


def wait_until(predicate, limit):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def prefix_processes(prefix):
    """The command lines of the live processes that run with WINEPREFIX=prefix."""
    wanted = b"WINEPREFIX=" + prefix.encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if wanted not in f.read().split(b"\0") or gone(int(pid)):
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                found.append(f.read().replace(b"\0", b" ").decode(errors="replace"))
        except OSError:
            pass
    return found


class WineSession:
    def __init__(self, wine, forward_exe, folder, names=DOUBLES, bin_name="bin", host_args=()):
        self.wine_path = wine
        self.folder = os.path.realpath(folder)
        self.prefix = os.path.join(self.folder, "pfx")
        self.drive_c = os.path.join(self.prefix, "drive_c")
        # The Linux environment passes through Wine into every Windows process; the test's own
        # knobs and the XDG folders (which the program would take before APPDATA) stay out.
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("XDG_", "WINE", "FAKE_", "VESK_"))
                    and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all")
        self.procs = []
        self.host = None
        try:
            self._start(forward_exe, names, bin_name, host_args)
        except BaseException:
            self.close()
            raise

    def _start(self, forward_exe, names, bin_name, host_args):
        boot_log = os.path.join(self.folder, "wineboot.log")
        with open(boot_log, "wb") as log:
            boot = self.wine(["wineboot", "--init"], env={"WINEDEBUG": "err+all"}, stdout=log, stderr=log)
            status = boot.wait(PREFIX_START_LIMIT)
        if status != 0:
            with open(boot_log, "rb") as log:
                raise RuntimeError("wineboot --init in %s exited with %d:\n%s" % (
                    self.prefix, status, log.read()[-2000:].decode(errors="replace")))
        self.bin = os.path.join(self.folder, bin_name)
        self.bin_win = win_path(self.bin)
        self.host_log = os.path.join(self.folder, "forward-host.jsonl")
        ready = os.path.join(self.folder, "forward-host.ready")
        args = [sys.executable, os.path.join(HERE, "forward_host.py"), "--prefix", self.prefix,
                "--bin", self.bin, "--exe", forward_exe, "--log", self.host_log, "--ready", ready]
        for name in names:
            args += ["--name", name]
        self.forward_exe = forward_exe
        self.host = subprocess.Popen(args + list(host_args), env=self.env)
        if not wait_until(lambda: os.path.exists(ready), READY_LIMIT):
            raise RuntimeError("forward_host.py did not start")

    def wine(self, args, env=None, **kw):
        """A Windows program under this prefix (tracked: close() kills it if it still runs)."""
        kw.setdefault("cwd", self.folder)
        # Wine makes files and folders with the Unix mode the process's umask gives and reads
        # their DACL back from that mode, "other" bits as Everyone. Windows gives a new object
        # what its folder passes down, and a profile passes nothing to Everyone: umask 077 is
        # the nearest, for wineboot's profile and for what the programs make in it.
        kw.setdefault("umask", 0o077)
        p = subprocess.Popen([self.wine_path] + list(args), env=dict(self.env, **(env or {})), **kw)
        self.procs.append(p)
        return p

    def host_events(self, event=None):
        """The host's log records (forward_host.py lists them), those of one kind if given."""
        if not os.path.exists(self.host_log):
            return []
        with open(self.host_log) as f:
            return [r for r in map(json.loads, f) if event is None or r["event"] == event]

    def serve_events(self, socket_path, scenario, instances=4):
        """tavro's event stream for the Windows socket path socket_path: tavro_events.py on a Unix
        socket with the scenario (a dict), and forward.exe serving the named pipe
        \\\\.\\pipe\\<socket_path> in front of it. Gives the path of the events log; the
        Linux server is events_server."""
        n = len(self.procs)
        sock = os.path.join(self.folder, "events-%d.sock" % n)
        log = os.path.join(self.folder, "events-%d.jsonl" % n)
        scenario_path = os.path.join(self.folder, "events-%d.json" % n)
        with open(scenario_path, "w") as f:
            json.dump(scenario, f)
        ready = sock + ".ready"
        self.events_server = subprocess.Popen(
            [sys.executable, os.path.join(FAKES, "tavro_events.py"), "--socket", sock,
             "--scenario", scenario_path, "--log", log, "--ready", ready])
        self.procs.append(self.events_server)
        if not wait_until(lambda: os.path.exists(ready), READY_LIMIT):
            raise RuntimeError("tavro_events.py did not start")
        server = os.path.join(self.bin, "forward.exe")  # beside vesk-forward.cfg
        if not os.path.exists(server):
            shutil.copyfile(self.forward_exe, server)
        pipe_ready = sock + ".pipe-ready"
        self.wine([server, "serve-pipe", "--pipe", "\\\\.\\pipe\\" + socket_path, "--unix", sock,
                   "--instances", str(instances), "--ready", win_path(pipe_ready)])
        if not wait_until(lambda: os.path.exists(pipe_ready), READY_LIMIT):
            raise RuntimeError("forward.exe serve-pipe did not start")
        return log

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        if self.host is not None:
            self.host.send_signal(signal.SIGTERM)  # kills the fakes that still run
            self.host.wait(READY_LIMIT)
            self.host = None
        wineserver = os.path.join(os.path.dirname(self.wine_path), "wineserver")
        subprocess.run([wineserver if os.path.exists(wineserver) else "wineserver", "-k"],
                       env=self.env, timeout=READY_LIMIT)


def main(argv):
    """The session for a test in another language: sets it up, writes FOLDER/session.json
    ({"prefix", "bin", "bin_win", "host_log", "events_log", "env"}: "env" holds the variables
    to start Windows programs with), and keeps it until its standard input ends or SIGTERM
    comes, then ends everything it started.

        wine_session.py --wine WINE64 --forward FORWARD_EXE --folder FOLDER [--name NAME]...
                        [--events SOCKET_PATH SCENARIO_FILE [--instances N]]
    """
    opts = {"names": [], "instances": 4}
    i = 0
    while i < len(argv):
        flag = argv[i]
        if flag == "--events" and i + 2 < len(argv):
            opts["events"] = (argv[i + 1], argv[i + 2])
            i += 3
            continue
        if i + 1 >= len(argv) or flag not in ("--wine", "--forward", "--folder", "--name", "--instances"):
            sys.exit("wine_session.py: bad argument %s" % flag)
        if flag == "--name":
            opts["names"].append(argv[i + 1])
        else:
            opts[flag[2:]] = argv[i + 1]
        i += 2
    if not all(k in opts for k in ("wine", "forward", "folder")):
        sys.exit("wine_session.py: --wine, --forward and --folder are needed")
    session = WineSession(opts["wine"], opts["forward"], opts["folder"], names=opts["names"] or DOUBLES)
    def stop(signum, frame):
        session.close()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    try:
        events_log = None
        if "events" in opts:
            with open(opts["events"][1]) as f:
                events_log = session.serve_events(opts["events"][0], json.load(f), int(opts["instances"]))
        info = {"prefix": session.prefix, "bin": session.bin, "bin_win": session.bin_win,
                "host_log": session.host_log, "events_log": events_log,
                "env": {"WINEPREFIX": session.prefix, "WINEDEBUG": "-all"}}
        path = os.path.join(session.folder, "session.json")
        with open(path + ".tmp", "w") as f:
            json.dump(info, f)
        os.rename(path + ".tmp", path)
        while sys.stdin.buffer.read(65536):
            pass
    finally:
        session.close()


if __name__ == "__main__":
    main(sys.argv[1:])
