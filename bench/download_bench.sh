#!/usr/bin/env bash
# The file download over TLS against `openssl s_server -WWW`, and what it costs in memory.
#
#   bench/download_bench.sh [megabytes, default 500] [rounds, default 3]
#
# A file of random bytes is served by `vesk serve` (GET /api/fs/download with
# limit=536870912, the fake tavro placing a pane in its folder) and by `openssl s_server -WWW`
# with the gateway's own certificate; curl fetches it from each, both forced to TLS 1.3 with
# TLS_AES_128_GCM_SHA256, rounds alternating. The best rate of each side counts; the goal is
# vesk/openssl at least 0.8. The gateway's resident memory is sampled during each download;
# the goal: one download grows it by less than 1 MiB. (Between rounds it rises a little until
# the allocator's arena of every worker thread has served a connection, then it stays.)
#
# Builds the release binary in build/bench (VESK_BUILD_JOBS parallel jobs, default 4). Talks
# only to 127.0.0.1. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
megabytes="${1:-500}"
rounds="${2:-3}"
suite=TLS_AES_128_GCM_SHA256

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON -DVESK_TESTS=OFF >/dev/null
cmake --build build/bench -j "${VESK_BUILD_JOBS:-4}" --target vesk >/dev/null

work="$(mktemp -d /tmp/vesk-download-bench-XXXXXX)"
vesk_pid=""
openssl_pid=""
cleanup() {
  [ -n "$vesk_pid" ] && kill "$vesk_pid" 2>/dev/null || true
  [ -n "$openssl_pid" ] && kill "$openssl_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

vesk_port="$(free_port)"
openssl_port="$(free_port)"
mkdir -p "$work/home" "$work/files"
head -c "$((megabytes * 1024 * 1024))" /dev/urandom >"$work/files/big.bin"
cat >"$work/scenario.json" <<EOF
{"commands": {"api snapshot": {"json": {"result": {"snapshot": {"panes": [{"pane_id": "p1", "cwd": "$work/files"}]}}}}}}
EOF

start_vesk build/bench/vesk "$vesk_port" VESK_TAVRO_PATH="$PWD/tests/fakes/tavro" \
  FAKE_TAVRO_SCENARIO="$work/scenario.json"
token="$(pair_token build/bench/vesk "$vesk_port")"

(cd "$work/files" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$openssl_port" \
  -cert "$cert" -key "$key" -tls1_3 -ciphersuites "$suite" >/dev/null 2>&1) &
openssl_pid=$!
sleep 0.5

vesk_url="https://127.0.0.1:$vesk_port/api/fs/download?pane=p1&path=big.bin&limit=536870912"
openssl_url="https://127.0.0.1:$openssl_port/big.bin"
fetch() {  # bytes per second of one download; extra curl options first
  curl -sk --tlsv1.3 --tls13-ciphers "$suite" -o /dev/null -w '%{speed_download}' "$@"
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$vesk_pid/status"; }

# Both send the same bytes; this also warms the page cache and the gateway's pane lookup.
cmp <(curl -sk -H "Authorization: Bearer $token" "$vesk_url") "$work/files/big.bin"
cmp <(curl -sk "$openssl_url") "$work/files/big.bin"

base_rss="$(rss_kib)"
(
  while kill -0 "$vesk_pid" 2>/dev/null; do
    rss_kib >>"$work/rss.log"
    sleep 0.02
  done
) &
watcher=$!
best_vesk=0
best_openssl=0
worst_growth=0
for round in $(seq "$rounds"); do
  before="$(rss_kib)"
  : >"$work/rss.log"
  v="$(fetch -H "Authorization: Bearer $token" "$vesk_url")"
  during="$(sort -n "$work/rss.log" | tail -1)"
  worst_growth=$((during - before > worst_growth ? during - before : worst_growth))
  o="$(fetch "$openssl_url")"
  echo "round $round: vesk $(python3 -c "print(f'{$v/1e6:.0f}')") MB/s (resident memory $before KiB before, $during KiB at its peak), openssl s_server $(python3 -c "print(f'{$o/1e6:.0f}')") MB/s"
  best_vesk="$(python3 -c "print(max($best_vesk, $v))")"
  best_openssl="$(python3 -c "print(max($best_openssl, $o))")"
done
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
after_rss="$(rss_kib)"
python3 -c "print(f'{$megabytes} MB over TLS 1.3 ($suite): vesk {$best_vesk/1e6:.0f} MB/s, openssl s_server -WWW {$best_openssl/1e6:.0f} MB/s, ratio {$best_vesk/$best_openssl:.2f}')"
echo "gateway resident memory: $base_rss KiB before the rounds, $after_rss KiB after them; one download grew it by at most $worst_growth KiB"
