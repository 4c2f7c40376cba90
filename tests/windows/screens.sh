#!/usr/bin/env bash
# The layout test of the Windows suite: tst_screens.exe under Wine with a display of its own, on
# which each of its screens is a Wine desktop of that size at the LogPixels of that scale (Qt's
# windows platform plugin, as the tool runs on Windows).
#   screens.sh WINE TST_SCREENS_EXE [ARGS...]
set -euo pipefail
wine=$1
shift
command -v Xvfb >/dev/null || { echo "screens.sh: Xvfb is missing (apt-get install xvfb)"; exit 1; }
for n in $(seq 90 99); do
  [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] || break
done
Xvfb ":$n" -screen 0 3840x2160x24 -dpi 96 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [[ -S /tmp/.X11-unix/X$n ]] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "screens.sh: Xvfb :$n did not start"; exit 1; }
  sleep 0.1
done
export DISPLAY=:$n
"$wine" "$@"
