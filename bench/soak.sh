#!/usr/bin/env bash
# The soak in one command: builds when needed, then runs quillmoor-soak, which starts a fresh
# gateway and client on free loopback ports, sends streams with random body sizes both ways,
# checks every body end to end and samples both processes' memory and descriptors.
#   bench/soak.sh             100,000 streams, at most 15 minutes; summary in bench/results/soak.md
#   bench/soak.sh --quick     2,000 streams in seconds; summary in build/soak-quick/soak.md
# Other arguments go to quillmoor-soak (e.g. --streams 20000 --concurrency 64; see --help).
# Exits non-zero on any lost or corrupted stream, a crash, or growth beyond the margins.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build}"
args=()
work="$build/soak"
report=bench/results/soak.md
time_limit=900
while [ $# -gt 0 ]; do
  case "$1" in
    --quick)
      # The inspector keeps fewer requests, so that it is full (its high-water mark) by the
      # 1,000-stream sample the short run compares the end with.
      args+=(--streams 2000 --inspect-keep 100)
      work="$build/soak-quick"
      report="$work/soak.md"
      ;;
    --time-limit)
      time_limit="${2:?--time-limit needs a value}"
      args+=("$1" "$2")
      shift
      ;;
    *) args+=("$1") ;;
  esac
  shift
done

if [ ! -f "$build/CMakeCache.txt" ] || [ ! -x "$build/bin/quillmoor-gateway" ] || [ ! -x "$build/bin/quillmoor-tunnel" ]; then
  SKIP_BROWSER=1 BUILD_DIR="$build" scripts/setup.sh
fi
# Brings the three programs up to date without building everything else; configuring first
# picks up a build directory made before the soak existed.
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target quillmoor-soak quillmoor-gateway quillmoor-tunnel >/dev/null

mkdir -p "$work"
echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
# The driver stops starting streams at its own time limit; this bounds it from outside as well
# (timeout signals the whole process group, the gateway and the client included).
status=0
timeout --kill-after=10 "$(( ${time_limit%.*} + 180 ))" \
  "$build/bin/quillmoor-soak" --bin-dir "$build/bin" --work-dir "$work" --report "$report" "${args[@]}" || status=$?
exit $status
