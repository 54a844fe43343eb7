# Steps the benchmark scripts share; sourced, not run. Each script keeps its own folder $work
# (with $work/home as the gateway's home) and its cleanup trap, which kills $vesk_pid.

# A free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_vesk BINARY PORT [NAME=value...]: `vesk serve --host 127.0.0.1` in a clean environment
# with the home $work/home (and the extra variables), its output in $work/vesk.log; sets
# vesk_pid, cert and key, and waits until it listens.
start_vesk() {
  local binary="$1" port="$2"
  shift 2
  env -i HOME="$work/home" XDG_CONFIG_HOME="$work/home/cfg" PATH=/usr/bin:/bin "$@" \
    "$binary" serve --host 127.0.0.1 --port "$port" >"$work/vesk.log" 2>&1 &
  vesk_pid=$!
  for _ in $(seq 100); do
    grep -q "vesk listening on" "$work/vesk.log" && break
    sleep 0.1
  done
  grep -q "vesk listening on" "$work/vesk.log" || { cat "$work/vesk.log"; exit 1; }
  cert="$work/home/cfg/tavro-mobile/cert.pem"
  key="$work/home/cfg/tavro-mobile/key.pem"
}

# pair_token BINARY PORT [pair options...]: the bearer token of a device paired with a code
# from `vesk pair`, redeemed over TLS.
pair_token() {
  local code binary="$1" port="$2"
  shift 2
  code="$(env -i HOME="$work/home" XDG_CONFIG_HOME="$work/home/cfg" PATH=/usr/bin:/bin \
    "$binary" pair "$@" | python3 -c '
import re, sys
found = re.findall(r"^ +(\d{4}) (\d{4})$", sys.stdin.read(), re.M)
print("".join(found[-1]))')"
  curl -sk -X POST -H 'Content-Type: application/json' \
    -d "{\"code\": \"$code\", \"name\": \"bench\"}" "https://127.0.0.1:$port/api/pair" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])'
}

# build_bench_vesk: the optimised program of the benchmarks build, build/bench/vesk
# (VESK_BUILD_JOBS parallel jobs, default 4).
build_bench_vesk() {
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON -DVESK_TESTS=OFF >/dev/null
  cmake --build build/bench -j "${VESK_BUILD_JOBS:-4}" --target vesk >/dev/null
}
