#!/usr/bin/env bash
# The updater at work, start to finish, on this machine.
#
#   scripts/demo.sh             the Linux build (RuduVodadur)
#   scripts/demo.sh --windows   the Windows build (RuduVodadur.exe) under Wine
#
# Installs the Debian packages it needs, makes a fresh demo signing key with
# rudu-release (built without host or key), builds the updater as a studio
# does, with scripts/release.sh, that key and the local update host (never the
# test key, no test hooks), publishes two releases of a small pretend game,
# serves them from the local update host on https://localhost:47443, installs
# the older release into a demo game root and starts the updater the way the
# game's launcher does. Then it shows what the updater did. Everything it started is
# stopped when it ends; its files stay in build/demo-run to look at.
# RUDU_DEMO_PORT=N serves on port N (and N+1 for control) instead of 47443.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
# shellcheck source=scripts/packages.sh
. "$repo/scripts/packages.sh"

windows=0
case "${1:-}" in
  "") ;;
  --windows) windows=1 ;;
  -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: scripts/demo.sh [--windows]" >&2; exit 2 ;;
esac

run_dir="$repo/build/demo-run"
linux_build="$repo/build/demo-linux"
windows_build="$repo/build/demo-windows"
pki="$repo/build/test-pki"  # the local update host's test authority, which demo builds trust
dist="$run_dir/dist"
# The suites use 47443 too; RUDU_DEMO_PORT moves the demo's host (and its control port, the next one).
port="${RUDU_DEMO_PORT:-47443}"
control_port=$((port + 1))
jobs="$(nproc 2>/dev/null || echo 2)"
[ "$jobs" -gt 2 ] && jobs=2

say() { printf '%s\n' "$*"; }
step() { printf '\n== %s\n' "$*"; }
indent() { sed 's/^/    /'; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# ---- What is started is stopped, whatever happens --------------------------
host_started=0
wineprefix=""
helper_pid=""
cleanup() {
  set +e
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null
  if [ "$host_started" = 1 ]; then
    python3 "$repo/tests/support/update_host.py" stop --state "$run_dir/host" --port "$port" >/dev/null 2>&1
  fi
  if [ -n "$wineprefix" ]; then
    WINEPREFIX="$wineprefix" wineserver -k >/dev/null 2>&1
    rm -rf "$wineprefix"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- 1. Packages -----------------------------------------------------------
packages=(cmake ninja-build g++ pkg-config libgcrypt20-dev libgpg-error-dev libcurl4-openssl-dev googletest
  openssl python3)
[ "$windows" = 1 ] && packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev
  wine wine64)
install_missing "${packages[@]}"

rm -rf "$run_dir"
mkdir -p "$run_dir"
build_log="$run_dir/build.log"

build() {  # preset, build dir, extra configure arguments..., -- targets...
  local preset="$1" dir="$2"
  shift 2
  local configure=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do configure+=("$1"); shift; done
  shift
  targets=("$@")
  if ! { cmake --preset "$preset" "${configure[@]}" && cmake --build "$dir" -j "$jobs" --target "${targets[@]}"; } \
    >>"$build_log" 2>&1; then
    tail -n 40 "$build_log" >&2
    fail "the build failed (whole log: $build_log)"
  fi
}

# ---- 2. A demo key and the release build that trusts it -------------------------
if [ "$windows" = 1 ]; then
  step "Building: the release tool and the local update host run on Linux; the updater is the Windows build"
else
  step "Building the release tool"
fi
say "    (compiler output goes to build/demo-run/build.log)"
# The release tool alone, with no host and no key, makes the key that
# everything else is then built with.
build release-tool "$repo/build/release-tool" -- rudu-release

step "A fresh demo signing key"
public_key="$("$repo/build/release-tool/rudu-release" keygen --out "$run_dir/demo.key")"
say "    rudu-release keygen made a new Ed25519 key pair for this run only:"
say "      private key  build/demo-run/demo.key  (stays with whoever publishes releases)"
say "      public key   $public_key"

step "The release build: scripts/release.sh with the demo key and the local update host"
python3 "$repo/tests/support/update_host.py" pki --pki "$pki" >>"$build_log" 2>&1
# The build takes the public key only; the demo builds whatever is checked out, work in progress too.
release_args=(--host localhost --port "$port" --public-key "$public_key" --out "$dist" --build-dir "$repo/build/demo-release"
  --allow-dirty)
if [ "$windows" = 0 ]; then
  # The Linux updater trusts the local host's test authority instead of the system store.
  release_args+=(--only linux --linux-updater --ca-bundle "$pki/ca.pem")
fi
say "    scripts/release.sh ${release_args[*]/#$repo\//}"
if ! "$repo/scripts/release.sh" "${release_args[@]}" >>"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  fail "the release build failed (whole log: $build_log)"
fi
say "    The updater is built exactly as one that ships, with the public key above built in, so it"
say "    accepts only releases signed with demo.key (the test key's private half is in the repository;"
say "    a program that trusted it would install anything anyone signs). It has no test hooks."
say "    build/demo-run/dist holds what a studio ships, with its sums and licences:"
(cd "$dist" && find . -maxdepth 2 -type f | sed 's|^\./||' | LC_ALL=C sort | grep -v '^relink/' | indent | indent)
tool="$dist/linux/rudu-release"

# The launcher stand-in and the helper that plays the closing launcher are test
# programs; only they come from a test build.
if [ "$windows" = 1 ]; then
  build demo-windows "$windows_build" -- fake_launcher updater_helper trust_ca_win32
  exe=".exe"
  programs="$windows_build"
  updater="$dist/windows/RuduVodadur.exe"
else
  build demo "$linux_build" -- fake_launcher updater_helper
  exe=""
  programs="$linux_build"
  updater="$dist/linux/RuduVodadur"
fi
launcher_program="$programs/tests/fake_launcher$exe"
helper="$programs/tests/updater_helper$exe"

# ---- 3. Two releases -------------------------------------------------------------
# The game's launcher is played by a small stand-in program that writes down
# how it was started; each release carries its own copy, told apart by a
# version line at its end.
make_release() {  # version, picture-index text, zone-index text
  local dir="$run_dir/releases/$1"
  mkdir -p "$dir/Rc"
  cp "$launcher_program" "$dir/ZodiDizorOri.exe"
  printf '\nRUDU-FAKE-LAUNCHER-VERSION=%s\n' "$1" >>"$dir/ZodiDizorOri.exe"
  printf '%s' "$2" >"$dir/Rc/PICINFO.BIN"
  printf '%s' "$3" >"$dir/Rc/ZONINFO.BIN"
}
make_release 1.0.0 "picture index of 1.0.0" "zone index, the same in both releases"
make_release 1.1.0 "picture index of 1.1.0, with new pictures" "zone index, the same in both releases"

step "Publishing two releases with rudu-release (legacy domain, stable channel)"
tree="$run_dir/tree"
# The host starts only further on: nothing is published there yet (--offline).
for release in 1.0.0:1 1.1.0:2; do
  version="${release%%:*}" sequence="${release##*:}"
  say "    rudu-release publish --key demo.key --domain legacy --channel stable --release-id $version --sequence $sequence --offline"
  "$tool" publish --key "$run_dir/demo.key" --domain legacy --channel stable --release-id "$version" \
    --sequence "$sequence" --files "$run_dir/releases/$version" --out "$tree" --offline | indent | indent
done
say "    The tree the update host serves (an object store or CDN would hold the same objects):"
(cd "$tree" && find . -type f | sed 's|^\./||' | sort | indent | indent)
say "    The channel envelope names the newest release, 1.1.0; the release files never change once published."

# ---- 4. The local update host ------------------------------------------------------
step "Starting the local update host on https://localhost:$port"
# The port is shared with the test suites: take turns with them.
exec 9>/tmp/rudu-update-host.lock
if ! flock -n 9; then
  say "    (waiting for a test run to finish with the port)"
  flock 9
fi
# The host must not inherit the turn-taking lock: descriptor 9 is closed for it.
python3 "$repo/tests/support/update_host.py" start --state "$run_dir/host" --pki "$pki" --root "$tree" --port "$port" 9>&- 2>&1 |
  indent
host_started=1
host_log() {  # the requests since the last reset, one line each
  python3 - "$control_port" <<'EOF'
import json, sys, urllib.request
log = json.load(urllib.request.urlopen("http://127.0.0.1:%s/log" % sys.argv[1], timeout=5))
for r in log["requests"]:
    print(f'{r["method"]} {r["path"]}  -> {r["status"]}')
EOF
}
host_reset() {
  python3 -c 'import sys, urllib.request; urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:%s/reset" % sys.argv[1], data=b"{}", method="POST"), timeout=5)' "$control_port"
}

if [ "$windows" = 1 ]; then
  wineprefix="$(mktemp -d /tmp/rudu-demo-wineprefix.XXXXXX)"
  export WINEPREFIX="$wineprefix"
  say "    Preparing a throwaway Wine prefix; the test authority is trusted there only, never on this machine."
  "$repo/scripts/wine-run.sh" "$windows_build/tests/trust_ca_win32.exe" "$pki/ca.pem" >/dev/null 9>&-
fi

# ---- 5. The old release, installed ---------------------------------------------------
game="$run_dir/game"
mkdir -p "$game"
cp -r "$run_dir/releases/1.0.0/." "$game/"
step "The demo game root build/demo-run/game holds release 1.0.0, as the game's installer left it"
(cd "$game" && find . -type f | sed 's|^\./||' | sort | indent)

# ---- 6. The launcher starts the updater -------------------------------------------------
# Paths as the program of this run spells them.
native() {
  if [ "$windows" = 1 ]; then printf 'Z:%s' "$1" | tr '/' '\\'; else printf '%s' "$1"; fi
}
run_program() {
  if [ "$windows" = 1 ]; then "$repo/scripts/wine-run.sh" "$@" 9>&-; else "$@" 9>&-; fi
}

snapshot() {  # relative path and SHA-256 of every file below the game root but the log and the record
  (cd "$game" && find . -type f ! -path './_update/logs/*' ! -name 'launcher-record.txt*' | sed 's|^\./||' | sort |
    while read -r f; do printf '%s %s\n' "$(sha256sum "$f" | cut -c1-64)" "$f"; done)
}
describe() {  # a file's content in words: which releases it comes from
  local hash="$1" file="$2" v found=""
  for v in 1.0.0 1.1.0; do
    if [ -f "$run_dir/releases/$v/$file" ] && [ "$(sha256sum "$run_dir/releases/$v/$file" | cut -c1-64)" = "$hash" ]; then
      found="${found:+$found and }$v"
    fi
  done
  if [ -n "$found" ]; then
    printf 'as in %s' "$found"
    return
  fi
  case "$file" in
    _update/highest-sequence.txt) printf 'holds sequence %s' "$(tr -d '\r\n' <"$game/$file")" ;;
    *) printf 'sha256 %s' "${hash:0:12}" ;;
  esac
}
show_changes() {  # before-snapshot file, after-snapshot file
  local f hb ha
  while read -r f; do
    hb="$(awk -v f="$f" '$2 == f {print $1}' "$1")"
    ha="$(awk -v f="$f" '$2 == f {print $1}' "$2")"
    if [ -z "$hb" ]; then
      printf '      new        %-30s %s\n' "$f" "$(describe "$ha" "$f")"
    elif [ -z "$ha" ]; then
      printf '      removed    %-30s\n' "$f"
    elif [ "$hb" != "$ha" ]; then
      printf '      replaced   %-30s %s, now %s\n' "$f" "$(describe "$hb" "$f" | sed 's/as in/was/')" "$(describe "$ha" "$f" | sed 's/as in //')"
    else
      printf '      unchanged  %-30s %s\n' "$f" "$(describe "$ha" "$f")"
    fi
  done < <(cat "$1" "$2" | awk '{print $2}' | sort -u)
  return 0
}

exit_meaning() {
  case "$1" in
    0) if tail -n 1 "$log_file" | grep -q 'update check skipped'; then
         printf 'another updater held the lock for 60 s; this one gave up'
       else
         printf 'the update check ran and the launcher was started again'
       fi ;;
    2) printf 'the command line was refused' ;;
    3) printf 'the launcher could not be started' ;;
    4) printf 'the lock was unavailable, or an unfinished update blocks the launcher' ;;
    *) printf 'unexpected' ;;
  esac
}

log_file="$game/_update/logs/update.log"
run_updater() {  # a title for the run
  local title="$1" before="$run_dir/before.txt" after="$run_dir/after.txt" lines=0 code
  snapshot >"$before"
  [ -f "$log_file" ] && lines="$(wc -l <"$log_file")"
  rm -f "$game/launcher-record.txt" "$run_dir/launcher.pid" "$run_dir/launcher.pid.done"
  host_reset

  step "$title"
  # The launcher starts the updater with its own process id and then closes;
  # a helper plays the closing launcher for a second and a half.
  run_program "$helper" sleep "$(native "$run_dir/launcher.pid")" 1500 >/dev/null 2>&1 &
  helper_pid=$!
  for _ in $(seq 200); do
    if [ -s "$run_dir/launcher.pid" ]; then break; fi
    sleep 0.05
  done
  local pid
  pid="$(tr -d '\r\n' <"$run_dir/launcher.pid")"
  local args=(--root "$(native "$game")" --launcher "$(native "$game/ZodiDizorOri.exe")" --parent-pid "$pid"
    --channel stable --domain legacy --launch-mode latest)
  say "    The launcher (process $pid) starts the updater and closes; the updater waits up to 30 s for it:"
  say "      RuduVodadur$exe ${args[*]}"
  set +e
  run_program "$updater" "${args[@]}" >/dev/null 2>&1
  code=$?
  set -e
  wait "$helper_pid" 2>/dev/null || true
  helper_pid=""
  say "    exit code $code: $(exit_meaning "$code")"

  say "    The update log, _update/logs/update.log (new lines):"
  tail -n +"$((lines + 1))" "$log_file" | tr -d '\r' | indent | indent
  say "    Requests that reached the update host:"
  host_log | indent | indent
  # The updater does not wait for the launcher it starts; give it a moment.
  for _ in $(seq 100); do
    if grep -q '^argv' "$game/launcher-record.txt" 2>/dev/null; then break; fi
    sleep 0.1
  done
  snapshot >"$after"
  say "    Files in the game root:"
  show_changes "$before" "$after"
  if [ -f "$game/launcher-record.txt" ]; then
    say "    The launcher was started again (it wrote down how):"
    local record
    record="$(tr -d '\r' <"$game/launcher-record.txt")"
    say "      program version   $(sed -n 's/^version=//p' <<<"$record")"
    say "      working directory $(sed -n 's/^cwd=//p' <<<"$record")"
    if [ "$windows" = 1 ]; then
      say "      command line      $(sed -n 's/^cmdline=//p' <<<"$record")"
    else
      say "      arguments         $(sed -n 's/^argv\[[0-9]*\]=//p' <<<"$record" | tr '\n' ' ')"
    fi
  else
    say "    The launcher was not started."
  fi
}

run_updater "Run 1: release 1.1.0 is on the host; the launcher starts the updater"
say "    What happened: the updater verified the signed envelope with the demo key, downloaded only"
say "    the files that differ, proved each by size and SHA-256 in _update/staging, replaced them in one"
say "    journalled transaction (the launcher itself last), recorded sequence 2 and restarted the"
say "    launcher with --update-result success."

run_updater "Run 2: nothing new on the host"
say "    Only the envelope was fetched: every installed file already matched the manifest."

step "Someone replaces the host's envelope with one signed by another key"
"$tool" keygen --out "$run_dir/intruder.key" >/dev/null
mkdir -p "$run_dir/intruder/Rc"
printf 'tampered' >"$run_dir/intruder/Rc/PICINFO.BIN"
# publish refuses a key other than the one built in; an intruder signs by hand.
tampered_sum="$(sha256sum <"$run_dir/intruder/Rc/PICINFO.BIN" | cut -c1-64)"
printf '{"schema":1,"releaseId":"6.6.6","sequence":99,"channel":"stable","baseUrl":"https://localhost:%s/RuduVodadu/releases/6.6.6/files/","files":[{"path":"Rc/PICINFO.BIN","size":8,"sha256":"%s"}]}' \
  "$port" "$tampered_sum" >"$run_dir/intruder.json"
"$tool" sign --key "$run_dir/intruder.key" "$run_dir/intruder.json" >"$tree/RuduVodadu/channels/stable.signed.json"
say "    rudu-release sign --key intruder.key (release 6.6.6, sequence 99), written over the host's envelope"
run_updater "Run 3: the tampered release is on the host"
say "    The signature did not verify with the demo key: nothing was downloaded or changed, and the"
say "    launcher was told --update-result failed."

step "Done"
say "    The update host is stopped and nothing started by the demo is left running."
say "    Its files stay in build/demo-run: the releases, the served tree, the game root and its _update directory."
