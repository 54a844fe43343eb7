#!/usr/bin/python3 -S
"""The event-stream server of the fake tavro: a Unix stream socket at a path, answering
connections one after another as a scenario file says.

    tavro_events.py --socket PATH --scenario FILE [--log FILE] [--ready FILE]

The server (re)creates the socket file at PATH, listens, writes "ready" to the --ready file (made
in one step, so its presence means connections are accepted), then serves the scenario's
connections in order. Each received request line is appended to the --log file as one JSON line:
{"connection": N, "request": "<the line, line feed included>"}; when a connection ends because
the client closed it, {"connection": N, "client_closed": true} follows.

Scenario (JSON object):
  "connections": [ {            one entry per accepted connection, in order
      "read_request": true,     read one line first (default true)
      "reply": VALUE,           sent as json.dumps(VALUE) and a line feed (absent: no reply)
      "reply_raw": "TEXT",      sent as it is instead (UTF-8)
      "steps": [                then, in order:
          {"sleep": SECONDS},
          {"wait_file": PATH},  wait until PATH exists (checked every 20 ms, at most 60 s)
          {"event": VALUE},     json.dumps(VALUE) and a line feed
          {"raw": "TEXT"},      bytes as they are (UTF-8)
          {"repeat": "TEXT", "count": N, "newline": BOOL}   TEXT N times (a long line)
      ],
      "end": "close"            close at once (default), or "silent": send nothing more and
                                wait until the client closes its end
  } ],
  "after": "exit"               when the connections are used up: remove the socket file and
                                exit (default), "refuse": exit leaving the file (connections are
                                refused), "silent": keep the listener, accept nothing more.
"""
import json
import os
import socket
import stat
import sys
import time


def parse_args(argv):
    opts = {}
    i = 0
    while i < len(argv):
        name = argv[i]
        if name not in ("--socket", "--scenario", "--log", "--ready") or i + 1 >= len(argv):
            sys.stderr.write("tavro_events.py: bad argument %r\n" % name)
            sys.exit(2)
        opts[name[2:]] = argv[i + 1]
        i += 2
    if "socket" not in opts or "scenario" not in opts:
        sys.stderr.write("tavro_events.py: --socket and --scenario are required\n")
        sys.exit(2)
    return opts


def append_log(path, record):
    if not path:
        return
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, (json.dumps(record) + "\n").encode())
    finally:
        os.close(fd)


def read_line(conn):
    data = bytearray()
    while not data.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            break
        data += chunk
    return bytes(data)


def send(conn, data):
    try:
        conn.sendall(data)
        return True
    except (BrokenPipeError, ConnectionResetError):
        return False


def send_repeat(conn, text, count):
    block = text.encode() * max(1, 65536 // max(1, len(text.encode())))
    per_block = len(block) // len(text.encode())
    left = count
    while left > 0:
        n = min(left, per_block)
        if not send(conn, block[:n * len(text.encode())]):
            return False
        left -= n
    return True


WAIT_FILE_LIMIT_SECONDS = 60.0
WAIT_FILE_STEP_SECONDS = 0.02


def wait_for_file(path):
    until = time.monotonic() + WAIT_FILE_LIMIT_SECONDS
    while not os.path.exists(path) and time.monotonic() < until:
        time.sleep(WAIT_FILE_STEP_SECONDS)


def serve_connection(conn, index, spec, log_path):
    if spec.get("read_request", True):
        request = read_line(conn)
        append_log(log_path, {"connection": index,
                              "request": request.decode("utf-8", "backslashreplace")})
    if "reply_raw" in spec:
        if not send(conn, spec["reply_raw"].encode()):
            return
    elif "reply" in spec:
        if not send(conn, (json.dumps(spec["reply"]) + "\n").encode()):
            return
    for step in spec.get("steps", []):
        ok = True
        if "sleep" in step:
            time.sleep(float(step["sleep"]))
        elif "wait_file" in step:
            wait_for_file(step["wait_file"])
        elif "event" in step:
            ok = send(conn, (json.dumps(step["event"]) + "\n").encode())
        elif "raw" in step:
            ok = send(conn, step["raw"].encode())
        elif "repeat" in step:
            ok = send_repeat(conn, step["repeat"], int(step["count"]))
            if ok and step.get("newline"):
                ok = send(conn, b"\n")
        if not ok:
            return
    if spec.get("end", "close") == "silent":
        try:
            while conn.recv(65536):
                pass
        except (ConnectionResetError, OSError):
            pass
        append_log(log_path, {"connection": index, "client_closed": True})


def main():
    opts = parse_args(sys.argv[1:])
    with open(opts["scenario"], encoding="utf-8") as f:
        scenario = json.load(f)
    path = opts["socket"]
    try:
        if stat.S_ISSOCK(os.lstat(path).st_mode):
            os.unlink(path)
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    if opts.get("ready"):
        tmp = opts["ready"] + ".tmp"
        with open(tmp, "w") as f:
            f.write("ready\n")
        os.rename(tmp, opts["ready"])

    for index, spec in enumerate(scenario.get("connections", [])):
        conn, _ = listener.accept()
        try:
            serve_connection(conn, index, spec, opts.get("log"))
        finally:
            conn.close()

    after = scenario.get("after", "exit")
    if after == "silent":
        while True:
            time.sleep(3600)
    listener.close()
    if after == "exit":
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


if __name__ == "__main__":
    main()
