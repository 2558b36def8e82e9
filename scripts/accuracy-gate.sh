#!/usr/bin/env bash
# The accuracy gate of the built-in hand-pose models: a fixed held-out set of
# rendered scenes and a fixed set of no-hand frames of the held-out
# photographs, measured with the harness, against floors a little below the
# figures the shipped models reach (docs/models.md). Fails when any figure
# is worse than its floor, so that no change to the models, the cascade
# runtime or the engine breaks them unnoticed.
#
#   bash scripts/accuracy-gate.sh
#
# Environment: BUILD_DIR (build-tools), GATE_REUSE_BUILD (0), THREADS (4), GATE_OUT
# (out/gate).
# Takes a few minutes on 4 cores: 60 scenes, 60 scenes of near hands and 40
# photographs; the cascades alone and the engine with every pose registered.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build-tools}"
out="${GATE_OUT:-out/gate}"
threads="${THREADS:-4}"
photos="$(bash scripts/deps-tools.sh)"
# GATE_REUSE_BUILD=1 takes BUILD_DIR as it is configured (CI passes the
# suite's own build, which has the tools) instead of configuring a Release
# build of the tools.
if [ "${GATE_REUSE_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORBEL_TOOLS=ON -DORBEL_TESTS=OFF \
        -DORBEL_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target orbel_handrender_cli orbel_harness_cli -j "${JOBS:-4}" >/dev/null
render="$build/tools/handrender/orbel-handrender"
harness="$build/tools/harness/orbel-harness"

# The sets: held-out photographs, seeds of their own. Rendered anew each
# time (seconds), so that they always match the renderer. The near scenes
# hold hands inside the engine's default search.
rm -rf "$out"
"$render" scenes --out "$out/scenes" --count 60 --photos "$photos" --seed 7001 \
  --threads "$threads" 2>/dev/null
"$render" scenes --out "$out/near" --count 60 --photos "$photos" --seed 7002 --far-mm 330 \
  --threads "$threads" 2>/dev/null
"$render" negatives --out "$out/negatives" --count 40 --photos "$photos" --seed 7001 \
  --threads "$threads" 2>/dev/null

# The cascades alone (each model in its own orientation), then the engine
# with every pose registered, as a host using all of them runs it on
# unrelated stills (both orientations searched in every frame), at its
# default search size and sensitivity on the hands inside its range.
models=(G001_bd9016 G001_fa4266_O G002_2bafe5_P G002_ac55fd G008_15b53e G016_86bc34
        G032_86a3c4 G032_ade801_O G101_cdf68c G102_564c4d G141_1a27b0 G141_d0691f_O
        G201_e7c29b G229_124f60 G229_6aa37b_O G501_9c1739)
printf '%s\n' "${models[@]}" | xargs -P "$threads" -I{} "$harness" --scenes "$out/scenes" \
  --negatives "$out/negatives" --model {} --out "$out/cascade/{}" 2>>"$out/cascade.log" >/dev/null
cat "$out"/cascade/*/table.csv | awk 'NR == 1 || !/^detector,/' >"$out/cascade.csv"
"$harness" --scenes "$out/near" --negatives "$out/negatives" --out "$out/engine" \
  --backend engine --register all --min-box 0.4 2>"$out/engine.log"

# Floors: detector, least recall, most false positives per frame on the
# scenes, most per frame on the photographs ("-": not checked, fewer than 3
# instances). Set from the shipped models' figures on these sets: recall one
# instance lower, false positives a quarter higher plus a little. The sets
# are the same on every run, so the figures move only when the models, the
# renderer, the runtime or the engine do.
floors() {
  cat <<'EOF'
G001_bd9016 0.79 4.22 3.13
G001_fa4266_O - 3.78 2.61
G002_2bafe5_P 0.39 2.61 1.86
G002_ac55fd 0.79 2.42 1.90
G008_15b53e 0.66 13.50 10.63
G016_86bc34 - 1.95 1.46
G032_86a3c4 - 4.27 2.66
G032_ade801_O - 8.26 6.68
G101_cdf68c 0.66 2.91 2.26
G102_564c4d - 2.66 1.96
G141_1a27b0 0.44 6.05 4.40
G141_d0691f_O - 21.38 14.24
G201_e7c29b - 8.13 4.55
G229_124f60 - 1.31 0.35
G229_6aa37b_O - 2.57 1.71
G501_9c1739 0.88 9.39 4.60
P001 0.00 0.125 0.050
P002 - 0.105 0.100
P008 - 0.292 0.250
P016 0.00 0.017 0.025
P032 - 0.188 0.050
P101 0.50 0.067 0.076
P102 - 0.050 0.040
P141 - 0.334 0.188
P201 - 0.334 0.219
P229 0.79 0.067 0.025
EOF
}

fail=0
check() {
  local table="$1"
  while read -r name recall fp_scenes fp_photos; do
    [ -z "$name" ] && continue
    local row
    row="$(awk -F, -v n="$name" '$1 == n || $1 == "engine+all:" n' "$table")"
    if [ -z "$row" ]; then
      continue
    fi
    # detector,pose,orientations,frames,instances,hits,false_positives,misses,ignored,
    # recall,precision,fp_per_frame,average_precision,negative_frames,negative_fp_per_frame,...
    local got_recall got_fp got_neg
    got_recall="$(echo "$row" | cut -d, -f10)"
    got_fp="$(echo "$row" | cut -d, -f12)"
    got_neg="$(echo "$row" | cut -d, -f15)"
    local verdict=ok
    if [ "$recall" != - ] && awk -v a="$got_recall" -v b="$recall" 'BEGIN { exit !(a < b) }'; then
      verdict=FAIL
    fi
    if [ "$fp_scenes" != - ] && awk -v a="$got_fp" -v b="$fp_scenes" 'BEGIN { exit !(a > b) }'; then
      verdict=FAIL
    fi
    if [ "$fp_photos" != - ] && awk -v a="$got_neg" -v b="$fp_photos" 'BEGIN { exit !(a > b) }'; then
      verdict=FAIL
    fi
    printf '%-6s %-22s recall %s (floor %s), FP per frame %s (at most %s), photographs %s (at most %s)\n' \
      "$verdict" "$name" "$got_recall" "$recall" "$got_fp" "$fp_scenes" "$got_neg" "$fp_photos"
    [ "$verdict" = ok ] || fail=1
  done
}
echo "== cascades alone"
check "$out/cascade.csv" < <(floors | grep "^G")
echo "== engine, every pose registered"
check "$out/engine/table.csv" < <(floors | grep "^P")
if [ $fail -ne 0 ]; then
  echo "accuracy gate: a figure is below its floor (tables in $out)" >&2
  exit 1
fi
echo "accuracy gate: every figure at or above its floor"
