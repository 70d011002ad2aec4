#!/usr/bin/env bash
# The test command: installs the test dependencies, builds, runs every test;
# then builds the unit and probe tests again with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, a build tree of its own) and runs them
# there, and runs every fuzz target for a few seconds (FUZZ_SECONDS, 5 by
# default). Any finding fails the command.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh
scripts/build.sh -DVORN_TESTS=ON -DVORN_BENCH=ON
# The tests run in namespaces of their own (network, IPC, /run), so they never
# meet an agent running on this machine, nor another test run.
(cd "${BUILD_DIR:-build}" && "$root"/scripts/isolated.sh ctest --output-on-failure -j"$(nproc)")

# The sanitizer build: the end-to-end and package tests stay in the main
# build (they run the agent as it ships).
san=${SANITIZE_DIR:-build-sanitize}
CC=clang CXX=clang++ cmake -S . -B "$san" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON -DVORN_TESTS=ON \
  -DVORN_BENCH=OFF
cmake --build "$san" --target vorn_unit_tests vorn_probe_tests vorn_fuzz -j"$(nproc)"
# The Docker table's no-pointer check counts the words whose value falls in a
# mapped range; AddressSanitizer maps 15 TiB of shadow memory, so there any
# figure of that size counts: the check holds in the main build only.
(cd "$san" && "$root"/scripts/isolated.sh ctest --output-on-failure -j"$(nproc)" \
  -E '^DockerTest\.SegmentIsPrivateAndHoldsNoPointers$')
FUZZ_BUILD_DIR=$san FUZZ_SECONDS=${FUZZ_SECONDS:-5} scripts/fuzz.sh
