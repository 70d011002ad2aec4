#!/usr/bin/env bash
# The test command: installs the test dependencies, builds, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh
scripts/build.sh -DVORN_TESTS=ON -DVORN_BENCH=ON
cd "${BUILD_DIR:-build}"
# The tests run in namespaces of their own (network, IPC, /run), so they never
# meet an agent running on this machine, nor another test run.
"$root"/scripts/isolated.sh ctest --output-on-failure -j"$(nproc)"
