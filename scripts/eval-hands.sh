#!/usr/bin/env bash
# A detector's figures on held-out rendered scenes and no-hand photographs,
# in one command:
#
#   bash scripts/eval-hands.sh [harness options]
#
# for example --model G008_15b53e, --orientations 0,1, or --backend engine
# --sequences 10 for the engine with tracking figures. Renders the default
# held-out sets first when they are missing (out/hands/scenes,
# out/hands/negatives) and writes table.csv, table.md, confusion.csv and
# pr.png to out/hands/eval/ (or --out DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f out/hands/scenes/truth.csv ] || bash scripts/gen-hands.sh scenes
[ -f out/hands/negatives/images.txt ] || bash scripts/gen-hands.sh negatives
build="${BUILD_DIR:-build-tools}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORBEL_TOOLS=ON -DORBEL_TESTS=OFF \
      -DORBEL_BENCH=OFF >/dev/null
cmake --build "$build" --target orbel_harness_cli -j "${JOBS:-3}" >/dev/null
args=(--scenes out/hands/scenes --negatives out/hands/negatives)
[[ " $* " == *" --out "* ]] || args+=(--out out/hands/eval)
"$build/tools/harness/orbel-harness" "${args[@]}" "$@"
