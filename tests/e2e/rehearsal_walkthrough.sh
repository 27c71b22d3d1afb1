#!/usr/bin/env bash
# docs/rehearsal.md followed word for word: every `sh` block of the page runs,
# in order, in this shell (the first, the studio's own names, is set here
# instead), so the page's commands are the ones tested. Between the blocks,
# what each did is judged from outside: the staging nginx by curl with the
# rehearsal authority, the shipped updater by the game folder, its log and the
# launcher's record. scripts/test.sh runs it in the Windows lane.
#
#   tests/e2e/rehearsal_walkthrough.sh [--port N]
#
# nginx listens on localhost at its own port (47493 unless told). Ends with
# "rehearsal walkthrough: passed in N s" or exits non-zero naming the step
# that failed. Work files stay in a folder under /tmp that
# build/rehearsal-walkthrough links to: nginx's workers (www-data when it runs
# as root) must reach the tree it serves, and a checkout may lie in a folder
# only its owner can enter.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$repo" || exit 1
port=47493
[ "${1:-}" = --port ] && port="$2"
page=docs/rehearsal.md
started=$SECONDS

HOST=localhost
PORT=$port
link=build/rehearsal-walkthrough
# The previous run's folder, only ever one this script made.
if [ -L "$link" ]; then
  old="$(readlink "$link")"
  if [[ "$old" == /tmp/rudu-rehearsal.* ]]; then
    # An nginx left by a run that was killed would hold the port.
    pid="$(cat "$old/nginx/nginx.pid" 2>/dev/null)"
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && sleep 1
    rm -rf "$old"
  fi
  rm -f "$link"
fi
rm -rf "$link"
R="$(mktemp -d /tmp/rudu-rehearsal.XXXXXX)" || exit 1
chmod 755 "$R"
mkdir -p build && ln -s "$R" "$link"
KEY="$R/keys/release.key"

step() { printf '  %s\n' "$*"; }
fail() { printf 'rehearsal walkthrough FAILED: %s\n' "$*" >&2; exit 1; }
nginx_pid() { cat "$R/nginx/nginx.pid" 2>/dev/null; }
cleanup() {
  local pid
  pid="$(nginx_pid)"
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  if [ -n "${as_user:-}" ]; then
    pid="$(cat "$as_user/nginx/nginx.pid" 2>/dev/null)"
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    rm -rf "$as_user"
  fi
  if [ -n "${WINEPREFIX:-}" ] && [ "$WINEPREFIX" = "$R/wineprefix" ]; then
    wineserver -k 2>/dev/null
    rm -rf "$WINEPREFIX"
  fi
}
trap cleanup EXIT

# The Nth `sh` block of the page, continued lines joined.
block() {
  awk -v n="$1" '/^```sh$/ { k++; inside = (k == n); next } /^```/ { inside = 0; next } inside' "$page" |
    sed -e ':a' -e '/\\$/N; s/\\\n//; ta'
}
heading() {  # the section the Nth sh block stands in
  awk -v n="$1" '/^## / { h = substr($0, 4) } /^```sh$/ && ++k == n { print h; exit }' "$page"
}
# Runs block N line by line; any line that fails fails the walkthrough.
# Its commands and their output go to $R/block-N.out.
run_block() {
  local n="$1" line lines
  out="$R/block-$n.out"
  mapfile -t lines < <(block "$n")
  [ ${#lines[@]} -gt 0 ] || fail "$page has no sh block $n"
  step "block $n, $(heading "$n")"
  : >"$out"
  for line in "${lines[@]}"; do
    printf '$ %s\n' "$line" >>"$out"
    eval "$line" </dev/null >>"$out" 2>&1 || fail "block $n: '$line' failed (output: $out)"
  done
}
sha() { sha256sum <"$1" | cut -c1-64; }
same_files() {  # release dir: every file of that release is installed as it is there
  local f
  for f in ZodiDizorOri.exe Rc/PICINFO.BIN; do
    [ "$(sha "$R/$1/$f")" = "$(sha "$R/game/$f")" ] || return 1
  done
}
# The response headers of one request to the staging host, trusting only the rehearsal authority.
headers() { curl -sS --cacert "$R/ca.pem" -o /dev/null -D - "$@" | tr -d '\r'; }

[ "$(grep -c '^```sh$' "$page")" = 11 ] || fail "$page no longer has the 11 sh blocks this walkthrough follows"
mkdir -p "$R/keys"
log="$R/log.txt"
# The studio's key, in keygen's file format, made with openssl: keygen builds
# build/release-tool, which the publishing walkthrough may be building in
# another lane at this very moment.
seed="$(openssl rand -hex 32)"
(umask 077 && printf 'RUDU-ED25519-PRIVATE-KEY %s\n' "$seed" >"$KEY")
PUBLIC_KEY="$(printf '302e020100300506032b657004220420%s' "$seed" | xxd -r -p |
  openssl pkey -inform DER -pubout -outform DER | tail -c 32 | xxd -p -c 64)"
[[ "$PUBLIC_KEY" =~ ^[0-9a-f]{64}$ ]] || fail "no public key from openssl: $PUBLIC_KEY"

run_block 2
grep -q "^update host   $HOST$" "$R/dist/BUILD-INFO.txt" && grep -q "^port          $PORT$" "$R/dist/BUILD-INFO.txt" &&
  grep -q "^public key    $PUBLIC_KEY$" "$R/dist/BUILD-INFO.txt" || fail "BUILD-INFO.txt does not name the staging host and key"
grep -q -a RUDU_TEST_ "$R/dist/windows/RuduVodadur.exe" && fail "the rehearsal updater holds test hooks"

run_block 3
openssl verify -CAfile "$R/ca.pem" "$R/host.pem" >>"$log" 2>&1 || fail "the host certificate does not chain to the rehearsal authority"
openssl x509 -in "$R/host.pem" -noout -checkhost "$HOST" | grep -q 'does match' || fail "the host certificate is not for $HOST"
[ ! -e "$R/ca.key" ] || fail "the authority's private key was kept"

run_block 4
run_block 5
[ -n "$(nginx_pid)" ] && kill -0 "$(nginx_pid)" 2>/dev/null || fail "nginx is not running"
step "nginx serves the tree as the update host must (curl)"
base="https://$HOST:$PORT"
envelope=RuduVodadu/channels/stable.signed.json
launcher=RuduVodadu/releases/1.0.0/files/ZodiDizorOri.exe
h="$(headers -H 'Accept-Encoding: gzip, deflate, br' "$base/$envelope")"
[[ "$h" == "HTTP/1.1 200 "* ]] && [[ "$h" == *$'\nContent-Length: '"$(stat -c %s "$R/tree/$envelope")"$'\n'* ]] &&
  [[ "$h" == *$'\nCache-Control: no-cache\n'* ]] && [[ "$h" == *$'\nContent-Type: application/json\n'* ]] &&
  [[ "$h" != *Content-Encoding* ]] || fail "the envelope's headers: $h"
h="$(headers -H 'Accept-Encoding: gzip, deflate, br' "$base/$launcher")"
[[ "$h" == "HTTP/1.1 200 "* ]] && [[ "$h" == *$'\nContent-Length: '"$(stat -c %s "$R/tree/$launcher")"$'\n'* ]] &&
  [[ "$h" == *$'\nCache-Control: public, max-age=31536000, immutable\n'* ]] && [[ "$h" != *Content-Encoding* ]] ||
  fail "a release file's headers: $h"
[ "$(curl -sS --cacert "$R/ca.pem" --compressed "$base/$launcher" | sha256sum | cut -c1-64)" = "$(sha "$R/tree/$launcher")" ] ||
  fail "the release file is not served byte for byte"
# Missing files, directories with and without their slash, the root: 404, never a redirect.
for path in RuduVodadu/releases/1.0.0/files/missing.bin RuduVodadu/v2/channels/stable.signed.json RuduVodadu/releases \
  RuduVodadu/releases/ ""; do
  h="$(headers "$base/$path")"
  [[ "$h" == "HTTP/1.1 404 "* ]] && [[ "$h" != *Location:* ]] && [[ "$h" != *immutable* ]] || fail "/$path: $h"
done
# Plain HTTP on the port is refused, not redirected.
h="$(curl -sS -o /dev/null -D - "http://$HOST:$PORT/$envelope" | tr -d '\r')"
[[ "$h" != "HTTP/1.1 200 "* ]] && [[ "$h" != "HTTP/1.1 30"* ]] && [[ "$h" != *Location:* ]] || fail "plain HTTP: $h"

run_block 6
wine reg query "HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$CA_SHA1" </dev/null >>"$log" 2>&1 ||
  fail "the rehearsal authority is not in the prefix's Root store"

run_block 7
grep -q 'passed: every updater would accept and install what is served' "$out" ||
  fail "rudu-release.exe check did not pass through WinINet (output: $out)"
same_files game-1.0.0 || fail "the game folder changed on the first run"
grep -q '^....-..-.. ..:..:.. update completed release=1.0.0 (already in place).$' "$R/game/_update/logs/update.log" ||
  fail "the first run did not complete (output: $out)"
[ "$(grep -c -- '--update-checked --update-result success --update-channel stable --update-domain legacy' \
  "$R/game/launcher-started.txt")" = 1 ] || fail "the launcher was not started once with success (output: $out)"

run_block 8
grep -q 'an updater there would download 2 files' "$out" && grep -q '^passed:' "$out" ||
  fail "check --game did not name release 1.1.0's two new files (output: $out)"

run_block 9
same_files game-1.1.0 || fail "release 1.1.0 is not installed (output: $out)"
grep -q 'update completed release=1.1.0 (2 files installed).$' "$R/game/_update/logs/update.log" || fail "no completed update (output: $out)"
last="$(tail -n 1 "$R/game/launcher-started.txt")"
[[ "$last" == *'--update-checked --update-result success --update-channel stable --update-domain legacy'* ]] ||
  fail "the new launcher was not started with success: $last"

run_block 10
wine reg query "HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$CA_SHA1" </dev/null >>"$log" 2>&1 &&
  fail "the rehearsal authority is still in the prefix's Root store"
[ "$(tail -n 2 "$R/game/_update/logs/update.log" | grep -c 'update check failed: HTTPS request failed.')" = 1 ] ||
  fail "the updater did not refuse the host once trust was taken back (output: $out)"
last="$(tail -n 1 "$R/game/launcher-started.txt")"
[[ "$last" == *'--update-result failed'* ]] || fail "the launcher was not started with failed: $last"
same_files game-1.1.0 || fail "the failed check changed the game folder"

run_block 11
[ ! -e "$R/wineprefix" ] || fail "the Wine prefix is still there"
for _ in $(seq 50); do [ -e "$R/nginx/nginx.pid" ] || break; sleep 0.1; done
[ ! -e "$R/nginx/nginx.pid" ] || fail "nginx did not stop"
# The page promises that the configuration needs no root: the same one, started by
# an ordinary account from a directory of its own, serves the envelope.
if [ "$(id -u)" -eq 0 ]; then
  step "the same nginx configuration started by the account nobody"
  as_user="$(mktemp -d /tmp/rudu-rehearsal-nginx.XXXXXX)"
  cp -r "$R/nginx" "$as_user/"
  rm -rf "$as_user/nginx/temp" "$as_user/nginx/"*.log
  chown -R nobody "$as_user"
  chmod 755 "$as_user"
  as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env "$@"; }
  as_nobody /usr/sbin/nginx -p "$as_user/nginx/" -c nginx.conf -e stderr >>"$log" 2>&1 ||
    fail "nginx does not start as an ordinary user (log: $log)"
  served="$(curl -sS --cacert "$R/ca.pem" "https://$HOST:$PORT/$envelope" | sha256sum | cut -c1-64)"
  workers="$(ps -o user= --ppid "$(cat "$as_user/nginx/nginx.pid")" | sort -u)"
  as_nobody /usr/sbin/nginx -p "$as_user/nginx/" -c nginx.conf -e stderr -s stop >>"$log" 2>&1
  for _ in $(seq 50); do [ -e "$as_user/nginx/nginx.pid" ] || break; sleep 0.1; done
  [ ! -e "$as_user/nginx/nginx.pid" ] || fail "nginx started by nobody did not stop"
  rm -rf "$as_user"
  [ "$served" = "$(sha "$R/tree/$envelope")" ] || fail "nginx started by nobody did not serve the envelope"
  [ "$workers" = nobody ] || fail "nginx started by nobody has workers run by '$workers'"
fi
echo "rehearsal walkthrough: passed in $((SECONDS - started)) s"
