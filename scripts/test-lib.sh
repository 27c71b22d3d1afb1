# Sourced by scripts/test.sh and scripts/windows-kit.sh: how a directory of
# GoogleTest XML reports is counted, and a throwaway Wine session.

# count_reports DIR: sets report_passed, report_failed and report_skipped
# from every DIR/*.xml and prints each skipped test with its reason. A case
# fails when it holds a <failure>; passed is the report's tests less failed
# and skipped cases.
count_reports() {
  local dir="$1" xml t fl sk
  report_passed=0 report_failed=0 report_skipped=0
  for xml in "$dir"/*.xml; do
    [ -f "$xml" ] || continue
    t="$(sed -n 's/.*<testsuites tests="\([0-9]*\)".*/\1/p' "$xml" | head -1)"
    sk="$(grep -c 'result="skipped"' "$xml")"
    # Test cases that failed (a case may hold several <failure> lines).
    fl="$(awk '/<testcase /{inc=1; bad=0} /<failure/{if(inc&&!bad){n++; bad=1}} /<\/testcase>/{inc=0} END{print n+0}' "$xml")"
    t=${t:-0}
    report_passed=$((report_passed + t - fl - sk)) report_failed=$((report_failed + fl))
    report_skipped=$((report_skipped + sk))
    grep 'result="skipped"' "$xml" | sed -n 's/.*<testcase name="\([^"]*\)".*classname="\([^"]*\)".*/    skipped \2.\1/p'
    grep -o '<skipped message="[^"]*"' "$xml" | sed 's/<skipped message="/      because: /; s/"$//' | sed 's/&#x0A;/ /g; s/&apos;/'"'"'/g' | sort -u
  done
}

# wine_session_start: a throwaway WINEPREFIX and a virtual display (Xvfb) for
# the window tests, exported as WINEPREFIX and DISPLAY; the prefix is made
# before anything runs in it, and WenQuanYi Micro Hei stands in for the
# progress window's "Microsoft YaHei UI". wine_session_end stops both.
wine_session_start() {
  local repo
  repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  WINEPREFIX="$(mktemp -d /tmp/rudu-wineprefix.XXXXXX)"
  export WINEPREFIX
  wine_session_xvfb=""
  exec 9>"$WINEPREFIX.display"
  Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  wine_session_xvfb=$!
  for _ in $(seq 50); do [ -s "$WINEPREFIX.display" ] && break; sleep 0.1; done
  DISPLAY=":$(head -1 "$WINEPREFIX.display")"
  export DISPLAY
  exec 9>&-
  rm -f "$WINEPREFIX.display"
  "$repo/scripts/wine-run.sh" cmd /c exit >/dev/null 2>&1
  "$repo/scripts/wine-run.sh" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
    /v 'Microsoft YaHei UI' /t REG_SZ /d 'WenQuanYi Micro Hei' /f >/dev/null 2>&1
}

wine_session_end() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  WINEPREFIX="$WINEPREFIX" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  [ -n "${wine_session_xvfb:-}" ] && kill "$wine_session_xvfb" 2>/dev/null
  wine_session_xvfb=""
  return 0
}
