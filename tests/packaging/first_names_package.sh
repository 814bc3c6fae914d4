#!/usr/bin/env bash
# Makes a stand-in for a karvona package built before the names changed: its
# file list is that package's (the same version, the same two conffiles, no
# maintainer scripts), its files small placeholders. Building the old commit
# would take longer than the whole suite may on a small machine, and an
# upgrade removes or keeps files by their names and dpkg's records alone.
#
#   first_names_package.sh NEW_DEB OUT_DEB [FIREFOX_EXTENSION]
#
# NEW_DEB gives the version, architecture and maintainer. FIREFOX_EXTENSION,
# a folder, becomes the Firefox extension that the stand-in installs for
# every user (otherwise a placeholder manifest): an extension of the first
# names, so that a browser profile can know it before the upgrade.
set -euo pipefail

new_deb=$1 out=$2 extension=${3:-}
tree=$(mktemp -d)
trap 'rm -rf -- "$tree"' EXIT

files=(
  /usr/lib/karvona/Karvona_Safari
  /usr/lib/karvona/extension/Info.json
  /usr/lib/karvona/extension/Karvona_Safari_Extension
  /usr/lib/karvona/extension/Karvona_Status_Relay
  /usr/lib/karvona/web-extensions/libkarvona_web_bridge.so
  /usr/lib/mozilla/native-messaging-hosts/com.karvona.safari.tessel.json
  /usr/lib/mozilla/native-messaging-hosts/com.karvona.safari.tessel.relay.json
  /etc/chromium/native-messaging-hosts/com.karvona.safari.tessel.json
  /etc/chromium/native-messaging-hosts/com.karvona.safari.tessel.relay.json
  /usr/share/applications/com.karvona.safari.tessel.desktop
  /usr/share/doc/karvona/changelog.gz
  /usr/share/doc/karvona/copyright
  /usr/share/icons/hicolor/48x48/apps/com.karvona.safari.tessel.png
  /usr/share/icons/hicolor/scalable/apps/com.karvona.safari.tessel.svg
  /usr/share/karvona/Flow/editor.html
  /usr/share/karvona/native-messaging-hosts/google-chrome/com.karvona.safari.tessel.json
  /usr/share/man/man1/karvona.1.gz
  /usr/share/metainfo/com.karvona.safari.tessel.metainfo.xml
)
[[ -n $extension ]] || files+=(/usr/share/karvona/browser-extension/firefox/manifest.json)
for file in "${files[@]}"; do
  mkdir -p "$tree${file%/*}"
  printf 'placeholder of %s\n' "$file" >"$tree$file"
done
# What a desktop reads must still be well formed: a menu entry, AppStream data.
printf '[Desktop Entry]\nType=Application\nName=Karvona\nExec=karvona %%U\nTryExec=karvona\nIcon=com.karvona.safari.tessel\nMimeType=x-scheme-handler/karvonasafari-tessel;\n' \
  >"$tree/usr/share/applications/com.karvona.safari.tessel.desktop"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<component type="desktop-application">\n  <id>com.karvona.safari.tessel</id>\n  <name>Karvona</name>\n  <summary>Record the audio a web browser plays</summary>\n</component>\n' \
  >"$tree/usr/share/metainfo/com.karvona.safari.tessel.metainfo.xml"
if [[ -n $extension ]]; then
  mkdir -p "$tree/usr/share/karvona/browser-extension"
  cp -r "$extension" "$tree/usr/share/karvona/browser-extension/firefox"
fi
mkdir -p "$tree/usr/bin" "$tree/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}" "$tree/DEBIAN"
ln -s ../lib/karvona/Karvona_Safari "$tree/usr/bin/karvona"
ln -s ../../../karvona/browser-extension/firefox \
  "$tree/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/karvona@karvona.app"
{
  printf 'Package: karvona\n'
  dpkg-deb -f "$new_deb" Version Architecture Maintainer
  printf 'Description: karvona in the layout of the first names\n'
} >"$tree/DEBIAN/control"
printf '%s\n' /etc/chromium/native-messaging-hosts/com.karvona.safari.tessel{,.relay}.json >"$tree/DEBIAN/conffiles"
dpkg-deb --root-owner-group -b "$tree" "$out" >/dev/null
