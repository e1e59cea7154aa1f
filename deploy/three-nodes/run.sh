#!/usr/bin/env bash
# Three gateway nodes, Redis and HAProxy on this machine, as haproxy.cfg beside this script
# lays them out: installs what is missing, builds, starts them all on loopback and waits;
# Ctrl-C stops everything it started. Logs and pid files go to build/three-nodes/.
#
#   deploy/three-nodes/run.sh
#   build/bin/quillmoor-tunnel -gateway 127.0.0.1:8081 3000   # another terminal: a client
#   curl http://NAME.localhost:8080/                           # through whichever node
#   kill -9 "$(cat build/three-nodes/node-a.pid)"             # one node gone
#
# PUBLIC_PORT, CONTROL_PORT and REDIS_PORT move HAProxy's ports and Redis's (8080, 8081, 6399);
# node a listens on 18080 (public HTTP), 18081 (control) and 13000 (its authorization page),
# b on 28080, 28081 and 23000, c on 38080, 38081 and 33000.
set -euo pipefail
cd "$(dirname "$0")/../.."

SKIP_BROWSER=1 BUILD_QUIET=1 BUILD_TARGETS="quillmoor-gateway quillmoor-tunnel" \
  EXTRA_PACKAGES="redis-server haproxy ${EXTRA_PACKAGES:-}" scripts/setup.sh
run=build/three-nodes
mkdir -p "$run"
export LISTEN=127.0.0.1 PUBLIC_PORT=${PUBLIC_PORT:-8080} CONTROL_PORT=${CONTROL_PORT:-8081}
export NODE_A=127.0.0.1 NODE_A_HTTP=18080 NODE_A_CONTROL=18081
export NODE_B=127.0.0.1 NODE_B_HTTP=28080 NODE_B_CONTROL=28081
export NODE_C=127.0.0.1 NODE_C_HTTP=38080 NODE_C_CONTROL=38081
redis=${REDIS_PORT:-6399}

for port in "$redis" "$PUBLIC_PORT" "$CONTROL_PORT" 18080 18081 13000 28080 28081 23000 38080 38081 33000; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "Port $port on 127.0.0.1 is in use; stop what holds it first." >&2
    exit 1
  fi
done

pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

# Redis keeps nothing on disk here; the nodes publish their names and records again as they
# renew their leases.
redis-server --port "$redis" --bind 127.0.0.1 --save '' --appendonly no >"$run/redis.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$redis") 2>/dev/null && break; sleep 0.1; done
for node in a b c; do
  n=$(( $(printf '%d' "'$node") - 96 ))  # a=1, b=2, c=3
  build/bin/quillmoor-gateway --registry "redis://127.0.0.1:$redis" --node-id "node-$node" \
    --http-port "${n}8080" --control-port "${n}8081" --auth-port "${n}3000" --inspect off \
    --public-http-port "$PUBLIC_PORT" --proxy-protocol >"$run/node-$node.log" 2>&1 &
  pids+=($!)
  echo $! >"$run/node-$node.pid"
done
haproxy -db -f deploy/three-nodes/haproxy.cfg >"$run/haproxy.log" 2>&1 &
pids+=($!)

echo "Redis on 127.0.0.1:$redis; nodes a, b and c (public HTTP on 18080, 28080 and 38080);"
echo "HAProxy: public HTTP on 127.0.0.1:$PUBLIC_PORT, clients on 127.0.0.1:$CONTROL_PORT (logs: $run/)."
echo "Start a client: build/bin/quillmoor-tunnel -gateway 127.0.0.1:$CONTROL_PORT YOUR_LOCAL_PORT"
echo "Ctrl-C stops them all; a node that is killed stays down, the others go on."
wait
