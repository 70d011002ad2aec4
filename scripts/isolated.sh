#!/usr/bin/env bash
# Runs a command in namespaces of its own: a private network with only the
# loopback up, private System V IPC, private process ids (with their own
# /proc) and a private /run, so /var/run/vorn.pid, the agent's segments,
# ports and processes cannot meet another agent or test run.
#
#   scripts/isolated.sh ctest --output-on-failure
set -euo pipefail
exec unshare --net --ipc --pid --mount --propagation private --fork --mount-proc -- bash -c '
  mount -t tmpfs -o mode=0755 tmpfs /run
  ip link set lo up
  # Not exec: this shell stays process 1 of the namespace and reaps the
  # processes orphaned there, as init does.
  "$@"
  exit $?' isolated "$@"
