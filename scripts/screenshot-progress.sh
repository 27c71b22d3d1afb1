#!/usr/bin/env bash
# Takes the picture of the bridge-mode progress window for docs/integration.md
# (docs/progress-window.png): the Windows build's show_progress_win32.exe
# under Wine on a virtual display, in a throwaway prefix where a font with
# Chinese glyphs stands in for "Microsoft YaHei UI".
#
#   scripts/screenshot-progress.sh [--dpi N] [windows-build-dir] [output.png]
#
# --dpi sets the prefix's screen DPI (96 unless told; 144 is 150 %, 192 is
# 200 %): the program is DPI aware, so the window is drawn at that scale, sharp,
# and the picture is cut to its scaled size. --check fails unless the window on
# the screen is exactly that size (black screen right beside and below it).
#
# Needs the Debian packages wine, xvfb, xauth, x11-apps (xwd), netpbm,
# fonts-wqy-microhei (the Chinese glyphs) and fonts-wine (the title bar's
# close button), and a Windows build with show_progress_win32:
#   cmake --preset windows-test && cmake --build --preset windows-test --target show_progress_win32
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dpi=96 check=0
while [ $# -gt 0 ]; do
  case "$1" in
    --dpi) dpi="$2"; shift 2 ;;
    --check) check=1; shift ;;
    *) break ;;
  esac
done
[[ "$dpi" =~ ^[0-9]+$ ]] && [ "$dpi" -ge 96 ] && [ "$dpi" -le 288 ] || { echo "--dpi must be 96 to 288" >&2; exit 1; }
build="${1:-$repo/build/windows-test}"
out="${2:-$repo/docs/progress-window.png}"
program="$build/tests/show_progress_win32.exe"

[ -f "$program" ] || { echo "missing $program: build the target show_progress_win32 first" >&2; exit 1; }
for tool in xvfb-run xwd xwdtopnm pamcut pamsumm pnmtopng; do
  command -v "$tool" >/dev/null || { echo "missing $tool (packages xvfb, x11-apps, netpbm)" >&2; exit 1; }
done
cjk_font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
[ -f "$cjk_font" ] || { echo "missing $cjk_font (package fonts-wqy-microhei)" >&2; exit 1; }

WINEPREFIX="$(mktemp -d /tmp/rudu-screenshot-prefix.XXXXXX)"
export WINEPREFIX
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# The window is 430 x 150 at 96 DPI, scaled by the DPI as the program does
# (MulDiv rounds), centred: at 96 DPI on a 1024 x 768 screen at (297, 309).
width=1024 height=768
[ "$dpi" -gt 96 ] && width=1920 height=1080
window_width=$(((430 * dpi + 48) / 96)) window_height=$(((150 * dpi + 48) / 96))
export RUDU_SHOT_PROGRAM="$program" RUDU_SHOT_OUT="$out" RUDU_SHOT_REPO="$repo" RUDU_SHOT_DPI="$dpi"
export RUDU_SHOT_CHECK="$check"
export RUDU_SHOT_W="$window_width" RUDU_SHOT_H="$window_height"
export RUDU_SHOT_X=$(((width - window_width) / 2)) RUDU_SHOT_Y=$(((height - window_height) / 2))
mkdir -p "$(dirname "$out")"

xvfb-run -a -s "-screen 0 ${width}x${height}x24 -nolisten tcp" bash -euo pipefail -c '
  run() { "$RUDU_SHOT_REPO/scripts/wine-run.sh" "$@"; }
  # The prefix is made on this display, so its desktop can draw.
  run cmd /c exit >/dev/null 2>&1
  # Read when a process starts: set before the program runs.
  run reg add "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes" \
    /v "Microsoft YaHei UI" /t REG_SZ /d "WenQuanYi Micro Hei" /f >/dev/null
  # The title bar draws with Tahoma, which has no Chinese glyphs: link them in.
  run reg add "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink" \
    /v Tahoma /t REG_MULTI_SZ /d "wqy-microhei.ttc,WenQuanYi Micro Hei" /f >/dev/null
  # The screen DPI, read when a process starts (the key winecfg writes).
  run reg add "HKCU\\Control Panel\\Desktop" /v LogPixels /t REG_DWORD /d "$RUDU_SHOT_DPI" /f >/dev/null
  # No window manager runs here: Wine draws the title bar itself.
  run reg add "HKCU\\Software\\Wine\\X11 Driver" /v Managed /t REG_SZ /d N /f >/dev/null
  # Its close button is a glyph of Marlett, which Wine looks for in the prefix.
  if [ -f /usr/share/wine/fonts/marlett.ttf ]; then
    cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
  else
    echo "note: no Marlett (package fonts-wine): the close button shows as a letter" >&2
  fi

  run "$RUDU_SHOT_PROGRAM" 8000 &
  shown=""
  for _ in $(seq 40); do
    sleep 0.5
    xwd -root -silent | xwdtopnm 2>/dev/null | pamcut "$RUDU_SHOT_X" "$RUDU_SHOT_Y" "$RUDU_SHOT_W" "$RUDU_SHOT_H" >"$WINEPREFIX/shot.ppm"
    # The screen is black until the window is up.
    mean="$(pamsumm -mean -brief "$WINEPREFIX/shot.ppm")"
    if awk -v m="$mean" "BEGIN { exit !(m > 100) }"; then
      shown=1
      sleep 0.5  # let the text finish drawing
      xwd -root -silent | xwdtopnm 2>/dev/null >"$WINEPREFIX/screen.ppm"
      pamcut "$RUDU_SHOT_X" "$RUDU_SHOT_Y" "$RUDU_SHOT_W" "$RUDU_SHOT_H" "$WINEPREFIX/screen.ppm" >"$WINEPREFIX/shot.ppm"
      break
    fi
  done
  wait
  [ -n "$shown" ] || { echo "the progress window did not appear" >&2; exit 1; }
  pnmtopng -compression 9 "$WINEPREFIX/shot.ppm" >"$RUDU_SHOT_OUT"
  if [ "$RUDU_SHOT_CHECK" = 1 ]; then
    # mean LEFT TOP WIDTH HEIGHT: the mean brightness of that strip of the screen.
    mean() { pamcut "$1" "$2" "$3" "$4" "$WINEPREFIX/screen.ppm" | pamsumm -mean -brief; }
    right=$((RUDU_SHOT_X + RUDU_SHOT_W)) bottom=$((RUDU_SHOT_Y + RUDU_SHOT_H))
    inside_right="$(mean $((right - 1)) "$RUDU_SHOT_Y" 1 "$RUDU_SHOT_H")"
    outside_right="$(mean "$right" "$RUDU_SHOT_Y" 1 "$RUDU_SHOT_H")"
    inside_bottom="$(mean "$RUDU_SHOT_X" $((bottom - 1)) "$RUDU_SHOT_W" 1)"
    outside_bottom="$(mean "$RUDU_SHOT_X" "$bottom" "$RUDU_SHOT_W" 1)"
    if ! awk -v a="$inside_right" -v b="$outside_right" -v c="$inside_bottom" -v d="$outside_bottom" \
      "BEGIN { exit !(a > 30 && c > 30 && b < 8 && d < 8) }"; then
      echo "the window is not ${RUDU_SHOT_W} x ${RUDU_SHOT_H} at $RUDU_SHOT_DPI DPI (edge brightness inside $inside_right/$inside_bottom, outside $outside_right/$outside_bottom)" >&2
      exit 1
    fi
    echo "the window is ${RUDU_SHOT_W} x ${RUDU_SHOT_H} at $RUDU_SHOT_DPI DPI"
  fi
'
echo "wrote $out"
