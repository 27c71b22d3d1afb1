#!/usr/bin/env bash
# A release build names the commit it was built from, so two release builds of
# one commit, from two checkouts at different paths, must give the same bytes:
# identical SHA256SUMS. On the way, the refusals that keep a build tied to its
# commit (a changed or untracked source, a build directory that is not a
# release build), each with nothing written, --allow-dirty recorded, the key
# warnings, and what dist/ says about licences. scripts/test.sh runs it.
#
#   tests/e2e/reproducible_release.sh
#
# It builds HEAD, not the working tree: each checkout is a `git worktree` of
# HEAD. No host is started. Ends with "reproducible release: passed" or exits
# non-zero naming the step that failed. Work files stay in
# build/reproducible-release.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$repo" || exit 1
work="$repo/build/reproducible-release"
# Two checkouts whose paths differ in length too, as two studios' would.
a="$work/a"
b="$work/checkout-number-two"

step() { printf '  %s\n' "$*"; }
fail() { printf 'reproducible release FAILED: %s\n' "$*" >&2; exit 1; }
remove_checkouts() {
  git worktree remove --force "$a" >/dev/null 2>&1
  git worktree remove --force "$b" >/dev/null 2>&1
}
trap remove_checkouts EXIT

remove_checkouts
rm -rf "$work"
mkdir -p "$work"
log="$work/log.txt"
commit="$(git rev-parse HEAD)" || fail "not a git checkout"
git worktree add --force --detach "$a" "$commit" >>"$log" 2>&1 || fail "git worktree add $a"
git worktree add --force --detach "$b" "$commit" >>"$log" 2>&1 || fail "git worktree add $b"
# A compiler launcher such as ccache would hand the second build the first
# one's objects and hide any path baked into them.
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER

# A release key made with openssl, not with the tool under test.
seed="$(openssl rand -hex 32)" || fail "openssl rand"
printf 'RUDU-ED25519-PRIVATE-KEY %s\n' "$seed" >"$a/release.key"
chmod 600 "$a/release.key"
public_key="$(printf '302e020100300506032b657004220420%s' "$seed" | xxd -r -p |
  openssl pkey -inform DER -pubout -outform DER | tail -c 32 | xxd -p -c 64)"
[[ "$public_key" =~ ^[0-9a-f]{64}$ ]] || fail "openssl gave no public key"

# 1. Checkout A builds with --key and its key file inside the checkout (ignored
#    by git, so the tree stays clean): built, with a warning.
step "checkout A: scripts/release.sh --key release.key (inside the checkout)"
started=$SECONDS
(cd "$a" && scripts/release.sh --host updates.example.com --key release.key) >"$work/a.out" 2>"$work/a.err" ||
  fail "the release build in $a (output: $work/a.out, $work/a.err)"
time_a=$((SECONDS - started))
grep -q "warning: the private key release.key lies inside the checkout $a, one 'git add' away" "$work/a.err" ||
  fail "no warning for a key file inside the checkout: $(cat "$work/a.err")"

# 2. Checkout B builds with --public-key, over a stale build directory whose
#    cache holds flags nobody records: the build starts empty regardless.
step "checkout B: scripts/release.sh --public-key HEX, over a stale build directory"
mkdir -p "$b/build/release/linux"
printf 'RUDU_TEST_BUILD:BOOL=OFF\nCMAKE_CXX_FLAGS:STRING=-O0 -DSTALE_FLAG\n' >"$b/build/release/linux/CMakeCache.txt"
started=$SECONDS
(cd "$b" && scripts/release.sh --host updates.example.com --public-key "$public_key") >"$work/b.out" 2>"$work/b.err" ||
  fail "the release build in $b (output: $work/b.out, $work/b.err)"
time_b=$((SECONDS - started))
grep -q warning "$work/b.err" && fail "a warning without a key file: $(cat "$work/b.err")"
grep -q STALE_FLAG "$b/build/release/linux/CMakeCache.txt" && fail "the build reused a stale build directory"

step "the two builds give identical SHA256SUMS"
(cd "$a/dist" && sha256sum --quiet -c SHA256SUMS) >>"$log" 2>&1 || fail "SHA256SUMS does not match $a/dist"
if ! cmp -s "$a/dist/SHA256SUMS" "$b/dist/SHA256SUMS"; then
  diff "$a/dist/SHA256SUMS" "$b/dist/SHA256SUMS" >&2
  fail "two release builds of $commit differ"
fi
grep -qx "commit        $commit" "$a/dist/BUILD-INFO.txt" || fail "BUILD-INFO.txt does not name $commit alone"
# The updater's build stamp names the same commit, so a player's copy tells it.
grep -a -q -x "commit=$commit" "$a/dist/windows/RuduVodadur.exe" ||
  fail "the updater's build stamp does not name $commit"

# 3. What dist/ says about licences. The Windows programs' packages are what
#    their link took: the mingw-w64 runtime (its import libraries and CRT) is
#    one of them, libcurl and OpenSSL (the Linux tool's) are not.
step "dist/LICENSES: the players' notice and only the Windows programs' libraries"
info="$a/dist/BUILD-INFO.txt"
windows_packages="$(sed -n '/^linked into the Windows programs$/,/^[^ ]/p' "$info")"
for p in mingw-w64-x86-64-dev libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev g++-mingw-w64-x86-64-posix; do
  grep -q "^  $p " <<<"$windows_packages" || fail "BUILD-INFO.txt does not name $p among the Windows programs' packages"
done
grep -q -e libcurl -e libssl <<<"$windows_packages" && fail "BUILD-INFO.txt names the Linux tool's libraries for Windows"
for f in "$a"/dist/LICENSES/libcurl* "$a"/dist/LICENSES/libssl*; do
  [ -e "$f" ] && fail "dist/LICENSES holds the Linux tool's notice $(basename "$f")"
done
for f in linux/LICENSES/libcurl4.copyright linux/LICENSES/libssl3.copyright linux/LICENSES/LICENSE \
  LICENSES/LGPL-2.1 LICENSES/GPL-3 LICENSES/libgcrypt-mingw-w64-dev.copyright LICENSES/mingw-w64-common.copyright; do
  [ -f "$a/dist/$f" ] || fail "dist/$f is missing"
done
notice="$(tr -d '\r' <"$a/dist/LICENSES/NOTICE.txt")"
grep -qF "$(sed -n 3p "$a/LICENSE")" <<<"$notice" && grep -qF 'THE SOFTWARE IS PROVIDED "AS IS"' <<<"$notice" ||
  fail "NOTICE.txt does not carry the MIT licence"
grep -qE "libgcrypt [0-9]+\.[0-9]+" <<<"$notice" || fail "NOTICE.txt names no libgcrypt version"
grep -q '@' <<<"$notice" && fail "NOTICE.txt holds an unfilled @...@"
grep -q -i -e "apt-get" -e "ninja" -e "relink.sh" <<<"$notice" && fail "NOTICE.txt holds maintainer notes"
# Every file the notice names is beside it.
for f in $(grep -o '[A-Za-z0-9.+-]*\.copyright' <<<"$notice") LGPL-2.1 GPL-3; do
  [ -f "$a/dist/LICENSES/$f" ] || fail "NOTICE.txt names $f, which is not in dist/LICENSES"
done

# 4. Refusals, each before anything is built or written: neither --out nor the
#    build directory is touched.
step "refused: an untracked source, a changed one, a foreign build directory; nothing written"
sums_before="$(cat "$a/dist/SHA256SUMS")"
build_log_before="$(sha256sum <"$a/build/release/release-build.log")"
printf '// not committed\n' >"$a/src/x.cpp"
printf '\n' >>"$b/CMakeLists.txt"
mkdir -p "$work/foreign/linux"
printf 'keep\n' >"$work/foreign/linux/notes.txt"
cases=(
  # checkout | extra options | what stderr must name
  "$a||?? src/x.cpp"
  "$a|--out $work/refused|?? src/x.cpp"
  "$b|--out $work/refused| M CMakeLists.txt"
  "$b|--only linux --out $work/refused --build-dir $work/foreign --allow-dirty|refusing to empty $work/foreign/linux: it is not a build directory"
)
for c in "${cases[@]}"; do
  IFS='|' read -r checkout options expected <<<"$c"
  # shellcheck disable=SC2086
  err="$(cd "$checkout" && scripts/release.sh --host updates.example.com --public-key "$public_key" $options 2>&1 >/dev/null)"
  rc=$?
  [ $rc -eq 1 ] && grep -qF -- "$expected" <<<"$err" || fail "not refused ($rc) in $checkout with '$options': $err"
  [ ! -e "$work/refused" ] || fail "a refused build wrote $work/refused ($options)"
done
[ "$(cat "$a/dist/SHA256SUMS")" = "$sums_before" ] && (cd "$a/dist" && sha256sum --quiet -c SHA256SUMS) >>"$log" 2>&1 ||
  fail "a refused build changed the earlier dist/"
[ -f "$a/build/release/windows/CMakeCache.txt" ] && [ "$(sha256sum <"$a/build/release/release-build.log")" = "$build_log_before" ] ||
  fail "a refused build emptied the build directory or wrote its log"
[ ! -e "$work/foreign/release-build.log" ] || fail "a refused build wrote into a foreign build directory"
[ "$(cat "$work/foreign/linux/notes.txt")" = keep ] || fail "a refused build touched a foreign directory"

# 5. --allow-dirty builds, and BUILD-INFO.txt says so and names both files.
step "--allow-dirty: built, and BUILD-INFO.txt records it"
printf '// not committed\n' >"$b/src/x.cpp"
(cd "$b" && scripts/release.sh --host updates.example.com --public-key "$public_key" --only linux --allow-dirty \
  --out "$work/dirty" --build-dir "$work/dirty-build") >>"$log" 2>&1 || fail "the --allow-dirty build (log: $log)"
grep -q "^commit        $commit (--allow-dirty: built from sources that differ from it)$" "$work/dirty/BUILD-INFO.txt" &&
  grep -q "^ *?? src/x.cpp$" "$work/dirty/BUILD-INFO.txt" && grep -q "^ *M CMakeLists.txt$" "$work/dirty/BUILD-INFO.txt" ||
  fail "BUILD-INFO.txt does not record --allow-dirty: $(cat "$work/dirty/BUILD-INFO.txt")"

# 6. A package linked in that the players' notice does not name stops the
#    release, with nothing written.
step "refused after building: a linked package the players' notice does not name; nothing written"
sed -i 's/ @mingw-w64-common@//' "$b/docs/player-notice.txt"
err="$(cd "$b" && scripts/release.sh --host updates.example.com --public-key "$public_key" --only windows --allow-dirty \
  --out "$work/unnamed" --build-dir "$work/unnamed-build" 2>&1 >/dev/null)"
rc=$?
[ $rc -eq 1 ] && grep -qF "link code from mingw-w64-common, which docs/player-notice.txt does not name" <<<"$err" ||
  fail "a notice without mingw-w64 was not refused ($rc): $err"
[ ! -e "$work/unnamed" ] || fail "the refused build left $work/unnamed"

echo "reproducible release: passed (two release builds of ${commit:0:12}: ${time_a} s and ${time_b} s)"
