#!/usr/bin/env bash
# Installs what is missing (Debian packages), builds both targets and runs
# every test: native Linux, the same suites under ASan/UBSan with the fuzz
# corpora replayed, and the Windows build under Wine in a throwaway prefix.
# Ends with one line "N passed, N failed, N skipped" over everything; exits
# non-zero on any failure.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev llvm googletest libbenchmark-dev pkg-config
  libgcrypt20-dev libgpg-error-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev
  wine wine64
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq || exit 1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    exit 1
fi

jobs="$(nproc 2>/dev/null || echo 2)"
build() {
  echo "== configure and build: $1"
  cmake --preset "$1" >"build-$1.log" 2>&1 && cmake --build --preset "$1" -j "$jobs" >>"build-$1.log" 2>&1
  local rc=$?
  if [ $rc -ne 0 ]; then
    tail -n 60 "build-$1.log"
    echo "== build of $1 failed"
  fi
  rm -f "build-$1.log"
  return $rc
}

passed=0
failed=0
skipped=0
# Runs one GoogleTest program (with an optional runner in front) and adds its
# counts. A program that dies before its summary counts as one failure.
run_gtest() {
  local label="$1"
  shift
  local out
  out="$("$@" 2>&1)"
  local rc=$?
  out="${out//$'\r'/}"  # Windows programs end lines in CR LF
  local p f s
  p="$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' <<<"$out" | tail -1)"
  f="$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' <<<"$out" | tail -1)"
  s="$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' <<<"$out" | tail -1)"
  p=${p:-0} f=${f:-0} s=${s:-0}
  if [ $rc -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  if [ "$f" -ne 0 ]; then
    echo "$out" | grep -vE '^\[ +(OK|RUN) +\]' | tail -n 80
  fi
  # Each skip with the reason the test gave.
  grep -E '^\[  SKIPPED \] [A-Za-z][^ ]*$' <<<"$out" | sed 's/^/    /'
  grep -A1 -E ': Skipped$' <<<"$out" | grep -vE '(: Skipped$|^--$)' | sort -u | sed 's/^/      because: /'
  printf '  %-40s %s passed, %s failed, %s skipped\n' "$label" "$p" "$f" "$s"
}

unit_tests=(platform_test update_util_test update_policy_test json_tokens_test update_manifest_test release_tool_test)

build_failed=0
build linux-test || build_failed=1
build linux-asan || build_failed=1
build windows-test || build_failed=1
[ $build_failed -eq 0 ] || { echo "0 passed, 1 failed"; exit 1; }

echo "== Linux x86-64"
for t in "${unit_tests[@]}"; do run_gtest "linux/$t" "build/linux-test/tests/$t"; done

echo "== Linux x86-64 under ASan and UBSan"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in "${unit_tests[@]}"; do run_gtest "asan/$t" "build/linux-asan/tests/$t"; done
for target in fuzz_json_tokens fuzz_envelope fuzz_manifest; do
  corpus="fuzz/corpus/${target#fuzz_}"
  if "build/linux-asan/fuzz/$target" -runs=0 "$corpus" >"/tmp/rudu-$target.log" 2>&1; then
    passed=$((passed + 1))
    printf '  %-40s replayed %s inputs\n' "fuzz/$target" "$(find "$corpus" -type f | wc -l)"
  else
    failed=$((failed + 1))
    tail -n 40 "/tmp/rudu-$target.log"
    printf '  %-40s FAILED\n' "fuzz/$target"
  fi
  rm -f "/tmp/rudu-$target.log"
done

echo "== Windows x86-64 under Wine"
WINEPREFIX="$(mktemp -d /tmp/rudu-wineprefix.XXXXXX)"
export WINEPREFIX
cleanup() {
  WINEPREFIX="$WINEPREFIX" /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
for t in "${unit_tests[@]}"; do run_gtest "windows/$t" scripts/wine-run.sh "build/windows-test/tests/$t.exe"; done

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
