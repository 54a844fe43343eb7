#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/ from their corpora, side by side, then merges each corpus.
#
#   tools/fuzz.sh [target ...]      every target when none is named
#
# Each target runs for its time in minutes (FUZZ_NET_MINUTES for the network and relay targets,
# 30 by default; FUZZ_MINUTES for the others, 10), at most FUZZ_JOBS at once (the processor count),
# with -timeout=5 -rss_limit_mb=2048 and its fuzz/<target>.options. New inputs go to a work
# folder; afterwards the corpus and those are merged (-merge=1) into fuzz/corpus/<target>,
# kept at most FUZZ_CORPUS_MAX_BYTES (1 MiB). A crash, leak, failed check, timeout or memory
# overrun leaves its input in build/fuzz/findings/<target>/. The closing table gives per
# target the minutes run, executions per second, edges covered and the corpus size.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${FUZZ_BUILD:-build/fuzz}
net_minutes=${FUZZ_NET_MINUTES:-30}
other_minutes=${FUZZ_MINUTES:-10}
jobs=${FUZZ_JOBS:-$(nproc)}
corpus_max=${FUZZ_CORPUS_MAX_BYTES:-1048576}
# Reached before or without authentication, or from the relay.
net_targets=" httpparse wsframe ws_answer hosted_reply push_status relay_frame base64 control_args "

if [ ! -d "$build" ]; then
  CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DVESK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
[ -n "${FUZZ_NO_BUILD:-}" ] || cmake --build "$build" -j "$jobs" >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

work="$build/campaign"
findings="$build/findings"
mkdir -p "$work" "$findings"

option() {  # option <target> <name>: the value in fuzz/<target>.options, if any
  local file="fuzz/$1.options"
  [ -f "$file" ] || return 0
  sed -n "s/^[[:space:]]*$2[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p" "$file" | head -n1
}

folder_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

run_one() {
  local target=$1 minutes=$other_minutes
  [[ "$net_targets" == *" $target "* ]] && minutes=$net_minutes
  local max_len; max_len=$(option "$target" max_len)
  local out="$work/$target"
  rm -rf "$out" "$findings/$target"
  mkdir -p "$out/new" "$findings/$target" "fuzz/corpus/$target"
  local start; start=$(date +%s)
  # -fork=0: one process; a finding ends the run early and is counted as such.
  nice -n "${FUZZ_NICE:-10}" "$build/fuzz_$target" "$out/new" "fuzz/corpus/$target" \
    -max_total_time="$(awk -v m="$minutes" 'BEGIN { print int(m * 60) }')" -timeout=5 -rss_limit_mb=2048 ${max_len:+-max_len=$max_len} \
    -print_final_stats=1 -artifact_prefix="$findings/$target/" >"$out/log" 2>&1 || true
  echo $(( $(date +%s) - start )) >"$out/seconds"
  # The corpus and the new inputs, merged into a fresh folder that then replaces the corpus.
  mkdir -p "$out/merged"
  "$build/fuzz_$target" -merge=1 ${max_len:+-max_len=$max_len} -timeout=5 -rss_limit_mb=2048 \
    "$out/merged" "fuzz/corpus/$target" "$out/new" >"$out/merge.log" 2>&1 || true
  if [ -n "$(ls -A "$out/merged")" ]; then
    # Largest inputs go first when the corpus is over its budget.
    local total; total=$(folder_bytes "$out/merged")
    while [ "$total" -gt "$corpus_max" ]; do
      local biggest; biggest=$(ls -S "$out/merged" | head -n1)
      total=$((total - $(stat -c %s "$out/merged/$biggest")))
      rm -f "$out/merged/$biggest"
    done
    rm -rf "fuzz/corpus/$target"
    mv "$out/merged" "fuzz/corpus/$target"
  fi
}

running=0
for target in "${targets[@]}"; do
  [ -x "$build/fuzz_$target" ] || { echo "no target $target: skipped" >&2; continue; }
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

printf '%-20s %8s %10s %8s %8s %10s %s\n' target minutes exec/s edges inputs bytes findings
for target in "${targets[@]}"; do
  out="$work/$target"
  [ -f "$out/seconds" ] || continue
  secs=$(cat "$out/seconds")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -n1)
  rate=$(( ${execs:-0} / (secs > 0 ? secs : 1) ))
  edges=$(grep -o 'cov: [0-9]*' "$out/log" | tail -n1 | cut -d' ' -f2)
  inputs=$(find "fuzz/corpus/$target" -type f | wc -l)
  bytes=$(folder_bytes "fuzz/corpus/$target")
  found=$(find "$findings/$target" -type f | wc -l)
  printf '%-20s %8.1f %10s %8s %8s %10s %s\n' "$target" "$(echo "$secs / 60" | bc -l)" "$rate" "${edges:-?}" \
    "$inputs" "$bytes" "$found"
done
