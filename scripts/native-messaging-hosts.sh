#!/usr/bin/env bash
# Installs, for the current user, the native messaging manifests through which
# the Karvona browser extension reaches its two programs:
#
#   app.karvona.karvona              toolbar commands  (karvona-native-host)
#   app.karvona.status_relay         the app's status  (karvona-status-relay)
#
# for Firefox (~/.mozilla/native-messaging-hosts/), Chromium and Google Chrome
# ($XDG_CONFIG_HOME/chromium|google-chrome/NativeMessagingHosts/), and removes
# the manifests of the hosts' retired names from the same folders.
#
#   scripts/native-messaging-hosts.sh PROGRAM_FOLDER
#
# PROGRAM_FOLDER holds both programs (build/stage/lib/karvona/extension).
set -euo pipefail

# The hosts, the extension's ids and the manifest's template are the ones the
# install uses for all users.
PACKAGING=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/../packaging" && pwd -P)
TEMPLATE=$(<"$PACKAGING/native-messaging-host.json.in")

die() { printf 'native-messaging-hosts.sh: %s\n' "$*" >&2; exit 1; }

(($# == 1)) || die "usage: scripts/native-messaging-hosts.sh PROGRAM_FOLDER"
folder=$(cd -- "$1" && pwd -P) || die "no folder $1"

# A JSON string; the control characters a path could hold are refused.
json_string() {
  local s=$1
  [[ $s != *[[:cntrl:]]* ]] || die "the path $s holds control characters"
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}

# write_manifest FILE NAME DESCRIPTION PROGRAM ALLOWED_KEY ALLOWED_VALUE
write_manifest() {
  local file=$1 dir tmp
  dir=$(dirname -- "$file")
  mkdir -p -- "$dir"
  tmp=$(mktemp "$dir/.karvona-host.XXXXXX")
  local text=$TEMPLATE path allowed
  path=$(json_string "$4")
  allowed=$(json_string "$6")
  # Quoted replacements: "&" in a path stays itself.
  text=${text//@HOST_NAME@/"$2"}
  text=${text//@HOST_DESCRIPTION@/"$3"}
  text=${text//@HOST_PATH@/"$path"}
  text=${text//@HOST_ALLOWED_KEY@/"$5"}
  text=${text//@HOST_ALLOWED@/"$allowed"}
  printf '%s\n' "$text" >"$tmp"
  chmod 644 "$tmp"
  mv -f -- "$tmp" "$file"
  printf '==> Installed %s\n' "$file" >&2
}

home=${HOME:?HOME is not set}
config=${XDG_CONFIG_HOME:-}
[[ $config == /* ]] || config=$home/.config

places=("$home/.mozilla/native-messaging-hosts" "$config/chromium/NativeMessagingHosts"
  "$config/google-chrome/NativeMessagingHosts")

hosts=() retired=()
while read -r kind first second rest; do
  case $kind in
    firefox-extension) FIREFOX_EXTENSION=$first ;;
    chromium-extension) CHROMIUM_EXTENSION=$first ;;
    host) hosts+=("$first|$rest|$second") ;;
    retired-host) retired+=("$first") ;;
  esac
done <"$PACKAGING/native-messaging-hosts.list"
for host in "${hosts[@]}"; do
  IFS='|' read -r name description program <<<"$host"
  [[ -x $folder/$program ]] || die "$folder/$program is missing; build first"
done
for host in "${hosts[@]}"; do
  IFS='|' read -r name description program <<<"$host"
  write_manifest "${places[0]}/$name.json" "$name" "$description" \
    "$folder/$program" allowed_extensions "$FIREFOX_EXTENSION"
  for place in "${places[@]:1}"; do
    write_manifest "$place/$name.json" "$name" "$description" \
      "$folder/$program" allowed_origins "chrome-extension://$CHROMIUM_EXTENSION/"
  done
done

# An extension that still asks for a retired name is told by its browser
# that no helper is installed; the set-up's last lines say to add it again.
removed=0
for name in "${retired[@]}"; do
  for place in "${places[@]}"; do
    if [[ -e $place/$name.json || -L $place/$name.json ]]; then
      rm -f -- "$place/$name.json"
      printf '==> Removed %s\n' "$place/$name.json" >&2
      removed=1
    fi
  done
done
if ((removed)); then
  printf '==> The toolbar helpers have new names: an extension added before this set-up must be added again.\n' >&2
fi
