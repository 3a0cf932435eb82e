#!/usr/bin/env bash
# screenshots.sh [build-folder]: pictures of the operator's windows on a virtual X screen
# (Xvfb), for a person to look at; written to docs/screenshots/. Not a test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
out="$root/docs/screenshots"
mkdir -p "$out"
cmake --build "$build" --target interface_screens TessalineInterface TessalineEngine >/dev/null
tool="$build/tests/interface/interface_screens"
[ -x "$tool" ] || tool="$build/bin/interface_screens"

shoot() {
  local state="$1" screen="${2:-900x560}"
  xvfb-run -a -s "-screen 0 ${screen}x24" bash -c '
    "$0" "$1" "$2" & pid=$!
    sleep 2
    import -window root "$3"
    kill "$pid"; wait "$pid" 2>/dev/null || true
  ' "$tool" "$state" "$build/bin" "$out/$state.png"
  echo "$out/$state.png"
}

for state in main about caption-normal hot-close hot-minimize hot-maximize maximized; do
  shoot "$state"
done
# The log viewer opens at 900x650: a screen it fits on, normal and maximised.
for state in logviewer logviewer-maximized; do
  shoot "$state" 1024x768
done

# The main window on a program folder of its own (the tool ends by itself and stops the engine it
# started): stopped, running, with sessions, and the open menu.
shoot_window() {
  local state="$1"
  xvfb-run -a -s "-screen 0 900x560x24" bash -c '
    "$0" "$1" "$2" & pid=$!
    sleep 4
    import -window root "$3"
    wait "$pid" 2>/dev/null || true
  ' "$tool" "$state" "$build/bin" "$out/$state.png"
  echo "$out/$state.png"
}
for state in window-stopped window-running window-sessions window-menu; do
  shoot_window "$state"
done

# The same window at 144 DPI on a 1024 x 768 screen: cut to the screen and laid out in it.
for state in window-stopped window-sessions; do
  QT_FONT_DPI=144 xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    "$0" "$1" "$2" & pid=$!
    sleep 4
    import -window root "$3"
    wait "$pid" 2>/dev/null || true
  ' "$tool" "$state" "$build/bin" "$out/$state-dpi144.png"
  echo "$out/$state-dpi144.png"
done

# The tray: trayer as the tray host. The window minimises itself (no window manager here), which
# hides it; a click on its tray icon (xdotool) brings it back.
xvfb-run -a -s "-screen 0 900x560x24" bash -c '
  tool="$0" bin="$1" out="$2"
  trayer --edge bottom --align right --widthtype pixel --width 120 --heighttype pixel --height 32 \
    --transparent false --tint 0xdddddd & tray=$!
  sleep 1
  "$tool" window-tray "$bin" & pid=$!
  sleep 4
  import -window root "$out/tray-shown.png"
  sleep 4
  import -window root "$out/tray-minimized.png"
  # The tray icon is the program window that stays visible.
  icon=$(xdotool search --onlyvisible --class interface_screens | head -1)
  eval "$(xdotool getwindowgeometry --shell "$icon")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  sleep 1.5
  import -window root "$out/tray-restored.png"
  wait "$pid" 2>/dev/null || true
  kill "$tray" 2>/dev/null || true
' "$tool" "$build/bin" "$out"
echo "$out/tray-shown.png $out/tray-minimized.png $out/tray-restored.png"

# Every window and each of its tab pages as the text-fit test sees them (tests/interface/
# test_interface_fit.cpp grabs each into the current folder), on an X screen with a window
# manager and a tray of its own.
cmake --build "$build" --target test_interface_fit >/dev/null
mkdir -p "$out/windows"
xs="$(mktemp -d)"
"$root/tests/interface/xsession.sh" start "$xs" >/dev/null
(cd "$out/windows" && "$root/tests/interface/xsession.sh" run "$xs" "$build/bin/test_interface_fit" >/dev/null 2>&1) ||
  echo "screenshots: a window cuts a text (run test_interface_fit)" >&2
"$root/tests/interface/xsession.sh" stop "$xs"
rm -rf "$xs"
ls "$out/windows"/*.png
