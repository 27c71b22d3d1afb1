#!/usr/bin/env bash
# Installs what is missing (Debian packages), builds both targets and runs
# every test: native Linux, the same suites under ASan/UBSan with the fuzz
# corpora replayed, the Windows build under Wine in a throwaway prefix, and
# the release build followed from keygen to a checked release.
# The builds are made one after another; each build's suites run in lanes
# as soon as it is made, each lane in a network namespace of its own with an
# update host of its own (below): most of a suite's time is spent waiting
# (retry waits, the update host, child processes), not computing.
# Ends with one line "N passed, N failed, N skipped" over everything; exits
# non-zero on any failure.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
# shellcheck source=scripts/test-lib.sh
. "$repo/scripts/test-lib.sh"
# shellcheck source=scripts/packages.sh
. "$repo/scripts/packages.sh"

# scripts/test.sh --lane NAME runs one lane of a run already under way (its
# builds made): the run starts each lane so, in a network namespace of its own.
lane_mode=""
[ "${1:-}" = --lane ] && lane_mode="${2:?--lane needs a name}"

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev llvm googletest libbenchmark-dev pkg-config
  libgcrypt20-dev libgpg-error-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev
  wine wine64 libcurl4-openssl-dev openssl xxd curl python3 xvfb xauth fonts-wqy-microhei nginx rsync
  python3-pefile x11-apps netpbm fonts-wine
  osslsigncode python3-jsonschema iproute2
)
[ -n "$lane_mode" ] || install_missing "${packages[@]}" || exit 1

jobs="$(nproc 2>/dev/null || echo 2)"
# build PRESET [TARGET...]: the whole build, or only TARGETs.
build() {
  local started=$SECONDS preset="$1"
  shift
  echo "== configure and build: $preset${*:+ ($*)}"
  cmake --preset "$preset" >"build-$preset.log" 2>&1 &&
    cmake --build --preset "$preset" -j "$jobs" ${*:+--target "$@"} >>"build-$preset.log" 2>&1
  local rc=$?
  if [ $rc -ne 0 ]; then
    tail -n 60 "build-$preset.log"
    echo "== build of $preset failed"
  else
    echo "  built in $((SECONDS - started)) s"
  fi
  rm -f "build-$preset.log"
  return $rc
}

# await_build PRESET: waits until the run's build chain has made PRESET;
# false when that build failed (the chain counted it).
await_build() {
  while [ ! -e "$lanes/$1.built" ]; do sleep 1; done
  [ "$(cat "$lanes/$1.built")" = 0 ]
}

passed=0
failed=0
skipped=0
# Runs one preset's suites through CTest (which finds every test program and
# starts the local update host around the suites that use it). Each GoogleTest
# program leaves an XML report; the counts come from those. A program that
# died before writing its report counts as one failure. Arguments after the
# lane's label go to ctest (a label filter: which suites this lane runs).
run_ctest() {
  local preset="$1" label="$2"
  shift 2
  local reports="$repo/build/$preset/test-reports-$label"
  rm -rf "$reports"
  mkdir -p "$reports"
  local log="$repo/build/$preset/ctest-$label.log"
  local output="xml:$reports/"
  # Windows programs under Wine see the Unix root as drive Z:.
  [ "$preset" = windows-test ] && output="xml:Z:${reports//\//\\}\\"
  GTEST_OUTPUT="$output" ctest --preset "$preset" -j "$jobs" "$@" >"$log" 2>&1
  local rc=$?
  local name
  count_reports "$reports"
  local p=$report_passed f=$report_failed s=$report_skipped
  # Programs that failed without a failed case (a crash, a missing report).
  local crashed
  crashed="$(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([A-Za-z0-9_]*\) .*\*\*\*.*/\1/p' "$log")"
  for name in $crashed; do
    if [ ! -f "$reports/$name.xml" ] || ! grep -q '<failure' "$reports/$name.xml"; then
      f=$((f + 1))
      echo "    $name died or failed outside a test case"
    fi
  done
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  if [ $rc -ne 0 ] || [ $f -ne 0 ]; then
    grep -vE '^\[ +(OK|RUN) +\]' "$log" | grep -E 'Failure|FAILED|Expected|Which is|Value of|Actual|error|\*\*\*|Test #' | tail -n 80
  fi
  printf '  %-40s %s passed, %s failed, %s skipped\n' "$label" "$p" "$f" "$s"
  echo "  (ctest: $(sed -n 's/^Total Test time (real) = *//p' "$log"))"
}

# The player's account: the pass below runs as it, and the guard's tests start
# a holder as it (a guard held by an account that cannot write the folder).
if [ -z "$lane_mode" ] && [ "$(id -u)" -eq 0 ] && ! id rudu-player >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin rudu-player ||
    echo "== cannot make the account rudu-player; the tests that need it fail or skip"
fi

# The outside sweeps over the all-read-only game folder once more as a player's
# account: root ignores permission bits and so hides every refusal that an
# ordinary user meets. The account is made here when missing.
# The account may not be able to enter the checkout (a fresh clone in a
# mktemp -d folder, anything under /root), so the programs run from a copy in
# a folder it can read. The test build names the test authority's
# certificate by its path in the checkout; where the account cannot reach
# that path, the copy is shown in place of the first folder it cannot enter,
# in a mount namespace of the suites' own.
# The suites of the pass (the plain build makes them: plain_lane_suites in
# tests/CMakeLists.txt).
player_pass_suites=(program_crash_test program_lasting_failure_test rollback_sweep_test delete_pending_sweep_test
  launcher_kit_e2e_test updater_e2e_test)
player_sweeps() {
  local reports="$repo/build/linux-test/player-reports" player=rudu-player p f s rc=0 suite filter
  rm -rf "$reports"
  mkdir -p "$reports"
  if [ "$(id -u)" -ne 0 ]; then
    echo "  (this run is an ordinary user's already; the sweeps above ran as one)"
    return
  fi
  if ! id "$player" >/dev/null 2>&1; then
    failed=$((failed + 1))
    echo "  cannot make the account $player"
    return
  fi
  local port
  port="$(sed -n 's/^RUDU_UPDATE_PORT:STRING=//p' build/linux-test/CMakeCache.txt)"
  python3 tests/support/update_host.py start --state build/linux-test/update-host-player --pki build/test-pki \
    --port "$port" >/dev/null
  local as_player=(setpriv --reuid="$player" --regid="$player" --init-groups --reset-env)
  local blocked="" dir="$repo" stage mirror
  while [ "$dir" != / ]; do
    "${as_player[@]}" test -x "$dir" || blocked="$dir"
    dir="$(dirname "$dir")"
  done
  stage="$(mktemp -d /tmp/rudu-player.XXXXXX)"
  chmod 755 "$stage"
  # The checkout's layout below the first folder the account cannot enter, or
  # below the stage itself when it can enter them all.
  mirror="$stage${blocked:+${repo#"$blocked"}}"
  mkdir -p "$mirror/build/linux-test/tests" "$mirror/build/test-pki" "$stage/reports"
  cp -p build/linux-test/RuduVodadur build/linux-test/rudu-release build/linux-test/sample_launcher \
    "$mirror/build/linux-test/"
  cp -p build/test-pki/ca.pem "$mirror/build/test-pki/"
  for suite in build/linux-test/tests/*; do
    # The suites run here and every helper program; not the other suites.
    [ -f "$suite" ] && [ -x "$suite" ] || continue
    case " ${player_pass_suites[*]} " in
      *" $(basename "$suite") "*) ;;
      *) [[ "$suite" == *_test ]] && continue ;;
    esac
    cp -p "$suite" "$mirror/build/linux-test/tests/"
  done
  chmod -R a+rX "$stage"
  chown "$player" "$stage/reports"
  local tests="$mirror/build/linux-test/tests" namespace=()
  if [ -n "$blocked" ]; then
    tests="$repo/build/linux-test/tests"
    namespace=(unshare --mount --propagation private sh -c 'mount --bind "$0" "$1" && shift && exec "$@"' "$stage" "$blocked")
  fi
  # A clean environment: the player's own temporary and runtime directories.
  # The program sweeps walk every point of the read-only folder here (the
  # Linux lane of a root run leaves that folder to this pass).
  for suite in "${player_pass_suites[@]}"; do
    filter='*'
    case "$suite" in
      program_crash_test | rollback_sweep_test | delete_pending_sweep_test) filter='*ReadOnly*' ;;
      # The slow line's partial file and its record, kept and continued by
      # the player's own account.
      updater_e2e_test) filter='*SlowLine*:*SmallFiles*' ;;
    esac
    "${namespace[@]}" "${as_player[@]}" env GTEST_OUTPUT="xml:$stage/reports/" GTEST_FILTER="$filter" TMPDIR=/tmp \
      "$tests/$suite" >"$reports/$suite.log" 2>&1 || rc=1
  done
  python3 tests/support/update_host.py stop --state build/linux-test/update-host-player --port "$port" >/dev/null
  cp "$stage"/reports/*.xml "$reports/" 2>/dev/null
  rm -rf "$stage"
  count_reports "$reports"
  p=$report_passed f=$report_failed s=$report_skipped
  if [ $rc -ne 0 ] && [ "$f" -eq 0 ]; then
    f=1
    echo "    a suite run as $player died or failed outside a test case"
  fi
  [ "$f" -ne 0 ] && grep -hE 'Failure|FAILED|Expected|Which is|failed' "$reports"/*.log | tail -n 40
  grep -hE 'walked' "$reports"/*.log | sed 's/^/    /'
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  printf '  %-40s %s passed, %s failed, %s skipped\n' "linux, as the user $player" "$p" "$f" "$s"
}

# checked LABEL COMMAND...: one check that is a script of its own, counted as
# one test. Its output goes to build/LABEL.out; its last line, less what
# precedes the first ": " (e.g. "walkthrough: passed in 95 s"), is shown.
checked() {
  local label="$1" log="$repo/build/$1.out"
  shift
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1))
    printf '  %-40s %s\n' "$label" "$(tail -n 1 "$log" | sed 's/^[^:]*: //')"
  else
    failed=$((failed + 1))
    tail -n 30 "$log"
    printf '  %-40s FAILED (whole output: %s)\n' "$label" "$log"
  fi
}

# walkthrough NAME: tests/e2e/NAME.sh, which follows a docs page.
walkthrough() { checked "$1" "tests/e2e/$1.sh"; }

# The walkthrough's release signed with a throwaway certificate, and its bills
# of materials against the schema and the link line.
release_checks() {
  checked release_sbom tests/e2e/release_sbom.py
  checked release_signing tests/e2e/release_signing.sh
}

reproducible_release() { checked reproducible_release tests/e2e/reproducible_release.sh; }

replay_fuzz_corpora() {
  local fuzzer target corpus max_len valid log
  for fuzzer in build/linux-asan/fuzz/fuzz_*; do
    target="$(basename "$fuzzer")"
    corpus="fuzz/corpus/${target#fuzz_}"
    [ -d "$corpus" ] || continue
    log="/tmp/rudu-$target.log"
    # The target's own input limit (fuzz/<target>.options), so that seeds
    # past the default 4 096 bytes are replayed whole.
    max_len="$(sed -n 's/^max_len *= *//p' "fuzz/$target.options" 2>/dev/null)"
    # Each seed named valid-* must be accepted by this build: a port or a
    # check that blinds a target fails here instead of testing less.
    valid=("$corpus"/valid-*)
    [ -e "${valid[0]}" ] || valid=()
    if "$fuzzer" ${max_len:+-max_len="$max_len"} -runs=0 "$corpus" >"$log" 2>&1 &&
      { [ ${#valid[@]} -eq 0 ] ||
        RUDU_FUZZ_MUST_ACCEPT=1 "$fuzzer" ${max_len:+-max_len="$max_len"} "${valid[@]}" >>"$log" 2>&1; }; then
      passed=$((passed + 1))
      printf '  %-40s replayed %s inputs, %s of them valid and accepted\n' "fuzz/$target" \
        "$(find "$corpus" -type f | wc -l)" "${#valid[@]}"
    else
      failed=$((failed + 1))
      tail -n 40 "$log"
      printf '  %-40s FAILED\n' "fuzz/$target"
    fi
    rm -f "$log"
  done
}

# The lanes. Each runs a share of one build's suites (ctest -L picks the
# Linux build's share, -R and -E the suites) in a network namespace of its
# own, where the suites that use the update host get a host of their own on
# the build's port: so the suites of one build that take turns on one host
# run in two lanes at once. Most of a suite's time is spent waiting (retry
# waits, the host, child processes), so the lanes share two cores well.
# program_crash_test, the longest sweep, has a lane of its own on each target.
lane_linux_power_loss() {
  await_build linux-test || return
  echo "== Linux x86-64: the power-loss replay"
  run_ctest linux-test linux-power-loss -L '^lane-plain$' -R '^power_loss_test$'
  echo "== The release build, followed from keygen to a checked release (docs/publishing.md)"
  walkthrough publishing_walkthrough
  release_checks
}

lane_linux() {
  await_build linux-test || return
  echo "== Linux x86-64: the program sweeps' share the sanitizer lanes leave"
  # A root run leaves the read-only folder to the player's account, which
  # walks all of it (lane_linux_player): root ignores the permission bits
  # that folder is about.
  local skip='power_loss_test'
  if [ "$(id -u)" -eq 0 ]; then
    export GTEST_FILTER='-*ReadOnly*'
    skip='power_loss_test|program_lasting_failure_test'
  fi
  RUDU_TEST_SWEEP_SHARE=rest run_ctest linux-test linux -L '^lane-plain$' -E "^($skip)$"
  unset GTEST_FILTER
  echo "== Two release builds of one commit compared"
  reproducible_release
}

lane_linux_player() {
  await_build linux-test || return
  echo "== Linux x86-64 as a player's account"
  player_sweeps
}

asan_environment() {
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
}

lane_asan_crash() {
  await_build linux-asan || return
  echo "== Linux x86-64 under ASan and UBSan: the program crash sweep"
  asan_environment
  run_ctest linux-asan asan-crash -L '^lane-sanitized$' -R "$asan_crash_lane_suites"
}

lane_asan() {
  await_build linux-asan || return
  echo "== Linux x86-64 under ASan and UBSan"
  asan_environment
  run_ctest linux-asan asan -L '^lane-sanitized$' -E "$asan_crash_lane_suites"
  replay_fuzz_corpora
}

# The progress window on a 200 % screen: the program is DPI aware, so Wine
# draws it at twice the size, sharp, instead of a 96-DPI window with its text
# cut off. The picture stays in build/ to look at.
progress_window_at_200_percent() {
  checked progress_window_200_percent scripts/screenshot-progress.sh --dpi 192 --check build/windows-test \
    build/progress-window-200.png
}

# A throwaway prefix of the lane's own, made before its suites run in
# parallel, and a virtual display for the window tests.
windows_session() {
  trap wine_session_end EXIT
  wine_session_start
}

lane_windows_crash() {
  await_build windows-test || return
  echo "== Windows x86-64 under Wine: the program crash sweep"
  windows_session
  run_ctest windows-test windows-crash -R "$windows_crash_lane_suites"
  echo "== The updater built inside a studio's CMake tree; the code's layout"
  checked embedded_build tests/e2e/embedded_build.sh
  checked source_layout tests/layout/source_layout.py
}

lane_windows() {
  await_build windows-test || return
  echo "== Windows x86-64 under Wine"
  windows_session
  run_ctest windows-test windows -E "$windows_crash_lane_suites"
  progress_window_at_200_percent
  echo "== The shipped updater rehearsed against a staging nginx (docs/rehearsal.md)"
  walkthrough rehearsal_walkthrough
}

# The crash lanes' suites: the longest sweep, and beside it the longest suite
# that needs no host; under the sanitizers also the guard's suite, whose
# waits on a held guard are long there and short under Wine, where much of
# it skips. A lane's suites that use its update host run one after another
# (they share the host), so the crash lane holds only one of them.
asan_crash_lane_suites='^(program_crash_test|update_apply_test|update_guard_test)$'
windows_crash_lane_suites='^(program_crash_test|update_apply_test)$'
# The lanes in the order their output is printed, each with its build.
lane_names=(linux_power_loss linux linux_player asan_crash asan windows_crash windows)

run_lane() {
  local name="$1"
  export RUDU_TEST_LANE="${name//_/-}"
  "lane_$name"
  echo "$passed $failed $skipped" >"$lanes/$name.counts"
}

if [ -n "$lane_mode" ]; then
  lanes="${RUDU_TEST_LANES:?}"
  run_lane "$lane_mode"
  exit 0
fi

# A lane's own network is a new namespace, which root can make. An ordinary
# user's run has none (a user namespace would hide the player's account from
# the guard's tests): there the lanes of one build take turns.
own_network=()
if [ "$(id -u)" -eq 0 ] && unshare --net --mount true 2>/dev/null; then
  own_network=(unshare --net --mount --)
fi

lanes="$(mktemp -d /tmp/rudu-lanes.XXXXXX)"
export RUDU_TEST_LANES="$lanes"
started=$SECONDS
# The builds run one at a time, the Windows build first (its two lanes are the run's longest), while the
# lanes whose build is made already run: the suites mostly wait, the builds
# compute. A failed build counts as one failure and its lanes run nothing.
(
  builds_failed=0
  for preset in windows-test linux-test linux-asan; do
    # Natively most suites run in the sanitizer build alone (tests/CMakeLists.txt).
    case "$preset" in
      linux-test) build "$preset" plain_lane_suites ;;
      *) build "$preset" ;;
    esac
    rc=$?
    [ $rc -eq 0 ] || builds_failed=$((builds_failed + 1))
    echo "$rc" >"$lanes/$preset.built"
  done
  echo "0 $builds_failed 0" >"$lanes/builds.counts"
) >"$lanes/builds.out" 2>&1 &
# Wine's crypt32 imports and checks every root of the machine's bundle in each
# process that verifies a chain: about 0.7 s of CPU per updater start, most of
# a start's cost under Wine. A Windows lane's own mount namespace shows Wine a
# bundle of one placeholder root instead; its network reaches no public host
# anyway, and the test authority is trusted as before, in the prefix itself.
wine_roots=""
if [ ${#own_network[@]} -gt 0 ] && [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  wine_roots="$lanes/wine-roots.pem"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$lanes/wine-roots.key" \
    -out "$wine_roots" -subj "/CN=RuduVodadur test lane placeholder root" -days 2 >/dev/null 2>&1 || wine_roots=""
fi
start_lane() {
  local roots=""
  case "$1" in windows*) roots="$wine_roots" ;; esac
  if [ ${#own_network[@]} -gt 0 ]; then
    "${own_network[@]}" bash -c 'ip link set lo up && { [ -z "$2" ] || mount --bind "$2" /etc/ssl/certs/ca-certificates.crt; } &&
      exec bash "$0" --lane "$1"' "$repo/scripts/test.sh" "$1" "$roots"
  else
    bash "$repo/scripts/test.sh" --lane "$1"
  fi >"$lanes/$1.out" 2>&1
}
if [ ${#own_network[@]} -gt 0 ]; then
  for lane in "${lane_names[@]}"; do start_lane "$lane" & done
else
  echo "== no network namespace can be made here: the lanes of each build take turns"
  (start_lane linux_power_loss; start_lane linux; start_lane linux_player) &
  (start_lane asan_crash; start_lane asan) &
  (start_lane windows_crash; start_lane windows) &
fi
wait
for lane in builds "${lane_names[@]}"; do
  cat "$lanes/$lane.out"
  read -r p f s <"$lanes/$lane.counts" 2>/dev/null || { p=0 f=1 s=0; echo "  the lane $lane ended without its counts"; }
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
done
rm -rf "$lanes"
echo "== builds and suites ran in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
