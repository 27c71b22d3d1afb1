#!/usr/bin/env bash
# The launcher kit's README promises a mingw-w64 line that builds a launcher
# which runs. This builds the sample launcher with exactly that line, in a copy
# of the kit, checks that it needs no DLL beyond Windows' own, and runs it
# under Wine beside no updater: it must say that it starts the game.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
readme="$repo/launcher-kit/README.md"
line="$(awk '/<!-- launcher-kit-mingw-line -->/ { getline; sub(/^    /, ""); print; exit }' "$readme")"
[ -n "$line" ] || { echo "launcher_kit_readme_build: no mingw-w64 line marked in $readme" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/rudu-kit-build-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp "$repo/launcher-kit/rudu_launch.h" "$repo/launcher-kit/sample_launcher.cpp" "$work/"
echo "launcher_kit_readme_build: $line"
(cd "$work" && eval "$line")
program="$work/ZodiDizorOri.exe"
[ -f "$program" ] || { echo "launcher_kit_readme_build: the line built no ZodiDizorOri.exe" >&2; exit 1; }
# Every DLL it imports must be one of Windows' own.
imports="$(x86_64-w64-mingw32-objdump -p "$program" | awk '/DLL Name:/ { print tolower($3) }' | sort -u)"
for dll in $imports; do
  case "$dll" in
    kernel32.dll | shell32.dll | msvcrt.dll | user32.dll | advapi32.dll | ucrtbase.dll | api-ms-win-*) ;;
    *) echo "launcher_kit_readme_build: the launcher needs $dll, which Windows does not have" >&2; exit 1 ;;
  esac
done
status=0
(cd "$work" && "$repo/scripts/wine-run.sh" "$program" > "$work/out.txt" 2>&1) || status=$?
[ "$status" -eq 0 ] || { echo "launcher_kit_readme_build: the launcher ended with $status under Wine" >&2; cat "$work/out.txt" >&2; exit 1; }
grep -q "starting the game without an update" "$work/sample-launcher.log" || {
  echo "launcher_kit_readme_build: the launcher did not say it starts the game" >&2
  cat "$work/out.txt" "$work/sample-launcher.log" >&2 || true
  exit 1
}
echo "launcher_kit_readme_build: passed (imports: $(echo $imports))"
