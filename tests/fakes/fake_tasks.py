"""The task store behind the fake `schtasks` and `powershell` (tests/fakes/fake_tasks.md).

One folder, named by VESK_FAKE_TASK_STORE, holds every task as tasks/<name>.json (its state)
and tasks/<name>.xml (the bytes /Create was given), the scripted answers in control.json, the
call log calls.jsonl and the counters of scripted answers. Every change runs under an exclusive
lock on the folder's `lock` file, so parallel calls and the instance watchers see one store.
"""
import fcntl
import json
import os
import sys
import time

STORE_VARIABLE = "VESK_FAKE_TASK_STORE"
# The Task Scheduler's result codes of a task that never ran, runs, or was ended.
RESULT_NEVER_RAN = 0x41303
RESULT_RUNNING = 0x41301
RESULT_TERMINATED = 0x41306
NEVER_RAN_TIME = "1999-11-30 00:00:00"
HANG_SECONDS = 3600


def store_dir():
    path = os.environ.get(STORE_VARIABLE)
    return path if path else None


class Store:
    """The folder, locked for as long as the `with` block runs."""

    def __init__(self, path):
        self.path = path
        os.makedirs(os.path.join(path, "tasks"), exist_ok=True)

    def __enter__(self):
        self.lock = open(os.path.join(self.path, "lock"), "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.lock, fcntl.LOCK_UN)
        self.lock.close()

    def task_path(self, name, suffix):
        return os.path.join(self.path, "tasks", name + suffix)

    def load(self, name):
        try:
            with open(self.task_path(name, ".json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def save(self, name, task):
        path = self.task_path(name, ".json")
        with open(path + ".tmp", "w") as f:
            json.dump(task, f)
        os.rename(path + ".tmp", path)

    def delete(self, name):
        for suffix in (".json", ".xml"):
            try:
                os.remove(self.task_path(name, suffix))
            except FileNotFoundError:
                pass

    def control(self):
        try:
            with open(os.path.join(self.path, "control.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def next_count(self, key):
        """How many calls of `key` came before this one (and counts this one)."""
        path = os.path.join(self.path, "counts.json")
        try:
            with open(path) as f:
                counts = json.load(f)
        except FileNotFoundError:
            counts = {}
        n = counts.get(key, 0)
        counts[key] = n + 1
        with open(path + ".tmp", "w") as f:
            json.dump(counts, f)
        os.rename(path + ".tmp", path)
        return n


def log_call(path, tool, args):
    """Appends the call before anything else happens, so a call that hangs is logged too."""
    line = json.dumps({"tool": tool, "args": args, "pid": os.getpid()}) + "\n"
    with open(os.path.join(path, "calls.jsonl"), "a") as f:
        f.write(line)


def scripted(path, key):
    """Acts on the scripted answer of `key` ("schtasks /Create", "powershell task", ...): hangs,
    or prints its texts and exits with its code. An answer with "skip": n lets the first n calls
    through; one without "code" lets the call go on after printing."""
    with Store(path) as store:
        answer = store.control().get("answers", {}).get(key)
        if answer is None:
            return
        if store.next_count(key) < answer.get("skip", 0):
            return
    if answer.get("hang"):
        time.sleep(HANG_SECONDS)
    sys.stdout.buffer.write(answer.get("stdout", "").encode("utf-8"))
    sys.stderr.buffer.write(answer.get("stderr", "").encode("utf-8"))
    sys.stdout.flush()
    sys.stderr.flush()
    if "code" in answer:
        sys.exit(answer["code"])


def pid_alive(pid):
    """Running and not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2] not in "ZX"


def live_instances(task):
    return [i for i in task.get("instances", []) if pid_alive(i["pid"])]


def local_time_text(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(seconds))


def sid_of_uid(uid):
    """The SID text the gateway's platform layer gives a uid (uid 0 is LocalSystem)."""
    return "S-1-5-18" if uid == 0 else str(uid)


def needs_quotes(arg):
    return arg == "" or any(c in arg for c in " \t\n\v\"")


def quote_argument(arg):
    """The Windows command-line quoting of install-service."""
    if not needs_quotes(arg):
        return arg
    out = '"'
    backslashes = 0
    for c in arg:
        if c == "\\":
            backslashes += 1
            continue
        out += "\\" * (backslashes * 2 + 1 if c == '"' else backslashes) + c
        backslashes = 0
    return out + "\\" * (backslashes * 2) + '"'


def split_command_line(text):
    """The Microsoft C runtime's splitting of a command line."""
    args, current, started, quoted, i = [], "", False, False, 0
    while i < len(text):
        c = text[i]
        if not quoted and c in " \t":
            if started:
                args.append(current)
            current, started = "", False
            i += 1
            continue
        started = True
        if c == "\\":
            run = 0
            while i + run < len(text) and text[i + run] == "\\":
                run += 1
            if i + run < len(text) and text[i + run] == '"':
                current += "\\" * (run // 2)
                if run % 2:
                    current += '"'
                    i += run + 1
                else:
                    i += run
            else:
                current += "\\" * run
                i += run
            continue
        if c == '"':
            if quoted and i + 1 < len(text) and text[i + 1] == '"':
                current += '"'
                i += 2
            else:
                quoted = not quoted
                i += 1
            continue
        current += c
        i += 1
    if started:
        args.append(current)
    return args
