#!/usr/bin/env bash
# Runs a Windows program under Wine in a throwaway prefix that belongs to the
# test run (never the user's own ~/.wine). scripts/test.sh sets WINEPREFIX; run
# by hand, the prefix lives under build/ and is made on first use.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$here/build/wineprefix}"
export WINEDEBUG=-all
# No network here: keep Wine from offering its Mono and Gecko add-ons.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
wine64="$(command -v wine64 || true)"
[ -x "${wine64:-}" ] || wine64=/usr/lib/wine/wine64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine64" wineboot -i >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
fi
exec "$wine64" "$@"
