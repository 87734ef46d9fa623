#!/usr/bin/env bash
# Runs a test program on an X display of its own with a window manager, as
# on a user's desktop: Xvfb and openbox, the keys sent with xdotool.
#   under_window_manager.sh PROGRAM [ARGS...]
# Exits 77 (skipped) when one of them is not installed.
set -uo pipefail
for tool in Xvfb openbox xdotool xprop; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (apt-get install xvfb openbox xdotool x11-utils)"
    exit 77
  fi
done
scratch=$(mktemp -d)
x_pid= wm_pid=
cleanup() {
  [[ -n $wm_pid ]] && kill "$wm_pid" 2>/dev/null
  [[ -n $x_pid ]] && kill "$x_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# Waits up to 20 s for a command to succeed.
await() {
  local deadline=$((SECONDS + 20))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# The server picks a free display and names it once it takes connections.
# It keeps running when its last client leaves: by default it would then
# reset and drop every connection still being set up, and the xprop below
# that finds no window manager yet leaves while openbox, slow under load, is
# connecting.
Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
x_pid=$!
if ! await test -s "$scratch/display"; then
  echo "Xvfb did not start:"; cat "$scratch/xvfb.log"; exit 1
fi
export DISPLAY=":$(head -n 1 "$scratch/display")"
openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
wm_pid=$!
# The window manager is up once it names itself on the root window.
if ! await bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'; then
  echo "openbox did not start on $DISPLAY:"; cat "$scratch/openbox.log"
  # What the X server said and whether it still runs, for a start that fails
  # only now and then.
  echo "Xvfb:"; cat "$scratch/xvfb.log"
  kill -0 "$x_pid" 2>/dev/null && echo "Xvfb is running" || echo "Xvfb has exited"
  ls -la /tmp/.X11-unix
  exit 1
fi
# libxkbcommon-x11 reads the server's keymap names with strndup over counted
# bytes that end in no NUL, which AddressSanitizer's strict string checks
# take for an overflow: off for this program, which starts Qt on X11.
# Qt's session-bus connection is left to the exit (tests/lsan_desktop.supp).
if [[ -n ${ASAN_OPTIONS:-} ]]; then
  export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
  export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/lsan_desktop.supp"
fi
QT_QPA_PLATFORM=xcb "$@"
