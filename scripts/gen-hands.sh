#!/usr/bin/env bash
# Generates hand-pose data with the renderer, in one command.
#
#   bash scripts/gen-hands.sh crops     [N]   N crops per model      -> out/hands/crops/<model>/
#   bash scripts/gen-hands.sh scenes    [N]   N held-out 640x480 scenes (default 2000) -> out/hands/scenes/
#   bash scripts/gen-hands.sh scenes720 [N]   N held-out 1280x720 scenes -> out/hands/scenes720/
#   bash scripts/gen-hands.sh negatives [N]   N held-out frames without hands -> out/hands/negatives/
#   bash scripts/gen-hands.sh sheets          contact sheets -> out/hands/sheets/
#   bash scripts/gen-hands.sh all       [N]   all of the above
#
# Further arguments go to orbel-handrender (for example --seed 7, --model
# G008_15b53e, --threads 4, --out DIR). Installs the build's packages and the
# background photographs first; builds only the renderer, in build-tools/.
set -euo pipefail
cd "$(dirname "$0")/.."
what="${1:-all}"
shift || true
count=""
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then count="$1"; shift; fi

bash scripts/deps.sh
photos="$(bash scripts/deps-tools.sh)"
build="${BUILD_DIR:-build-tools}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORBEL_TOOLS=ON -DORBEL_TESTS=OFF \
      -DORBEL_BENCH=OFF >/dev/null
cmake --build "$build" --target orbel_handrender_cli -j "${JOBS:-3}" >/dev/null
render="$build/tools/handrender/orbel-handrender"

run() {
  local cmd="$1" out="$2" n="$3"; shift 3
  "$render" "$cmd" --photos "$photos" --out "$out" ${n:+--count "$n"} "$@"
}
case "$what" in
  crops)     run crops out/hands/crops "${count:-1000}" "$@" ;;
  scenes)    run scenes out/hands/scenes "${count:-2000}" "$@" ;;
  scenes720) run scenes out/hands/scenes720 "${count:-200}" --size 1280x720 "$@" ;;
  negatives) run negatives out/hands/negatives "${count:-500}" "$@" ;;
  sheets)    run sheet out/hands/sheets "" "$@" ;;
  all)
    run crops out/hands/crops "${count:-1000}" "$@"
    run scenes out/hands/scenes "${count:-2000}" "$@"
    run scenes out/hands/scenes720 "${count:-200}" --size 1280x720 "$@"
    run negatives out/hands/negatives "${count:-500}" "$@"
    run sheet out/hands/sheets "" "$@" ;;
  *) echo "usage: $0 crops|scenes|scenes720|negatives|sheets|all [N] [renderer options]" >&2; exit 2 ;;
esac
