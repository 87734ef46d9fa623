#!/usr/bin/env bash
# Builds the benchmarks in release mode in their own build directory, runs
# them and prints one line per figure: the program, the engine's baseline
# and their ratio. Google Benchmark's full report goes to bench.log there.
#
#   bench/run.sh                     all sizes: 10,000, 1,000,000 and 4,000,000 rows
#   JETDB_BENCH_ROWS=1000 bench/run.sh
#   JETDB_BENCH_BUILD=dir bench/run.sh   build directory, default build/bench-release;
#                                    the generated files are kept there between runs
#   JETDB_BENCH_FILTER='^server' bench/run.sh   only the timings this regex names, and no memory figures
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(dirname "$here")"
build="${JETDB_BENCH_BUILD:-$src/build/bench-release}"
rows="${JETDB_BENCH_ROWS:-10000,1000000,4000000}"

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DJETDB_BENCH=ON -DJETDB_TESTS=OFF >/dev/null
cmake --build "$build" --target jetdb_bench -j"$(nproc)" >/dev/null

bin="$build/bench/jetdb_bench"
log="$build/bench.log"
export QT_QPA_PLATFORM=offscreen
export JETDB_BENCH_DATA="$build/bench-data"
: >"$log"

echo "jetdb benchmark on $(nproc) × $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
# The timings in one process; memory in a fresh process per size, so what an
# earlier figure freed does not hide what this press takes.
JETDB_BENCH_ROWS="$rows" "$bin" --benchmark_filter="${JETDB_BENCH_FILTER:-^(press|second|restart|scroll|jump|close|screen|row|find|server|csv|paste|memory-wiping)}" 2>>"$log"
[[ -n "${JETDB_BENCH_FILTER:-}" ]] && exit 0
IFS=, read -ra sizes <<<"$rows"
for n in "${sizes[@]}"; do
  # Each in a fresh process, as a window the user started: what it holds, and
  # its peak memory over a backup.
  figures=(memory memory-sparse)
  ((n <= 1000000)) && figures+=(backup)
  for figure in "${figures[@]}"; do
    JETDB_BENCH_ROWS="$n" "$bin" --benchmark_filter="^$figure/" 2>>"$log"
  done
done
