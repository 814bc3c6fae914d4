#!/usr/bin/env bash
# Runs the benchmarks behind the README's performance table and prints, for
# each goal, its figure, the baseline measured in the same run and whether it
# is met. Builds first when needed (after scripts/setup.sh has installed the
# packages once).
#
#   bench/run.sh            every benchmark the README's performance table
#                           quotes: the library listing (four library sizes,
#                           in wall and CPU time), export speed and memory,
#                           exporting every track, the page in headless
#                           Chromium, and the app in a real window under a
#                           private Xvfb (recording, memory, launch, the long
#                           list; bench/desktop_bench.js)
#   bench/run.sh all        also the other benchmarks of bench/ that need no
#                           sound server
#
# KARVONA_BENCH_LIBRARIES picks the library sizes (recordings x minutes,
# comma-separated; default 100x60,1000x10,1000x60,10000x10: about 3.8 GB of
# documents, made once in build/bench/bench-data and kept), and
# KARVONA_BENCH_LEGACY=1 makes them with full-precision levels, as the app
# wrote them before. KARVONA_BENCH_EXPORT_LONG=1 adds a two-hour M4A export.
set -euo pipefail

root="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)"
build="$root/build"

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVONA_WERROR=ON
fi
cmake --build "$build"

status=0
run() {
  echo "== $*"
  "$@" || status=1
}

run "$build/bench/library_list_bench"
run "$build/bench/export_bench"
run "$build/bench/export_all_bench"
run "$build/bench/document_burst_bench"
run node "$root/bench/page_bench.js"
run node "$root/bench/desktop_bench.js"
if [[ ${1:-} == all ]]; then
  for program in library_bench pcm_file_writer_bench live_audio_meter_bench session_publishing_bench identify_bench; do
    [[ -x $build/bench/$program ]] && run "$build/bench/$program"
  done
fi
exit "$status"
