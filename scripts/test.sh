#!/usr/bin/env bash
# Builds everything (installing what is missing) and runs the whole test suite: the tests,
# the relaying tests again through the buffered copy, the tests built with clang 14,
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, the dialing tests
# (which use the resolver's thread) under ThreadSanitizer, and each fuzzer for a bounded time.
# QUICK=1 runs the plain tests and the buffered-copy stage only; FUZZ_SECONDS sets each fuzzer's time (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== tests"
scripts/setup.sh
python3 scripts/check_layout.py
(cd build && ctest --output-on-failure -j"$jobs" --timeout 300)

# Linux splices wherever both ends are plain TCP, so the buffered copy (the only one on
# other systems, and the one TLS takes) runs only when forced.
echo "== relaying tests through the buffered copy"
(cd build && QUILLMOOR_COPY=buffered ctest --output-on-failure -j"$jobs" --timeout 300 \
  -R '^(Arrivals/CopyStream|EitherCopy/QuietCopy|Tunnel|Faults|RegistrationFaults|EndToEnd|GatewayFaults|PublicHttp|PublicHttpLimits|ControlPort|RelayEnds|NodeHopTest|Nodes)\.')
[ "${QUICK:-0}" = 1 ] && exit 0

# g++ 12 is the compiler of record; clang 14 refuses or warns about some code g++ lets through.
echo "== tests built with clang 14"
EXTRA_PACKAGES="clang-14" BUILD_DIR=build-clang CMAKE_ARGS="-DCMAKE_CXX_COMPILER=clang++-14" scripts/setup.sh
(cd build-clang && ctest --output-on-failure -j"$jobs" --timeout 300)

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
BUILD_DIR=build-asan BUILD_TYPE=Debug CMAKE_ARGS="-DQUILLMOOR_SANITIZE=address,undefined" scripts/setup.sh
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" --timeout 600)

echo "== dialing tests under ThreadSanitizer"
BUILD_DIR=build-tsan BUILD_TYPE=Debug BUILD_TARGETS=dial_test CMAKE_ARGS="-DQUILLMOOR_SANITIZE=thread" \
  scripts/setup.sh
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" --timeout 600 -R 'Dial')

echo "== fuzzing"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
