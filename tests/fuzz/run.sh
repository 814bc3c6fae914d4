#!/usr/bin/env bash
# Runs one fuzz target on its seeds, then fuzzes it for a bounded time
# (KARVONA_FUZZ_SECONDS, 30 unless set); fails on any finding.
#   run.sh <target> <scratch corpus folder> <seed folder>...
set -euo pipefail
target=$1
corpus=$2
shift 2
rm -rf "$corpus" "$corpus.tmp"
mkdir -p "$corpus" "$corpus.tmp"
# What a target writes by path stays in a folder of its own.
export TMPDIR=$corpus.tmp
seeds=()
for folder in "$@"; do [[ -d $folder ]] && seeds+=("$folder"); done
exec "$target" -max_total_time="${KARVONA_FUZZ_SECONDS:-30}" -timeout=20 -rss_limit_mb=1536 \
  -print_final_stats=1 "$corpus" "${seeds[@]}"
