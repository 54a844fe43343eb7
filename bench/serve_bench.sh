#!/usr/bin/env bash
# The gateway's static-file road against nginx, and what connections leave behind.
#
#   bench/serve_bench.sh [seconds per wrk round, default 10]
#
# 1. Throughput: the same file (web/app.js) over TLS with keep-alive, 100 connections, wrk
#    against `vesk serve` and against nginx with the gateway's certificate and the same TLS
#    versions, cipher suites and groups; rounds alternate, the best of each side counts, and
#    the ratio vesk/nginx is printed (the goal is at least 0.5).
# 2. Leftovers: 1,000 TLS connections opened at once and held idle, then closed; then 10,000
#    connect/close cycles. Open descriptors and resident memory of the gateway are printed
#    before, at the peak and afterwards (the goal: back to the baseline).
#
# Installs wrk and nginx (Debian packages) when missing; builds the release binary in
# build/release (VESK_BUILD_JOBS parallel jobs, default all processors). Talks only to
# 127.0.0.1. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
seconds="${1:-10}"

missing=()
for p in wrk nginx python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# The build's own packages come from tools/setup.sh, run once before.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
cmake --build build/release -j "${VESK_BUILD_JOBS:-$(nproc)}" --target vesk >/dev/null

work="$(mktemp -d /tmp/vesk-serve-bench-XXXXXX)"
vesk_pid=""
nginx_pid=""
cleanup() {
  [ -n "$vesk_pid" ] && kill "$vesk_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

vesk_port="$(free_port)"
nginx_port="$(free_port)"
mkdir -p "$work/home" "$work/www" "$work/nginx"

start_vesk build/release/vesk "$vesk_port"

cp web/app.js "$work/www/app.js"
chmod 755 "$work" "$work/www"  # nginx's workers run as another user
chmod 644 "$work/www/app.js"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $(nproc);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 10000000;
  keepalive_timeout 75s;
  default_type text/javascript;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305;
    ssl_conf_command Ciphersuites TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256;
    ssl_ecdh_curve X25519:prime256v1:secp384r1;
    root $work/www;
    location / { add_header Cache-Control "public, max-age=3600"; }
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -g "daemon off;" &
nginx_pid=$!
sleep 0.5

# Both answer the same bytes.
cmp <(curl -sk "https://127.0.0.1:$vesk_port/app.js") web/app.js
cmp <(curl -sk "https://127.0.0.1:$nginx_port/app.js") web/app.js

rate() {  # requests per second of one wrk round
  wrk -t4 -c100 -d"${seconds}s" "https://127.0.0.1:$1/app.js" | awk '/Requests\/sec/ {print $2}'
}
best_vesk=0
best_nginx=0
for round in 1 2 3; do
  v="$(rate "$vesk_port")"
  n="$(rate "$nginx_port")"
  echo "round $round: vesk $v req/s, nginx $n req/s"
  best_vesk="$(python3 -c "print(max($best_vesk, $v))")"
  best_nginx="$(python3 -c "print(max($best_nginx, $n))")"
done
python3 -c "print(f'static file over TLS, keep-alive, 100 connections: vesk {$best_vesk:.0f} req/s, nginx {$best_nginx:.0f} req/s, ratio {$best_vesk/$best_nginx:.2f}')"

python3 - "$vesk_pid" "$vesk_port" <<'EOF'
import os, socket, ssl, sys, threading, time
pid, port = int(sys.argv[1]), int(sys.argv[2])

def fds():
    return len(os.listdir(f"/proc/{pid}/fd"))

def rss_kib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

def settle(target, limit=20.0):
    until = time.time() + limit
    while fds() > target and time.time() < until:
        time.sleep(0.1)

ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

base_fds, base_rss = fds(), rss_kib()
print(f"baseline: {base_fds} descriptors, {base_rss} KiB resident")

held, refused = [], 0
for _ in range(1000):
    raw = socket.create_connection(("127.0.0.1", port))
    try:
        held.append(ctx.wrap_socket(raw, server_hostname="localhost"))
    except (ssl.SSLError, OSError):
        refused += 1
        raw.close()
time.sleep(0.5)
print(f"1000 TLS connections: {len(held)} held idle (the rest over the connection cap, closed at once: {refused}); "
      f"{fds()} descriptors, {rss_kib()} KiB resident")
for s in held:
    s.close()
settle(base_fds)
print(f"after closing them: {fds()} descriptors, {rss_kib()} KiB resident")

peak = [0]
def cycles(n):
    for _ in range(n):
        raw = socket.create_connection(("127.0.0.1", port))
        try:
            s = ctx.wrap_socket(raw, server_hostname="localhost")
            s.close()
        except (ssl.SSLError, OSError):
            raw.close()
def watch(stop):
    while not stop.is_set():
        peak[0] = max(peak[0], fds())
        time.sleep(0.05)
stop = threading.Event()
w = threading.Thread(target=watch, args=(stop,))
w.start()
start = time.time()
threads = [threading.Thread(target=cycles, args=(1250,)) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
stop.set(); w.join()
took = time.time() - start
settle(base_fds)
print(f"10000 TLS connect/handshake/close cycles in {took:.1f} s: peak {peak[0]} descriptors; "
      f"afterwards {fds()} descriptors, {rss_kib()} KiB resident (baseline {base_fds}, {base_rss} KiB)")
EOF
