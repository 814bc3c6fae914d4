#!/usr/bin/env bash
# The upgrade from a package of the first names to this one on the system
# itself, and the toolbar and the links after it, in real browsers. Runs in
# a mount namespace of its own where /usr, /var and /etc/chromium are
# overlays that vanish with it: dpkg, its triggers, the browsers and the
# application see an installed system, and the machine (and whoever else
# uses it meanwhile) sees nothing of it.
#
# dpkg installs the stand-in of the first names (first_names_package.sh,
# with the Firefox extension of those names), Firefox gets to know that
# extension in a profile, dpkg upgrades to this package, the upgrade's
# leftovers are looked for, and the installed toolbar runs in Firefox (the
# same profile) and Chromium, and links of both schemes reach the installed
# application (the InstalledPackageTest tests of the platform tests).
#
#   upgrade_end_to_end.sh PACKAGES_DIR STEM PLATFORM_TESTS
#
# Exits 77 (skipped) where it cannot have such a namespace (not root, or no
# overlay mounts, as in some containers) or has no display. KARVONA_UPGRADE_KEEP=1 keeps its work
# folder (the overlays' upper layers, the browsers' profiles) to look at.
set -uo pipefail

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)

if [[ ${1:-} != --inside ]]; then
  dir=$1 stem=$2 tests=$3
  debs=("$dir/${stem}"_*.deb)
  [[ -f ${debs[0]} ]] || { echo "not ok - no package $dir/${stem}_*.deb"; exit 1; }
  if [[ $(id -u) -ne 0 ]]; then
    echo "skipped: installing a package takes root"
    exit 77
  fi
  if [[ -z ${DISPLAY:-} ]]; then
    echo "skipped: the browsers and the application need a display (the test command gives one)"
    exit 77
  fi
  work=$(mktemp -d)
  trap '[[ -n ${KARVONA_UPGRADE_KEEP:-} ]] || rm -rf -- "$work"' EXIT
  mkdir -p "$work/probe/lower" "$work/probe/upper" "$work/probe/work" "$work/probe/mount"
  if ! unshare --mount --propagation private mount -t overlay overlay \
    -o "lowerdir=$work/probe/lower,upperdir=$work/probe/upper,workdir=$work/probe/work" "$work/probe/mount" 2>"$work/probe.log"; then
    echo "skipped: no private mount namespace with overlays here: $(cat "$work/probe.log")"
    exit 77
  fi
  unshare --mount --propagation private bash "${BASH_SOURCE[0]}" --inside "$work" "${debs[0]}" "$tests"
  exit $?
fi

work=$2 deb=$3 tests=$4
source "$here/checks.sh"
step() { printf '# %s\n' "$*"; }

for folder in /usr /var /etc/chromium; do
  mkdir -p "$folder" "$work/overlay$folder/upper" "$work/overlay$folder/work"
  mount -t overlay overlay \
    -o "lowerdir=$folder,upperdir=$work/overlay$folder/upper,workdir=$work/overlay$folder/work" "$folder" ||
    { echo "not ok - an overlay on $folder"; exit 1; }
done
old_names() { find /usr /etc/chromium \( -iname '*safari*' -o -iname '*tessel*' \) -print 2>/dev/null | sort; }
old_names >"$work/before-install"

# The first names' Firefox extension: this one, older, asking for the old hosts.
extension=$work/first-names-extension
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" ./usr/share/karvona/browser-extension/firefox
mv "$work/usr/share/karvona/browser-extension/firefox" "$extension"
sed -i 's/"version" *: *"[^"]*"/"version" : "0.0.1"/' "$extension/manifest.json"
sed -i 's/app\.karvona\.status_relay/com.karvona.safari.tessel.relay/; s/app\.karvona\.karvona/com.karvona.safari.tessel/' \
  "$extension/toolbar.js"
check "the stand-in of the first names is a package" \
  bash "$here/first_names_package.sh" "$deb" "$work/first-names.deb" "$extension"

export DEBIAN_FRONTEND=noninteractive
check "dpkg installs the first names" dpkg --log=/dev/null -i "$work/first-names.deb"
export KARVONA_UPGRADE_FOLDER=$work/kept
mkdir -p "$KARVONA_UPGRADE_FOLDER"
step "the browsers before the upgrade"
KARVONA_INSTALLED_PACKAGE=before "$tests" --gtest_filter='InstalledPackageTest.Before*' || failures=$((failures + 1))

check "dpkg upgrades them to this package" dpkg --log=/dev/null -i "$deb"
check "the upgrade leaves no file, link or folder of the first names" \
  bash -c 'diff -u "$1" <(find /usr /etc/chromium \( -iname "*safari*" -o -iname "*tessel*" \) -print 2>/dev/null | sort)' \
  _ "$work/before-install"
check "dpkg keeps no record of the old conffiles" \
  bash -c '! dpkg-query -W -f="\${Conffiles}\n" karvona | grep -qiE "tessel|obsolete"'
check "the menu entry is the new one, and it takes the old scheme's links" \
  grep -qx 'MimeType=x-scheme-handler/karvona;x-scheme-handler/karvonasafari-tessel;' \
  /usr/share/applications/app.karvona.Karvona.desktop
step "the browsers and the links after the upgrade"
KARVONA_INSTALLED_PACKAGE=after "$tests" --gtest_filter='InstalledPackageTest.After*' || failures=$((failures + 1))

finish_checks
