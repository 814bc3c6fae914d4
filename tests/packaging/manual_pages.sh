#!/usr/bin/env bash
# Checks the translated manual pages: each renders without a warning (as
# lintian renders them) and shows no line of the English page's prose, which
# catches a paragraph left in English or copied unchanged into a catalogue.
#
#   manual_pages.sh ENGLISH_PAGE MANUAL_DIR LANG...
set -uo pipefail

english=$1 dir=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
source "$(dirname -- "${BASH_SOURCE[0]}")/checks.sh"

render() { LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$1"; }
# Lines of three words or more: option names, paths and headings aside.
prose() { render "$1" 2>/dev/null | sed 's/^ *//; s/ *$//' | grep -E '\S+\s+\S+\s+\S+' | sort -u; }

for lang; do
  page=$dir/$lang/karvona.1.gz
  check "the $lang page renders without a warning" bash -c '
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$1" 2>&1 >/dev/null)
    [[ -z $out ]] || { printf "%s\n" "$out"; exit 1; }
    LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l -Tutf8 "$1" | grep -q "karvona"' _ "$page"
  prose "$english" >"$work/english"
  prose "$page" >"$work/$lang"
  # The footer (version, date, page name) is the same in every language.
  check "the $lang page has no line of the English page's prose" bash -c '
    ! comm -12 "$1" "$2" | grep -vE "^Karvona +[0-9-]+ +KARVONA\(1\)$"' _ "$work/english" "$work/$lang"
done
finish_checks
