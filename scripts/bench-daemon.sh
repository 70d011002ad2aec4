#!/usr/bin/env bash
# The real daemon's cost over time: the built agent at interval 15 (parent
# and worker) beside the reference collector, in private namespaces, for
# SECONDS (default 180) after a short settling time. Prints the CPU both
# processes used per second of wall time (from /proc/PID/schedstat, in
# nanoseconds), their wake-ups (context switches) and resident sets.
#
#   scripts/bench-daemon.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${BUILD_DIR:-build}" && pwd)
seconds=${1:-180}
exec scripts/isolated.sh bash -s "$build" "$seconds" <<'INNER'
set -euo pipefail
build=$1 seconds=$2
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$dir"' EXIT
printf 'id 1\ninterval 15\naddress 127.0.0.1\nport 8641\n' >"$dir/vorn.conf"
"$build/vorn-collector" --port 8641 >"$dir/collector.log" 2>&1 &
"$build/vorn" --config "$dir/vorn.conf" --conf-glob "$dir/none/*.conf" >"$dir/agent.log" 2>&1 &
agent=$!
sleep 5
worker=$(cat "/proc/$agent/task/$agent/children" | awk '{print $1}')
pids="$agent $worker"
cpu_ns() { local s=0 p; for p in $pids; do s=$((s + $(awk '{print $1}' "/proc/$p/schedstat"))); done; echo $s; }
switches() { local s=0 p; for p in $pids; do s=$((s + $(awk '/ctxt_switches/ {n += $2} END {print n}' "/proc/$p/status"))); done; echo $s; }
c0=$(cpu_ns) w0=$(switches) t0=$(date +%s%N)
sleep "$seconds"
c1=$(cpu_ns) w1=$(switches) t1=$(date +%s%N)
rss=0
for p in $pids; do rss=$((rss + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status"))); done
reports=$(grep -c '"signature"' "$dir/collector.log" || true)
awk -v c=$((c1 - c0)) -v t=$((t1 - t0)) -v w=$((w1 - w0)) -v r="$rss" -v n="$reports" -v s="$seconds" 'BEGIN {
  printf "daemon interval 15 over %d s: cpu_us_per_second=%.1f wakeups=%d reports=%d rss_kib=%d\n", s, c / 1000 / (t / 1e9), w, n, r
}'
INNER
