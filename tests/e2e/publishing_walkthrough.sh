#!/usr/bin/env bash
# docs/publishing.md followed as a publisher follows it, from a key made by the
# release tool built without one to a release that `rudu-release check` passes
# on the local update host; with the release build's refusals, its sums, the
# absence of test hooks and the relink kit on the way. scripts/test.sh runs it.
#
#   tests/e2e/publishing_walkthrough.sh [--port N]
#
# The host runs on its own port (47453 unless told), so the suites on 47443 are
# not disturbed. Ends with "publishing walkthrough: passed" or exits non-zero
# naming the step that failed. Work files stay in build/publishing-walkthrough.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$repo"
port=47453
[ "${1:-}" = --port ] && port="$2"
work="$repo/build/publishing-walkthrough"
pki="$repo/build/test-pki"
host_state="$work/host"

step() { printf '  %s\n' "$*"; }
fail() { printf 'publishing walkthrough FAILED: %s\n' "$*" >&2; exit 1; }
# The key lives outside the checkout, as docs/keys.md says.
keys="$(mktemp -d /tmp/rudu-walkthrough-keys.XXXXXX)"
stop_host() {
  python3 tests/support/update_host.py stop --state "$host_state" --port "$port" >/dev/null 2>&1
  rm -rf "$keys"
}
trap stop_host EXIT

rm -rf "$work"
mkdir -p "$work"
log="$work/log.txt"

# 1. The release tool alone (the release-tool preset): keygen needs no key and no host.
step "scripts/release.sh --keygen ~/rudu-keys/release.key"
public_key="$(scripts/release.sh --keygen "$keys/release.key" 2>"$work/keygen.err")" ||
  fail "keygen: $(cat "$work/keygen.err")"
grep -q warning "$work/keygen.err" && fail "a warning for a key outside the checkout: $(cat "$work/keygen.err")"
bootstrap=build/release-tool/rudu-release
# Inside the checkout a key is made too, with a warning.
scripts/release.sh --keygen "$work/inside.key" >/dev/null 2>"$work/keygen.err" && [ -f "$work/inside.key" ] &&
  grep -q "warning: the private key $work/inside.key lies inside the checkout $repo" "$work/keygen.err" ||
  fail "no warning for a key made inside the checkout: $(cat "$work/keygen.err")"
[[ "$public_key" =~ ^[0-9a-f]{64}$ ]] || fail "keygen printed '$public_key', not a public key"
[ "$(stat -c %a "$keys/release.key")" = 600 ] || fail "the key file is readable by others"
"$bootstrap" keygen --out "$keys/release.key" >/dev/null 2>&1 && fail "keygen overwrote a key file"
# The key file is what openssl makes of the same seed: an independent check of the public half.
seed="$(sed -n 's/^RUDU-ED25519-PRIVATE-KEY \([0-9a-f]\{64\}\)$/\1/p' "$keys/release.key")"
reference="$(printf '302e020100300506032b657004220420%s' "$seed" | xxd -r -p |
  openssl pkey -inform DER -pubout -outform DER | tail -c 32 | xxd -p -c 64)"
[ "$reference" = "$public_key" ] || fail "keygen's public key $public_key is not openssl's $reference"
out="$("$bootstrap" publish --key "$keys/release.key" --domain legacy --channel stable --release-id 1 --sequence 1 \
  --files "$work" --out "$work/never" 2>&1)"
[ $? -eq 2 ] && [[ "$out" == *"built without them"* ]] && [ ! -e "$work/never" ] ||
  fail "the release tool without a key did not refuse publish: $out"

# 2. The release build refuses the test key and writes nothing.
step "scripts/release.sh refuses the test key"
out="$(scripts/release.sh --host localhost --port "$port" --key tests/support/keys/test_signing.key \
  --out "$work/refused" --build-dir "$work/build" 2>&1)"
[ $? -eq 1 ] && [[ "$out" == *"refusing the test key"* ]] && [ ! -e "$work/refused" ] ||
  fail "the test key was not refused: $out"

# 3. The release build. The Linux tool trusts the local host's test authority
#    (--ca-bundle), which a real release never does.
python3 tests/support/update_host.py pki --pki "$pki" >>"$log" 2>&1 || fail "no test PKI"
# Work in progress in the checkout is allowed here; tests/e2e/reproducible_release.sh
# proves the refusal of it.
dirty=()
[ -n "$(git status --porcelain --untracked-files=all --ignored -- CMakeLists.txt cmake src tools launcher-kit scripts/release.sh \
  scripts/sign-windows.sh scripts/sbom.py LICENSE docs/player-notice.txt)" ] && dirty=(--allow-dirty)
company="Example Studio 工作室"
step "scripts/release.sh --host localhost --port $port --public-key $public_key --ca-bundle build/test-pki/ca.pem --version 1.4.2 --company '$company' ${dirty[*]}"
scripts/release.sh --host localhost --port "$port" --public-key "$public_key" --out "$work/dist" \
  --build-dir "$work/build" --ca-bundle "$pki/ca.pem" --version 1.4.2 --company "$company" "${dirty[@]}" >>"$log" 2>&1 ||
  fail "the release build (log: $log)"
dist="$work/dist"
step "the Windows programs carry their version resource and manifest (read with python3-pefile)"
file_version="$(sed -n 's/^project(RuduVodadur VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt).0"
for p in "RuduVodadur:RuduVodadur game updater" "rudu-release:RuduVodadur release tool"; do
  tests/e2e/check_program_resources.py "$dist/windows/${p%%:*}.exe" --description "${p#*:}" \
    --file-version "$file_version" --version 1.4.2 --company "$company" \
    --copyright "Copyright (c) 2026 the RuduVodadur authors (MIT licence)" >>"$log" 2>&1 ||
    fail "${p%%:*}.exe's resources (log: $log)"
done
grep -q "^company       $company\$" "$dist/BUILD-INFO.txt" &&
  grep -q "^copyright     Copyright (c) 2026 the RuduVodadur authors (MIT licence)\$" "$dist/BUILD-INFO.txt" ||
  fail "BUILD-INFO.txt does not name the company and copyright the programs carry"
for f in windows/RuduVodadur.exe windows/rudu-release.exe linux/rudu-release LICENSES/NOTICE.txt LICENSES/LGPL-2.1 \
  relink/relink.sh BUILD-INFO.txt; do
  [ -f "$dist/$f" ] || fail "dist/$f is missing"
done
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) >>"$log" 2>&1 || fail "SHA256SUMS does not match dist"
grep -q -a RUDU_TEST_ "$dist/windows/RuduVodadur.exe" && fail "the updater holds test hooks"
grep -q "public key    $public_key" "$dist/BUILD-INFO.txt" || fail "BUILD-INFO.txt does not name the key"
step "sh dist/relink/relink.sh gives back the same programs"
sh "$dist/relink/relink.sh" "$work/relinked" >>"$log" 2>&1 || fail "the relink kit does not link"
for p in RuduVodadur rudu-release; do
  [ "$(sha256sum <"$work/relinked/$p.exe")" = "$(sha256sum <"$dist/windows/$p.exe")" ] ||
    fail "the relink kit's $p.exe differs"
done
tool="$dist/linux/rudu-release"

# The release build's tool signs with the key built in, and nothing else.
step "rudu-release publish refuses the test key and writes nothing"
mkdir -p "$work/refusal/Rc"
printf 'launcher' >"$work/refusal/ZodiDizorOri.exe"
out="$("$tool" publish --key tests/support/keys/test_signing.key --domain legacy --channel stable --release-id 1.0.0 \
  --sequence 1 --files "$work/refusal" --out "$work/refused-tree" 2>&1)"
[ $? -eq 1 ] && [[ "$out" == *"is not the key this rudu-release and its updater were built with (public key $public_key)"* ]] &&
  [ ! -e "$work/refused-tree" ] || fail "publish did not refuse the test key: $out"

# 4. Publish two releases into a tree.
mkdir -p "$work/game-1.0.0/Rc" "$work/game-1.1.0/Rc"
printf 'launcher 1.0.0' >"$work/game-1.0.0/ZodiDizorOri.exe"
printf 'pictures 1.0.0' >"$work/game-1.0.0/Rc/PICINFO.BIN"
printf 'launcher 1.1.0' >"$work/game-1.1.0/ZodiDizorOri.exe"
printf 'pictures 1.1.0' >"$work/game-1.1.0/Rc/PICINFO.BIN"
step "rudu-release publish ... --release-id 1.0.0 --sequence 1 / 1.1.0 --sequence 2"
"$tool" publish --key "$keys/release.key" --domain legacy --channel stable --release-id 1.0.0 --sequence 1 \
  --files "$work/game-1.0.0" --out "$work/tree-1.0.0" >>"$log" 2>&1 || fail "publish 1.0.0"
"$tool" publish --key "$keys/release.key" --domain legacy --channel stable --release-id 1.1.0 --sequence 2 \
  --files "$work/game-1.1.0" --out "$work/tree" >>"$log" 2>&1 || fail "publish 1.1.0"

# 5. Upload: the files first, the envelope last; the host serves what is uploaded.
served="$work/served"
mkdir -p "$served"
python3 tests/support/update_host.py start --state "$host_state" --pki "$pki" --port "$port" --root "$served" \
  >>"$log" 2>&1 || fail "the local update host does not start"
step "nothing uploaded yet: rudu-release check fails unless --allow-empty"
out="$("$tool" check 2>&1)"
[ $? -eq 1 ] && [[ "$out" == *"FAILED: nothing is published on https://localhost:$port"* ]] ||
  fail "check passed an empty host: $out"
"$tool" check --allow-empty >>"$log" 2>&1 || fail "check --allow-empty failed on an empty host"
step "upload the envelope too early: rudu-release check fails"
upload_files() { cp -r "$work/tree/RuduVodadu" "$served/" && rm -rf "$served/RuduVodadu/channels"; }
upload_files
cp -r "$work/tree/RuduVodadu/channels" "$served/RuduVodadu/"
rm "$served/RuduVodadu/releases/1.1.0/files/Rc/PICINFO.BIN"
out="$("$tool" check --domain legacy --channel stable 2>&1)"
[ $? -eq 1 ] && [[ "$out" == *"FAILED  Rc/PICINFO.BIN"*"(status 404)"* ]] || fail "check passed a missing file: $out"
step "upload the files, then the envelope: rudu-release check passes"
rm -rf "$served/RuduVodadu"
upload_files
cp -r "$work/tree/RuduVodadu/channels" "$served/RuduVodadu/"
out="$("$tool" check --domain legacy --channel stable 2>&1)"
[ $? -eq 0 ] && [[ "$out" == *"with public key $public_key (built in)"* ]] &&
  [[ "$out" == *"passed: every updater would accept and install what is served"* ]] || fail "check: $out"
printf '%s\n' "$out" >>"$log"

# 6. A game at 1.0.0: the check tells what its updater would fetch.
mkdir -p "$work/game/_update"
cp -r "$work/game-1.0.0/." "$work/game/"
printf '1\r\n' >"$work/game/_update/highest-sequence.txt"
step "rudu-release check --game game"
out="$("$tool" check --domain legacy --channel stable --game "$work/game" 2>&1)"
[ $? -eq 0 ] && [[ "$out" == *"installed sequence 1; an updater there would download 2 files, 28 bytes"* ]] ||
  fail "check --game: $out"
echo "publishing walkthrough: passed"
