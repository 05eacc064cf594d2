#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tests:
#   scripts/test.sh        the quick run: the normal build (unit, fault, page,
#                          window and package tests), then the engine's unit and
#                          fault tests again under AddressSanitizer and
#                          UndefinedBehaviorSanitizer, but for those labelled
#                          `slow_asan` (minutes each there; see cmake/tests.cmake)
#   scripts/test.sh --all  the same, plus the tests labelled `heavy` (files of
#                          several GiB, ZIP entries past 4 GiB, more than
#                          65,535 entries) in the normal build and `slow_asan`
#                          in the sanitizer build (what CI runs)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
all=false
case "${1:-}" in
  "") ;;
  --all) all=true ;;
  *) echo "usage: scripts/test.sh [--all]" >&2; exit 2 ;;
esac

bash scripts/deps.sh --test

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_WERROR=ON
cmake --build build -j"$jobs"
exclude=(-LE heavy)
sanitized='unit|faults'
if $all; then exclude=(); sanitized='unit|faults|slow_asan'; fi
(cd build && ctest --output-on-failure -j"$jobs" --timeout 900 "${exclude[@]}")

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON -DVL_GUI=OFF -DVL_WERROR=ON
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" --timeout 1800 -L "$sanitized")
