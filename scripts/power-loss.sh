#!/usr/bin/env bash
# The power-loss replay with a wider bound than the test command's: every
# state of the model (or at most the number of faults given as the first
# argument), each unflushed write cut at 9 places instead of 3
# (RUDU_POWER_LOSS_CUTS), and a second cut in the recovery after every state
# of the model that leaves a journal instead of those with at most one fault
# (RUDU_POWER_LOSS_NESTED). Builds the native test build (preset linux-test,
# or the build directory in $BUILD_DIR) and runs the replay with the local
# update host, under the host's lock so that no other run uses the port
# meanwhile. Prints the record points and states per domain.
#
#   scripts/power-loss.sh          # every state of the model
#   scripts/power-loss.sh 3        # at most three faults per state
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
faults="${1:-all}"
cuts="${RUDU_POWER_LOSS_CUTS:-9}"
nested="${RUDU_POWER_LOSS_NESTED:-all}"
build="${BUILD_DIR:-build/linux-test}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset linux-test -B "$build" >/dev/null
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target power_loss_test recovery_child >/dev/null

run() {
  local started=0 state rc
  state="$(mktemp -d /tmp/rudu-power-loss-host.XXXXXX)"
  # A host that already answers on the control port is used as it is.
  if ! curl -s -m 2 http://127.0.0.1:47444/status >/dev/null 2>&1; then
    python3 tests/support/update_host.py start --state "$state" --pki build/test-pki >/dev/null
    started=1
  fi
  set +e
  RUDU_POWER_LOSS_FAULTS="$faults" RUDU_POWER_LOSS_CUTS="$cuts" RUDU_POWER_LOSS_NESTED="$nested" \
    "$build/tests/power_loss_test" --gtest_filter='*PowerLoss*:-PowerLossModel.*'
  rc=$?
  set -e
  if [ $started = 1 ]; then
    python3 tests/support/update_host.py stop --state "$state" >/dev/null || true
  fi
  rm -rf "$state"
  return $rc
}

export faults cuts nested build
flock /tmp/rudu-update-host.lock bash -c "$(declare -f run); run"
