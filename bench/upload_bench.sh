#!/usr/bin/env bash
# A chunked upload over TLS against a python3 peer doing the same work per chunk, and what it
# costs the gateway in memory.
#
#   bench/upload_bench.sh [megabytes, default 100] [rounds, default 3]
#
# One python3 client sends the same payload (a PNG head, then random bytes, so detection reads
# only its first bytes) as POST /api/upload requests of 786,432 base64 characters each, over one
# keep-alive connection, to `vesk serve` (VESK_UPLOAD_MAX_MB=128) and to a python3 peer
# (http.server with ssl and the gateway's certificate, which per chunk runs json.loads,
# base64.b64decode(..., validate=True) and appends to a file), rounds alternating. Both are held
# to TLS 1.3 with TLS_AES_128_GCM_SHA256 through an OpenSSL configuration file. The request
# bodies are built before the clock starts. The best rate of each side counts; the goal is
# vesk/python at least 1. The gateway's resident memory is sampled before, during (peak) and
# after the uploads; the goal is less than 16 MiB of growth after.
#
# Builds the release binary in build/bench (VESK_BUILD_JOBS parallel jobs, default 4). Talks
# only to 127.0.0.1. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
megabytes="${1:-100}"
rounds="${2:-3}"

build_bench_vesk

work="$(mktemp -d /tmp/vesk-upload-bench-XXXXXX)"
vesk_pid=""
peer_pid=""
watcher=""
cleanup() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null || true
  [ -n "$vesk_pid" ] && kill "$vesk_pid" 2>/dev/null || true
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

vesk_port="$(free_port)"
peer_port="$(free_port)"
mkdir -p "$work/home" "$work/cache" "$work/peer"
cat >"$work/openssl.cnf" <<'EOF'
openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MinProtocol = TLSv1.3
Ciphersuites = TLS_AES_128_GCM_SHA256
EOF
export OPENSSL_CONF="$work/openssl.cnf"

start_vesk build/bench/vesk "$vesk_port" XDG_CACHE_HOME="$work/cache" VESK_UPLOAD_MAX_MB=128 \
  OPENSSL_CONF="$OPENSSL_CONF"
token="$(pair_token build/bench/vesk "$vesk_port")"

cat >"$work/peer.py" <<'EOF'
import base64, http.server, json, os, ssl, sys
port, cert, key, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
files = {}

class Upload(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers['Content-Length'])))
        data = base64.b64decode(body['data'], validate=True)
        name = os.path.join(folder, body['upload'])
        if body['offset'] == 0:
            files[name] = open(name, 'wb')
        out = files[name]
        out.write(data)
        received = out.tell()
        if not body['more']:
            out.close()
            del files[name]
        answer = json.dumps({'ok': True, 'pending': True, 'received': received}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json; charset=utf-8')
        self.send_header('Content-Length', str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(('127.0.0.1', port), Upload)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
EOF
python3 "$work/peer.py" "$peer_port" "$cert" "$key" "$work/peer" &
peer_pid=$!

cat >"$work/client.py" <<'EOF'
import base64, http.client, json, os, socket, ssl, sys, time
port, cafile, token, megabytes, upload = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
total = megabytes * 1024 * 1024
piece = 786432 // 4 * 3
payload = b'\x89PNG\r\n\x1a\n' + os.urandom(total - 8)
bodies = []
for offset in range(0, total, piece):
    part = payload[offset:offset + piece]
    bodies.append(json.dumps({'upload': upload, 'offset': offset, 'size': total,
                              'more': offset + len(part) < total,
                              'data': base64.b64encode(part).decode()}).encode())
ctx = ssl.create_default_context(cafile=cafile)

class Conn(http.client.HTTPSConnection):
    def connect(self):
        self.sock = ctx.wrap_socket(socket.create_connection(('127.0.0.1', port)), server_hostname='localhost')

conn = Conn('127.0.0.1', port, timeout=120)
headers = {'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json'}
start = time.perf_counter()
for body in bodies:
    conn.request('POST', '/api/upload', body=body, headers=headers)
    answer = conn.getresponse()
    text = answer.read()
    if answer.status != 200:
        sys.exit('%d %s' % (answer.status, text[:200]))
elapsed = time.perf_counter() - start
suite = conn.sock.cipher()
print(total / elapsed, suite[0], suite[1], len(bodies))
EOF

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$vesk_pid/status"; }
upload() {  # port, id: bytes per second, suite, protocol, requests
  python3 "$work/client.py" "$1" "$cert" "$token" "$megabytes" "$2"
}
sleep 0.5
upload "$vesk_port" warm >/dev/null  # both sides set up their pages and paths once
upload "$peer_port" warm >/dev/null
base_rss="$(rss_kib)"
(
  while kill -0 "$vesk_pid" 2>/dev/null; do
    rss_kib
    sleep 0.05
  done
) >"$work/rss.log" &
watcher=$!
best_vesk=0
best_peer=0
for round in $(seq "$rounds"); do
  read -r v suite protocol requests < <(upload "$vesk_port" "round$round")
  read -r p _ _ _ < <(upload "$peer_port" "round$round")
  echo "round $round: vesk $(python3 -c "print(f'{$v/1e6:.0f}')") MB/s, python3 peer $(python3 -c "print(f'{$p/1e6:.0f}')") MB/s ($requests requests, $protocol $suite)"
  best_vesk="$(python3 -c "print(max($best_vesk, $v))")"
  best_peer="$(python3 -c "print(max($best_peer, $p))")"
done
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
watcher=""
peak_rss="$(sort -n "$work/rss.log" | tail -1)"
sleep 1
after_rss="$(rss_kib)"
stored="$(find "$work/cache/tavro-mobile/uploads" -name '*.png' | wc -l)"
python3 -c "print(f'{$megabytes} MB in 786,432-character chunks: vesk {$best_vesk/1e6:.0f} MB/s, python3 peer {$best_peer/1e6:.0f} MB/s, ratio {$best_vesk/$best_peer:.2f}')"
echo "gateway resident memory: $base_rss KiB before, $peak_rss KiB at the peak, $after_rss KiB after (growth $((after_rss - base_rss)) KiB after, $((peak_rss - base_rss)) KiB at the peak); $stored uploads stored"
