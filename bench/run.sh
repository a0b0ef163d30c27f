#!/usr/bin/env bash
# Builds and runs the benchmarks against the local HTTPS test server and the stand-in tool,
# and prints their figures. Needs the set-up of ./setup.sh build first.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target bench_flasher -j "$(nproc)" >/dev/null
QT_QPA_PLATFORM=offscreen ./build/bench/bench_flasher 2> >(grep -v -e propagateSizeHints -e XDG_RUNTIME_DIR >&2)
