#!/usr/bin/env bash
# Checks the Debian package the way a distribution and a user meet it:
# Debian's own checkers on the package and its desktop files, the first
# builds' names nowhere but where the move from them is made (old_names.js),
# then an install with dpkg into a throw-away root, its file list against the
# expected layout, the installed pieces pointing at each other, a purge that
# leaves nothing behind, and an upgrade from a package of the first names.
#
#   check_package.sh PACKAGES_DIR STEM EXPECTED_FILES
#     STEM: karvona_<version>; EXPECTED_FILES: see expected-files.txt
set -uo pipefail

dir=$1 stem=$2 expected=$3
debs=("$dir/${stem}"_*.deb)
deb=${debs[0]}
if [[ ! -f $deb ]]; then
  echo "not ok - no package $dir/${stem}_*.deb"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
source "$(dirname -- "${BASH_SOURCE[0]}")/checks.sh"

echo "# $deb"
check "lintian finds no error or warning" lintian --fail-on error,warning "$deb"

tree=$work/tree
dpkg-deb -x "$deb" "$tree"
check "desktop-file-validate accepts the desktop entry" \
  desktop-file-validate "$tree/usr/share/applications/app.karvona.Karvona.desktop"
# Debian 12's appstreamcli gives one pedantic hint for any id with a capital
# (the desktop's convention for application ids); anything else fails.
check "appstreamcli validate --pedantic finds nothing but the id's capital" bash -c '
  out=$(appstreamcli validate --pedantic --no-net "$1" 2>&1) || { printf "%s\n" "$out"; exit 1; }
  printf "%s\n" "$out"
  ! grep -E "^[EWIP]: " <<<"$out" | grep -vqx "P: app.karvona.Karvona:[0-9]*: cid-contains-uppercase-letter app.karvona.Karvona"
' _ "$tree/usr/share/metainfo/app.karvona.Karvona.metainfo.xml"
check "the AppStream data replaces and provides the first id" bash -c '
  grep -Pzq "<replaces>\s*<id>com\.karvona\.safari\.tessel</id>\s*</replaces>" "$1" &&
  grep -Pzq "<provides>\s*<id>com\.karvona\.safari\.tessel</id>" "$1"' _ \
  "$tree/usr/share/metainfo/app.karvona.Karvona.metainfo.xml"
check "the desktop entry starts the karvona command with the links it is given" \
  grep -qx 'Exec=karvona %U' "$tree/usr/share/applications/app.karvona.Karvona.desktop"
check "the desktop entry handles the toolbar's links" \
  grep -qx 'MimeType=x-scheme-handler/karvona;x-scheme-handler/karvonasafari-tessel;' "$tree/usr/share/applications/app.karvona.Karvona.desktop"
dpkg-deb -e "$deb" "$tree/DEBIAN"
check "the maintainer scripts only remove the first names' conffiles; the caches' own triggers do the rest" bash -c '
  [[ $(cd "$1" && ls -1 | grep -E "^(pre|post)(inst|rm)$|^config$" | tr "\n" " ") == "postinst postrm preinst " ]] || exit 1
  for script in preinst postinst postrm; do
    head -n 1 "$1/$script" | grep -qx "#!/bin/sh" || exit 1
    grep -vE "^(#|$|set -e$)" "$1/$script" |
      grep -vqxE "dpkg-maintscript-helper rm_conffile /etc/chromium/native-messaging-hosts/[a-z.]+\.json 0\.1\.0 -- \"\\\$@\"" && exit 1
  done
  exit 0' _ "$tree/DEBIAN"
check "the first builds' names are nowhere in the package but where the move from them is made" \
  node "$(dirname -- "${BASH_SOURCE[0]}")/old_names.js" "$tree"

# A root of its own: an empty dpkg database, no packages, no scripts run.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# The maintainer scripts run outside the root, told where it is (DPKG_ROOT).
in_root() { dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless "$@"; }
check "dpkg installs it into a throw-away root" in_root --force-depends -i "$deb"

# What dpkg says it installed, files and links only, the content folders aside.
in_root -L karvona | while IFS= read -r path; do
  [[ -L $root$path || ! -d $root$path ]] && printf '%s\n' "$path"
done | grep -vE '^/usr/share/karvona/(Flow|ThirdParty|browser-extension)/' | sort >"$work/installed"
grep -v '^#' "$expected" | sort >"$work/expected"
check "the installed files are the expected layout" diff -u "$work/expected" "$work/installed"

for file in /usr/share/karvona/Flow/editor.html /usr/share/karvona/ThirdParty/LAME/NOTICE.txt \
  /usr/share/karvona/browser-extension/karvona-firefox.xpi \
  /usr/share/karvona/browser-extension/chromium/manifest.json \
  /usr/share/karvona/browser-extension/firefox/manifest.json \
  /usr/share/karvona/Flow/locale/de.js /usr/share/karvona/browser-extension/chromium/_locales/de/messages.json; do
  check "it installs $file" test -f "$root$file"
done
# The pseudo-locale is for the tests alone.
check "it installs no pseudo-locale" test -z "$(find "$root" -name '*en_XA*' -print -quit)"

# The popup of an installed extension says what the package set up, also
# in the Firefox package, and names no folder of the build.
extension=$root/usr/share/karvona/browser-extension
for setup in "$extension/chromium/install.js" "$extension/firefox/install.js"; do
  check "${setup#"$root"} says the package sets up Firefox and Chromium" \
    grep -qF '"kind": "package", "prefix": "/usr", "browsers": ["firefox", "chromium"]' "$setup"
done
check "the Firefox package holds the installed install.js" python3 -c '
import sys, zipfile
packed = zipfile.ZipFile(sys.argv[1]).read("install.js")
sys.exit(packed != open(sys.argv[2], "rb").read())' "$extension/karvona-firefox.xpi" "$extension/firefox/install.js"

# Every link resolves inside the root: relative, to an installed file.
while IFS= read -r -d '' link; do
  check "the link ${link#"$root"} resolves" test -e "$link"
done < <(find "$root/usr" "$root/etc" -type l -print0)

# Each manifest names an installed host program.
while IFS= read -r -d '' manifest; do
  path=$(sed -n 's/^ *"path": "\(.*\)",$/\1/p' "$manifest")
  check "${manifest#"$root"} names the installed ${path##*/}" test -x "$root$path"
done < <(find "$root/etc/chromium" "$root/usr/lib/mozilla" "$root/usr/share/karvona/native-messaging-hosts" \
  -name '*.json' -print0)

# The installed command, run from the root: its libraries are this machine's.
check "the installed karvona command tells its version without a display" \
  bash -c 'env -u DISPLAY -u WAYLAND_DISPLAY "$1/usr/bin/karvona" --version | grep -qx "Karvona ${2#karvona_}.*"' _ \
  "$root" "$stem"

check "dpkg purges it" in_root -P karvona
check "nothing is left behind" bash -c \
  '[[ -z $(find "$1" -mindepth 1 -not -path "$1/var" -not -path "$1/var/lib" -not -path "$1/var/lib/dpkg*" \
     -not -path "$1/etc" -not -path "$1/usr" -print -quit) ]]' _ "$root"

# ---- the upgrade from a package of the first names (first_names_package.sh)
old_deb=$work/karvona-first-names.deb
check "the stand-in of the first names is a package" \
  bash "$(dirname -- "${BASH_SOURCE[0]}")/first_names_package.sh" "$deb" "$old_deb"

root=$work/upgraded
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
check "dpkg installs the first names" in_root --force-depends -i "$old_deb"
check "dpkg upgrades them to this package" in_root --force-depends -i "$deb"
check "the upgrade leaves no file, link or folder of the first names" bash -c \
  '[[ -z $(find "$1" -path "$1/var/lib/dpkg" -prune -o \( -iname "*safari*" -o -iname "*tessel*" \) -print) ]] ||
   { find "$1" -path "$1/var/lib/dpkg" -prune -o \( -iname "*safari*" -o -iname "*tessel*" \) -print; exit 1; }' _ "$root"
check "dpkg keeps no record of the old conffiles" bash -c \
  '! dpkg-query --admindir="$1/var/lib/dpkg" -W -f="\${Conffiles}\n" karvona | grep -qiE "tessel|obsolete"' _ "$root"
in_root -L karvona | while IFS= read -r path; do
  [[ -L $root$path || ! -d $root$path ]] && printf '%s\n' "$path"
done | grep -vE '^/usr/share/karvona/(Flow|ThirdParty|browser-extension)/' | sort >"$work/upgraded-files"
check "the upgraded files are the expected layout" diff -u "$work/expected" "$work/upgraded-files"
check "dpkg purges the upgraded package" in_root -P karvona
check "nothing of either is left behind" bash -c \
  '[[ -z $(find "$1" -mindepth 1 -not -path "$1/var" -not -path "$1/var/lib" -not -path "$1/var/lib/dpkg*" \
     -not -path "$1/etc" -not -path "$1/usr" -print -quit) ]]' _ "$root"

finish_checks
