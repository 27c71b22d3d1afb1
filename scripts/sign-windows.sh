#!/usr/bin/env bash
# Signs Windows programs with Authenticode, in place, with osslsigncode (see
# "Signing" in docs/building.md). scripts/release.sh calls it with its --sign-*
# and --timestamp options.
#
#   scripts/sign-windows.sh [--check] CERTIFICATE [--timestamp URL] [--kit DIR] FILE...
#
# CERTIFICATE is one of
#   --pkcs12 FILE (--password-file FILE | --password-env NAME)
#       a PKCS#12 file; its password from a file (first line) or from the
#       environment variable NAME
#   --pkcs11-module LIB --key URI (--cert FILE | --token-cert URI)
#       a key in a hardware token: the PKCS#11 module, the key's pkcs11: URI,
#       and the certificate chain as a PEM file or the certificate's URI
# --timestamp URL  an RFC 3161 time stamp server (repeatable: tried in turn)
# --kit DIR        the relink kit beside the programs: the unsigned programs'
#                  sums go to DIR/UNSIGNED-SHA256SUMS, and relink.sh says
#                  whether what it links is identical to them
# --check          only check the options, the files (none needed) and the
#                  PKCS#12 password; sign nothing
#
# The password never appears on a command line (where ps shows it): osslsigncode
# and openssl read it from the password file, or from a pipe for --password-env.
# A file is replaced only by its signed form; on any failure the files are left
# as they were.
set -euo pipefail

fail() { printf 'sign-windows: %s\n' "$*" >&2; exit 1; }
usage() {
  echo "usage: scripts/sign-windows.sh [--check] (--pkcs12 FILE (--password-file FILE | --password-env NAME)" >&2
  echo "         | --pkcs11-module LIB --key URI (--cert FILE | --token-cert URI)) [--timestamp URL]... [--kit DIR] FILE..." >&2
  exit 2
}

check=0 pkcs12="" password_file="" password_env="" module="" key="" cert="" token_cert="" kit=""
timestamps=()
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=1; shift ;;
    --pkcs12) [ $# -ge 2 ] || usage; pkcs12="$2"; shift 2 ;;
    --password-file) [ $# -ge 2 ] || usage; password_file="$2"; shift 2 ;;
    --password-env) [ $# -ge 2 ] || usage; password_env="$2"; shift 2 ;;
    --pkcs11-module) [ $# -ge 2 ] || usage; module="$2"; shift 2 ;;
    --key) [ $# -ge 2 ] || usage; key="$2"; shift 2 ;;
    --cert) [ $# -ge 2 ] || usage; cert="$2"; shift 2 ;;
    --token-cert) [ $# -ge 2 ] || usage; token_cert="$2"; shift 2 ;;
    --timestamp) [ $# -ge 2 ] || usage; timestamps+=("$2"); shift 2 ;;
    --kit) [ $# -ge 2 ] || usage; kit="$2"; shift 2 ;;
    -h | --help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
files=("$@")

command -v osslsigncode >/dev/null || fail "osslsigncode is not installed (Debian package osslsigncode)"
signer=()
if [ -n "$pkcs12" ]; then
  [ -z "$module$key$cert$token_cert" ] || fail "give a PKCS#12 file or a PKCS#11 token, not both"
  [ -r "$pkcs12" ] && [ -f "$pkcs12" ] || fail "cannot read the PKCS#12 file $pkcs12"
  if [ -n "$password_file" ] && [ -n "$password_env" ]; then fail "give --password-file or --password-env, not both"; fi
  if [ -n "$password_file" ]; then
    [ -r "$password_file" ] && [ -f "$password_file" ] || fail "cannot read the password file $password_file"
  elif [ -n "$password_env" ]; then
    [[ "$password_env" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || fail "--password-env takes a variable's name: $password_env"
    [ -n "${!password_env+set}" ] || fail "the environment variable $password_env (the PKCS#12 password) is not set"
  else
    fail "--pkcs12 needs --password-file FILE or --password-env NAME (a password is never taken on the command line)"
  fi
  signer=(-pkcs12 "$pkcs12")
elif [ -n "$module" ]; then
  [ -z "$password_file$password_env" ] || fail "a PKCS#11 token asks for its PIN through its module, not --password-*"
  [ -r "$module" ] && [ -f "$module" ] || fail "cannot read the PKCS#11 module $module"
  [[ "$key" == pkcs11:* ]] || fail "--key must be the key's pkcs11: URI: ${key:-(none)}"
  if [ -n "$cert" ] && [ -n "$token_cert" ]; then fail "give --cert or --token-cert, not both"; fi
  if [ -n "$cert" ]; then
    [ -r "$cert" ] && [ -f "$cert" ] || fail "cannot read the certificate file $cert"
    signer=(-pkcs11module "$module" -certs "$cert" -key "$key")
  elif [[ "$token_cert" == pkcs11:* ]]; then
    signer=(-pkcs11module "$module" -pkcs11cert "$token_cert" -key "$key")
  else
    fail "a PKCS#11 key needs its certificate: --cert FILE or --token-cert pkcs11:URI"
  fi
else
  usage
fi
for url in ${timestamps[@]+"${timestamps[@]}"}; do
  [[ "$url" =~ ^https?://[^[:space:]]+$ ]] || fail "--timestamp must be an http or https URL: $url"
done
[ ${#files[@]} -gt 0 ] || [ "$check" = 1 ] || usage
for f in ${files[@]+"${files[@]}"}; do
  [ -f "$f" ] && [ -w "$f" ] || fail "cannot write $f"
done
[ -z "$kit" ] || [ -f "$kit/relink.sh" ] || fail "no relink kit in $kit (relink.sh is missing)"

# Runs osslsigncode or openssl with the password on standard input (for
# --password-env: a pipe from this shell's built-in printf, so it exists in no
# file and no process's arguments).
with_password() {
  if [ -n "$password_env" ]; then
    printf '%s' "${!password_env}" | "$@"
  else
    "$@" </dev/null
  fi
}
pass_from() { if [ -n "$password_file" ]; then printf '%s' "$password_file"; else printf /dev/stdin; fi; }

# A wrong password or a damaged file is told before anything is signed.
if [ -n "$pkcs12" ]; then
  passin="stdin"
  [ -n "$password_file" ] && passin="file:$password_file"
  if ! error="$(with_password openssl pkcs12 -in "$pkcs12" -passin "$passin" -noout 2>&1)"; then
    fail "cannot open the PKCS#12 file $pkcs12 with the password given (wrong password, or not a PKCS#12 file): $(printf '%s' "$error" | head -n 1)"
  fi
  signer+=(-readpass "$(pass_from)")
fi
[ "$check" = 1 ] && exit 0

work="$(mktemp -d "${TMPDIR:-/tmp}/rudu-sign.XXXXXX")"
trap 'rm -rf "$work"' EXIT
ts=()
for url in ${timestamps[@]+"${timestamps[@]}"}; do ts+=(-ts "$url"); done
# Every file is signed into the scratch directory first: a failure leaves all
# of them unsigned, never some signed and some not.
i=0
for f in "${files[@]}"; do
  i=$((i + 1))
  if ! with_password osslsigncode sign "${signer[@]}" -h sha256 -n "$(basename "$f")" ${ts[@]+"${ts[@]}"} \
    -in "$f" -out "$work/$i.signed" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    fail "osslsigncode could not sign $f; nothing was signed"
  fi
done
if [ -n "$kit" ]; then
  for f in "${files[@]}"; do (cd "$(dirname "$f")" && sha256sum -- "$(basename "$f")"); done >"$kit/UNSIGNED-SHA256SUMS"
  {
    printf '# The shipped programs carry an Authenticode signature, which a relink does not\n'
    printf '# add: what this kit links is the release'"'"'s programs before they were signed.\n'
    printf 'if sha256sum --quiet -c "$kit/UNSIGNED-SHA256SUMS" >/dev/null 2>&1; then\n'
    printf '  echo "identical to the release'"'"'s programs before signing (UNSIGNED-SHA256SUMS)"\n'
    printf 'else\n'
    printf '  echo "not identical to the release'"'"'s unsigned programs (UNSIGNED-SHA256SUMS): other libraries or compiler"\n'
    printf 'fi\n'
  } >>"$kit/relink.sh"
fi
i=0
for f in "${files[@]}"; do
  i=$((i + 1))
  cat "$work/$i.signed" >"$f"
  echo "signed $f"
done
