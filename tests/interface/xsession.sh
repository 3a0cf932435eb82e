#!/usr/bin/env bash
# xsession.sh start|stop|run FOLDER [SIZE | program args...]: a virtual X screen of its own (Xvfb on a free
# display), a window manager (openbox) and a tray (trayer), for the tests that need a real desktop:
# minimising, the tray, text measured with the fonts in use.
#   start: starts the three and waits until each is up; fails (never skips) when one cannot start.
#          SIZE is the screen's, e.g. 1024x768 (default 1280x900).
#   stop:  ends the three that start started.
#   run:   runs the program with DISPLAY set to that screen.
# FOLDER keeps the display number and the process ids.
set -uo pipefail
verb="${1:?start|stop|run}"
folder="${2:?state folder}"
shift 2

# Waits for a condition (a command) while the named server (xvfb, openbox, trayer) runs, under a
# ceiling that only catches a hang: 300 s, counted in seconds, as the servers start at the pace
# of the machine's whole load. A server that ended ends the wait at once.
wait_for() {
  local what="$1" server="$2"
  shift 2
  local ceiling=$((SECONDS + 300))
  while [ "$SECONDS" -lt "$ceiling" ]; do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$(cat "$folder/$server.pid")" 2>/dev/null || break
    sleep 0.1
  done
  "$@" >/dev/null 2>&1 && return 0
  echo "xsession: $what did not come up" >&2
  return 1
}

# Ends what start started: only a process that still runs the program it was started as (a pid
# file left by a run that died may name a process that reused the number).
stop_all() {
  for name in trayer openbox xvfb; do
    if [ -f "$folder/$name.pid" ]; then
      pid="$(cat "$folder/$name.pid")"
      exe="$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)" 2>/dev/null)"
      if [ "${exe,,}" != "$name" ]; then
        rm -f "$folder/$name.pid"
        continue
      fi
      kill "$pid" 2>/dev/null
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null
      rm -f "$folder/$name.pid"
    fi
  done
}

start_once() {
  rm -f "$folder/display"
  # -noreset: the screen is not rebuilt each time a test's last client leaves.
  Xvfb -displayfd 3 -screen 0 "${screen_size}x24" -nolisten tcp -noreset 3>"$folder/display" >"$folder/xvfb.log" 2>&1 &
  echo $! >"$folder/xvfb.pid"
  wait_for "Xvfb" xvfb test -s "$folder/display" || return 1
  export DISPLAY=":$(tr -d '[:space:]' <"$folder/display")"
  wait_for "the X screen" xvfb xdpyinfo || return 1
  kill -0 "$(cat "$folder/xvfb.pid")" 2>/dev/null || return 1 # the screen answering is not ours
  openbox --sm-disable >"$folder/openbox.log" 2>&1 &
  echo $! >"$folder/openbox.pid"
  wait_for "the window manager" openbox sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || return 1
  trayer --edge bottom --align right --widthtype pixel --width 160 --heighttype pixel --height 32 \
    --transparent false --tint 0xdddddd >"$folder/trayer.log" 2>&1 &
  echo $! >"$folder/trayer.pid"
  wait_for "the tray" trayer sh -c 'xdotool search --class trayer | grep -q .' || return 1
}

case "$verb" in
start)
  screen_size="${1:-1280x900}"
  mkdir -p "$folder"
  stop_all
  for tool in Xvfb openbox trayer xdotool xprop xdpyinfo; do
    command -v "$tool" >/dev/null || { echo "xsession: $tool is not installed (scripts/setup.sh)" >&2; exit 1; }
  done
  # Another X server may take the display between the choice and the connection: a few tries.
  for attempt in 1 2 3; do
    if start_once; then
      echo "xsession: DISPLAY=$DISPLAY"
      exit 0
    fi
    stop_all
  done
  cat "$folder"/*.log >&2
  exit 1
  ;;
stop)
  stop_all
  ;;
run)
  [ -s "$folder/display" ] || { echo "xsession: no screen started in $folder" >&2; exit 1; }
  export DISPLAY=":$(tr -d '[:space:]' <"$folder/display")"
  export QT_QPA_PLATFORM=xcb
  exec "$@"
  ;;
*)
  echo "xsession: unknown verb $verb" >&2
  exit 2
  ;;
esac
