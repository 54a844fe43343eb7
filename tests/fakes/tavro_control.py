#!/usr/bin/python3 -S
"""The pane-stream child of the fake tavro: `tavro terminal session control PANE ...`.

    tavro_control.py PANE --takeover --cols C --rows R     the control child (attached)
    tavro_control.py PANE                                  the release child

The fake tavro runs it with the arguments after the three words when its scenario has a
"control" member. The behaviour comes from scenario["control"] (FAKE_TAVRO_SCENARIO), or from
scenario["control"]["panes"][PANE] when that exists:

  "steps": [...]          what the control child does, in order, while it logs its input:
      {"frame": "TEXT"}               a terminal.frame carrying the UTF-8 of TEXT
      {"frame_hex": "HEX"}            a terminal.frame carrying these bytes
      {"frame_b64": "TEXT"}           a terminal.frame whose `bytes` member is TEXT as it is
      {"padded_frame": "TEXT", "size": N}
                                      a frame of TEXT whose `bytes` is padded with blanks so
                                      that the line is N bytes long, line feed included
      {"closed": VALUE}               terminal.closed with `reason` VALUE
      {"closed_no_reason": true}      terminal.closed without `reason`
      {"raw": "TEXT"}                 TEXT and a line feed, as they are
      {"raw_hex": "HEX"}              these bytes, nothing added
      {"stderr": "TEXT"}              TEXT on standard error, as it is
      {"stderr_fill": N, "then": "TEXT"}
                                      N bytes "e" and then TEXT and a line feed on standard error
      {"sleep": SECONDS}
      {"wait_lines": N}               until N input lines have come in all
      {"wait_type": "TYPE"}           until an input line of that `type` has come
      {"flood": {"frame_bytes": N, "count": M}}
                                      M frames of N bytes each, written as fast as the pipe
                                      takes them (count 0: for ever)
      {"close_stdout": true}
      {"mark": "NAME"}                logs {"event": "mark", "name": NAME}
  "then": what the control child does after its steps:
      "wait_release" (default)        exits 0 once a terminal.release line or the end of its
                                      input has come
      "exit"                          exits at once with status "exit" (default 0)
      "hang"                          ignores everything, runs until it is killed
  "exit": N
  "release": {"mode": "exit"}         the release child: reads up to its first line feed, waits
                                      "linger" seconds (default 0.3) for stray bytes, logs what
                                      it received and exits 0; "mode": "hang" logs what it
                                      receives and never exits

Every event is appended to the log (scenario["control"]["log"], else $FAKE_TAVRO_LOG.control)
as one JSON line with "pid" and "role" ("control" or "release"):
  {"event": "start", "argv": [...]}       the release child adds "control_alive": the pids
                                           of logged control children that still exist
  {"event": "input", "line": "..."}        each input line, line feed included (Latin-1)
  {"event": "stdin_eof"}
  {"event": "received", "hex": "..."}      release child: every byte received so far
  {"event": "mark", "name": "..."}
  {"event": "exit"}
"""
import base64
import json
import os
import select
import sys
import threading
import time

ROLE = "control"
LOG = None
LOCK = threading.Lock()
COND = threading.Condition(LOCK)
INPUT = []          # input lines so far (str, Latin-1)
STDIN_DONE = [False]


def log(record):
    if not LOG:
        return
    record = dict(record)
    record["pid"] = os.getpid()
    record["role"] = ROLE
    data = (json.dumps(record) + "\n").encode()
    fd = os.open(LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


def out(data):
    try:
        write_all(1, data)
    except (BrokenPipeError, OSError):
        pass


def frame_line(raw_bytes):
    return b'{"type":"terminal.frame","bytes":"' + base64.b64encode(raw_bytes) + b'"}\n'


def read_input():
    """Logs each input line as it comes; wakes the waiting steps."""
    pending = b""
    while True:
        try:
            chunk = os.read(0, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            if pending:
                with COND:
                    INPUT.append(pending.decode("latin-1"))
                log({"event": "input", "line": pending.decode("latin-1")})
            log({"event": "stdin_eof"})
            with COND:
                STDIN_DONE[0] = True
                COND.notify_all()
            return
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            text = (line + b"\n").decode("latin-1")
            log({"event": "input", "line": text})
            with COND:
                INPUT.append(text)
                COND.notify_all()


def input_type(line):
    try:
        value = json.loads(line)
    except ValueError:
        return None
    return value.get("type") if isinstance(value, dict) else None


def wait_until(predicate):
    with COND:
        while not predicate() and not STDIN_DONE[0]:
            COND.wait()
        return predicate()


def finish(code):
    log({"event": "exit"})
    sys.stdout.flush()
    os._exit(code)


def run_step(step):
    if "frame" in step:
        out(frame_line(step["frame"].encode("utf-8")))
    elif "frame_hex" in step:
        out(frame_line(bytes.fromhex(step["frame_hex"])))
    elif "frame_b64" in step:
        out(b'{"type":"terminal.frame","bytes":' + json.dumps(step["frame_b64"]).encode() + b"}\n")
    elif "padded_frame" in step:
        head = b'{"type":"terminal.frame","bytes":"' + base64.b64encode(step["padded_frame"].encode())
        tail = b'"}\n'
        pad = int(step["size"]) - len(head) - len(tail)
        out(head + b" " * pad + tail)
    elif "closed" in step:
        out(b'{"type":"terminal.closed","reason":' +
            json.dumps(step["closed"], ensure_ascii=False).encode() + b"}\n")
    elif "closed_no_reason" in step:
        out(b'{"type":"terminal.closed"}\n')
    elif "raw" in step:
        out(step["raw"].encode("utf-8") + b"\n")
    elif "raw_hex" in step:
        out(bytes.fromhex(step["raw_hex"]))
    elif "stderr" in step:
        try:
            write_all(2, step["stderr"].encode("utf-8", "surrogateescape"))
        except OSError:
            pass
    elif "stderr_fill" in step:
        try:
            write_all(2, b"e" * int(step["stderr_fill"]) + step.get("then", "").encode() + b"\n")
        except OSError:
            pass
    elif "sleep" in step:
        time.sleep(float(step["sleep"]))
    elif "wait_lines" in step:
        n = int(step["wait_lines"])
        wait_until(lambda: len(INPUT) >= n)
    elif "wait_type" in step:
        wanted = step["wait_type"]
        wait_until(lambda: any(input_type(line) == wanted for line in INPUT))
    elif "flood" in step:
        spec = step["flood"]
        line = frame_line(b"\x1b[0m" + b"f" * (int(spec.get("frame_bytes", 65536)) - 4))
        count = int(spec.get("count", 0))
        sent = 0
        try:
            while count == 0 or sent < count:
                write_all(1, line)
                sent += 1
        except OSError:
            finish(0)
    elif "close_stdout" in step:
        os.close(1)
    elif "mark" in step:
        log({"event": "mark", "name": step["mark"]})


def control_children_alive():
    """The pids of the control children in the log that still exist (zombies included)."""
    alive = []
    try:
        with open(LOG, encoding="utf-8") as f:
            records = [json.loads(line) for line in f if line.strip()]
    except OSError:
        return alive
    for r in records:
        if r.get("role") == "control" and r.get("event") == "start":
            try:
                os.kill(r["pid"], 0)
                alive.append(r["pid"])
            except OSError:
                pass
    return alive


def release_child(conf):
    received = b""
    mode = conf.get("mode", "exit")
    while True:
        try:
            chunk = os.read(0, 65536)
        except OSError:
            chunk = b""
        if chunk:
            received += chunk
            log({"event": "received", "hex": received.hex()})
        else:
            log({"event": "stdin_eof"})
            break
        if mode == "exit" and b"\n" in received:
            # Stray bytes after the line would come now: the input stays open meanwhile.
            deadline = time.monotonic() + float(conf.get("linger", 0.3))
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([0], [], [], left)[0]:
                    break
                more = os.read(0, 65536)
                if not more:
                    break
                received += more
                log({"event": "received", "hex": received.hex()})
            finish(0)
    if mode == "hang":
        while True:
            time.sleep(60)
    finish(0)


def main():
    global ROLE, LOG
    argv = sys.argv[1:]
    pane = argv[0] if argv else ""
    ROLE = "control" if "--takeover" in argv else "release"
    scenario = {}
    path = os.environ.get("FAKE_TAVRO_SCENARIO")
    if path:
        with open(path, encoding="utf-8") as f:
            scenario = json.load(f)
    control = scenario.get("control", {})
    conf = control.get("panes", {}).get(pane, control)
    LOG = control.get("log") or (os.environ.get("FAKE_TAVRO_LOG", "") + ".control"
                                 if os.environ.get("FAKE_TAVRO_LOG") else None)
    start = {"event": "start", "argv": argv}
    if ROLE == "release":
        start["control_alive"] = control_children_alive()
    log(start)

    if ROLE == "release":
        release_child(conf.get("release", {}))
        return

    then = conf.get("then", "wait_release")
    threading.Thread(target=read_input, daemon=True).start()
    for step in conf.get("steps", []):
        run_step(step)
    if then == "exit":
        finish(int(conf.get("exit", 0)))
    if then == "hang":
        while True:
            time.sleep(60)
    wait_until(lambda: any(input_type(line) == "terminal.release" for line in INPUT))
    finish(int(conf.get("exit", 0)))


if __name__ == "__main__":
    main()
