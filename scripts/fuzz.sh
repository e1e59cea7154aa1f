#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (default 60 s).
# Inputs that once crashed a target live in tests/fuzz/regressions/<target>/ and are replayed
# first; a new crash input is copied there so it stays a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
EXTRA_PACKAGES="clang-14 libclang-rt-14-dev" BUILD_DIR=build-fuzz \
  CMAKE_ARGS="-DQUILLMOOR_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14" scripts/setup.sh

status=0
for fuzzer in build-fuzz/bin/fuzz_*; do
  name=$(basename "$fuzzer")
  seeds="tests/fuzz/corpus/${name#fuzz_}"
  regressions="tests/fuzz/regressions/${name#fuzz_}"
  work="build-fuzz/corpus/${name#fuzz_}"
  artifacts="build-fuzz/artifacts/${name#fuzz_}/"
  mkdir -p "$seeds" "$regressions" "$work" "$artifacts"
  if compgen -G "$regressions/*" >/dev/null; then
    "$fuzzer" "$regressions"/* >/dev/null 2>&1 || { echo "FAIL $name: a regression input crashes it"; status=1; continue; }
  fi
  log="build-fuzz/$name.log"
  if "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts" \
      "$work" "$seeds" >"$log" 2>&1; then
    echo "ok   $name: $(grep -E '^Done [0-9]+ runs' "$log" | tail -1)"
  else
    echo "FAIL $name: see $log"
    tail -n 30 "$log"
    cp "$artifacts"* "$regressions"/ 2>/dev/null || true
    status=1
  fi
done
exit $status
