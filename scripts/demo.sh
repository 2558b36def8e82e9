#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the demo host on its
# built-in frames.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target orbel_demo
"$build/tools/demo/orbel_demo" "$@"
