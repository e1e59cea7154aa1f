#!/usr/bin/env bash
# Runs the whole tunnel on this machine: installs what is missing, builds, starts a local
# gateway (unless one already listens on localhost:8081) and the client for LOCAL_PORT.
# Without a port it also serves a small sample site. Ctrl-C stops everything it started.
#
#   scripts/run.sh [LOCAL_PORT]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 1 ] || [[ "${1:-}" == -* ]]; then
  echo "usage: scripts/run.sh [LOCAL_PORT]" >&2
  exit 2
fi
port="${1:-}"

SKIP_BROWSER=1 scripts/setup.sh

started=()
stop() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits up to 10 s for a port to accept connections while the process that should open it lives.
await_port() {
  for _ in $(seq 100); do
    listening "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

if listening 8081; then
  echo "A gateway already listens on localhost:8081; using it."
else
  # The authorization page is only needed with --require-auth; a local server on 3000 keeps its port.
  auth_port=3000
  listening 3000 && auth_port=0
  build/bin/quillmoor-gateway --auth-port "$auth_port" 2>>build/gateway.log &
  started+=($!)
  if ! await_port 8081 "$!"; then
    echo "The gateway did not start; the end of build/gateway.log says why:" >&2
    tail -n 3 build/gateway.log >&2
    exit 1
  fi
  echo "Gateway started (log: build/gateway.log)."
fi

if [ -z "$port" ]; then
  site=build/sample-site
  mkdir -p "$site"
  cat >"$site/index.html" <<'HTML'
<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Quillmoor sample site</title></head>
<body style="font-family: system-ui, sans-serif; max-width: 36rem; margin: 4rem auto; line-height: 1.5">
<h1>It works!</h1>
<p>This page is served on your machine and reached you through the Quillmoor tunnel.</p>
</body>
</html>
HTML
  python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$site" >build/sample-site.log 2>&1 &
  started+=($!)
  for _ in $(seq 100); do
    port=$(sed -n 's/^Serving HTTP on .* port \([0-9]*\).*/\1/p' build/sample-site.log)
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "The sample site did not start:" >&2
    cat build/sample-site.log >&2
    exit 1
  fi
  echo "Sample site on http://localhost:$port/ (log: build/sample-site.log)."
fi

# In the foreground: Ctrl-C ends the client, and the trap ends the rest.
build/bin/quillmoor-tunnel -gateway localhost:8081 "$port"
