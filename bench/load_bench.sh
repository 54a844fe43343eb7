#!/usr/bin/env bash
# The gateway's answers under the load of the end-to-end load test (tests/e2e/load_test.cpp):
#
#   bench/load_bench.sh [seconds per phase, default 30] [rounds, default 2]
#
# Each round measures, side by side in one run: a one-byte keystroke echo over TLS (a shell
# with echo on, one key at a time) and the rate of the 28 keep-alive API clients, first alone
# (quiet), then beside 100 typing shell terminals, silent and resetting TCP peers and 8 phones
# through the test relay (load). Goals: echo p99 under 5 ms under the load and at most 4 x the
# quiet p99; the API rate under the load at least 70% of the quiet rate. Prints the machine's
# load average too: the figures mean little on a busy machine.
#
# Uses the optimised program of the benchmarks build (build/bench, VESK_BUILD_JOBS jobs), or the
# program VESK_BENCH_BINARY names, the fake tavro and the test relay and phone (tests/fakes/).
# Talks only to 127.0.0.1. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
seconds="${1:-30}"
rounds="${2:-2}"
phones=8
relay_token="bench-load-token"

if [ -n "${VESK_BENCH_BINARY:-}" ]; then
  vesk="$(realpath "$VESK_BENCH_BINARY")"  # another build's program, as it is
else
  build_bench_vesk
  vesk="$PWD/build/bench/vesk"
fi

work="$(mktemp -d /tmp/vesk-load-bench-XXXXXX)"
vesk_pid=""
bridge_pid=""
relay_pid=""
cleanup() {
  for pid in $vesk_pid $bridge_pid $relay_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/scratch"
run_vesk() {
  env -i HOME="$work/home" XDG_CONFIG_HOME="$work/home/cfg" PATH=/usr/bin:/bin SHELL=/bin/sh "$@"
}
state="$work/home/cfg/tavro-mobile/state.json"

python3 tests/fakes/fake_relay.py --token "$relay_token" --host 127.0.0.1 \
  --cert tests/fixtures/relay.pem --key tests/fixtures/relay-key.pem >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
for _ in $(seq 100); do [ -s "$work/relay.out" ] && break; sleep 0.1; done
relay_port="$(head -1 "$work/relay.out" | python3 -c 'import json, sys; print(json.load(sys.stdin)["port"])')"
run_vesk VESK_RELAY_TOKEN="$relay_token" "$vesk" relay configure --url "ws://127.0.0.1:$relay_port" >/dev/null
python3 - "$state" <<'EOF'
import json, sys
state = json.load(open(sys.argv[1]))
state["settings"]["public_host"] = "127.0.0.1"
json.dump(state, open(sys.argv[1], "w"), indent=2)
EOF
for i in $(seq 0 $((phones - 1))); do
  run_vesk "$vesk" pair --label "phone$i" --ascii >/dev/null
done

port="$(free_port)"
start_vesk "$vesk" "$port" SHELL=/bin/sh VESK_TAVRO_PATH="$PWD/tests/fakes/tavro" \
  FAKE_TAVRO_LOG="$work/tavro-calls.jsonl"
token="$(pair_token "$vesk" "$port" --direct --port "$port")"
run_vesk "$vesk" relay run >"$work/relay-run.log" 2>&1 &
bridge_pid=$!

python3 - "$state" "$work" "$port" "$token" "$seconds" "$rounds" "$vesk_pid" "$bridge_pid" <<'EOF' >"$work/config.json"
import json, sys
state, work, port, token, seconds, rounds, serve_pid, relay_pid = sys.argv[1:]
devices = [d["id"] for d in json.load(open(state))["devices"] if d.get("root_secret")]
print(json.dumps({
    "port": int(port), "token": token, "seconds": int(seconds), "rounds": int(rounds),
    "terminals": 100, "api_clients": 28, "silent": 1000, "silent_batch": 50, "resets_per_second": 10,
    "need_longpoll": False, "scratch": work + "/scratch", "serve_pid": int(serve_pid), "relay_pid": int(relay_pid),
    "phones": [{"state": state, "device": d, "log": "%s/scratch/phone%d.err" % (work, i)}
               for i, d in enumerate(devices)]}))
EOF

echo "load bench: $seconds s per phase, $rounds rounds; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 tests/support/load_clients.py bench "$work/config.json" >"$work/bench.json"
python3 - "$work/bench.json" <<'EOF'
import json, sys
for n, r in enumerate(json.load(open(sys.argv[1])), 1):
    q, l = r["quiet"], r["load"]
    print("round %d: echo p99 %.2f ms quiet, %.2f ms under load (x%.2f; goal < 5 ms and <= x4); "
          "echo p50 %.2f / %.2f ms" % (n, q["echo"]["p99_ms"], l["echo"]["p99_ms"], r["echo_p99_ratio"],
                                        q["echo"]["p50_ms"], l["echo"]["p50_ms"]))
    print("round %d: API clients %.0f req/s quiet, %.0f req/s under load (%.0f%%; goal >= 70%%); "
          "failed requests %d / %d" % (n, q["rps"], l["rps"], 100 * r["rps_ratio"], q["api_problems"],
                                       l["api_problems"]))
    bad = [p for p in l["phones"] if p and p["problems"]]
    if bad:
        print("round %d: relay phones with problems: %s" % (n, bad))
EOF
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
