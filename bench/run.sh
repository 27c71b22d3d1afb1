#!/usr/bin/env bash
# bench/run.sh [--runs N] [--no-wine]
#
# Measures on this machine, in one run, the updater's transfer calls against
# the standard tools on the same 128 MiB file:
#   - ComputeFileSha256 against `openssl dgst -sha256`;
#   - DownloadHttpsToFile against `curl`, both fetching from the same local
#     HTTPS server (bench/https_file_server, which outpaces curl; its CPU time
#     per transfer is printed to show it), with the peak resident memory of
#     the downloading process.
# Linux goals: at least 0.95 of openssl's and 0.9 of curl's throughput, at
# least curl's when curl flushes its file too, and a peak resident memory
# below 16 MiB. The Windows build runs the same under
# Wine, without a goal. Each figure is the median of N runs (default 5).
#
# It builds what it needs in build/bench-linux and build/bench-win (override
# with RUDU_BENCH_LINUX_BUILD / RUDU_BENCH_WIN_BUILD), uses the test PKI that
# the Linux build trusts (build/test-pki), and holds the update host's lock
# while it serves on the build's update port (47443 in the test presets; the
# download call accepts no other).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs=5
wine=1
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --no-wine) wine=0; shift ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$runs" in ''|*[!0-9]*|0) echo "bench/run.sh: --runs needs a positive number" >&2; exit 2 ;; esac

linux_build="${RUDU_BENCH_LINUX_BUILD:-$repo/build/bench-linux}"
win_build="${RUDU_BENCH_WIN_BUILD:-$repo/build/bench-win}"
size=134217728
lock=/tmp/rudu-update-host.lock

for tool in cmake openssl curl python3; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool is required" >&2; exit 2; }
done
if [ "$wine" = 1 ] && ! command -v wine64 >/dev/null && [ ! -x /usr/lib/wine/wine64 ]; then
  echo "bench/run.sh: no Wine here; the Windows figures are left out" >&2
  wine=0
fi

echo "Building the benchmark programs..." >&2
# A build directory that exists keeps its configuration.
quietly() {  # the command's output only when it fails
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/rudu-bench-build.XXXXXX")
  "$@" >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; exit 1; }
  rm -f "$log"
}
[ -f "$linux_build/CMakeCache.txt" ] || quietly cmake --preset linux-test -B "$linux_build"
quietly cmake --build "$linux_build" --target bench_transfer https_file_server
port=$(sed -n 's/^RUDU_UPDATE_PORT:[A-Z]*=//p' "$linux_build/CMakeCache.txt")
# The authority the Linux build trusts (build/test-pki/ca.pem in the test presets).
ca_bundle=$(sed -n 's/^RUDU_CA_BUNDLE:[A-Z]*=//p' "$linux_build/CMakeCache.txt")
[ -n "$ca_bundle" ] || { echo "bench/run.sh: $linux_build is not a test build (no RUDU_CA_BUNDLE)" >&2; exit 2; }
pki=$(dirname "$ca_bundle")
if [ "$wine" = 1 ]; then
  [ -f "$win_build/CMakeCache.txt" ] || quietly cmake --preset windows-test -B "$win_build" -DRUDU_BENCH=ON
  quietly cmake --build "$win_build" --target bench_transfer trust_ca_win32
  win_port=$(sed -n 's/^RUDU_UPDATE_PORT:[A-Z]*=//p' "$win_build/CMakeCache.txt")
  [ "$win_port" = "$port" ] || { echo "bench/run.sh: the two builds use different update ports ($port, $win_port)" >&2; exit 2; }
fi
python3 "$repo/tests/support/update_host.py" pki --pki "$pki" >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/rudu-bench.XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www/RuduVodadu/bench"
file="$work/www/RuduVodadu/bench/file.bin"
head -c "$size" /dev/urandom >"$file"
: >"$work/empty"
url="https://localhost:$port/RuduVodadu/bench/file.bin"

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
field() { sed -n "s/.*[[:space:]]$1=\([^[:space:]]*\).*/\1/p"; }
mibs() { awk -v s="$1" -v b="$size" 'BEGIN {printf "%.0f", b / 1048576 / s}'; }
ratio() { awk -v ours="$1" -v ref="$2" 'BEGIN {printf "%.2f", ref / ours}'; }
meets() { awk -v r="$1" -v g="$2" 'BEGIN {print (r >= g) ? "met" : "NOT met"}'; }
wall() {  # seconds a command takes, its output discarded
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.6f\n", b - a}'
}
wine_run() { WINEPREFIX="${WINEPREFIX:-$repo/build/bench-wineprefix}" "$repo/scripts/wine-run.sh" "$@"; }
# The runs of the contenders alternate, so that a change in the machine's load
# during the benchmark falls on all of them alike.

# ---- SHA-256 --------------------------------------------------------------------
cat "$file" >/dev/null  # every run reads from the page cache
expected_digest=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
ours_sha() {  # program...: seconds inside ComputeFileSha256, its digest checked
  local out
  out=$("$@" sha256 "$file")
  [ "$(echo "$out" | field digest)" = "$expected_digest" ] || { echo "bench/run.sh: wrong digest: $out" >&2; exit 1; }
  echo "$out" | field seconds
}
if [ "$wine" = 1 ]; then wine_run "$win_build/tests/trust_ca_win32.exe" "$pki/ca.pem" >/dev/null; fi
echo "SHA-256..." >&2
for _ in $(seq "$runs"); do
  wall openssl dgst -sha256 "$work/empty" >>"$work/openssl-start"
  wall openssl dgst -sha256 "$file" >>"$work/openssl-sha"
  ours_sha "$linux_build/bench/bench_transfer" >>"$work/linux-sha"
  if [ "$wine" = 1 ]; then ours_sha wine_run "$win_build/bench/bench_transfer.exe" >>"$work/wine-sha"; fi
done
openssl_start=$(median <"$work/openssl-start")
# openssl gives no time of its own: its process time less its start-up.
openssl_s=$(awk -v t="$(median <"$work/openssl-sha")" -v s="$openssl_start" 'BEGIN {print t - s}')
linux_sha_s=$(median <"$work/linux-sha")
if [ "$wine" = 1 ]; then wine_sha_s=$(median <"$work/wine-sha"); fi

# ---- HTTPS download ---------------------------------------------------------------
exec 9>"$lock"
if ! flock -n 9; then
  echo "Waiting for the test run that holds $lock..." >&2
  flock 9
fi
# A test run that just let go of the lock may still be stopping its host.
if ! python3 - "$port" <<'EOF'
import socket, sys, time
for _ in range(100):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", int(sys.argv[1])))
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
    finally:
        s.close()
sys.exit(1)
EOF
then
  echo "bench/run.sh: port $port is in use (a local update host left running? python3 tests/support/update_host.py stop)" >&2
  exit 1
fi
"$linux_build/bench/https_file_server" --port "$port" --cert "$pki/server.pem" --key "$pki/server.key" \
  --root "$work/www" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q serving "$work/server.log" && break; sleep 0.05; done
grep -q serving "$work/server.log" || { cat "$work/server.log" >&2; exit 1; }
server_cpu() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
rss_of() { if [ -x /usr/bin/time ]; then /usr/bin/time -f '%M' -o "$work/rss" "$@"; else : >"$work/rss"; "$@"; fi; }

ours_download() {  # program...: seconds inside DownloadHttpsToFile and peak RSS, the file checked
  local out
  rm -f "$work/ours.bin"
  out=$("$@" download "$url" "$work/ours.bin" "$size")
  cmp -s "$work/ours.bin" "$file" || { echo "bench/run.sh: the downloaded file differs" >&2; exit 1; }
  echo "$(echo "$out" | field seconds) $(echo "$out" | field peak_rss_kib)"
}
echo "HTTPS download..." >&2
for _ in $(seq "$runs"); do
  rm -f "$work/curl.bin"
  cpu_before=$(server_cpu)
  curl_s=$(rss_of curl -s --noproxy '*' --cacert "$pki/ca.pem" -o "$work/curl.bin" -w '%{time_total}' "$url")
  echo $(($(server_cpu) - cpu_before)) >>"$work/server-cpu"
  [ "$(stat -c %s "$work/curl.bin")" = "$size" ] || { echo "bench/run.sh: curl fetched a wrong size" >&2; exit 1; }
  echo "$curl_s" >>"$work/curl"
  cat "$work/rss" >>"$work/curl-rss"
  # DownloadHttpsToFile flushes its file before it returns; curl does not.
  awk -v c="$curl_s" -v s="$(wall sync "$work/curl.bin")" 'BEGIN {print c + s}' >>"$work/curl-sync"
  ours_download "$linux_build/bench/bench_transfer" >>"$work/linux-dl"
  if [ "$wine" = 1 ]; then ours_download wine_run "$win_build/bench/bench_transfer.exe" >>"$work/wine-dl"; fi
done
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
flock -u 9
server_s=$(awk -v hz="$(getconf CLK_TCK)" '{t += $1} END {printf "%.3f", t / hz / NR}' "$work/server-cpu")
curl_s=$(median <"$work/curl")
curl_sync_s=$(median <"$work/curl-sync")
curl_rss_kib=$(sort -g "$work/curl-rss" | tail -1)
linux_dl_s=$(cut -d' ' -f1 "$work/linux-dl" | median)
linux_dl_rss=$(cut -d' ' -f2 "$work/linux-dl" | sort -g | tail -1)
if [ "$wine" = 1 ]; then
  wine_dl_s=$(cut -d' ' -f1 "$work/wine-dl" | median)
  wine_dl_rss=$(cut -d' ' -f2 "$work/wine-dl" | sort -g | tail -1)
fi

# ---- Report ---------------------------------------------------------------------------
kib_mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }
line() { printf '  %-36s %8.3f s %6s MiB/s%s\n' "$1" "$2" "$(mibs "$2")" "${3:-}"; }
echo
echo "RuduVodadur transfer benchmarks: 128 MiB file, median of $runs runs"
echo "($(nproc) CPUs, $(uname -sr), $(openssl version | cut -d' ' -f1-2), $(curl --version | head -1 | cut -d' ' -f1-2))"
echo
echo "SHA-256 of the file (page cache)"
line "openssl dgst -sha256" "$openssl_s" "   (process time less its start-up, $(awk -v s="$openssl_start" 'BEGIN {printf "%.3f", s}') s)"
line "ComputeFileSha256, Linux build" "$linux_sha_s"
r=$(ratio "$linux_sha_s" "$openssl_s"); echo "    ratio to openssl: $r (goal >= 0.95: $(meets "$r" 0.95))"
if [ "$wine" = 1 ]; then
  line "ComputeFileSha256, Windows build/Wine" "$wine_sha_s"
  echo "    ratio to openssl: $(ratio "$wine_sha_s" "$openssl_s") (no goal)"
fi
echo
echo "HTTPS download from https_file_server on $url"
echo "  (server CPU time per transfer: $server_s s)"
line "curl" "$curl_s" "   peak RSS ${curl_rss_kib:+$(kib_mib "$curl_rss_kib")}"
line "curl, then sync of its file" "$curl_sync_s"
line "DownloadHttpsToFile, Linux build" "$linux_dl_s" "   peak RSS $(kib_mib "$linux_dl_rss")"
r=$(ratio "$linux_dl_s" "$curl_s"); rs=$(ratio "$linux_dl_s" "$curl_sync_s")
echo "    ratio to curl: $r (goal >= 0.9: $(meets "$r" 0.9)); to curl with sync: $rs (goal >= 1.0: $(meets "$rs" 1.0))"
echo "    peak RSS below 16 MiB: $(awk -v k="$linux_dl_rss" 'BEGIN {print (k < 16384) ? "met" : "NOT met"}')"
if [ "$wine" = 1 ]; then
  line "DownloadHttpsToFile, Windows build/Wine" "$wine_dl_s" "   peak working set $(kib_mib "$wine_dl_rss")"
  echo "    ratio to curl: $(ratio "$wine_dl_s" "$curl_s"); to curl with sync: $(ratio "$wine_dl_s" "$curl_sync_s") (no goal)"
fi
