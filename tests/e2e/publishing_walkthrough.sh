#!/usr/bin/env bash
# docs/publishing.md followed as a publisher follows it, from a key made by the
# release tool built without one to a release that `rudu-release check` passes
# on the local update host; with the release build's refusals, its sums, the
# absence of test hooks and the relink kit on the way. scripts/test.sh runs it.
#
#   tests/e2e/publishing_walkthrough.sh [--port N]
#
# The host runs on its own port (47453 unless told), so the suites on 47443 are
# not disturbed. The upload runs the rsync commands of docs/publishing.md. Ends with "publishing walkthrough: passed" or exits non-zero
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
step "the Windows programs carry their version resource and manifest, the updater its build stamp as BUILD-INFO.txt names it (read with python3-pefile)"
updater_version="$(sed -n 's/^project(RuduVodadur VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
file_version="$updater_version.0"
# The updater's build stamp says what BUILD-INFO.txt says: the commit only
# when it gives the sources built, "unknown" after --allow-dirty.
stamp_commit="$(sed -n 's/^commit        \([0-9a-f]\{40\}\)$/\1/p' "$dist/BUILD-INFO.txt")"
[ -n "$stamp_commit" ] || stamp_commit=unknown
[ "$stamp_commit" != unknown ] || grep -q '^commit        .* (--allow-dirty' "$dist/BUILD-INFO.txt" ||
  fail "BUILD-INFO.txt names no commit"
stamp=(--stamp "host=$(sed -n 's/^update host   //p' "$dist/BUILD-INFO.txt")"
  "port=$(sed -n 's/^port          //p' "$dist/BUILD-INFO.txt")"
  "public_key=$(sed -n 's/^public key    //p' "$dist/BUILD-INFO.txt")" "commit=$stamp_commit"
  "version=$(sed -n 's/^file version  \([0-9.]*\) .*/\1/p' "$dist/BUILD-INFO.txt")" key_id=wutkigg-7814-x)
[ "${stamp[1]}" = host=localhost ] && [ "${stamp[2]}" = "port=$port" ] && [ "${stamp[3]}" = "public_key=$public_key" ] &&
  [ "${stamp[5]}" = "version=$updater_version" ] || fail "BUILD-INFO.txt does not name the build's constants: ${stamp[*]}"
for p in "RuduVodadur:RuduVodadur game updater:stamp" "rudu-release:RuduVodadur release tool:"; do
  IFS=: read -r name description stamped <<<"$p"
  with_stamp=()
  [ -n "$stamped" ] && with_stamp=("${stamp[@]}")
  tests/e2e/check_program_resources.py "$dist/windows/$name.exe" --description "$description" \
    --file-version "$file_version" --version 1.4.2 --company "$company" \
    --copyright "Copyright (c) 2026 the RuduVodadur authors (MIT licence)" "${with_stamp[@]}" >>"$log" 2>&1 ||
    fail "$name.exe's resources (log: $log)"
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

# 4. The host first: publish asks it what it serves (nothing yet).
served="$work/served"
mkdir -p "$served"
python3 tests/support/update_host.py start --state "$host_state" --pki "$pki" --port "$port" --root "$served" \
  >>"$log" 2>&1 || fail "the local update host does not start"
mkdir -p "$work/game-1.0.0/Rc" "$work/game-1.1.0/Rc"
printf 'launcher 1.0.0' >"$work/game-1.0.0/ZodiDizorOri.exe"
printf 'pictures 1.0.0' >"$work/game-1.0.0/Rc/PICINFO.BIN"
printf 'launcher 1.1.0' >"$work/game-1.1.0/ZodiDizorOri.exe"
printf 'pictures 1.1.0' >"$work/game-1.1.0/Rc/PICINFO.BIN"
step "rudu-release publish ... --release-id 1.0.0 --sequence 1 / 1.1.0 --sequence 2"
"$tool" publish --key "$keys/release.key" --domain legacy --channel stable --release-id 1.0.0 --sequence 1 \
  --files "$work/game-1.0.0" --out "$work/tree-1.0.0" >>"$log" 2>&1 || fail "publish 1.0.0"
out="$("$tool" publish --key "$keys/release.key" --domain legacy --channel stable --release-id 1.1.0 --sequence 2 \
  --files "$work/game-1.1.0" --out "$work/tree" 2>&1)" || fail "publish 1.1.0: $out"
[[ "$out" == *"the update host serves legacy: stable not published, test not published"* ]] ||
  fail "publish did not say what the host serves: $out"

# 5. Upload: the files first, the envelope last; the host serves what is uploaded.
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
out="$("$tool" check 2>&1)"
[ $? -eq 1 ] && [[ "$out" == *"FAILED  Rc/PICINFO.BIN"*"(status 404)"* ]] || fail "check passed a missing file: $out"
rm -rf "$served/RuduVodadu"
# The upload as docs/publishing.md writes it, word for word, to the host's directory.
mapfile -t uploads < <(sed -n '/^## 2\. Upload/,/^## 4\./p' docs/publishing.md | sed -n 's/^    \(rsync .*\)$/\1/p')
[ ${#uploads[@]} -eq 2 ] || fail "docs/publishing.md no longer has the two rsync commands of the upload"
upload() {
  local command
  for command in "${uploads[@]}"; do
    command="${command/ tree\/ / \"\$1\"/ }"
    command="${command/host:\/srv\/updates\//\"\$served\"/}"
    eval "$command" >>"$log" 2>&1 || fail "'$command' failed (log: $log)"
  done
}
step "${uploads[0]}; ${uploads[1]}: rudu-release check passes"
upload "$work/tree"
out="$("$tool" check 2>&1)"
[ $? -eq 0 ] && [[ "$out" == *"with public key $public_key (built in)"* ]] &&
  [[ "$out" == *"legacy test: not published"* ]] &&
  [[ "$out" == *"passed: every updater would accept and install what is served"* ]] || fail "check: $out"
printf '%s\n' "$out" >>"$log"

# A lost tree: publish into an empty --out judges against what the host serves.
step "a lost tree: publish refuses 1.1.0 with other bytes, and 1.2.0 at the host's sequence; nothing written"
mkdir -p "$work/game-1.1.0-rebuilt/Rc"
printf 'launcher 1.1.0, rebuilt' >"$work/game-1.1.0-rebuilt/ZodiDizorOri.exe"
printf 'pictures 1.1.0' >"$work/game-1.1.0-rebuilt/Rc/PICINFO.BIN"
host_before="$(cd "$served" && find . -type f -exec sha256sum {} + | sort)"
for refused in "1.1.0 3 release 1.1.0 is already published in https://localhost:$port/RuduVodadu/channels/stable.signed.json with other content" \
  "1.2.0 2 sequence 2 of release 1.2.0 is not above sequence 2 of release 1.1.0 in https://localhost:$port/RuduVodadu/channels/stable.signed.json"; do
  read -r id sequence expected <<<"$refused"
  out="$("$tool" publish --key "$keys/release.key" --domain legacy --channel test --release-id "$id" --sequence "$sequence" \
    --files "$work/game-1.1.0-rebuilt" --out "$work/lost-tree" 2>&1)"
  [ $? -eq 1 ] && [[ "$out" == "rudu-release: refusing to publish: $expected"* ]] && [ ! -e "$work/lost-tree" ] ||
    fail "publish $id $sequence into an empty tree was not refused: $out"
done
[ "$(cd "$served" && find . -type f -exec sha256sum {} + | sort)" = "$host_before" ] || fail "the host changed"

step "the upload never overwrites a release file the host has"
cp -r "$work/tree" "$work/tampered-tree"
printf 'other bytes' >"$work/tampered-tree/RuduVodadu/releases/1.1.0/files/Rc/PICINFO.BIN"
upload "$work/tampered-tree"
[ "$(cd "$served" && find . -type f -exec sha256sum {} + | sort)" = "$host_before" ] ||
  fail "the documented upload overwrote a release file"

# A broken test channel fails the documented check; promotion then carries
# the test release to stable.
step "a test release uploaded without its files: rudu-release check fails"
"$tool" publish --key "$keys/release.key" --domain legacy --channel test --release-id 1.2.0 --sequence 3 \
  --files "$work/game-1.1.0-rebuilt" --out "$work/tree" >>"$log" 2>&1 || fail "publish 1.2.0 to test"
mkdir -p "$served/RuduVodadu/channels"
cp "$work/tree/RuduVodadu/channels/test.signed.json" "$served/RuduVodadu/channels/"
out="$("$tool" check 2>&1)"
[ $? -eq 1 ] && [[ "$out" == *"legacy test: release 1.2.0, sequence 3"* ]] &&
  [[ "$out" == *"FAILED  ZodiDizorOri.exe"*"(status 404)"* ]] || fail "check passed a broken test channel: $out"
upload "$work/tree"
"$tool" check >>"$log" 2>&1 || fail "check after the test release's upload"
step "rudu-release promote --domain legacy --from test --to stable"
out="$("$tool" promote --key "$keys/release.key" --domain legacy --from test --to stable --out "$work/tree" 2>&1)" &&
  [[ "$out" == *"promoted release 1.2.0 sequence 3 from legacy test to legacy stable: wrote $work/tree/RuduVodadu/channels/stable.signed.json only"* ]] ||
  fail "promote: $out"
upload "$work/tree"
out="$("$tool" check 2>&1)"
[ $? -eq 0 ] && [[ "$out" == *"legacy stable: release 1.2.0, sequence 3"* ]] || fail "check after promotion: $out"
printf '%s\n' "$out" >>"$log"

# 6. A game at 1.0.0: the check tells what its updater would fetch.
mkdir -p "$work/game/_update"
cp -r "$work/game-1.0.0/." "$work/game/"
printf '1\r\n' >"$work/game/_update/highest-sequence.txt"
step "rudu-release check --game game"
out="$("$tool" check --domain legacy --channel stable --game "$work/game" 2>&1)"
[ $? -eq 0 ] && [[ "$out" == *"installed sequence 1; an updater there would download 2 files, 37 bytes"* ]] ||
  fail "check --game: $out"
echo "publishing walkthrough: passed"
