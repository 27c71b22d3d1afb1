#!/usr/bin/env bash
# A studio that builds the updater inside its own CMake tree with
# add_subdirectory (docs/building.md) gets the same programs as a build of
# this tree alone: tests/embedding is such a studio's project, configured from
# nothing and built natively and with the mingw-w64 toolchain file. Only the
# updater is built, in Release mode, without tests: the release tool is made
# the same way (its resources too), and would add a third of the time.
# scripts/test.sh runs it.
#
#   tests/e2e/embedded_build.sh
#
# Ends with "embedded_build: passed in N s" or exits non-zero naming what
# failed. Build trees and logs stay in build/embedded-linux and
# build/embedded-windows.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$repo"
started=$SECONDS

fail() { printf 'embedded_build FAILED: %s\n' "$*" >&2; exit 1; }
step() { printf '  %s\n' "$*"; }

# What tests/embedding/CMakeLists.txt sets; the programs must carry it.
origin="https://updates.studio.example:8443"
company="Example Studio"

# holds FILE TEXT ENCODING: FILE's bytes contain TEXT in ENCODING (the
# updater keeps its host as UTF-16, the version resource its strings too).
holds() {
  python3 -c 'import sys; sys.exit(sys.argv[2].encode(sys.argv[3]) not in open(sys.argv[1], "rb").read())' "$@"
}

# build NAME [CMAKE ARGS...]: the studio's project from nothing in
# build/embedded-NAME, then the updater.
build() {
  local name="$1" dir="$repo/build/embedded-$1"
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  step "$name: cmake -S tests/embedding -B build/embedded-$name${*:+ $*}; cmake --build --target RuduVodadur"
  if ! cmake -S tests/embedding -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >"$dir/log.txt" 2>&1; then
    tail -n 30 "$dir/log.txt" >&2
    fail "$name: tests/embedding does not configure (whole log: $dir/log.txt)"
  fi
  # The updater's generated files belong in its own build folder: the
  # studio's tree may have a generated/ of its own.
  [ -f "$dir/rudu/generated/rudu_build_config.h" ] || fail "$name: no rudu/generated/rudu_build_config.h in $dir"
  [ ! -e "$dir/generated" ] || fail "$name: the updater wrote $dir/generated, in the studio's build folder"
  grep -qF "u\"$origin\"" "$dir/rudu/generated/rudu_build_config.h" ||
    fail "$name: the generated header does not carry the studio's host and port"
  if ! nice cmake --build "$dir" -j 2 --target RuduVodadur >>"$dir/log.txt" 2>&1; then
    tail -n 30 "$dir/log.txt" >&2
    fail "$name: RuduVodadur does not build inside tests/embedding (whole log: $dir/log.txt)"
  fi
}

build linux
linux="$repo/build/embedded-linux/rudu"
[ -x "$linux/RuduVodadur" ] || fail "linux: no $linux/RuduVodadur"
[ "$(head -c 4 "$linux/RuduVodadur" | od -An -c | tr -d ' ')" = '177ELF' ] || fail "linux: $linux/RuduVodadur is no ELF file"
holds "$linux/RuduVodadur" "$origin" utf-16-le || fail "linux: RuduVodadur does not carry $origin"

build windows "-DCMAKE_TOOLCHAIN_FILE=$repo/cmake/mingw-w64-x86_64.cmake"
windows="$repo/build/embedded-windows/rudu"
exe="$windows/RuduVodadur.exe"
[ -f "$exe" ] || fail "windows: no $exe"
[ "$(head -c 2 "$exe")" = MZ ] || fail "windows: $exe has no MZ header"
# The resource script and the manifest come from the updater's tree, not the
# studio's: the version resource names the studio, the manifest its level.
holds "$exe" "$company" utf-16-le || fail "windows: RuduVodadur.exe's version resource does not name $company"
holds "$exe" 'level="asInvoker"' utf-8 || fail "windows: RuduVodadur.exe carries no application manifest"
holds "$exe" "$origin" utf-16-le || fail "windows: RuduVodadur.exe does not carry $origin"

echo "embedded_build: passed in $((SECONDS - started)) s"
