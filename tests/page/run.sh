#!/usr/bin/env bash
# Tests of the workspace page: the linter over the project's JavaScript, the
# logic modules under Node's test runner, then the page itself in headless
# Chromium against a stand-in native side, with an accessibility audit.
# As root, missing Debian packages (nodejs, npm, chromium, a font) are
# installed; otherwise the apt-get line to run is printed. The linter and the
# audit come from the npm registry at the versions package-lock.json pins.
# No display is needed.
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
command -v npm >/dev/null 2>&1 || missing+=(npm)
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

# The pinned tools, installed again only when the lock file changed. Without
# them (no registry in reach) the lint and the audit are skipped, loudly.
stamp="$root/node_modules/.karvona-lock"
if ! cmp -s "$stamp" "$root/package-lock.json" 2>/dev/null; then
    npm_log="$(mktemp)"
    if (cd "$root" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error \
        --fetch-retries=1 --fetch-retry-mintimeout=2000 --fetch-retry-maxtimeout=5000) >"$npm_log" 2>&1; then
        cp "$root/package-lock.json" "$stamp"
    else
        tail -n 5 "$npm_log" >&2
        echo "run.sh: npm ci could not install the pinned linter and audit (is the npm registry reachable?); both are skipped" >&2
    fi
    rm -f "$npm_log"
fi

if [[ -x "$root/node_modules/.bin/eslint" ]]; then
    echo "== JavaScript: eslint"
    (cd "$root" && npx --no eslint .) && echo "eslint: no problems" || status=1
fi

echo "== workspace page: unit tests"
node --test "$here"/*.test.mjs || status=1

echo "== workspace page: browser tests"
node --test "$here"/e2e/*.e2e.js || status=1

exit "$status"
