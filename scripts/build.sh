#!/usr/bin/env bash
# Configures and builds Tolvane into build/ (Release with debug info), with Ninja where it is
# installed, else make. A build/ that was configured with the other generator is configured
# anew; compiles go through ccache where it is installed; build/run/ (the settings and logs of run-service.sh) stays as it is.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
generator="Unix Makefiles"
command -v ninja >/dev/null && generator=Ninja
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$top" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
