#!/usr/bin/env bash
# Builds a fuzz target with clang (libFuzzer and AddressSanitizer) and runs
# it for ${FUZZ_SECONDS:-60} seconds, or for ${FUZZ_RUNS} inputs when that is
# set:
#
#   scripts/fuzz.sh            the JSON reader (tests/fuzz/fuzz_nxjson.cpp)
#   scripts/fuzz.sh report     the collector's report decoder (tests/fuzz/fuzz_report.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-nxjson}
out=${BUILD_DIR:-build}/fuzz
case "$target" in
  nxjson)
    sources=(tests/fuzz/fuzz_nxjson.cpp src/nxjson.cpp src/vorn_json.cpp)
    flags=(-Isrc)
    seeds=(tests/data/*.json)
    ;;
  report)
    sources=(tests/fuzz/fuzz_report.cpp tools/collector_report.cpp tools/collector_metrics.cpp
             tools/collector_metric_table.cpp tools/collector_store.cpp)
    flags=(-Itools -lcrypto)
    seeds=(tests/data/*.bson)
    ;;
  *)
    echo "fuzz.sh: no fuzz target '$target' (nxjson, report)" >&2
    exit 2
    ;;
esac
corpus=$out/corpus-$target
mkdir -p "$corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address "${sources[@]}" "${flags[@]}" -o "$out/fuzz_$target"
cp "${seeds[@]}" "$corpus/" 2>/dev/null || true
if [ -n "${FUZZ_RUNS:-}" ]; then
  limit=(-runs="$FUZZ_RUNS")
else
  limit=(-max_total_time="${FUZZ_SECONDS:-60}")
fi
"$out/fuzz_$target" "${limit[@]}" -close_fd_mask=2 -print_final_stats=1 "$corpus"
