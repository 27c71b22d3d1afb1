#!/usr/bin/env bash
# Takes the picture of the bridge-mode progress window for docs/integration.md
# (docs/progress-window.png): the Windows build's show_progress_win32.exe
# under Wine on a virtual display, in a throwaway prefix where a font with
# Chinese glyphs stands in for "Microsoft YaHei UI".
#
#   scripts/screenshot-progress.sh [windows-build-dir] [output.png]
#
# Needs the Debian packages wine, xvfb, xauth, x11-apps (xwd), netpbm,
# fonts-wqy-microhei (the Chinese glyphs) and fonts-wine (the title bar's
# close button), and a Windows build with show_progress_win32:
#   cmake --preset windows-test && cmake --build --preset windows-test --target show_progress_win32
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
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

# The window is 430 x 150, centred: on a 1024 x 768 screen at (297, 309).
width=1024 height=768
export RUDU_SHOT_PROGRAM="$program" RUDU_SHOT_OUT="$out" RUDU_SHOT_REPO="$repo"
export RUDU_SHOT_X=$(((width - 430) / 2)) RUDU_SHOT_Y=$(((height - 150) / 2))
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
    xwd -root -silent | xwdtopnm 2>/dev/null | pamcut "$RUDU_SHOT_X" "$RUDU_SHOT_Y" 430 150 >"$WINEPREFIX/shot.ppm"
    # The screen is black until the window is up.
    mean="$(pamsumm -mean -brief "$WINEPREFIX/shot.ppm")"
    if awk -v m="$mean" "BEGIN { exit !(m > 100) }"; then
      shown=1
      sleep 0.5  # let the text finish drawing
      xwd -root -silent | xwdtopnm 2>/dev/null | pamcut "$RUDU_SHOT_X" "$RUDU_SHOT_Y" 430 150 >"$WINEPREFIX/shot.ppm"
      break
    fi
  done
  wait
  [ -n "$shown" ] || { echo "the progress window did not appear" >&2; exit 1; }
  pnmtopng -compression 9 "$WINEPREFIX/shot.ppm" >"$RUDU_SHOT_OUT"
'
echo "wrote $out"
