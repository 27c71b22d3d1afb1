#!/usr/bin/env bash
# Authenticode signing of the Windows programs (scripts/sign-windows.sh, and
# scripts/release.sh's --sign-* options), with a throwaway certificate authority
# and code-signing certificate made here with openssl; no time stamp (no
# network). Checked with osslsigncode verify against that authority: the
# signature verifies, one changed byte breaks it, a wrong or missing password
# is refused with nothing signed, and the password is on no command line.
#
#   tests/e2e/release_signing.sh
#
# It signs the programs the publishing walkthrough built
# (build/publishing-walkthrough), and runs release.sh once more on that build
# tree (--only windows, nothing to compile); without them, the windows-test
# build's RuduVodadur.exe, and the release.sh part is skipped. scripts/test.sh
# runs it after the walkthrough. Ends with "release signing: passed".
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$repo"
work="$repo/build/release-signing"
walk="$repo/build/publishing-walkthrough"

step() { printf '  %s\n' "$*"; }
fail() { printf 'release signing FAILED: %s\n' "$*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/bin"
log="$work/log.txt"

# ---- A throwaway authority and a code-signing certificate -----------------------
step "a throwaway CA and code-signing certificate (openssl)"
(
  set -e
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Throwaway Test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Throwaway Studio Code Signing"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
  openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile signer.ext -out signer.pem
  # Spaces and shell characters: the password must pass through untouched.
  printf '%s\n' 'thr0waway pass; $(x) "q"' >password.txt
  openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.p12 -passout file:password.txt
  rm ca.key signer.key
) >>"$log" 2>&1 || fail "could not make the test certificates (log: $log)"
password="$(head -n 1 "$work/password.txt")"

# Every osslsigncode and openssl the scripts start is logged with its arguments
# (what ps would show) before the real one runs.
for tool in osslsigncode openssl; do
  real="$(command -v "$tool")" || fail "$tool is not installed"
  printf '#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done >>"%s"\nprintf "\\n" >>"%s"\nexec "%s" "$@"\n' \
    "$work/argv.log" "$work/argv.log" "$real" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
: >"$work/argv.log"
traced() { PATH="$work/bin:$PATH" "$@"; }

if [ -f "$walk/dist/windows/RuduVodadur.exe" ] && [ -f "$walk/dist/windows/rudu-release.exe" ]; then
  programs=("$walk/dist/windows/RuduVodadur.exe" "$walk/dist/windows/rudu-release.exe")
elif [ -f build/windows-test/RuduVodadur.exe ]; then
  programs=(build/windows-test/RuduVodadur.exe)
else
  fail "no Windows program to sign: run tests/e2e/publishing_walkthrough.sh or build the windows-test preset first"
fi
fresh() {  # DIR: the programs copied there, unsigned
  rm -rf "$1"
  mkdir -p "$1"
  cp "${programs[@]}" "$1/"
}
verify() { osslsigncode verify -CAfile "$work/ca.pem" -in "$1" >"$work/verify.out" 2>&1; }
unsigned_sums() { (cd "$1" && sha256sum ./*.exe); }

# ---- The routes that sign ---------------------------------------------------------
# name | how the password is given
signing_cases=(
  "password-file|--password-file $work/password.txt"
  "password-env|--password-env RUDU_TEST_SIGN_PASSWORD"
)
for case in "${signing_cases[@]}"; do
  name="${case%%|*}"
  read -r -a how <<<"${case#*|}"
  dir="$work/$name"
  fresh "$dir"
  before="$(unsigned_sums "$dir")"
  step "sign-windows.sh --pkcs12 signer.p12 ${how[0]}: verifies against the CA"
  RUDU_TEST_SIGN_PASSWORD="$password" traced scripts/sign-windows.sh --pkcs12 "$work/signer.p12" "${how[@]}" \
    "$dir"/*.exe >>"$log" 2>&1 || fail "$name: signing failed (log: $log)"
  for f in "$dir"/*.exe; do
    verify "$f" || fail "$name: $(basename "$f") does not verify: $(tail -n 5 "$work/verify.out")"
    grep -q 'Throwaway Studio Code Signing' "$work/verify.out" || fail "$name: the signer is not the test certificate"
    grep -q 'Message digest algorithm *: SHA256' "$work/verify.out" || fail "$name: not signed with SHA-256"
  done
  [ "$(unsigned_sums "$dir")" != "$before" ] || fail "$name: the programs did not change"
done

# One changed byte, in the middle of the program's code, breaks the signature.
step "one changed byte: verification fails"
f="$(ls "$work/password-file"/*.exe | head -n 1)"
cp "$f" "$work/tampered.exe"
offset=$(($(stat -c %s "$f") / 3))
byte="$(dd if="$f" bs=1 skip=$offset count=1 2>/dev/null | xxd -p)"
printf "$(printf '\\x%02x' $((0x$byte ^ 0x01)))" | dd of="$work/tampered.exe" bs=1 seek=$offset conv=notrunc 2>/dev/null
[ "$(cmp -l "$f" "$work/tampered.exe" | wc -l)" = 1 ] || fail "the tampered copy does not differ in exactly one byte"
verify "$work/tampered.exe" && fail "a program with one changed byte still verifies"
grep -qi 'mismatch\|failed' "$work/verify.out" || fail "verify failed without naming the mismatch: $(cat "$work/verify.out")"
# And the untouched one still does, so the failure is the byte's.
verify "$f" || fail "the untouched copy no longer verifies"

# ---- Refusals: each leaves the programs as they were ------------------------------
# name | environment | options | what the message says
refusals=(
  "wrong password|RUDU_TEST_SIGN_PASSWORD=wrong|--pkcs12 $work/signer.p12 --password-env RUDU_TEST_SIGN_PASSWORD|wrong password"
  "unset variable||--pkcs12 $work/signer.p12 --password-env RUDU_TEST_UNSET_PASSWORD|is not set"
  "no password||--pkcs12 $work/signer.p12|never taken on the command line"
  "missing file||--pkcs12 $work/none.p12 --password-file $work/password.txt|cannot read the PKCS#12 file"
  "not a PKCS#12 file||--pkcs12 $work/ca.pem --password-file $work/password.txt|not a PKCS#12 file"
  "key URI not pkcs11:||--pkcs11-module $work/signer.p12 --key $work/signer.key --cert $work/signer.pem|pkcs11: URI"
  "token without certificate||--pkcs11-module $work/signer.p12 --key pkcs11:object=k|needs its certificate"
  "timestamp not a URL||--pkcs12 $work/signer.p12 --password-file $work/password.txt --timestamp ftp://ts|http or https URL"
)
for case in "${refusals[@]}"; do
  IFS='|' read -r name env options expected <<<"$case"
  read -r -a opts <<<"$options"
  dir="$work/refused"
  fresh "$dir"
  before="$(unsigned_sums "$dir")"
  step "refused: $name"
  out="$(env -u RUDU_TEST_UNSET_PASSWORD $env scripts/sign-windows.sh "${opts[@]}" "$dir"/*.exe 2>&1)"
  rc=$?
  [ $rc -ne 0 ] && [[ "$out" == *"$expected"* ]] || fail "$name: exit $rc, not refused with '$expected': $out"
  [ "$(unsigned_sums "$dir")" = "$before" ] || fail "$name: a program was changed"
done

# ---- The password on no command line ------------------------------------------------
step "the password is on no command line; osslsigncode reads it with -readpass"
[ -s "$work/argv.log" ] || fail "no osslsigncode or openssl call was seen"
grep -qF "$password" "$work/argv.log" && fail "the password was on a command line: $work/argv.log"
[ "$(grep -c '^-readpass$' "$work/argv.log")" -eq "$(grep -c '^sign$' "$work/argv.log")" ] ||
  fail "an osslsigncode sign call without -readpass"
grep -qx -- '-pass' "$work/argv.log" && fail "osslsigncode was given -pass"
grep -A1 -x -- '-readpass' "$work/argv.log" | grep -qx /dev/stdin || fail "--password-env was not passed through a pipe"
leftovers="$(find "${TMPDIR:-/tmp}" -maxdepth 1 -name 'rudu-sign.*' -user "$(id -u)" 2>/dev/null)"
[ -z "$leftovers" ] || fail "a scratch directory was left: $leftovers"

# ---- A PKCS#11 token: only the wiring (no token here) -------------------------------
step "a PKCS#11 key: osslsigncode gets the module, the key's URI and the chain; its failure signs nothing"
: >"$work/argv.log"
dir="$work/pkcs11"
fresh "$dir"
before="$(unsigned_sums "$dir")"
uri='pkcs11:token=Studio;object=codesign;type=private'
out="$(traced scripts/sign-windows.sh --pkcs11-module "$work/signer.p12" --key "$uri" --cert "$work/signer.pem" \
  --timestamp http://127.0.0.1:9/ts "$dir"/*.exe 2>&1)"
[ $? -ne 0 ] && [[ "$out" == *"nothing was signed"* ]] || fail "a token that is no module did not fail: $out"
[ "$(unsigned_sums "$dir")" = "$before" ] || fail "a failed PKCS#11 signing changed a program"
expected="$(printf '%s\n' sign -pkcs11module "$work/signer.p12" -certs "$work/signer.pem" -key "$uri" -h sha256)"
[ "$(sed -n '/^sign$/,/^sha256$/p' "$work/argv.log" | head -n 9)" = "$expected" ] ||
  fail "osslsigncode was not given the token as expected: $(head -n 20 "$work/argv.log")"
grep -A1 -x -- '-ts' "$work/argv.log" | grep -qx 'http://127.0.0.1:9/ts' || fail "the time stamp URL was not passed as -ts"

# ---- Through release.sh, on the walkthrough's build tree ----------------------------
if [ ${#programs[@]} -ne 2 ] || [ ! -f "$walk/dist/BUILD-INFO.txt" ] || [ ! -f "$walk/build/windows/CMakeCache.txt" ]; then
  echo "  SKIPPED release.sh --sign-*: no release build of the walkthrough in $walk"
  echo "release signing: passed"
  exit 0
fi
# The walkthrough's release once more, from what its BUILD-INFO.txt records, so
# that the unsigned programs are byte for byte the walkthrough's.
info() { sed -n "s/^$1 *//p" "$walk/dist/BUILD-INFO.txt" | head -n 1; }
release=(scripts/release.sh --host "$(info 'update host')" --port "$(info port)" --public-key "$(info 'public key')"
  --version "$(info version)" --company "$(info company)" --copyright "$(info copyright)"
  --build-dir "$walk/build" --only windows)
grep -q '^commit .*(--allow-dirty' "$walk/dist/BUILD-INFO.txt" && release+=(--allow-dirty)
step "release.sh with a wrong password: refused before building, nothing written"
out="$(RUDU_TEST_SIGN_PASSWORD=wrong "${release[@]}" --out "$work/refused-dist" --sign-pkcs12 "$work/signer.p12" \
  --sign-password-env RUDU_TEST_SIGN_PASSWORD 2>&1)"
[ $? -eq 1 ] && [[ "$out" == *"wrong password"*"nothing was built"* ]] && [ ! -e "$work/refused-dist" ] ||
  fail "release.sh did not refuse a wrong password: $out"
[[ "$out" == *"== building"* ]] && fail "release.sh built before refusing: $out"
out="$(RUDU_TEST_SIGN_PASSWORD="$password" "${release[@]}" --only linux --out "$work/refused-dist" \
  --sign-pkcs12 "$work/signer.p12" --sign-password-env RUDU_TEST_SIGN_PASSWORD 2>&1)"
[ $? -eq 1 ] && [[ "$out" == *"--only linux does not build"* ]] && [ ! -e "$work/refused-dist" ] ||
  fail "release.sh did not refuse signing with --only linux: $out"
step "release.sh --sign-pkcs12 signer.p12 --sign-password-env NAME"
RUDU_TEST_SIGN_PASSWORD="$password" traced "${release[@]}" --out "$work/dist" --sign-pkcs12 "$work/signer.p12" \
  --sign-password-env RUDU_TEST_SIGN_PASSWORD >>"$log" 2>&1 || fail "release.sh with signing (log: $log)"
dist="$work/dist"
grep -qF "$password" "$work/argv.log" && fail "release.sh put the password on a command line"
for p in RuduVodadur rudu-release; do
  verify "$dist/windows/$p.exe" || fail "release.sh's $p.exe does not verify: $(tail -n 5 "$work/verify.out")"
done
# The sample launcher ships in launcher-kit/ and is listed in SHA256SUMS: a
# program of the release like the others.
verify "$dist/launcher-kit/sample_launcher.exe" ||
  fail "release.sh's launcher-kit/sample_launcher.exe does not verify: $(tail -n 5 "$work/verify.out")"
grep -q ' launcher-kit/sample_launcher.exe$' "$dist/SHA256SUMS" || fail "SHA256SUMS does not name the sample launcher"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) >>"$log" 2>&1 || fail "SHA256SUMS does not list the signed files"
grep -q ' windows/RuduVodadur.exe$' "$dist/SHA256SUMS" || fail "SHA256SUMS does not name windows/RuduVodadur.exe"
step "the relink kit gives back the unsigned programs, and says so"
out="$(sh "$dist/relink/relink.sh" "$work/relinked" 2>&1)" || fail "the relink kit does not link: $out"
[[ "$out" == *"identical to the release's programs before signing"* ]] || fail "relink.sh did not say so: $out"
(cd "$work/relinked" && sha256sum --quiet -c "$dist/relink/UNSIGNED-SHA256SUMS") >>"$log" 2>&1 ||
  fail "the relinked programs are not the unsigned ones"
for p in RuduVodadur rudu-release; do
  [ "$(sha256sum <"$work/relinked/$p.exe")" = "$(sha256sum <"$walk/dist/windows/$p.exe")" ] ||
    fail "the unsigned $p.exe is not the walkthrough's"
done
echo "release signing: passed"
