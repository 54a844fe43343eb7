#!/usr/bin/env python3
"""vesk's command tree built with Python's argparse, as a reference for the parser tests.

Reads a JSON list of argument lists (the arguments after the program name) on standard input
and writes a JSON list with, for each, {"stdout", "stderr", "exit", "values"}: what argparse
prints and the exit status, and on success the command path and option values.

Where vesk deliberately differs from argparse's defaults this script follows vesk:
- an option given twice is refused with "ambiguous option";
- `relay configure` needs --url unless --hosted is given ("the following arguments are
  required: --url"), and takes both together;
- `pair --ttl` below 1 is refused with "must be at least 1";
- of the unrecognized arguments only the first is reported, a long option without its "="
  part and a short option as "-" and its first letter;
- the help option is named "--help" in messages, not "-h/--help";
- `stop-snapshot` is offered in no list of choices.
"""
import argparse
import contextlib
import io
import json
import os
import sys

os.environ["COLUMNS"] = "80"
HOSTED_RELAY_HOST = "relay.vesk.example"


class Once(argparse.Action):
    """Stores a value, refusing a second occurrence of the option."""

    def __init__(self, *args, flag=False, **kwargs):
        if flag:
            kwargs.setdefault("nargs", 0)
            kwargs.setdefault("default", False)
        self.flag = flag
        super().__init__(*args, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        seen = getattr(namespace, "_seen", set())
        if self.dest in seen:
            raise argparse.ArgumentError(self, "ambiguous option")
        seen.add(self.dest)
        namespace._seen = seen
        setattr(namespace, self.dest, True if self.flag else values)


class Parser(argparse.ArgumentParser):
    def parse_args(self, args=None, namespace=None):
        ns, extras = self.parse_known_args(args, namespace)
        if extras:
            first = extras[0]
            if first.startswith("--"):
                first = first.split("=", 1)[0]
            elif (first.startswith("-") and len(first) > 1 and " " not in first
                  and not self._negative_number_matcher.match(first)):
                first = first[:2]
            self.error("unrecognized arguments: %s" % first)
        return ns


class ConfigureParser(Parser):
    def parse_known_args(self, args=None, namespace=None):
        ns, extras = super().parse_known_args(args, namespace)
        seen = getattr(ns, "_seen", set())
        if "url" not in seen and "hosted" not in seen:
            self.error("the following arguments are required: --url")
        return ns, extras


def int_value(text):
    return int(text)


int_value.__name__ = "int"


def ttl_value(text):
    n = int(text)
    if n < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return n


ttl_value.__name__ = "int"


def text(p, name, default="", **kw):
    p.add_argument("--" + name, action=Once, default=default, **kw)


def integer(p, name, default, typ=int_value, **kw):
    p.add_argument("--" + name, action=Once, default=typ(default), type=typ, **kw)


def flag(p, name, **kw):
    p.add_argument("--" + name, action=Once, flag=True, **kw)


def build():
    # argparse would fold the root usage onto three lines; vesk keeps the command list on one.
    root = Parser(prog="vesk", description="Vesk: phone terminal into your Tavro sessions",
                  usage="vesk [-h] [--version]\n            {serve,pair,add,relay,status,"
                        "devices,install-service,uninstall-service} ...")
    root.add_argument("--version", action="version", version="vesk 1.9.0")
    sub = root.add_subparsers(dest="command", parser_class=Parser)

    serve = sub.add_parser("serve", prog="vesk serve", help="run the gateway")
    text(serve, "bind", "127.0.0.1", help="address to listen on (default 127.0.0.1; a phone "
         "elsewhere needs e.g. your Tailscale address, or 0.0.0.0 with the port firewalled to "
         "the phone)")
    integer(serve, "port", "8443")
    text(serve, "host", help="hostname or IP the phone should use; it is remembered, pass "
         "'auto' to forget it")
    text(serve, "cert", help="certificate file (PEM) to serve TLS with; needs --key")
    text(serve, "key", help="the certificate's private key file; needs --cert")
    flag(serve, "insecure", help="plaintext HTTP; loopback bind only; not with --cert and --key")
    text(serve, "log-file", help=argparse.SUPPRESS)

    pair = sub.add_parser("pair", prog="vesk pair", help="print a single-use pairing QR code")
    integer(pair, "ttl", "300", typ=ttl_value, help="seconds the code stays valid")
    text(pair, "url", help="override the base URL in the QR")
    integer(pair, "port", "0")
    text(pair, "label")
    flag(pair, "ascii", help="render with block characters only")
    flag(pair, "insecure")
    flag(pair, "direct", help="force a direct-connection QR even when a relay is configured")

    add = sub.add_parser("add", prog="vesk add",
                         help="add a phone: name it, show its QR, and keep serving it at boot")
    add.add_argument("name", nargs="?", default="", help="e.g. \"Murl's iPhone\"")
    flag(add, "ascii", help="render the QR with block characters only")
    flag(add, "no-service", help="do not install or start the relay bridge (the QR then only "
         "works while it runs)")
    flag(add, "skip-hosted", help="on a host with no relay and no direct gateway yet, do not "
         "register with the hosted relay (%s)" % HOSTED_RELAY_HOST)

    relay = sub.add_parser("relay", prog="vesk relay",
                           help="reach this host through a relay, with no inbound port")
    rsub = relay.add_subparsers(dest="relay_command", parser_class=Parser)
    rsub._parser_class = ConfigureParser  # add_parser takes no parser class of its own
    configure = rsub.add_parser(
        "configure", prog="vesk relay configure", help="store the relay endpoint and credential",
        usage="vesk relay configure [-h] (--url URL | --hosted) [--token TOKEN]\n"
              "                            [--region REGION]")
    rsub._parser_class = Parser
    text(configure, "url", None)
    flag(configure, "hosted")
    text(configure, "token", help="or set VESK_RELAY_TOKEN, which keeps it out of argv")
    text(configure, "region")
    run = rsub.add_parser("run", prog="vesk relay run", help="dial the relay and stay connected")
    text(run, "log-file", help=argparse.SUPPRESS)
    rsub.add_parser("status", prog="vesk relay status",
                    help="show relay configuration and paired devices")
    rsub.add_parser("unregister", prog="vesk relay unregister",
                    help="delete this host's registration with the hosted relay")

    sub.add_parser("status", prog="vesk status", help="show configuration and paired devices")

    devices = sub.add_parser("devices", prog="vesk devices", help="list or revoke paired devices")
    text(devices, "revoke", help="device id, or 'all'. An id from an older version may begin "
         "with '-'; write --revoke=<id> for those")
    text(devices, "rename", metavar="ID", help="device id to rename")
    text(devices, "name", help="the new name, with --rename")

    install = sub.add_parser("install-service", prog="vesk install-service",
                             help="run vesk at boot (systemd/launchd)")
    integer(install, "port", "8443")
    text(install, "bind", "127.0.0.1")
    flag(install, "relay")

    uninstall = sub.add_parser("uninstall-service", prog="vesk uninstall-service",
                               help="remove the service")
    flag(uninstall, "relay", help="remove only the relay bridge")
    flag(uninstall, "all", help="remove both services")

    stop = sub.add_parser("stop-snapshot", prog="vesk stop-snapshot")
    text(stop, "agent", "claude", help="the agent whose Stop hook this is (default: claude)")
    return root


def scrub(s):
    s = s.replace(",stop-snapshot}", "}").replace(", 'stop-snapshot')", ")")
    return s.replace("argument -h/--help:", "argument --help:")


def run(args):
    out, err = io.StringIO(), io.StringIO()
    code, values = 0, None
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            ns = build().parse_args(args)
            values = {k: v for k, v in vars(ns).items() if k != "_seen"}
        except SystemExit as e:
            code = e.code
    return {"stdout": scrub(out.getvalue()), "stderr": scrub(err.getvalue()), "exit": code,
            "values": values}


def main():
    cases = json.load(sys.stdin)
    json.dump([run(c) for c in cases], sys.stdout)


if __name__ == "__main__":
    main()
