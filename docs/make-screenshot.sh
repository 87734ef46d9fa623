#!/usr/bin/env bash
# Takes docs/screenshot.png from the real program under Xvfb: presses the
# button once to create the database, adds two rows with the sqlcipher tool,
# starts the program again, presses the button and captures the window.
#   docs/make-screenshot.sh [path/to/jetdb]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/app/jetdb}")

if [[ -z ${JETDB_IN_XVFB:-} ]]; then
  JETDB_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 640x400x24" "$0" "$program"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/work" "$tmp/config/jetdb"
printf '[General]\nDatabasePassword=123\n' > "$tmp/config/jetdb/jetdb.ini"
chmod 600 "$tmp/config/jetdb/jetdb.ini"  # a wider mode is reported with a warning
export XDG_CONFIG_HOME="$tmp/config"

# Clicks the left button at x, y on the display, as a user would.
click() {
  python3 - "$1" "$2" <<'PY'
import ctypes, sys, time
x11 = ctypes.CDLL("libX11.so.6"); xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(x11.XOpenDisplay(None))
xtst.XTestFakeMotionEvent(d, -1, int(sys.argv[1]), int(sys.argv[2]), 0)
xtst.XTestFakeButtonEvent(d, 1, 1, 0); x11.XFlush(d); time.sleep(0.1)
xtst.XTestFakeButtonEvent(d, 1, 0, 0); x11.XFlush(d)
x11.XCloseDisplay(d)
PY
}

# The window's geometry as width, height, left, top.
geometry() {
  xwininfo -root -tree | sed -n 's/.*"JETデータベースの作成".* \([0-9]*\)x\([0-9]*\)+\([0-9]*\)+\([0-9]*\) .*/\1 \2 \3 \4/p' | head -1
}

run_and_press() {
  (cd "$tmp/work" && exec "$program") &
  pid=$!
  sleep 2
  read -r w h x y < <(geometry)
  click $((x + 13 + 75)) $((y + 6 + 12))
  sleep 2
}

run_and_press
kill "$pid"; wait "$pid" || true

sqlcipher "$tmp/TEST.mdb" >/dev/null <<'SQL'
PRAGMA key = '123';
INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (1, '山田太郎', '東京都港区芝公園4-2-8');
INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (2, '鈴木花子', '大阪府大阪市北区梅田1-1');
SQL

run_and_press
import -window root "$tmp/root.png"
convert "$tmp/root.png" -crop "${w}x${h}+${x}+${y}" +repage "$here/screenshot.png"
kill "$pid"; wait "$pid" || true
echo "wrote $here/screenshot.png"
