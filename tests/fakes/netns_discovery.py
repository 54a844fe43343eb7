#!/usr/bin/python3
"""Runs a command inside a fresh, private network namespace set up for host discovery.

Start it under `unshare -n` (or `unshare -U -r -n`). It refuses to do anything (exit 97)
unless its network namespace differs from --outer-netns (the inode of the caller's) and holds
no interface but lo, so nothing it or the command does can reach a real network. Then:
  - lo goes up and gets 169.254.169.254/32, where the fake metadata service listens on port 80
    (unless --metadata none); with --metadata silent that address only has a route through lo
    and is no local address, so connections to it get no answer at all;
  - with --lan, lo also gets 10.77.0.2/32 and a route to 198.51.100.1 with that source, so
    the outbound-route probe has an answer;
and the command runs; its exit status is this program's.
"""
import argparse
import os
import shutil
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_metadata  # noqa: E402

METADATA_ADDR = "169.254.169.254"
LAN_ADDR = "10.77.0.2"
LAN_PROBE = "198.51.100.1"


def ip(*args):
    prog = shutil.which("ip") or next(p for p in ("/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip")
                                       if os.path.exists(p))
    subprocess.run([prog, *args], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--outer-netns", type=int, required=True)
    parser.add_argument("--metadata", default="none")
    parser.add_argument("--log")
    parser.add_argument("--lan", action="store_true")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    opts = parser.parse_args()
    command = opts.command[1:] if opts.command[:1] == ["--"] else opts.command

    inner = os.stat("/proc/self/ns/net").st_ino
    if inner == opts.outer_netns:
        sys.exit(print("netns_discovery: not in a private network namespace", file=sys.stderr) or 97)
    links = [name for _, name in socket_if_names()]
    if links != ["lo"]:
        sys.exit(print("netns_discovery: unexpected interfaces %r" % links, file=sys.stderr) or 97)

    ip("link", "set", "lo", "up")
    if opts.metadata == "silent":
        ip("route", "add", METADATA_ADDR + "/32", "dev", "lo")
    else:
        ip("addr", "add", METADATA_ADDR + "/32", "dev", "lo")
    if opts.lan:
        ip("addr", "add", LAN_ADDR + "/32", "dev", "lo")
        ip("route", "add", LAN_PROBE + "/32", "dev", "lo", "src", LAN_ADDR)
    if opts.metadata not in ("none", "silent"):
        sock = fake_metadata.listen(METADATA_ADDR, 80)
        threading.Thread(target=fake_metadata.serve, args=(sock, opts.metadata, opts.log),
                         daemon=True).start()
    sys.stdout.flush()
    return subprocess.run(command).returncode


def socket_if_names():
    import socket
    return socket.if_nameindex()


if __name__ == "__main__":
    sys.exit(main())
