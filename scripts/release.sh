#!/usr/bin/env bash
# Builds what ships, in Release mode, from one set of constants, and writes it
# to dist/ (see docs/building.md):
#
#   scripts/release.sh --host HOST [--port N] (--public-key HEX | --key FILE)
#                      [--out DIR] [--build-dir DIR] [--only windows|linux]
#                      [--linux-updater] [--ca-bundle FILE] [--allow-dirty] [SIGNING]
#                      [--version X.Y.Z] [--company NAME] [--copyright TEXT]
#   scripts/release.sh --keygen FILE
#
# --keygen makes the release key first: it builds the release tool alone (the
# release-tool preset, no host, no key), runs its keygen into FILE and prints
# the public key.
#
#   windows/RuduVodadur.exe    the updater that ships with the game
#   windows/rudu-release.exe   the release tool for a publisher on Windows
#   linux/rudu-release         the release tool for a publisher on Linux
#   linux/RuduVodadur          with --linux-updater only (the demo's)
#   relink/                    the Windows programs' object files and their
#                              exact link commands (LGPL: relink with another
#                              libgcrypt or libgpg-error); relink/relink.sh
#   LICENSES/                  ships with the game: the players' notice
#                              (NOTICE.txt) and the licences of what is
#                              linked into the Windows programs
#   linux/LICENSES/            the same for the Linux programs
#   launcher-kit/              rudu_launch.h, the sample launcher (source, Windows
#                              build) and its README, for the game's launcher
#   BUILD-INFO.txt, SHA256SUMS the constants, the commit, the packages linked
#                              in, and every file's sum
#   */PROGRAM.cdx.json         each program's bill of materials (CycloneDX 1.5)
#
# --public-key takes the release key's public half as 64 hex digits; --key
# derives it from a key file made by 'rudu-release keygen' (with openssl) and
# warns when that file lies inside a git checkout. Every build starts in an
# empty build directory. Refused, before anything is built or written: the
# test key (its private half is in this repository); a build directory holding
# a test build or anything but an earlier release build; a changed, untracked
# or ignored file under the sources the build reads, unless --allow-dirty is
# given (BUILD-INFO.txt then says so and lists them). Refused after building,
# with nothing written: an updater that carries the test build's fault hooks
# (RUDU_TEST_ text). --only builds one platform's programs. --ca-bundle is a
# PEM file the Linux programs trust instead of the system store (the demo's
# local host); never for a real release. --version, --company and --copyright
# go into the Windows programs' version resource (ProductVersion, CompanyName,
# LegalCopyright; FileVersion is the updater's own) and into BUILD-INFO.txt.
# SIGNING signs the Windows programs with Authenticode
# (scripts/sign-windows.sh; docs/building.md): --sign-pkcs12 FILE with
# --sign-password-file FILE or --sign-password-env NAME, or --sign-pkcs11-module
# LIB --sign-key URI with --sign-cert FILE or --sign-token-cert URI; and
# --timestamp URL. SHA256SUMS then lists the signed programs, relink/
# UNSIGNED-SHA256SUMS the unsigned ones the relink kit gives back.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/packages.sh
. "$repo/scripts/packages.sh"

# A key inside a checkout is one 'git add' (or one .gitignore edit) away from
# being committed; the build needs only its public half.
warn_if_in_checkout() {  # key file
  local dir checkout
  dir="$(cd "$(dirname "$1")" 2>/dev/null && pwd -P)" || return 0
  checkout="$(git -C "$dir" rev-parse --show-toplevel 2>/dev/null || true)"
  case "$dir/" in "$(cd "$repo" && pwd -P)/"*) checkout="$repo" ;; esac
  [ -z "$checkout" ] ||
    printf 'release: warning: the private key %s lies inside the checkout %s, one '"'"'git add'"'"' away from being committed. Keep it outside every checkout and build with --public-key (docs/keys.md).\n' \
      "$1" "$checkout" >&2
}

usage() {
  echo "usage: scripts/release.sh --host HOST [--port N] (--public-key HEX | --key FILE) [--out DIR]" >&2
  echo "                          [--build-dir DIR] [--only windows|linux] [--linux-updater] [--ca-bundle FILE]" >&2
  echo "                          [--allow-dirty]" >&2
  echo "                          [--version X.Y.Z] [--company NAME] [--copyright TEXT]" >&2
  echo "                          [--sign-pkcs12 FILE (--sign-password-file FILE | --sign-password-env NAME)" >&2
  echo "                           | --sign-pkcs11-module LIB --sign-key URI (--sign-cert FILE | --sign-token-cert URI)]" >&2
  echo "                          [--timestamp URL]" >&2
  echo "       scripts/release.sh --keygen FILE" >&2
  exit 2
}
fail() { printf 'release: %s\n' "$*" >&2; exit 1; }

host="" port=443 key_file="" public_key="" out="$repo/dist" build_root="$repo/build/release" only=""
linux_updater=0 ca_bundle="" keygen="" allow_dirty=0
# The version resource's defaults are the project's own (CMakeLists.txt).
product_version="" company="the RuduVodadur authors" legal_copyright="Copyright (c) 2026 the RuduVodadur authors (MIT licence)"
sign=()
while [ $# -gt 0 ]; do
  case "$1" in
    --keygen) [ $# -ge 2 ] || usage; keygen="$2"; shift 2 ;;
    --host) [ $# -ge 2 ] || usage; host="$2"; shift 2 ;;
    --port) [ $# -ge 2 ] || usage; port="$2"; shift 2 ;;
    --key) [ $# -ge 2 ] || usage; key_file="$2"; shift 2 ;;
    --public-key) [ $# -ge 2 ] || usage; public_key="$2"; shift 2 ;;
    --out) [ $# -ge 2 ] || usage; out="$2"; shift 2 ;;
    --build-dir) [ $# -ge 2 ] || usage; build_root="$2"; shift 2 ;;
    --only) [ $# -ge 2 ] || usage; only="$2"; shift 2 ;;
    --linux-updater) linux_updater=1; shift ;;
    --ca-bundle) [ $# -ge 2 ] || usage; ca_bundle="$2"; shift 2 ;;
    --version) [ $# -ge 2 ] || usage; product_version="$2"; shift 2 ;;
    --company) [ $# -ge 2 ] || usage; company="$2"; shift 2 ;;
    --copyright) [ $# -ge 2 ] || usage; legal_copyright="$2"; shift 2 ;;
    --sign-pkcs12 | --sign-password-file | --sign-password-env | --sign-pkcs11-module | --sign-key | --sign-cert | \
      --sign-token-cert | --timestamp) [ $# -ge 2 ] || usage; sign+=("--${1#--sign-}" "$2"); shift 2 ;;
    --allow-dirty) allow_dirty=1; shift ;;
    -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) usage ;;
  esac
done
if [ -n "$keygen" ]; then
  [ $# -eq 0 ] && [ -z "$host$key_file$public_key" ] || usage
  install_missing cmake ninja-build g++ pkg-config libgcrypt20-dev libgpg-error-dev libcurl4-openssl-dev ||
    fail "cannot install the packages the build needs"
  log="$repo/build/release-tool-build.log"
  mkdir -p "$repo/build"
  if ! (cd "$repo" && cmake --preset release-tool && nice cmake --build --preset release-tool -j 2) >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "the release tool does not build (whole log: $log)"
  fi
  warn_if_in_checkout "$keygen"
  exec "$repo/build/release-tool/rudu-release" keygen --out "$keygen"
fi
[ -n "$host" ] || { echo "release: --host is required" >&2; usage; }
if [ -n "$key_file" ] && [ -n "$public_key" ]; then echo "release: give --key or --public-key, not both" >&2; usage; fi
[ -n "$key_file" ] || [ -n "$public_key" ] || { echo "release: --key or --public-key is required" >&2; usage; }
case "$only" in "" | windows | linux) ;; *) usage ;; esac
[ "$only" = windows ] && [ "$linux_updater" = 1 ] && fail "--linux-updater with --only windows builds nothing for Linux"
if [ ${#sign[@]} -gt 0 ]; then
  [ "$only" = linux ] && fail "the --sign-* options sign the Windows programs, which --only linux does not build"
  signing_packages=(osslsigncode)
  [[ " ${sign[*]} " == *" --pkcs11-module "* ]] && signing_packages+=(libengine-pkcs11-openssl)
  install_missing "${signing_packages[@]}" || fail "cannot install ${signing_packages[*]}"
  "$repo/scripts/sign-windows.sh" --check "${sign[@]}" || fail "signing would fail; nothing was built"
fi
[[ "$host" =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]] || fail "--host must be a plain host name: $host"
[[ "$port" =~ ^[0-9]{1,5}$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || fail "--port must be 1..65535: $port"
project_version="$(sed -n 's/^project(RuduVodadur VERSION \([0-9.]*\) .*/\1/p' "$repo/CMakeLists.txt")"
[ -n "$product_version" ] || product_version="$project_version"
[[ "$product_version" =~ ^[0-9]{1,5}(\.[0-9]{1,5}){0,3}$ ]] || fail "--version must be 1 to 4 numbers joined by dots: $product_version"
for part in ${product_version//./ }; do
  [ $((10#$part)) -le 65535 ] || fail "--version numbers must be 0..65535: $product_version"
done
for text in "$company" "$legal_copyright"; do
  [ -n "$text" ] && [[ "$text" != *[\"\\]* ]] && [[ "$text" != *[[:cntrl:]]* ]] ||
    fail "--company and --copyright must be one line without quotes or backslashes: $text"
done
if [ -n "$ca_bundle" ]; then
  [ -f "$ca_bundle" ] || fail "--ca-bundle is not a file: $ca_bundle"
  ca_bundle="$(cd "$(dirname "$ca_bundle")" && pwd)/$(basename "$ca_bundle")"
fi

packages=(cmake ninja-build pkg-config openssl xxd python3 git)
[ "$only" != linux ] && packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libgcrypt-mingw-w64-dev)
[ "$only" != windows ] && packages+=(g++ libgcrypt20-dev libgpg-error-dev libcurl4-openssl-dev)
install_missing "${packages[@]}" || fail "cannot install the packages the build needs"

# ---- The key -----------------------------------------------------------------
# The public half of a key file: its 32-byte seed wrapped as a PKCS#8 Ed25519
# key for openssl, whose public key ends its SubjectPublicKeyInfo.
public_key_of() {
  local seed
  seed="$(sed -n 's/^RUDU-ED25519-PRIVATE-KEY \([0-9a-fA-F]\{64\}\)\r\{0,1\}$/\1/p' "$1" | head -n 1)"
  [ -n "$seed" ] || return 1
  printf '302e020100300506032b657004220420%s' "$seed" | xxd -r -p |
    openssl pkey -inform DER -pubout -outform DER 2>/dev/null | tail -c 32 | xxd -p -c 64
}
if [ -n "$key_file" ]; then
  [ -r "$key_file" ] || fail "cannot read key file $key_file"
  warn_if_in_checkout "$key_file"
  public_key="$(public_key_of "$key_file")" || true
  [ ${#public_key} -eq 64 ] || fail "not a key file made by 'rudu-release keygen': $key_file"
fi
public_key="$(printf '%s' "$public_key" | tr 'A-F' 'a-f')"
[[ "$public_key" =~ ^[0-9a-f]{64}$ ]] || fail "--public-key must be 64 hex digits"

# The test key, wherever the repository names it: its private half is public.
test_keys="$(sed -n 's/^set(RUDU_TEST_PUBLIC_KEY_HEX "\([0-9a-f]*\)")$/\1/p' "$repo/CMakeLists.txt")
$(grep -o '"RUDU_PUBLIC_KEY_HEX": *"[0-9a-fA-F]*"' "$repo/CMakePresets.json" | grep -o '[0-9a-fA-F]\{64\}' || true)"
for f in "$repo"/tests/support/keys/*; do
  [ -f "$f" ] && test_keys="$test_keys
$(public_key_of "$f" || true)"
done
if printf '%s\n' "$test_keys" | tr 'A-F' 'a-f' | grep -qx "$public_key"; then
  fail "refusing the test key: its private half is in this repository, so a program built with it installs whatever anyone signs. Make a key with 'rudu-release keygen' (docs/keys.md)."
fi

# ---- The sources ----------------------------------------------------------------
# The build takes src/ by glob, so an untracked file is built as surely as a
# changed one; either would make BUILD-INFO.txt name a commit that does not
# give these programs. What the build reads: CMake's files, the sources, and
# what this script copies into dist/.
built_trees=(CMakeLists.txt cmake src tools launcher-kit scripts/release.sh scripts/sign-windows.sh scripts/sbom.py LICENSE
  docs/player-notice.txt)
commit="$(git -C "$repo" rev-parse --verify HEAD 2>/dev/null || true)"
if [ -n "$commit" ]; then
  dirty="$(cd "$repo" && git status --porcelain --untracked-files=all --ignored -- "${built_trees[@]}")" ||
    fail "git status failed in $repo"
else
  dirty="(not a git checkout: no commit names these sources)"
fi
if [ -n "$dirty" ] && [ "$allow_dirty" = 0 ]; then
  printf 'release: refusing to build: these sources differ from commit %s, so BUILD-INFO.txt could not name what was built:\n' \
    "${commit:-(none)}" >&2
  printf '%s\n' "$dirty" | sed 's/^/  /' >&2
  fail "commit them or remove them (git stash -u), or give --allow-dirty, which BUILD-INFO.txt then records. Nothing was written."
fi

# The programs' build stamp names the commit BUILD-INFO.txt names, and only
# when it gives these sources; otherwise "unknown".
stamp_commit=unknown
[ -z "$dirty" ] && stamp_commit="$commit"

# The output directory is emptied, so it must hold nothing but an earlier output.
if [ -d "$out" ]; then
  for f in "$out"/* "$out"/.[!.]*; do
    [ -e "$f" ] || continue
    case "$(basename "$f")" in
      windows | linux | relink | LICENSES | BUILD-INFO.txt | SHA256SUMS | launcher-kit) ;;
      *) fail "refusing to empty $out: it holds $(basename "$f"), which no release build wrote" ;;
    esac
  done
elif [ -e "$out" ]; then
  fail "--out is not a directory: $out"
fi

# ---- The builds -----------------------------------------------------------------
platforms=()
[ "$only" != linux ] && platforms+=(windows)
[ "$only" != windows ] && platforms+=(linux)
# Every build starts empty: a reused tree keeps cached settings (CMAKE_CXX_FLAGS,
# a toolchain) that nothing here records. Only an earlier release build is
# emptied, and that is checked before anything is written.
for platform in "${platforms[@]}"; do
  dir="$build_root/$platform"
  if [ -f "$dir/CMakeCache.txt" ]; then
    grep -q '^RUDU_TEST_BUILD:BOOL=ON' "$dir/CMakeCache.txt" && fail "refusing $dir: it holds a test build"
    grep -q '^RUDU_TEST_BUILD:BOOL=OFF' "$dir/CMakeCache.txt" ||
      fail "refusing to empty $dir: it holds a build this script did not make"
  elif [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null || echo unreadable)" ]; then
    fail "refusing to empty $dir: it is not a build directory"
  fi
done
mkdir -p "$build_root"
build_root="$(cd "$build_root" && pwd)"
log="$build_root/release-build.log"
: >"$log"
jobs="$(nproc 2>/dev/null || echo 2)"
[ "$jobs" -gt 2 ] && jobs=2

build() {  # platform, targets...
  local platform="$1" dir="$build_root/$1"
  shift
  rm -rf "$dir"
  local configure=(cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUDU_TEST_BUILD=OFF
    -DRUDU_SANITIZE=OFF -DRUDU_FUZZ=OFF -DRUDU_BENCH=OFF -DRUDU_RELEASE_TOOL_ONLY=OFF
    "-DRUDU_UPDATE_HOST=$host" "-DRUDU_UPDATE_PORT=$port" "-DRUDU_PUBLIC_KEY_HEX=$public_key"
    "-DRUDU_VERSION_PRODUCT=$product_version" "-DRUDU_VERSION_COMPANY=$company" "-DRUDU_VERSION_COPYRIGHT=$legal_copyright"
    "-DRUDU_BUILD_COMMIT=$stamp_commit")
  if [ "$platform" = windows ]; then
    # Stripped, and without a link time stamp, so that the relink kit gives the same bytes.
    configure+=("-DCMAKE_TOOLCHAIN_FILE=$repo/cmake/mingw-w64-x86_64.cmake" -DRUDU_CA_BUNDLE=
      "-DCMAKE_EXE_LINKER_FLAGS=-s -Wl,--no-insert-timestamp")
  else
    configure+=("-DRUDU_CA_BUNDLE=$ca_bundle" "-DCMAKE_EXE_LINKER_FLAGS=-s")
  fi
  echo "== building for $platform: $*"
  if ! { "${configure[@]}" && nice cmake --build "$dir" -j "$jobs" --target "$@"; } >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "the $platform build failed (whole log: $log)"
  fi
  grep -q '^RUDU_TEST_BUILD:BOOL=OFF' "$dir/CMakeCache.txt" || fail "$dir is a test build"
}

rm -rf "$out"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
shipped=()
if [ "$only" != linux ]; then
  # The launcher kit's sample launcher too: each build starts from an empty tree.
  build windows RuduVodadur rudu-release sample_launcher
  mkdir -p "$out/windows"
  cp "$build_root/windows/RuduVodadur.exe" "$build_root/windows/rudu-release.exe" "$out/windows/"
  shipped+=(windows/RuduVodadur.exe windows/rudu-release.exe)
fi
if [ "$only" != windows ]; then
  targets=(rudu-release)
  [ "$linux_updater" = 1 ] && targets+=(RuduVodadur)
  build linux "${targets[@]}"
  mkdir -p "$out/linux"
  cp "$build_root/linux/rudu-release" "$out/linux/"
  shipped+=(linux/rudu-release)
  if [ "$linux_updater" = 1 ]; then
    cp "$build_root/linux/RuduVodadur" "$out/linux/"
    shipped+=(linux/RuduVodadur)
  fi
fi

# No test hook in what ships: the test build's fault hooks are steered by
# RUDU_TEST_ variables, so their names in a program mean the hooks are in it.
for f in "${shipped[@]}"; do
  if grep -q -a 'RUDU_TEST_' "$out/$f"; then
    rm -rf "$out"
    fail "$f holds test hooks (RUDU_TEST_ text); nothing was written"
  fi
done

# ---- The relink kit (Windows; the Linux programs link the system's libraries dynamically)
if [ "$only" != linux ]; then
  kit="$out/relink"
  mkdir -p "$kit/objects"
  win="$build_root/windows"
  {
    printf '#!/bin/sh\n'
    printf '# Relinks the Windows programs of this release from their object files, with the\n'
    printf '# libgcrypt and libgpg-error named by LIBGCRYPT and LIBGPG_ERROR (static archives;\n'
    printf '# by default the ones this release was linked with, from Debian'"'"'s mingw-w64 packages).\n'
    printf '# Run from anywhere: sh relink.sh [OUTDIR]. Needs the compiler named in BUILD-INFO.txt.\n'
    printf 'set -eu\nkit="$(cd "$(dirname "$0")" && pwd)"\nmkdir -p "${1:-$kit/out}"\ncd "${1:-$kit/out}"\n'
    printf 'LIBGCRYPT="${LIBGCRYPT:-/usr/x86_64-w64-mingw32/lib/libgcrypt.a}"\n'
    printf 'LIBGPG_ERROR="${LIBGPG_ERROR:-/usr/x86_64-w64-mingw32/lib/libgpg-error.a}"\n'
  } >"$kit/relink.sh"
  for program in RuduVodadur rudu-release; do
    # The exact command the build ran, its paths made the kit's.
    command="$(cd "$win" && ninja -t commands "$program.exe" | tail -n 1)"
    command="${command#: && }"
    command="${command% && :}"
    objects=()
    for word in $command; do
      case "$word" in
        -* | /*) ;;
        *.obj | *.res | *.a) objects+=("$word") ;;
      esac
    done
    for o in "${objects[@]}"; do
      mkdir -p "$kit/objects/$(dirname "$o")"
      cp "$win/$o" "$kit/objects/$o"
      command="${command//" $o"/" \"\$kit/objects/$o\""}"
    done
    command="${command//" /usr/x86_64-w64-mingw32/lib/libgcrypt.a"/" \"\$LIBGCRYPT\""}"
    command="${command//" /usr/x86_64-w64-mingw32/lib/libgpg-error.a"/" \"\$LIBGPG_ERROR\""}"
    case "$command" in *'$LIBGCRYPT'*'$LIBGPG_ERROR'*) ;; *) fail "cannot find libgcrypt and libgpg-error in the link of $program" ;; esac
    printf '%s\n' "$command" >>"$kit/relink.sh"
  done
  printf 'echo "relinked into $(pwd)"\n' >>"$kit/relink.sh"
  chmod +x "$kit/relink.sh"
  # The kit must give back the very programs it ships with.
  scratch="$(mktemp -d)"
  if ! sh "$kit/relink.sh" "$scratch" >>"$log" 2>&1; then
    rm -rf "$scratch"
    fail "the relink kit does not link (log: $log)"
  fi
  for program in RuduVodadur rudu-release; do
    if ! cmp -s "$scratch/$program.exe" "$out/windows/$program.exe"; then
      rm -rf "$scratch"
      fail "the relink kit does not give back windows/$program.exe"
    fi
  done
  rm -rf "$scratch"
fi

if [ ${#sign[@]} -gt 0 ] &&
  ! "$repo/scripts/sign-windows.sh" "${sign[@]}" --kit "$out/relink" "$out/windows/RuduVodadur.exe" "$out/windows/rudu-release.exe"; then
  rm -rf "$out"
  fail "signing failed; nothing was written"
fi
# A bill of materials per program, of the file as it ships (signed or not).
for f in "${shipped[@]}"; do
  if ! python3 "$repo/scripts/sbom.py" --build-dir "$build_root/${f%%/*}" --program "$out/$f" --out "$out/$f.cdx.json"; then
    rm -rf "$out"
    fail "no bill of materials for $f; nothing was written"
  fi
done

# ---- Licences and build information -------------------------------------------------
# Whatever fails from here on leaves no half-written output behind.
fail_clean() { rm -rf "$out"; fail "$* Nothing was written."; }

# The files whose code a Windows program holds: what its link took, found by
# running the link once more with the linker's trace ("(archive)member" for
# what an archive gave, a bare path for an object), and the headers its
# objects were compiled from (inline functions and templates are code too).
linked_files() {  # program
  local program="$1" dir="$build_root/windows" command scratch
  command="$(cd "$dir" && ninja -t commands "$program" | tail -n 1)"
  command="${command#: && }"
  command="${command% && :}"
  scratch="$(mktemp -d)"
  command="${command/ -o $program / -o $scratch/$program -Wl,-t,-t }"
  command="${command/ -Wl,--out-implib,lib${program%.exe}.dll.a / }"
  if ! (cd "$dir" && sh -c "$command") >"$scratch/trace" 2>&1; then
    cat "$scratch/trace" >>"$log"
    rm -rf "$scratch"
    fail_clean "the traced link of $program failed (log: $log)."
  fi
  sed -n 's/^(\([^)]*\)).*/\1/p' "$scratch/trace"
  grep -e '^/.*\.o$' -e '^/.*\.obj$' "$scratch/trace" || true
  rm -rf "$scratch"
}

# The Debian packages those files come from (the build's own files left out).
# A file nobody packaged has no known licence, so it stops the release.
linked_packages() {
  local dir="$build_root/windows" file files=() owned
  while IFS= read -r file; do
    file="$(cd "$dir" && readlink -f -- "$file")"
    case "$file" in "$dir"/* | "$repo"/*) continue ;; esac
    files+=("$file")
  done < <({ linked_files RuduVodadur.exe; linked_files rudu-release.exe; (cd "$dir" && ninja -t deps) |
    sed -n 's/^    //p'; } | LC_ALL=C sort -u)
  [ ${#files[@]} -gt 0 ] || fail_clean "no library found in the link of the Windows programs."
  owned="$(dpkg -S "${files[@]}" 2>/dev/null | grep -v '^diversion by')" || true
  local -A packaged=()
  while IFS= read -r file; do packaged["$file"]=1; done < <(sed 's/^[^:]*: //' <<<"$owned")
  for file in "${files[@]}"; do
    [ -n "${packaged[$file]:-}" ] ||
      fail_clean "the Windows programs hold code from $file, which no Debian package installed: its licence is unknown."
  done
  sed 's/: .*//' <<<"$owned" | tr ',' '\n' | tr -d ' ' | LC_ALL=C sort -u
}

# A package's version without epoch and Debian revision, as upstream names it.
upstream_version() {
  local v
  v="$(dpkg-query -W -f='${Version}' "$1")" || fail_clean "no version of the package $1."
  v="${v#*:}"
  printf '%s' "${v%%-*}"
}

windows_packages=() linux_packages=()
if [ "$only" != linux ]; then
  # Called in this shell, not a substitution, so that a failure stops the script.
  linked_packages >"$build_root/linked-packages"
  mapfile -t windows_packages <"$build_root/linked-packages"
  # What ships with the game: the players' notice, the licence texts it names,
  # and each linked package's Debian copyright file, named after the package
  # whose documentation holds it.
  licenses="$out/LICENSES"
  mkdir -p "$licenses"
  cp /usr/share/common-licenses/LGPL-2.1 /usr/share/common-licenses/GPL-3 "$licenses/"
  notice="$repo/docs/player-notice.txt"
  substitutions=()
  for p in "${windows_packages[@]}"; do
    copyright="$(readlink -f "/usr/share/doc/$p/copyright")"
    [ -f "$copyright" ] || fail_clean "$p has no copyright file in /usr/share/doc."
    holder="$(basename "$(dirname "$copyright")")"
    # One copy of each text: the compiler's packages share one, as do mingw-w64's.
    for f in "$licenses"/*.copyright; do
      [ -e "$f" ] && cmp -s "$f" "$copyright" && continue 2
    done
    cp "$copyright" "$licenses/$holder.copyright"
    grep -qF "@$holder@" "$notice" ||
      fail_clean "the Windows programs link code from $p, which docs/player-notice.txt does not name (@$holder@)."
    version="$(upstream_version "$holder")" || exit 1
    substitutions+=(-e "s/@$holder@/$version/g")
  done
  # The notice opens on Notepad's terms: CR LF.
  awk -v license="$repo/LICENSE" '$0 == "@LICENSE@" { while ((getline line < license) > 0) print line; next } { print }' \
    "$notice" | sed "${substitutions[@]}" -e 's/$/\r/' >"$licenses/NOTICE.txt"
  stale="$(grep -o '@[A-Za-z0-9.+-]*@' "$licenses/NOTICE.txt" | head -n 1 || true)"
  [ -z "$stale" ] || fail_clean "docs/player-notice.txt names $stale, which is not linked into the Windows programs."
fi
if [ "$only" != windows ]; then
  # The Linux programs link these dynamically; their notices stay with them, apart from the game's.
  linux_packages=(libgcrypt20 libgpg-error0 libcurl4 libssl3 libstdc++6 libgcc-s1)
  mkdir -p "$out/linux/LICENSES"
  cp "$repo/LICENSE" "$out/linux/LICENSES/LICENSE"
  for p in "${linux_packages[@]}"; do
    [ -f "/usr/share/doc/$p/copyright" ] && cp "/usr/share/doc/$p/copyright" "$out/linux/LICENSES/$p.copyright"
  done
fi

{
  echo "RuduVodadur release build"
  if [ -z "$dirty" ]; then
    echo "commit        $commit"
  else
    echo "commit        ${commit:-none} (--allow-dirty: built from sources that differ from it)"
    printf '%s\n' "$dirty" | sed 's/^/                /'
  fi
  echo "update host   $host"
  echo "port          $port"
  echo "public key    $public_key"
  if [ "$only" != linux ]; then
    echo "file version  $project_version (the updater's own)"
    echo "version       $product_version"
    echo "company       $company"
    echo "copyright     $legal_copyright"
  fi
  [ -n "$ca_bundle" ] && echo "CA bundle     $ca_bundle (Linux programs; not for players)"
  echo "built with"
  [ "$only" != linux ] && echo "  $(x86_64-w64-mingw32-g++-posix --version | head -n 1)"
  [ "$only" != windows ] && echo "  $(g++ --version | head -n 1)"
  if [ "$only" != linux ]; then
    echo "linked into the Windows programs"
    for p in "${windows_packages[@]}"; do dpkg-query -W -f='  ${Package} ${Version}\n' "$p"; done
  fi
  if [ "$only" != windows ]; then
    echo "linked with the Linux programs"
    for p in "${linux_packages[@]}"; do dpkg-query -W -f='  ${Package} ${Version}\n' "$p" 2>/dev/null || true; done
  fi
} >"$out/BUILD-INFO.txt"

# ---- The launcher kit: the header a studio's launcher includes, the sample
# launcher built from it (for Windows), and its README.
mkdir -p "$out/launcher-kit"
cp "$repo/launcher-kit/rudu_launch.h" "$repo/launcher-kit/sample_launcher.cpp" "$repo/launcher-kit/README.md" \
  "$out/launcher-kit/"
[ "$only" != linux ] && cp "$build_root/windows/sample_launcher.exe" "$out/launcher-kit/"
# A program of the release, listed in SHA256SUMS: signed with the others. Not
# through the relink kit, which gives back the updater and the tool only.
if [ ${#sign[@]} -gt 0 ] && ! "$repo/scripts/sign-windows.sh" "${sign[@]}" "$out/launcher-kit/sample_launcher.exe"; then
  rm -rf "$out"
  fail "signing the sample launcher failed; nothing was written"
fi

(cd "$out" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
echo "== written to $out"
for f in "${shipped[@]}"; do
  printf '   %s  %s\n' "$(grep "  $f\$" "$out/SHA256SUMS" | cut -c1-64)" "$f"
done
