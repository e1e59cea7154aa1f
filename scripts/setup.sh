#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, when missing, then configures and
# builds into $BUILD_DIR (default build/) with $CMAKE_ARGS; $BUILD_TARGETS limits what is built,
# and BUILD_QUIET=1 shows one progress line instead of the compiler's output.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# libssl-dev for the gateway's HTTPS; openssl, the command line, makes and checks test certificates.
# libhttp-parser-dev frames the HTTP/1.1 messages of the public path.
# haproxy stands in front of the gateway in the PROXY protocol test, as on a real host.
# libhiredis-dev is the client of a registry shared in Redis; the tests start redis-server.
for pkg in libasio-dev libgtest-dev libgmock-dev libssl-dev libhttp-parser-dev openssl python3 curl haproxy \
  libhiredis-dev redis-server ${EXTRA_PACKAGES:-}; do
  have "$pkg" || need+=("$pkg")
done
# The browser test drives Debian's Chromium with playwright-core from npm; the run command
# does not need them (SKIP_BROWSER=1).
if [ "${SKIP_BROWSER:-0}" != 1 ]; then
  have chromium || need+=(chromium)
  command -v node >/dev/null || need+=(nodejs)
  command -v npm >/dev/null || need+=(npm)
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

if [ "${SKIP_BROWSER:-0}" != 1 ] && [ ! -d tests/browser/node_modules/playwright-core ]; then
  echo "Installing playwright-core for the browser test"
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi

build="${BUILD_DIR:-build}"
# A compiler cache, where the machine has one, makes rebuilds of unchanged files free.
launcher=""
command -v ccache >/dev/null && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" $launcher ${CMAKE_ARGS:-} >/dev/null
build_command=(cmake --build "$build" -j"$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS})
if [ "${BUILD_QUIET:-0}" != 1 ]; then
  "${build_command[@]}"
  exit
fi

# BUILD_QUIET=1: the compiler's output goes to $build/build.log and one line shows progress
# (updated in place on a terminal); on failure the end of the log is printed. The build stays
# in the foreground, so that Ctrl-C stops it.
log="$build/build.log"
: >"$log"
start=$SECONDS
progress=""
if [ -t 1 ]; then
  while :; do
    files=$(grep -c 'Building CXX object' "$log" || true)
    current=$(sed -n 's|.*Building CXX object .*\.dir/\(.*\)\.o$|\1|p' "$log" | tail -n 1)
    elapsed=$((SECONDS - start))
    printf '\r\033[KBuilding: %dm%02ds%s' $((elapsed / 60)) $((elapsed % 60)) "${current:+, file $files: $current}"
    sleep 1
  done &
  progress=$!
  trap 'kill "$progress" 2>/dev/null || true' EXIT
fi
status=0
"${build_command[@]}" >"$log" 2>&1 || status=$?
if [ -n "$progress" ]; then
  kill "$progress" 2>/dev/null || true
  wait "$progress" 2>/dev/null || true
  printf '\r\033[K'
fi
elapsed=$((SECONDS - start))
if [ "$status" -ne 0 ]; then
  echo "The build failed after ${elapsed}s; the end of $log says why:" >&2
  tail -n 30 "$log" >&2
  exit "$status"
fi
echo "Built in ${elapsed}s (files compiled: $(grep -c 'Building CXX object' "$log" || true); log: $log)."
