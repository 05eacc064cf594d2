#!/usr/bin/env bash
# Benchmarks: our vl-invoke commands against zip, unzip, 7z, tar | pigz,
# openssl and age, interleaved in one session, with PASS/FAIL per target.
#
#   bench/run.sh [--rounds N] [--warmup N] [--only pack,extract,crypt,list,huge,levels,arc,zip,small,cli,edit,open,sevenz] [--scale S]
#                [--big-mib N] [--huge-mib N] [--edit-mib N] [--entries N] [--drop-caches] [--out DIR]
#                [--quiet-load L [--quiet-wait SECONDS]] [--nice N] [--baseline BUILD]
#
# Builds a Release vl-invoke and the reference programs in build-bench/ (or
# $VL_BENCH_BUILD), makes the corpus under bench/out/corpus/ once, then runs
# bench/bench.py. Install the other tools with: scripts/deps.sh --bench
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VL_BENCH_BUILD:-$root/build-bench}"

for tool in zip unzip 7z pigz age openssl script /usr/bin/time; do
  command -v "$tool" >/dev/null || echo "note: $tool is not installed (scripts/deps.sh --bench); its rows are skipped"
done

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVL_TESTS=OFF -DVL_GUI=OFF -DVL_BENCH=ON >/dev/null
fi
cmake --build "$build" -j2 --target vl-invoke vl-bench-ref vorla-cli vorla-7z-helper vl-bench-7z-helper-unconfined >/dev/null

# Debian's python: only the standard library is used.
exec /usr/bin/python3 "$root/bench/bench.py" --build "$build" "$@"
