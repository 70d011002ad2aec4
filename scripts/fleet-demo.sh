#!/usr/bin/env bash
# The fleet layout on one machine: the agent (examples/vorn.conf) reports to
# vorn-collector, which serves /metrics and its status page; Debian's
# Prometheus scrapes it every 5 s. Prints the URLs, then runs until Ctrl-C
# (or for DEMO_SECONDS), and stops all three by pid.
#
#   scripts/fleet-demo.sh [--screenshot FILE]
#
# --screenshot FILE: after two minutes, headless Chromium photographs
# Prometheus graphing the agent's CPU share in user mode, and the demo ends.
set -euo pipefail
cd "$(dirname "$0")/.."
screenshot=
if [ "${1:-}" = --screenshot ] && [ -n "${2:-}" ]; then screenshot=$(realpath -m "$2"); fi
scripts/install-deps.sh
export BUILD_DIR=build-demo
scripts/build.sh -DVORN_TESTS=OFF -DVORN_BENCH=OFF

collector_port=8641 metrics_port=9641 prometheus_port=${PROMETHEUS_PORT:-9090}
dir=$(mktemp -d /tmp/vorn-fleet-demo-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

# The secret goes to the collector in a file only root reads: never on a
# command line.
(umask 077 && awk '$1 == "secret" { print $2 }' examples/vorn.conf >"$dir/secret")
"$BUILD_DIR"/vorn-collector --bind 127.0.0.1 --port "$collector_port" --secret-file "$dir/secret" \
  --metrics "127.0.0.1:$metrics_port" 2>"$dir/collector.log" &
pids+=($!)

cat >"$dir/prometheus.yml" <<EOF
global:
  scrape_interval: 5s
scrape_configs:
  - job_name: vorn
    static_configs:
      - targets: ['127.0.0.1:$metrics_port']
EOF
/usr/bin/prometheus --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" --log.level=warn 2>"$dir/prometheus.log" &
pids+=($!)

"$BUILD_DIR"/vorn --config examples/vorn.conf --conf-glob 'examples/vorn.d/*.conf' >"$dir/agent.log" 2>&1 &
pids+=($!)

cat <<EOF
agent       reports every $(awk '$1 == "interval" { print $2 }' examples/vorn.conf) s to 127.0.0.1:$collector_port (udp)
collector   status page  http://127.0.0.1:$metrics_port/
            exposition   http://127.0.0.1:$metrics_port/metrics
prometheus  http://127.0.0.1:$prometheus_port/graph?g0.expr=vorn_cpu_user_ratio&g0.tab=0
logs        $dir
EOF

if [ -n "$screenshot" ]; then
  sleep 120
  profile=$(mktemp -d)
  query='g0.expr=vorn_cpu_user_ratio&g0.tab=0&g0.range_input=2m'
  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$profile" --hide-scrollbars \
    --window-size=1280,900 --virtual-time-budget=15000 --screenshot="$screenshot" \
    "http://127.0.0.1:$prometheus_port/graph?$query" 2>/dev/null
  rm -rf "$profile"
  echo "screenshot: $screenshot"
  exit 0
fi
if [ -n "${DEMO_SECONDS:-}" ]; then sleep "$DEMO_SECONDS"; else wait "${pids[0]}"; fi
