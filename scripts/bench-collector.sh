#!/usr/bin/env bash
# The collector's benchmarks: its work per report and per scrape (Google
# Benchmark), then the collector under a fleet's load over loopback beside
# the bare floor of the same run (a receiver that only counts datagrams):
# accepted/sent at each offered rate, CPU per report, memory per agent and
# /metrics for every agent. Arguments go to the load generator, e.g.
#
#   scripts/bench-collector.sh --agents 10000 --rates 40000,50000,max --seconds 10
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
"$build_dir"/bench/vorn_bench_collector
scripts/isolated.sh "$build_dir"/bench/vorn-collector-load --collector "$build_dir"/vorn-collector "$@"
