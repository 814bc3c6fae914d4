#!/usr/bin/env bash
# Set-up for a Debian 12 machine.
#
#   scripts/setup.sh run    install missing packages, build, install the desktop
#                           entry for the current user and start Karvona
#   scripts/setup.sh test   install missing packages, build, and run the whole
#                           test suite in a private session (own HOME, XDG
#                           folders, Xvfb, D-Bus and PulseAudio), then the unit
#                           tests again under ASan+UBSan and the fuzz targets
#   scripts/setup.sh package  install missing packages, build, and make the
#                           Debian package build/packages/karvona_<version>_<arch>.deb
#
# Works from any current directory, as root (installs with apt-get) or as a
# user (prints the apt-get line to run and stops), with or without a terminal.
set -euo pipefail

ROOT=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
BUILD_DIR=$ROOT/build
ASAN_BUILD_DIR=$ROOT/build-asan
FUZZ_BUILD_DIR=$ROOT/build-fuzz

# The one list of Debian packages the project needs.
BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libsimdjson-dev libsndfile1-dev
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev
  libutf8proc-dev libgtk-4-dev libwebkitgtk-6.0-dev libpulse-dev libmp3lame-dev
  libglib2.0-bin libglib2.0-dev-bin gstreamer1.0-plugins-good gstreamer1.0-libav
  libchromaprint-dev libsoup-3.0-dev glib-networking
  librsvg2-bin dpkg-dev file
  libflac-dev libepoxy-dev libxcb1-dev libsystemd-dev
  gettext libgettextpo-dev libxml2-dev appstream po4a
)
TEST_PACKAGES=(
  xvfb xauth xdotool dbus-daemon dbus pulseaudio pulseaudio-utils
  pipewire pipewire-pulse wireplumber
  ffmpeg sox libsox-fmt-all lame mpg123 mp3val python3-mutagen eyed3
  nodejs npm chromium fonts-dejavu-core
  firefox-esr
  lintian man-db desktop-file-utils appstream clang-format clang libclang-rt-14-dev
  fluidsynth timgm6mb-soundfont planetblupi-music-midi asc-music mu-cade-data espeak-ng
  libchromaprint-tools
  locales chromium-l10n firefox-esr-l10n-de
)

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'setup.sh: %s\n' "$*" >&2; exit 1; }

usage() {
  cat >&2 <<'EOF'
usage: scripts/setup.sh run [app arguments...]
       scripts/setup.sh test
       scripts/setup.sh package
EOF
  exit 2
}

# ---------------------------------------------------------------- packages

install_packages() {
  command -v dpkg-query >/dev/null 2>&1 || die "dpkg-query not found: this script expects Debian 12"
  local missing=() pkg status provided
  # A package that an installed one provides counts as there (a Node.js
  # build that bundles npm, say), so that apt does not swap it out.
  provided=$(dpkg-query -W -f='${db:Status-Status} ${Provides}\n' 2>/dev/null |
    awk '$1 == "installed" && NF > 1 { $1 = ""; print }' | tr ',' '\n' | sed 's/([^)]*)//g; s/^ *//; s/ *$//')
  for pkg in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [[ $status == installed ]] || grep -qxF -- "$pkg" <<<"$provided" || missing+=("$pkg")
  done
  ((${#missing[@]} == 0)) && return 0

  if [[ $(id -u) -ne 0 ]]; then
    {
      printf 'setup.sh: these Debian packages are missing: %s\n' "${missing[*]}"
      printf 'Install them with:\n\n'
      printf '  sudo apt-get update && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends %s\n\n' "${missing[*]}"
      printf 'and run this command again.\n'
    } >&2
    exit 1
  fi

  say "Installing ${missing[*]}"
  # Waits for another apt or a desktop's updater instead of failing at once.
  local wait=(-o DPkg::Lock::Timeout=600)
  apt-get "${wait[@]}" update </dev/null
  DEBIAN_FRONTEND=noninteractive apt-get "${wait[@]}" install -y --no-install-recommends "${missing[@]}" </dev/null
}

# ---------------------------------------------------------------- build

# What configure_and_build builds: every target, unless this names some.
BUILD_TARGETS=()

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir=$1
  shift
  local fresh=()
  # A tree configured earlier with another generator cannot be reused as is.
  if [[ -f $dir/CMakeCache.txt ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    fresh=(--fresh)
  fi
  say "Configuring $dir"
  cmake "${fresh[@]}" -S "$ROOT" -B "$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVONA_WERROR=ON "$@" </dev/null || return 1
  say "Building $dir"
  local targets=()
  ((${#BUILD_TARGETS[@]} == 0)) || targets=(--target "${BUILD_TARGETS[@]}")
  cmake --build "$dir" "${targets[@]}" </dev/null || return 1
}

# ---------------------------------------------------------------- run

# Quotes one Exec argument as the desktop entry format asks.
desktop_exec_quote() {
  local arg=$1
  if [[ $arg =~ [[:space:]\"\'\\\`\$\<\>~\|\&\;\*\?\#\(\)] ]]; then
    arg=${arg//\\/\\\\}
    arg=${arg//\"/\\\"}
    arg=${arg//\`/\\\`}
    arg=${arg//\$/\\\$}
    arg="\"$arg\""
  fi
  arg=${arg//%/%%}
  # The value itself is a string in which a backslash is escaped once more.
  printf '%s' "${arg//\\/\\\\}"
}

# Named by the application's id, as the desktop's notifications ask.
DESKTOP_ENTRY=app.karvona.Karvona.desktop

install_desktop_entry() {
  local app=$1
  local data_home=${XDG_DATA_HOME:-}
  [[ $data_home == /* ]] || data_home=${HOME:?HOME is not set}/.local/share
  local dir=$data_home/applications
  mkdir -p "$dir"
  local entry=$dir/$DESKTOP_ENTRY tmp
  # The names earlier set-ups used.
  rm -f "$dir/karvona.desktop" "$dir/com.karvona.safari.tessel.desktop"
  tmp=$(mktemp "$dir/.karvona.desktop.XXXXXX")
  cat >"$tmp" <<EOF
[Desktop Entry]
Type=Application
Name=Karvona
Exec=$(desktop_exec_quote "$app") %U
Icon=$BUILD_DIR/stage/share/icons/hicolor/scalable/apps/app.karvona.Karvona.svg
MimeType=x-scheme-handler/karvona;x-scheme-handler/karvonasafari-tessel;
Terminal=false
Categories=AudioVideo;Audio;
EOF
  chmod 644 "$tmp"
  mv -f "$tmp" "$entry"
  say "Installed $entry"
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database "$dir" || say "update-desktop-database failed; the link handler may not be registered yet"
  fi
  # Make it the scheme's default handler, so xdg-open of a toolbar link reaches it.
  # The second scheme is the one older extensions still send.
  local scheme
  for scheme in karvona karvonasafari-tessel; do
    if command -v xdg-mime >/dev/null 2>&1; then
      xdg-mime default "$DESKTOP_ENTRY" "x-scheme-handler/$scheme" || say "xdg-mime could not set the link handler"
    elif command -v gio >/dev/null 2>&1; then
      gio mime "x-scheme-handler/$scheme" "$DESKTOP_ENTRY" >/dev/null || say "gio could not set the link handler"
    fi
  done
}

# Native messaging host manifests, so that the browser extension can start
# the handler and the status relay; both name the extension's fixed ids.
install_native_messaging_hosts() {
  bash "$ROOT/scripts/native-messaging-hosts.sh" "$1"
}

# The last lines before the app starts: how to add the toolbar button.
print_extension_steps() {
  local dir=$1
  cat >&2 <<EOF
==> The toolbar button: add the Karvona extension to your browser once.
    Firefox ESR: in about:config set xpinstall.signatures.required to false, then in
      about:addons choose Install Add-on From File… and pick
      $dir/karvona-firefox.xpi
      (or, for this session only: about:debugging#/runtime/this-firefox, Load Temporary Add-on…)
    Chromium or Google Chrome: open chrome://extensions, turn on Developer mode, choose
      Load unpacked and pick the folder
      $dir/chromium
      then pin it: open the Extensions menu (the puzzle piece) and click the pin beside Karvona
EOF
}

cmd_run() {
  install_packages "${BUILD_PACKAGES[@]}"
  # The programs, the page and the extension only: the tests and benchmarks
  # would take as long again, and the test command builds them.
  BUILD_TARGETS=(karvona karvona_browser_extension)
  configure_and_build "$BUILD_DIR"
  local app=$BUILD_DIR/stage/bin/karvona
  [[ -x $app ]] || die "the build did not produce $app"
  install_desktop_entry "$app"
  install_native_messaging_hosts "$BUILD_DIR/stage/lib/karvona/extension"
  print_extension_steps "$BUILD_DIR/stage/share/karvona/browser-extension"
  say "Starting $app"
  exec "$app" "$@"
}

# ---------------------------------------------------------------- package

cmd_package() {
  install_packages "${BUILD_PACKAGES[@]}"
  configure_and_build "$BUILD_DIR" || die "the build in $BUILD_DIR failed"
  say "Making the Debian package"
  cmake --build "$BUILD_DIR" --target package </dev/null || die "the package could not be made"
  local deb
  for deb in "$BUILD_DIR"/packages/karvona_*.deb; do say "Made $deb"; done
}

# ---------------------------------------------------------------- test

SESSION_DIR=
SESSION_PIDS=()

# Ends every process the session started: the three services by id, then any
# descendant still carrying the session's marker (a D-Bus activated service,
# a web process of a test that died, ...).
stop_session() {
  [[ -n $SESSION_DIR ]] || return 0
  set +e
  local marker="KARVONA_TEST_SESSION=$SESSION_DIR"
  unset KARVONA_TEST_SESSION

  local pid i
  for pid in "${SESSION_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for i in {1..50}; do
    local alive=0
    for pid in "${SESSION_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${SESSION_PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  SESSION_PIDS=()

  local round strays var env_file
  for round in 1 2 3; do
    strays=()
    for env_file in /proc/[0-9]*/environ; do
      pid=${env_file#/proc/}
      pid=${pid%/environ}
      [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
      while IFS= read -r -d '' var; do
        if [[ $var == "$marker" ]]; then strays+=("$pid"); break; fi
      done 2>/dev/null <"$env_file"
    done
    ((${#strays[@]})) || break
    ((round == 1)) && say "Stopping ${#strays[@]} leftover test process(es): ${strays[*]}"
    if ((round < 3)); then
      kill -TERM "${strays[@]}" 2>/dev/null
      sleep 1
    else
      kill -KILL "${strays[@]}" 2>/dev/null
    fi
  done

  rm -rf -- "$SESSION_DIR"
  SESSION_DIR=
  set -e
}

# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s.
wait_for() {
  local tries=$(($1 * 10))
  shift
  while ((tries-- > 0)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

session_fail() {
  local what=$1 log=$2
  printf 'setup.sh: could not start %s\n' "$what" >&2
  [[ -f $log ]] && sed 's/^/    /' "$log" >&2
  exit 1
}

start_session() {
  # Under /tmp whatever TMPDIR says: Unix socket paths inside it must stay
  # within 108 bytes.
  SESSION_DIR=$(mktemp -d /tmp/karvona-test.XXXXXX)
  trap stop_session EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP

  local d=$SESSION_DIR
  mkdir -p "$d/home" "$d/config" "$d/data" "$d/cache" "$d/state" "$d/tmp" "$d/logs"
  mkdir -m 0700 "$d/runtime"
  export KARVONA_TEST_SESSION=$d
  export HOME=$d/home
  export XDG_CONFIG_HOME=$d/config XDG_DATA_HOME=$d/data XDG_CACHE_HOME=$d/cache
  export XDG_STATE_HOME=$d/state XDG_RUNTIME_DIR=$d/runtime TMPDIR=$d/tmp
  # Nothing of the developer's own desktop session may leak in.
  unset WAYLAND_DISPLAY DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER \
    PULSE_SERVER PULSE_COOKIE PULSE_SINK PULSE_SOURCE PULSE_RUNTIME_PATH \
    XDG_SESSION_ID XDG_SESSION_TYPE XDG_CURRENT_DESKTOP DESKTOP_SESSION
  export GDK_BACKEND=x11
  # Keep GTK from starting the accessibility bus and dconf in the test session.
  export GTK_A11Y=none NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory

  # X server on the first free display, with its own cookie.
  local cookie
  cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  export XAUTHORITY=$d/runtime/Xauthority
  : >"$XAUTHORITY"
  xauth -q -f "$XAUTHORITY" add :0 MIT-MAGIC-COOKIE-1 "$cookie"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 -auth "$XAUTHORITY" \
    3>"$d/runtime/display" </dev/null >"$d/logs/xvfb.log" 2>&1 &
  SESSION_PIDS+=($!)
  local xvfb_pid=$!
  grep_display() { grep -qE '^[0-9]+$' "$d/runtime/display"; }
  wait_for 20 grep_display || session_fail Xvfb "$d/logs/xvfb.log"
  kill -0 "$xvfb_pid" 2>/dev/null || session_fail Xvfb "$d/logs/xvfb.log"
  export DISPLAY=:$(<"$d/runtime/display")
  xauth -q -f "$XAUTHORITY" add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$cookie"

  # Session bus at the place GLib and libdbus look for it by default.
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
  dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
    </dev/null >"$d/logs/dbus.log" 2>&1 &
  SESSION_PIDS+=($!)
  wait_for 20 test -S "$XDG_RUNTIME_DIR/bus" || session_fail dbus-daemon "$d/logs/dbus.log"

  # Sound server with one null sink; reached through PULSE_SERVER, so tests
  # that set their own HOME still find it.
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR/pulse"
  local pulse_socket=$XDG_RUNTIME_DIR/pulse/native
  pulseaudio --daemonize=no --system=false --use-pid-file=no -n \
    --exit-idle-time=-1 --disallow-exit \
    --high-priority=no --realtime=no --log-target=stderr \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$pulse_socket" \
    -L "module-null-sink sink_name=karvona_test_sink" \
    </dev/null >"$d/logs/pulseaudio.log" 2>&1 &
  SESSION_PIDS+=($!)
  export PULSE_SERVER=unix:$pulse_socket
  wait_for 20 pactl info || session_fail pulseaudio "$d/logs/pulseaudio.log"

  say "Test session in $d (DISPLAY=$DISPLAY)"
}

# Totals over all ctest runs.
TOTAL_PASSED=0
TOTAL_FAILED=0
TOTAL_SKIPPED=0
SUITE_FAILED=0

# run_ctest DIR [ctest options...]: runs the tests of DIR and adds up the result.
run_ctest() {
  local dir=$1
  shift
  local log=$SESSION_DIR/logs/ctest-$(basename "$dir").log
  say "Running the tests of $dir"
  local rc=0
  # In the background so that a signal to this script is handled at once; the
  # status goes through a file because wait reports only tee's once it has ended.
  {
    (cd "$dir" && ctest --output-on-failure --no-tests=error --timeout 600 "$@") </dev/null 2>&1 || rc=$?
    echo "$rc" >"$log.rc"
  } | tee "$log" &
  wait $! || true
  rc=$(cat "$log.rc" 2>/dev/null || echo 1)
  ((rc == 0)) || SUITE_FAILED=1

  local total=0 failed=0 skipped=0 line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=${BASH_REMATCH[1]}
    total=${BASH_REMATCH[2]}
    # Skipped tests are part of the total; disabled ones are not.
    skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log" || true)
  elif ((rc != 0)); then
    # ctest stopped before running anything; count the run as one failure.
    failed=1
    total=1
  fi
  TOTAL_FAILED=$((TOTAL_FAILED + failed))
  TOTAL_SKIPPED=$((TOTAL_SKIPPED + skipped))
  TOTAL_PASSED=$((TOTAL_PASSED + total - failed - skipped))
}

# The workspace page's own tests: Node's test runner, then headless Chromium.
run_page_tests() {
  local log=$SESSION_DIR/logs/page-tests.log rc=0
  say "Running the workspace page's tests"
  bash "$ROOT/tests/page/run.sh" </dev/null 2>&1 | tee "$log" || rc=$?
  ((rc == 0)) || SUITE_FAILED=1
  local passed failed
  passed=$(awk '/^# pass [0-9]+$/ {n += $3} END {print n + 0}' "$log")
  failed=$(awk '/^# fail [0-9]+$/ {n += $3} END {print n + 0}' "$log")
  if ((rc != 0 && failed == 0)); then failed=1; fi
  TOTAL_PASSED=$((TOTAL_PASSED + passed))
  TOTAL_FAILED=$((TOTAL_FAILED + failed))
}

cmd_test() {
  install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  configure_and_build "$BUILD_DIR" || die "the build in $BUILD_DIR failed"
  # A failing sanitized build still lets the main suite run, and fails the whole.
  local asan_built=1
  # GCC 12 reports false maybe-uninitialized warnings inside libstdc++ (std::regex,
  # std::function) once ASan instruments it; the plain build keeps that warning.
  configure_and_build "$ASAN_BUILD_DIR" \
    -DKARVONA_SANITIZE=ON -DKARVONA_PLATFORM=OFF -DKARVONA_BENCH=OFF \
    -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized || asan_built=0
  # The fuzz targets are clang's (libFuzzer), with ASan and UBSan.
  local fuzz_built=1
  CC=clang CXX=clang++ configure_and_build "$FUZZ_BUILD_DIR" \
    -DKARVONA_FUZZ=ON -DKARVONA_PLATFORM=OFF -DKARVONA_BENCH=OFF || fuzz_built=0

  start_session
  # The unit and platform tests share one display, bus and sound server, so
  # they run one at a time; the sanitized unit tests need none and run in parallel.
  run_ctest "$BUILD_DIR"
  if ((asan_built)); then
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1} \
      UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
      run_ctest "$ASAN_BUILD_DIR" -j "$(nproc)"
  else
    say "The build in $ASAN_BUILD_DIR failed; its tests did not run"
    # Counted as one failure so that the summary does not read as a clean run.
    TOTAL_FAILED=$((TOTAL_FAILED + 1))
    SUITE_FAILED=1
  fi
  # Each fuzz target on its seeds, then fuzzed for KARVONA_FUZZ_SECONDS (30).
  if ((fuzz_built)); then
    run_ctest "$FUZZ_BUILD_DIR" -j "$(nproc)" -L fuzz
  else
    say "The build in $FUZZ_BUILD_DIR failed; the fuzz targets did not run"
    TOTAL_FAILED=$((TOTAL_FAILED + 1))
    SUITE_FAILED=1
  fi
  run_page_tests
  stop_session

  local summary="$TOTAL_PASSED passed, $TOTAL_FAILED failed"
  ((TOTAL_SKIPPED == 0)) || summary+=", $TOTAL_SKIPPED skipped"
  printf '%s\n' "$summary"
  ((SUITE_FAILED == 0 && TOTAL_FAILED == 0))
}

# ---------------------------------------------------------------- main

main() {
  (($# >= 1)) || usage
  local verb=$1
  shift
  case $verb in
    run) cmd_run "$@" ;;
    test) (($# == 0)) || usage; cmd_test ;;
    package) (($# == 0)) || usage; cmd_package ;;
    *) usage ;;
  esac
}

# Sourced (by the tests of its steps), it only defines them.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then main "$@"; fi
