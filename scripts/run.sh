#!/usr/bin/env bash
# Runs the whole tunnel on this machine: installs what is missing, builds the gateway and the
# client, starts a local gateway (unless one already answers on localhost:8081) and the client
# for LOCAL_PORT. Without a port it also serves a small sample site. However it ends (the
# client's own exit, Ctrl-C, SIGTERM, a closed terminal's SIGHUP) it stops everything it started
# before it exits, and its status says how it ended: the client's own status, or 130, 143 or 129
# for SIGINT, SIGTERM or SIGHUP. Killed outright, what it started still gets SIGTERM.
#
# The gateway wants ports 8081 (control), 8080 (public HTTP) and 3000 (authorization page).
# Each one that is taken, by the local server or anything else, is replaced by a free port.
# The client's screen always names port 8080, so when the public port moves the URL that works
# is shown in a box before the client starts, under its screen and in the terminal's title.
#
#   scripts/run.sh [LOCAL_PORT]
#
# BUILD_DIR (default build/) is where it builds, runs from and logs; NO_BUILD=1 runs the
# binaries already there without installing or building anything.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 1 ] || [[ "${1:-}" == -* ]]; then
  echo "usage: scripts/run.sh [LOCAL_PORT]" >&2
  exit 2
fi
port="${1:-}"
build="${BUILD_DIR:-build}"

if [ "${NO_BUILD:-0}" != 1 ]; then
  if [ -x "$build/bin/quillmoor-gateway" ] && [ -x "$build/bin/quillmoor-tunnel" ]; then
    echo "Building the gateway and the client (only what changed; seconds)."
  else
    echo "First run: installing what is missing and compiling the gateway and the client."
    echo "It takes about 6 minutes on an idle two-core machine, longer on a busy one;"
    echo "later runs start in seconds."
  fi
  SKIP_BROWSER=1 BUILD_DIR="$build" BUILD_TARGETS="quillmoor-gateway quillmoor-tunnel" BUILD_QUIET=1 scripts/setup.sh
fi

# What runs in the background, gateway and client included, so that a signal's trap runs at
# once rather than once a foreground program has ended.
started=()
on_terminal=0
[ -t 1 ] && on_terminal=1
title_saved=0
# Each of them gets SIGTERM when this script's process ends, even by SIGKILL, where
# Linux's parent-death signal can be had (util-linux's setpriv).
guard=()
command -v setpriv >/dev/null && setpriv --pdeathsig TERM true 2>/dev/null && guard=(setpriv --pdeathsig TERM)

# The one way out: SIGTERM to everything started, up to 5 seconds for it to end (the gateway
# drains for up to 1.5), SIGKILL to whatever is left, and the exit status kept.
stop() {
  local status=$? pid alive=()
  # A second signal must not cut the stop short.
  trap '' INT TERM HUP
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=()
    for pid in "${started[@]}"; do kill -0 "$pid" 2>/dev/null && alive+=("$pid"); done
    [ ${#alive[@]} -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${alive[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # Gives the terminal its own title back (terminals without a title stack ignore this); a
  # terminal that hung up takes nothing.
  if [ "$title_saved" = 1 ]; then printf '\033[23;0t' 2>/dev/null || true; fi
  exit "$status"
}
trap stop EXIT
# The status a shell gives a program ended by the signal. A closed terminal hangs up.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A server on either loopback address counts: localhost may reach it first.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null || (exec 3<>"/dev/tcp/::1/$1") 2>/dev/null; }

# A quillmoor gateway refuses a line that is neither REGISTER nor DATA with "ERROR ...";
# an HTTP server (the user's, say) answers otherwise or not at all.
is_gateway() {
  local reply=""
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'HELLO\n' >&3 || true
  IFS= read -r -t 2 reply <&3 || true
  exec 3<&- 3>&-
  [[ "$reply" == "ERROR "* ]]
}

# The usual port when it is free, else 0: the gateway then takes any free port.
wanted_port() {
  if [ "$1" = "$port" ] || listening "$1"; then echo 0; else echo "$1"; fi
}

# Lines of plain text in a frame, to stand out from the lines around it.
box() {
  local line width=0 rule=""
  for line; do [ "${#line}" -gt "$width" ] && width=${#line}; done
  for _ in $(seq $((width + 2))); do rule+="─"; done
  printf '\n  ┌%s┐\n' "$rule"
  for line; do printf '  │ %-*s │\n' "$width" "$line"; done
  printf '  └%s┘\n\n' "$rule"
}

# A port the gateway wrote to its ports file ("control=8081" lines), once it listens.
bound_port() { if [ -f "$ports_file" ]; then sed -n "s/^$1=\([0-9]*\)$/\1/p" "$ports_file"; fi; }

gateway_log=""
control_port=8081
http_port=""
if [ "$port" != 8081 ] && listening 8081 && is_gateway 8081 2>/dev/null; then
  echo "A gateway already listens on localhost:8081; using it (its log shows its public URLs)."
else
  gateway_log="$build/gateway.log"
  touch "$gateway_log"
  log_start=$(wc -l <"$gateway_log")
  ports_file="$build/gateway.ports"
  rm -f "$ports_file"
  "${guard[@]}" "$build/bin/quillmoor-gateway" --control-port "$(wanted_port 8081)" --http-port "$(wanted_port 8080)" \
    --auth-port "$(wanted_port 3000)" --inspect "127.0.0.1:$(wanted_port 4040)" \
    --ports-file "$ports_file" 2>>"$gateway_log" &
  gateway=$!
  started+=("$gateway")
  # The gateway writes its ports file once all three listen; it exits if it cannot listen.
  control_port="" http_port=""
  for _ in $(seq 100); do
    control_port=$(bound_port control)
    http_port=$(bound_port http)
    [ -n "$control_port" ] && [ -n "$http_port" ] && break
    kill -0 "$gateway" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$control_port" ] || [ -z "$http_port" ]; then
    echo "The gateway did not start; the end of $gateway_log says why:" >&2
    tail -n 3 "$gateway_log" >&2
    exit 1
  fi
  echo "Gateway started: clients on port $control_port, public HTTP on port $http_port (log: $gateway_log)."
  echo "Request inspector: http://127.0.0.1:$(bound_port inspect)/ (every request through the tunnel, and replays)."
fi

if [ -z "$port" ]; then
  site="$build/sample-site"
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
  "${guard[@]}" python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$site" >"$build/sample-site.log" 2>&1 &
  started+=($!)
  for _ in $(seq 100); do
    port=$(sed -n 's/^Serving HTTP on .* port \([0-9]*\).*/\1/p' "$build/sample-site.log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "The sample site did not start:" >&2
    cat "$build/sample-site.log" >&2
    exit 1
  fi
  echo "Sample site on http://localhost:$port/ (log: $build/sample-site.log)."
fi

# The client's screen names http://NAME.localhost:8080 whatever the gateway's public port, and
# clears the terminal first. So the URL that works is announced before it starts (with a pause
# to read it), printed again under its screen once the tunnel is registered, and put in the
# terminal's title, which stays in view however many rows the screen adds.
if [ -n "$http_port" ] && [ "$http_port" != 8080 ]; then
  where="under the screen"
  [ "$on_terminal" = 1 ] && where="under the screen and in the terminal's title"
  box "Port 8080 is taken, so the gateway's public HTTP port is $http_port." \
    "The tunnel's screen will show http://NAME.localhost:8080;" \
    "the URL that works is http://NAME.localhost:$http_port" \
    "(shown in full $where)."
  if [ "$on_terminal" = 1 ]; then
    echo "Starting the client in 3 seconds..."
    sleep 3
    printf '\033[22;0t'
    title_saved=1
  fi
  (
    # Ends between two looks, so that no look outlives the script.
    trap 'exit 0' TERM
    for _ in $(seq 600); do
      kill -0 $$ 2>/dev/null || exit 0
      url=$(tail -n +"$((log_start + 1))" "$gateway_log" | sed -n 's/.* Tunnel registered: .* -> \(http[^ ]*\) (client .*/\1/p' | head -n 1)
      if [ -n "$url" ]; then
        # The client draws its screen once it has the gateway's answer: let it finish first.
        sleep 0.5
        [ "$on_terminal" = 1 ] && printf '\033]0;Tunnel: %s\007' "$url"
        printf '\033[1;33m>>> Open %s/  (port %s, not the 8080 above) <<<\033[0m\n' "$url" "$http_port"
        exit 0
      fi
      sleep 0.1
    done
  ) &
  started+=($!)
fi

# The client keeps the terminal for its screen, but runs in the background so that the script
# answers a signal at once (a SIGTERM to it alone would otherwise wait for the client). The
# script exits with the client's status, or its trap's.
"${guard[@]}" "$build/bin/quillmoor-tunnel" -gateway "127.0.0.1:$control_port" "$port" <&0 &
client=$!
started+=("$client")
status=0
wait "$client" || status=$?
exit "$status"
