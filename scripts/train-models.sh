#!/usr/bin/env bash
# Trains the built-in hand-pose models from fixed seeds and regenerates their
# sources, in one command.
#
#   bash scripts/train-models.sh [MODEL|all] [trainer options]
#
# Writes models/<model>.cpp, and <out>/<model>.cascade (exact text form, for
# `orbel-trainer generate`) and <out>/<model>.log (one line per stage: trees,
# threshold, hit rate, false-alarm rate, negatives used by source, time; then
# per stage the share of held-out crops, no-hand windows and other poses'
# crops still accepted), with <out> = $TRAIN_OUT (default out/train). Further arguments go to
# `orbel-trainer train` (for example --positives 2000 --seed 3).
# Environment: THREADS per model (4), PARALLEL models side by side (1),
# BUILD_DIR (build-tools), NICE (10). The shipped set was trained with
# PARALLEL=4 THREADS=2 (3 for the last retraining; the result does not depend
# on it). A few models take options of their own (model_options below);
# options given here come after them and win.
#
# With the same seed, options and photographs the result is the same for any
# thread count, unless --mine-seconds caps the mining by time.
#
# A model whose run was killed continues from <out>/<model>.checkpoint (the
# state after its last finished stage) when the options match, and gives the
# model a straight run gives; --resume 0 starts afresh. --stop-after N ends
# each run after N more stages, to split a long training over several runs.
#
#   bash scripts/train-models.sh balance [MODEL|all]
#
# Moves each model's last stage threshold so that it accepts the window
# count per hand of its pose that the engine's balancing factor expects
# (balance_windows below; measured on fresh renders over the training
# photographs) and regenerates models/<model>.cpp and <out>/<model>.cascade.
# A model that gives fewer keeps its threshold (--lower 1 would lower it,
# with as many more false positives). (--stages 3 moves the last three
# together; it did not do better.)
# Run after training; running it again changes nothing.
#
#   bash scripts/train-models.sh validate
#
# Runs the engine with every pose registered, at sensitivity 9, on
# validation sets rendered over the training photographs (seeds of their
# own): 1600 scenes of near hands at the default search (VAL_NEAR) and 400
# scenes at search size 0.125 (VAL_SCENES), with 400 no-hand frames
# (VAL_NEGATIVES). Settings (the balancing counts, the sensitivity) are
# chosen here, so that the held-out part stays unseen until the choice is
# made. Writes <out>/validate/{engine-s9,engine-0125-s9} and prints per run
# the hands boxed with their own pose and the false positives per frame.
#
#   bash scripts/train-models.sh eval [MODEL|all]
#
# Measures the built-in models (as compiled now) with the harness on
# held-out rendered scenes and photographs without hands (SCENES 400,
# NEGATIVES 200), and writes <out>/eval/<model>/{table.md,table.csv,
# confusion.csv,pr.png}, copying the plots to docs/models/<model>_pr.png.
# With `all` it then runs the engine with every pose registered, at the
# default search size on the hands inside its range in scenes of near hands
# (<out>/eval/engine) and at search size 0.125 on all hands of the scenes
# (<out>/eval/engine-0125), both again at sensitivity 9 (engine-s9,
# engine-0125-s9). Both orientations are searched in every frame (the
# frames are unrelated).
set -euo pipefail
cd "$(dirname "$0")/.."
which="${1:-all}"
shift || true
evaluate=0
balance=0
validate=0
if [ "$which" = validate ]; then
  validate=1
  which=all
elif [ "$which" = eval ]; then
  evaluate=1
  which="${1:-all}"
  shift || true
elif [ "$which" = balance ]; then
  balance=1
  which="${1:-all}"
  shift || true
fi

photos="$(bash scripts/deps-tools.sh)"
build="${BUILD_DIR:-build-tools}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORBEL_TOOLS=ON -DORBEL_TESTS=OFF \
      -DORBEL_BENCH=OFF >/dev/null
cmake --build "$build" --target orbel_trainer_cli -j "${JOBS:-4}" >/dev/null
trainer="$(pwd)/$build/tools/trainer/orbel-trainer"
[[ "$build" = /* ]] && trainer="$build/tools/trainer/orbel-trainer"
out="${TRAIN_OUT:-out/train}"
mkdir -p "$out"

models=(G001_bd9016 G001_fa4266_O G002_2bafe5_P G002_ac55fd G008_15b53e G016_86bc34
        G032_86a3c4 G032_ade801_O G101_cdf68c G102_564c4d G141_1a27b0 G141_d0691f_O
        G201_e7c29b G229_124f60 G229_6aa37b_O G501_9c1739)
[ "$which" != all ] && models=("$which")

# The engine scores a pose's merged box by its window count times the pose's
# balancing factor (0.59 for the open hand's back, 0.93 for the fist, 0.83
# for the V sign, 0.87 for the L shape, 1 for the others), and the higher
# score wins a hand two poses claim. So each model gives at most 60 /
# factor accepted windows per hand of its pose, what the open hand's back
# gives (the trained models gave 31 to 86 weighed; docs/models.md); the
# models that give fewer keep theirs. (With 40 for every model the open hand's
# back lost its moving hands to the V sign.) The tight-box and the fingertip
# models are not weighed against the others. Some counts differ, each chosen
# with every pose registered on near scenes and frames over the training
# photographs (below).
balance_windows() {
  case "$1" in
    G001_*) echo 101.7 ;;
    G008_*) echo 64.5 ;;
    G032_*) echo 72.3 ;;
    G102_*) echo 69.0 ;;
    # The turned palm came down 12.6 points of held-out crops for 1.4 times
    # fewer window false alarms: it keeps its count.
    G002_2bafe5_P | G501_* | G229_6aa37b_O) echo 0 ;;
    # The index finger up and the OK sign gave most of the boxes on
    # photographs without hands: 40 cut them from 0.160 and 0.155 a frame to
    # 0.010 and 0.050 (every pose registered, sensitivity 9) for one pointing
    # hand of 16 in range.
    G141_1a27b0 | G201_e7c29b) echo 40 ;;
    # The palm and the open hand's back, the pointing hand and the L shape
    # take each other's hands by the windows each gives on the other's: with
    # the palm at 78, the flat hand at its trained 75.5 and the pointing hand
    # at 42, 373 hands of 605 take their own pose instead of 353.
    G229_124f60) echo 78 ;;
    G016_86bc34) echo 0 ;;
    G002_ac55fd) echo 42 ;;
    *) echo 60 ;;
  esac
}

if [ $balance -eq 1 ]; then
  for m in "${models[@]}"; do
    w="$(balance_windows "$m")"
    [ "$w" = 0 ] && continue
    nice -n "${NICE:-10}" "$trainer" balance --model "$m" --photos "$photos" --windows "$w" \
      --threads "${THREADS:-4}" --out "$out" --src models "$@" 2>/dev/null
  done | tee -a "$out/balance.log"
  exit 0
fi

# The renderer and the harness, for the validation and the held-out runs.
if [ $validate -eq 1 ] || [ $evaluate -eq 1 ]; then
  cmake --build "$build" --target orbel_handrender_cli orbel_harness_cli -j "${JOBS:-4}" >/dev/null
  render="$(dirname "$trainer")/../handrender/orbel-handrender"
  harness="$(dirname "$trainer")/../harness/orbel-harness"
fi

# The engine with every pose registered on the sets of folder $1 (near,
# scenes, negatives): at its default search size on the hands of the near
# scenes inside its range (0.4 of the frame's shorter side: inside every
# pose's range there), and at search size 0.125 on every hand of the scenes.
# Writes $1/engine$2 and $1/engine-0125$2; further arguments go to the harness.
engine_runs() {
  local sets="$1" tag="$2"
  shift 2
  nice -n "${NICE:-10}" "$harness" --scenes "$sets/near" --negatives "$sets/negatives" \
    --backend engine --register all --min-box 0.4 "$@" --out "$sets/engine$tag" 2>/dev/null
  nice -n "${NICE:-10}" "$harness" --scenes "$sets/scenes" --negatives "$sets/negatives" \
    --backend engine --register all --search-size 0.125 "$@" --out "$sets/engine-0125$tag" \
    2>/dev/null
}

if [ $validate -eq 1 ]; then
  va="$out/validate"
  [ -f "$va/near/truth.csv" ] ||
    "$render" scenes --out "$va/near" --count "${VAL_NEAR:-1600}" --photos "$photos" \
      --split train --seed 12 --far-mm 330 --threads "${THREADS:-4}"
  [ -f "$va/scenes/truth.csv" ] ||
    "$render" scenes --out "$va/scenes" --count "${VAL_SCENES:-400}" --photos "$photos" \
      --split train --seed 13 --threads "${THREADS:-4}"
  [ -f "$va/negatives/images.txt" ] ||
    "$render" negatives --out "$va/negatives" --count "${VAL_NEGATIVES:-400}" \
      --photos "$photos" --split train --seed 12 --threads "${THREADS:-4}"
  engine_runs "$va" -s9 --sensitivity 9
  for run in engine-s9 engine-0125-s9; do
    # table.csv: hits in column 6, instances 5, FP per frame 12, on the photographs 15.
    awk -F, -v run="$run" 'NR > 1 { h += $6; n += $5; fp += $12; neg += $15 }
      END { printf "%s: %d of %d hands with their own pose, FP per frame %.3f (scenes), %.3f (photographs)\n",
            run, h, n, fp, neg }' "$va/$run/table.csv"
  done
  exit 0
fi

if [ $evaluate -eq 1 ]; then
  ev="$out/eval"
  # Held-out sets: photographs of the held-out part, seeds other than training's.
  [ -f "$ev/scenes/truth.csv" ] ||
    "$render" scenes --out "$ev/scenes" --count "${SCENES:-400}" --photos "$photos" --seed 1 \
      --threads "${THREADS:-4}"
  [ -f "$ev/near/truth.csv" ] ||
    "$render" scenes --out "$ev/near" --count "${SCENES:-400}" --photos "$photos" --seed 2 \
      --far-mm 330 --threads "${THREADS:-4}"
  [ -f "$ev/negatives/images.txt" ] ||
    "$render" negatives --out "$ev/negatives" --count "${NEGATIVES:-200}" --photos "$photos" \
      --seed 1 --threads "${THREADS:-4}"
  mkdir -p docs/models
  for m in "${models[@]}"; do
    nice -n "${NICE:-10}" "$harness" --scenes "$ev/scenes" --negatives "$ev/negatives" \
      --model "$m" --out "$ev/$m" >/dev/null
    cp "$ev/$m/pr.png" "docs/models/${m}_pr.png"
    tail -n 1 "$ev/$m/table.md"
  done
  if [ "$which" = all ]; then
    # At the engine's default sensitivity, then at the demo's (9: minimum
    # merged score 15).
    engine_runs "$ev" ""
    engine_runs "$ev" -s9 --sensitivity 9
    cat "$ev"/engine{,-0125,-s9,-0125-s9}/table.md
  fi
  exit 0
fi

# The upright V sign's model keeps 98.8 % of its positives per stage instead
# of 99.3 %: with the same rate as the others it accepted the open hand's fingers with about as many windows as
# the open hand's own model, and the engine weighs each V-sign window 0.83
# against the open hand's 0.59, so it reported open hands as V signs
# (docs/models.md).
model_options() {
  case "$1" in
    G032_86a3c4) echo "--min-hit-rate 0.988" ;;
    # Its late stages reject every window of 200 mining frames; more frames
    # keep them learning instead of running out of negatives. It gave the
    # fewest windows per hand of all (36), so that the engine's minimum
    # score dropped many of its hands and the pointing hand's windows won
    # others: it keeps 99.6 % of its positives per stage (48 windows per
    # hand).
    G102_564c4d) echo "--max-frames 1000 --min-hit-rate 0.996" ;;
  esac
}

export trainer photos out THREADS NICE
# One line per model: its name, its own options, then this command's.
for m in "${models[@]}"; do
  echo "$m $(model_options "$m") $*"
done | xargs -P "${PARALLEL:-1}" -L 1 sh -c 'm=$1; shift
  exec nice -n "${NICE:-10}" "$trainer" train --model "$m" --photos "$photos" --out "$out" \
    --src models --threads "${THREADS:-4}" --resume 1 "$@" 2>/dev/null' sh
# One summary line per model.
for m in "${models[@]}"; do
  tail -n 1 "$out/$m.log" | sed "s/^/$m: /"
done | tee "$out/summary.log"
