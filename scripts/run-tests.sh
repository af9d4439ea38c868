#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; ends with how long each stage took.
# Arguments go to ctest (for example -R NAME).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
stages=()
# Runs a command as a named stage and notes its seconds; returns the command's status.
stage() {
  local name=$1 start=$SECONDS code=0
  shift
  "$@" || code=$?
  stages+=("$name $((SECONDS - start)) s")
  return "$code"
}
stage setup "$top/scripts/setup.sh"
stage build "$top/scripts/build.sh"
cd "$top/build"
# Most tests wait on clocks, sockets and the programs they start rather than on the processor,
# so four run per core; the long ones start first.
code=0
stage tests ctest --output-on-failure -j"$((4 * $(nproc)))" -LE 'bench|fuzz' "$@" || code=$?
echo "Stages: ${stages[*]}"
exit "$code"
