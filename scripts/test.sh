#!/usr/bin/env bash
# Builds quorvel with its tools and runs the whole test suite (CTEST_ARGS: a selection, say
# -R threads).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)"
# shellcheck disable=SC2086  # the selection is meant to split
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-}
