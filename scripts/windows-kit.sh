#!/usr/bin/env bash
# Builds the Windows test build and packs build/windows-kit.zip: every Windows
# test program and helper program, the local update host with a test CA made
# now whose private key is deleted once the host's certificates are signed,
# and run-tests.cmd, which runs the suites on a Windows PC or CI runner (see
# "The Windows test kit" in docs/testing.md).
#
#   scripts/windows-kit.sh [--build-dir DIR] [--port N] [--out FILE] [--wine | --wine-bench]
#
# --build-dir  the Windows test build to pack (default build/windows-test, the
#              windows-test preset's); configured with the preset when new
# --port       the local update host's port built into it (default the preset's)
# --out        the archive (default build/windows-kit.zip)
# --wine       then prove it here: unpack it, run run-tests.cmd with Wine's cmd
#              in a fresh prefix (the host started from Linux, as no Windows
#              Python runs under Wine), run it again without a host (the path
#              of a Windows without Python), run the same build's Windows
#              suites through CTest as scripts/test.sh does, and compare
# --wine-bench unpack it and run only its transfer benchmark with Wine's cmd
#              (run-tests.cmd /host-running /bench; the host from Linux)
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
# shellcheck source=scripts/test-lib.sh
. "$repo/scripts/test-lib.sh"
# shellcheck source=scripts/packages.sh
. "$repo/scripts/packages.sh"

build="build/windows-test"
port=""
out="build/windows-kit.zip"
prove=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --wine) prove=1; shift ;;
    --wine-bench) prove=2; shift ;;
    *) echo "usage: scripts/windows-kit.sh [--build-dir DIR] [--port N] [--out FILE] [--wine | --wine-bench]" >&2; exit 2 ;;
  esac
done
build="$(mkdir -p "$build" && cd "$build" && pwd)"
out="$(mkdir -p "$(dirname "$out")" && cd "$(dirname "$out")" && pwd)/$(basename "$out")"

packages=(cmake ninja-build g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libgcrypt-mingw-w64-dev googletest python3 openssl)
[ $prove -ne 0 ] && packages+=(wine wine64 xvfb xauth fonts-wqy-microhei)
install_missing "${packages[@]}" || exit 1

echo "== configure and build: $build"
configure=(cmake --preset windows-test -B "$build" -DRUDU_BENCH=ON)
[ -n "$port" ] && configure+=("-DRUDU_UPDATE_PORT=$port")
if ! { "${configure[@]}" && cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"; } >"$build/kit-build.log" 2>&1; then
  tail -n 60 "$build/kit-build.log"
  echo "== build failed"
  exit 1
fi

# Only a test build goes into the kit: the test key, whose private half is in
# this repository, and the local host. Anything else is refused.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -1; }
test_key="$(sed -n 's/^set(RUDU_TEST_PUBLIC_KEY_HEX "\([0-9a-f]*\)")$/\1/p' CMakeLists.txt)"
key="$(cache_value RUDU_PUBLIC_KEY_HEX | tr 'A-F' 'a-f')"
host="$(cache_value RUDU_UPDATE_HOST)"
kit_port="$(cache_value RUDU_UPDATE_PORT)"
if [ "$(cache_value RUDU_TEST_BUILD)" != "ON" ] || [ "$host" != "localhost" ] || [ -z "$test_key" ] ||
  [ "$key" != "$test_key" ] || [ ! -f "$build/RuduVodadur.exe" ]; then
  echo "== $build is not a Windows test build with the test key and host localhost; no kit is made from it"
  exit 1
fi

# The suites are the build's CTest tests that run a test program (not the
# host's start and stop fixtures), so a new *_test.cpp joins the kit as it
# joins the test command; those that need the local host say so.
suites="$(ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, os, sys
build = sys.argv[1]
for test in json.load(sys.stdin)["tests"]:
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    if "FIXTURES_SETUP" in props or "FIXTURES_CLEANUP" in props:
        continue
    exe = [w for w in test.get("command", []) if w.endswith(".exe")]
    if len(exe) != 1 or os.path.dirname(exe[0]) != os.path.join(build, "tests"):
        sys.exit("a suite that is no test program in %s/tests: %s" % (build, test["name"]))
    print(test["name"], "host" if "update_host" in props.get("FIXTURES_REQUIRED", []) else "-")
' "$build")" || exit 1
[ -n "$suites" ] || { echo "== no suites found in $build"; exit 1; }

echo "== packing $out"
stage="$build/windows-kit"
kit="$stage/rudu-windows-kit"
rm -rf "$stage"
mkdir -p "$kit/bin/tests" "$kit/bin/bench" "$kit/host"
cp "$build/RuduVodadur.exe" "$build/rudu-release.exe" "$build/sample_launcher.exe" "$kit/bin/"
cp "$build/bench/bench_windows.exe" "$kit/bin/bench/" || exit 1
# Every program beside the suites: the helper programs they start are found
# there, and the updater, the release tool and the sample launcher one level up.
cp "$build"/tests/*.exe "$kit/bin/tests/"
while read -r name _; do
  [ -f "$kit/bin/tests/$name.exe" ] || { echo "== $name.exe is missing from $build/tests"; exit 1; }
done <<<"$suites"
# The same programs without their debug information: a tenth of the size.
x86_64-w64-mingw32-strip --strip-debug "$kit"/bin/*.exe "$kit"/bin/tests/*.exe "$kit"/bin/bench/*.exe || exit 1
sed 's/$/\r/' <<<"$suites" >"$kit/suites.txt"
cp tests/support/update_host.py "$kit/host/"
printf '%s\r\n' "$kit_port" >"$kit/host/port.txt"
# A fresh authority for this kit; its private key is gone before anything is packed.
python3 tests/support/update_host.py pki --seal --pki "$kit/pki" || exit 1
[ ! -e "$kit/pki/ca.key" ] || { echo "== the CA key is still there"; exit 1; }
ca_sha1="$(openssl x509 -in "$kit/pki/ca.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')"
ca_subject="$(openssl x509 -in "$kit/pki/ca.pem" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')"
printf '%s\r\n' "$ca_sha1" >"$kit/pki/ca.sha1"
sed 's/\r\?$/\r/' scripts/windows-kit/run-tests.cmd >"$kit/run-tests.cmd"
commit="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
[ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ] && commit="$commit with local changes"
sed -e "s|@PORT@|$kit_port|g" -e "s|@KEY@|$key|g" -e "s|@CA_SHA1@|$ca_sha1|g" -e "s|@CA_SUBJECT@|$ca_subject|g" \
  -e "s|@COMMIT@|$commit|g" -e "s|@DATE@|$(date -u +%Y-%m-%d)|g" \
  -e "s|@SUITES@|$(wc -l <<<"$suites")|g" -e "s|@HOST_SUITES@|$(grep -c ' host$' <<<"$suites")|g" \
  scripts/windows-kit/README.txt | sed 's/\r\?$/\r/' >"$kit/README.txt"
# What only real Windows can show, as docs/testing.md lists it today.
{
  printf '\n\n'
  sed -n '/^## What only real Windows can show$/,/^## /p' docs/testing.md | sed '$d' | sed 's/^## //; s/\*\*//g'
} | sed 's/\r\?$/\r/' >>"$kit/README.txt"
rm -f "$out"
python3 - "$stage" "$out" <<'EOF' || exit 1
import os, sys, zipfile
stage, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.comment = (b"RuduVodadur Windows test kit: a TEST build (test signing key, update host localhost). "
                 b"Nothing in it is built with a production key or host. See rudu-windows-kit/README.txt.")
    for folder, dirs, files in os.walk(stage):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            z.write(path, os.path.relpath(path, stage))
EOF
rm -rf "$stage"
echo "== $out: $(wc -l <<<"$suites") suites ($(grep -c ' host$' <<<"$suites") use the local update host), port $kit_port, test CA $ca_sha1"
[ $prove -ne 0 ] || exit 0

# ---- The proof under Wine ------------------------------------------------------
proof="$(mktemp -d /tmp/rudu-kit-proof.XXXXXX)"
host_state="$proof/host"
cleanup() {
  [ -f "$proof/rudu-windows-kit/host/update_host.py" ] &&
    python3 "$proof/rudu-windows-kit/host/update_host.py" stop --state "$host_state" --port "$kit_port" >/dev/null 2>&1
  wine_session_end
  rm -rf "$proof"
}
trap cleanup EXIT

echo "== Windows kit under Wine: unpacked in $proof, a fresh prefix, Wine's cmd"
python3 -m zipfile -e "$out" "$proof" || exit 1
kitdir="$proof/rudu-windows-kit"
wine_session_start
# No Windows Python runs under Wine: the kit's own host script and sealed PKI
# serve from Linux, and the runner is told the host is running.
runner="Z:${kitdir//\//\\}\\run-tests.cmd"
python3 "$kitdir/host/update_host.py" start --state "$host_state" --pki "$kitdir/pki" --port "$kit_port" || exit 1
if [ $prove -eq 2 ]; then
  echo "== the kit's transfer benchmark only: run-tests.cmd /host-running /bench"
  scripts/wine-run.sh cmd /c "$runner" /host-running /bench 2>&1 | sed -u 's/\r$//' | tee "$proof/bench.log"
  bench_rc=${PIPESTATUS[0]}
  echo "== run-tests.cmd /bench exited $bench_rc"
  exit "$bench_rc"
fi
scripts/wine-run.sh cmd /c "$runner" /host-running 2>&1 | sed -u 's/\r$//' | tee "$proof/kit.log"
kit_rc=${PIPESTATUS[0]}
python3 "$kitdir/host/update_host.py" stop --state "$host_state" --port "$kit_port" >/dev/null 2>&1
kit_line="$(tail -n 1 "$proof/kit.log")"
# The kit's own reports once more, counted by scripts/test.sh's rules: a suite
# that exited non-zero without a failed case is one failure.
count_reports "$kitdir/run/reports" >/dev/null
died=0
while read -r name code; do
  code="${code%$'\r'}"
  [ "$code" = "-" ] || [ "$code" = "0" ] && continue
  grep -q '<failure' "$kitdir/run/reports/$name.xml" 2>/dev/null || died=$((died + 1))
done <"$kitdir/run/reports/runs.txt"
recount="$report_passed passed, $((report_failed + died)) failed, $report_skipped skipped"

echo "== the same kit again, as on a Windows without Python (no host)"
scripts/wine-run.sh cmd /c "$runner" 2>&1 | sed -u 's/\r$//' | tee "$proof/kit-no-python.log"
no_python_rc=${PIPESTATUS[0]}
wine_session_end
# It must leave out exactly the suites that use the host, run the others as
# before, and not pass as a whole run.
host_suites="$(sed -n 's/^\([A-Za-z0-9_]*\) host\r\{0,1\}$/\1/p' "$kitdir/suites.txt")"
free_suites="$(sed -n 's/^\([A-Za-z0-9_]*\) -\r\{0,1\}$/\1/p' "$kitdir/suites.txt")"
left_out="$(sed -n '/^NOT RUN/,/ passed, /p' "$proof/kit-no-python.log" | sed -n 's/^    \([A-Za-z0-9_]*\)$/\1/p')"
no_python_ok=1
[ "$no_python_rc" -eq 3 ] && [ -n "$host_suites" ] && [ "$left_out" = "$host_suites" ] || no_python_ok=0
for name in $free_suites; do
  [ "$(grep "^  $name " "$proof/kit.log")" = "$(grep "^  $name " "$proof/kit-no-python.log")" ] || no_python_ok=0
done

echo "== the same build's Windows suites through CTest, as scripts/test.sh runs them"
reports="$proof/ctest-reports"
mkdir -p "$reports"
wine_session_start
(cd "$build" && GTEST_OUTPUT="xml:Z:${reports//\//\\}\\" ctest -j "$(nproc 2>/dev/null || echo 2)" >"$proof/ctest.log" 2>&1)
wine_session_end
count_reports "$reports" >/dev/null
crashed=0
for name in $(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([A-Za-z0-9_]*\) .*\*\*\*.*/\1/p' "$proof/ctest.log"); do
  if [ ! -f "$reports/$name.xml" ] || ! grep -q '<failure' "$reports/$name.xml"; then crashed=$((crashed + 1)); fi
done
ctest_line="$report_passed passed, $((report_failed + crashed)) failed, $report_skipped skipped"

echo "== counts"
echo "   kit under Wine, host running (exit $kit_rc):   $kit_line"
echo "   its reports, by scripts/test.sh's rules:      $recount"
echo "   CTest, the test command's Windows part:       $ctest_line"
echo "   kit under Wine, no Python (exit $no_python_rc, expected 3): $(tail -n 1 "$proof/kit-no-python.log"), left out: $(echo $left_out)"
if [ $no_python_ok -ne 1 ]; then
  echo "== without Python the runner did not leave out exactly the host's suites, or ran the others differently"
  exit 1
fi
if [ "$kit_line" != "$ctest_line" ] || [ "$recount" != "$kit_line" ]; then
  grep -E '\*\*\*|Failed' "$proof/ctest.log" | tail -n 20
  echo "== the counts differ"
  exit 1
fi
echo "== the same counts"
[ "$kit_rc" -eq 0 ]
