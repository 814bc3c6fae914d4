#!/usr/bin/env bash
# Fails when a C++ source of the tree differs from what clang-format makes of
# it, naming the files; `scripts/check-format.sh --fix` rewrites them instead.
set -euo pipefail

root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
formatter=${CLANG_FORMAT:-clang-format}
command -v "$formatter" >/dev/null || { echo "check-format.sh: $formatter not found (apt-get install clang-format)" >&2; exit 1; }

cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
else
  mapfile -d '' files < <(find . -path ./build -prune -o -path './build-*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0)
fi

if [[ ${1:-} == --fix ]]; then
  "$formatter" -i -- "${files[@]}"
  exit 0
fi
"$formatter" --dry-run --Werror -- "${files[@]}"
