#!/usr/bin/env bash
# Builds a fuzz target with clang (libFuzzer and AddressSanitizer) and runs
# it for ${FUZZ_SECONDS:-60} seconds, or for ${FUZZ_RUNS} inputs when that is
# set:
#
#   scripts/fuzz.sh            the JSON reader (tests/fuzz/fuzz_nxjson.cpp)
#   scripts/fuzz.sh report     the collector's report decoder (tests/fuzz/fuzz_report.cpp),
#                              with the agent's library built by clang in a CMake build of its own
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-nxjson}
out=${BUILD_DIR:-build}/fuzz
mkdir -p "$out"
case "$target" in
  nxjson)
    clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address -Isrc \
      tests/fuzz/fuzz_nxjson.cpp src/nxjson.cpp src/vorn_json.cpp -o "$out/fuzz_nxjson"
    seeds=(tests/data/*.json)
    ;;
  report)
    sanitize="-g -O1 -fsanitize=address,fuzzer-no-link"
    cmake -S . -B "$out/clang" -DCMAKE_BUILD_TYPE=None -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" \
      -DVORN_TESTS=OFF -DVORN_BENCH=OFF -DVORN_FUZZ=ON >/dev/null
    cmake --build "$out/clang" -j"$(nproc)" --target fuzz_report
    cp "$out/clang/fuzz_report" "$out/fuzz_report"
    seeds=(tests/data/*.bson)
    ;;
  *)
    echo "fuzz.sh: no fuzz target '$target' (nxjson, report)" >&2
    exit 2
    ;;
esac
corpus=$out/corpus-$target
mkdir -p "$corpus"
cp "${seeds[@]}" "$corpus/" 2>/dev/null || true
if [ -n "${FUZZ_RUNS:-}" ]; then
  limit=(-runs="$FUZZ_RUNS")
else
  limit=(-max_total_time="${FUZZ_SECONDS:-60}")
fi
"$out/fuzz_$target" "${limit[@]}" -close_fd_mask=2 -print_final_stats=1 "$corpus"
