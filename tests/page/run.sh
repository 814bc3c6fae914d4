#!/usr/bin/env bash
# Tests of the workspace page: the logic modules under Node's test runner,
# then the page itself in headless Chromium against a stand-in native side.
# As root, missing Debian packages (nodejs, chromium, a font) are installed;
# otherwise the apt-get line to run is printed. No display is needed.
#
#   tests/page/run.sh [--update-screenshots]
#
# --update-screenshots writes the screenshots the browser tests take into
# docs/ (otherwise they go to a temporary folder that is removed).
set -uo pipefail

here="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd -- "$here/../.." && pwd)"

for arg in "$@"; do
    case "$arg" in
        --update-screenshots) export KARVONA_SCREENSHOTS="$root/docs" ;;
        *) echo "run.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done

missing=()
command -v node >/dev/null 2>&1 || missing+=(nodejs)
if [[ -z "${CHROMIUM:-}" ]] && ! command -v chromium >/dev/null 2>&1 && ! command -v chromium-browser >/dev/null 2>&1; then
    missing+=(chromium)
fi
if command -v fc-list >/dev/null 2>&1 && [[ -z "$(fc-list 2>/dev/null | head -n 1)" ]]; then
    missing+=(fonts-dejavu-core)
elif ! command -v fc-list >/dev/null 2>&1 && [[ ! -d /usr/share/fonts/truetype/dejavu ]]; then
    missing+=(fonts-dejavu-core)
fi
if ((${#missing[@]})); then
    if [[ "$(id -u)" == 0 ]]; then
        echo "run.sh: installing ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null || {
            echo "run.sh: could not install ${missing[*]}" >&2
            exit 1
        }
    else
        echo "run.sh: missing packages; install them with: sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
fi

status=0

echo "== workspace page: unit tests"
node --test "$here"/*.test.mjs || status=1

echo "== workspace page: browser tests"
node --test "$here"/e2e/*.e2e.js || status=1

exit "$status"
