#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the test suite.
#
# Environment (all optional):
#   BUILD_DIR       build folder (default: build)
#   ORBEL_SANITIZE  'address,undefined' or 'thread'
#   TEST_LABEL      run only the tests with this ctest label; without it every
#                   test runs except those labelled "accuracy" (the trained
#                   models on rendered hands, held to floors of what they
#                   reach; .ci/run runs them after the suites)
#   TEST_EXCLUDE    leave out the tests whose names match this regular expression
#   EXTRA_CMAKE     further configure arguments
#   BUILD_TARGET    build only this target (default: everything)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

build=${BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DORBEL_SANITIZE="${ORBEL_SANITIZE:-}" ${EXTRA_CMAKE:-} >/dev/null
target_args=()
[ -n "${BUILD_TARGET:-}" ] && target_args=(--target "$BUILD_TARGET")
cmake --build "$build" -j "$jobs" "${target_args[@]}"

label_args=(-LE accuracy)
[ -n "${TEST_LABEL:-}" ] && label_args=(-L "$TEST_LABEL")
[ -n "${TEST_EXCLUDE:-}" ] && label_args+=(-E "$TEST_EXCLUDE")
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" "${label_args[@]}"
