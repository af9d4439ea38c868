#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in the foreground.
# The service keeps qmmusic.ini and logs/ beside its executable (build/run/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
mkdir -p "$top/build/run"
cp "$top/build/src/service/tolvane" "$top/build/run/tolvane"
exec "$top/build/run/tolvane"
