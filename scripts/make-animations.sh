#!/usr/bin/env bash
# Draws the main window's two animations with ImageMagick into interface/animations/:
# TLANM1.TLF (waiting: a dot circling) and TLANM2.TLF (working: four tiles lighting in turn).
# Both are GIF89a files; the build copies them next to the programs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/interface/animations"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

frames=()
for i in 0 1 2 3 4 5 6 7; do
  angle=$(python3 -c "import math; print(math.radians($i*45))")
  x=$(python3 -c "import math; print(round(40+26*math.cos($angle)))")
  y=$(python3 -c "import math; print(round(40+26*math.sin($angle)))")
  convert -size 80x80 xc:white -fill '#D0D0D0' -draw "circle 40,40 40,12" -fill white -draw "circle 40,40 40,18" \
    -fill '#1F4E79' -draw "circle $x,$y $((x+6)),$y" "$work/wait$i.png"
  frames+=("$work/wait$i.png")
done
convert -delay 10 -loop 0 -dispose None "${frames[@]}" "gif:$out/TLANM1.TLF"

frames=()
tiles=("10,10 38,38" "42,10 70,38" "42,42 70,70" "10,42 38,70")
for i in 0 1 2 3; do
  args=(-size 80x80 xc:white)
  for j in 0 1 2 3; do
    colour='#D6E6F5'
    [ "$j" -eq "$i" ] && colour='#1F4E79'
    args+=(-fill "$colour" -draw "rectangle ${tiles[$j]}")
  done
  convert "${args[@]}" "$work/work$i.png"
  frames+=("$work/work$i.png")
done
convert -delay 25 -loop 0 -dispose None "${frames[@]}" "gif:$out/TLANM2.TLF"
