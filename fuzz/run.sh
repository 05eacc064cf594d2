#!/usr/bin/env bash
# Builds the fuzz targets with clang-14 and runs each for SECONDS seconds,
# two at a time, from seeds made by make_seeds.py. Corpora grow in
# build-fuzz/corpus/<target>; findings land in build-fuzz/findings/<target>.
#   fuzz/run.sh SECONDS [TARGET...]    (default: every target)
# A finding, once fixed, is copied to tests/fixtures/<target>/ with a name
# that says what it shows; the normal test run replays it from there.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:?usage: fuzz/run.sh SECONDS [TARGET...]}"
shift
build=build-fuzz

bash scripts/deps.sh --fuzz

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVL_FUZZ=ON -DVL_GUI=OFF -DVL_TESTS=OFF >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/fuzz_*.cpp; do t="$(basename "$f" .cpp)"; targets+=("${t#fuzz_}"); done
fi
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

# The targets' sandboxes live in memory when possible: the writers flush
# every file, which on a disk would flush the whole file system each time.
if [[ -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi

seeds="$build/seeds"
rm -rf "$seeds"
/usr/bin/python3 fuzz/make_seeds.py "$seeds"

run_one() {
  # Absolute paths throughout: the dispatch target changes its working folder.
  local t="$1" corpus="$PWD/$build/corpus/$1" findings="$PWD/$build/findings/$1"
  mkdir -p "$corpus" "$findings"
  local rc=0
  "$build/fuzz_$t" "$corpus" "$PWD/$seeds/$t" "$PWD/tests/fixtures/$t" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 -max_len=262144 \
    -artifact_prefix="$findings/" -print_final_stats=1 >"$build/fuzz_$t.log" 2>&1 || rc=$?
  local stats
  stats="$(grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$build/fuzz_$t.log" | tr -s ' \n' ' ' || true)"
  if ((rc == 0)); then echo "$t: no finding in ${seconds}s; $stats"; else echo "$t: FINDING (exit $rc), see $build/fuzz_$t.log and $findings"; fi
  return "$rc"
}

status=0
pids=()
for t in "${targets[@]}"; do
  [[ -d tests/fixtures/$t ]] || mkdir -p "tests/fixtures/$t"
  run_one "$t" &
  pids+=($!)
  if ((${#pids[@]} == 2)); then
    for p in "${pids[@]}"; do wait "$p" || status=1; done
    pids=()
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit "$status"
