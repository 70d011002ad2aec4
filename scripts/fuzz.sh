#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/fuzz_<name>.cpp, with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs them one after
# the other, each for ${FUZZ_SECONDS:-60} seconds or, when FUZZ_RUNS is set,
# for that many inputs. Any finding (a crash, a sanitizer report, a hang, a
# leak, runaway memory) stops the run with the failing input saved beside the
# corpus; the script then fails.
#
#   scripts/fuzz.sh                    every target
#   scripts/fuzz.sh nxjson http        those targets
#   FUZZ_RUNS=10000000 scripts/fuzz.sh config
#
# Each target's corpus starts from the files of tests/data that its source
# names on a "// seeds:" line (every file there when it names none) and
# keeps what the runs find, in ${FUZZ_BUILD_DIR:-build-sanitize}/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${FUZZ_BUILD_DIR:-build-sanitize}

all=()
for f in tests/fuzz/fuzz_*.cpp; do
  n=$(basename "$f" .cpp)
  all+=("${n#fuzz_}")
done
targets=("$@")
if [ "${#targets[@]}" -eq 0 ] || [ "${targets[0]}" = all ]; then targets=("${all[@]}"); fi
for t in "${targets[@]}"; do
  if [ ! -f "tests/fuzz/fuzz_$t.cpp" ]; then
    echo "fuzz.sh: no fuzz target '$t' (${all[*]})" >&2
    exit 2
  fi
done

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON \
  -DVORN_TESTS=ON -DVORN_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}" -j"$(nproc)"

if [ -n "${FUZZ_RUNS:-}" ]; then
  limit=(-runs="$FUZZ_RUNS")
else
  limit=(-max_total_time="${FUZZ_SECONDS:-60}")
fi
for t in "${targets[@]}"; do
  out=$build/fuzz/$t
  mkdir -p "$out/corpus"
  seeds=$(sed -n 's|^// seeds: *||p' "tests/fuzz/fuzz_$t.cpp" | head -1)
  [ -n "$seeds" ] || seeds='*'
  if [ "$seeds" != none ]; then
    for s in $seeds; do
      for f in "$root"/tests/data/$s; do
        if [ -f "$f" ]; then cp "$f" "$out/corpus/"; fi
      done
    done
  fi
  echo "fuzz.sh: $t (${limit[*]})"
  # Standard output and error of the parsers are closed (some print each
  # line they refuse); the fuzzer's own report still shows, in the log.
  log=$out/log.txt
  set +e
  "$build/tests/fuzz/fuzz_$t" "${limit[@]}" -timeout=10 -rss_limit_mb=1024 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" >"$log" 2>&1
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "fuzz.sh: $t found a fault (exit $rc); the input is in $out/, the log in $log" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" | tr '\n' ' '
  echo
done
