#!/usr/bin/env bash
# The benchmark in one command: installs HAProxy, gnuplot, wrk, Node and strace when missing,
# builds with the project's setup script, then runs
#   1. the client benchmark: every scenario against the client, HAProxy and no relay on loopback
#      -> bench/results/{raw.csv,results.md,chart.dat,chart.png}
#   2. the end-to-end benchmark: visitors through the real gateway and client, a two-hop HAProxy
#      chain and no relay, then the gateway's system calls per request
#      -> bench/results/{e2e_raw.csv,e2e.md,e2e_chart.dat,e2e_chart.png,e2e_profile.md}
#   bench/run.sh               both, in full (several minutes)
#   bench/run.sh --quick       a smoke run of every path in seconds (results go to build/bench-quick/)
#   bench/run.sh --e2e-only    only the end-to-end part;  --no-e2e  only the client part
# Other arguments go to quillmoor-bench (e.g. --runs 5); E2E_ARGS goes to bench/e2e/run.py
# (e.g. E2E_ARGS="--runs 5 --seconds 10"; see bench/e2e/run.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."

SKIP_BROWSER=1 EXTRA_PACKAGES="haproxy gnuplot-nox wrk nodejs strace ${EXTRA_PACKAGES:-}" scripts/setup.sh

results=bench/results
client=1
e2e=1
quick=()
bench_args=()
for arg in "$@"; do
  case "$arg" in
    --quick) results=build/bench-quick; quick=(--quick); bench_args+=("$arg") ;;
    --e2e-only) client=0 ;;
    --no-e2e) e2e=0 ;;
    *) bench_args+=("$arg") ;;
  esac
done
work=build/bench-work
mkdir -p "$results" "$work"
rm -f "$work"/*.out "$work"/*.err

haproxy=$(command -v haproxy || echo /usr/sbin/haproxy)
status=0
if [ "$client" = 1 ]; then
  echo "load before the client benchmark: $(cut -d' ' -f1-3 /proc/loadavg)"
  build/bin/quillmoor-bench --haproxy "$haproxy" --haproxy-config bench/haproxy.cfg.in \
    --out "$results/raw.csv" --work "$work" --runs 5 ${bench_args[@]+"${bench_args[@]}"} || status=$?
  python3 bench/report.py "$results/raw.csv" "$results"
  echo "results: $results/results.md and $results/chart.png"
fi
if [ "$e2e" = 1 ]; then
  echo "load before the end-to-end benchmark: $(cut -d' ' -f1-3 /proc/loadavg)"
  # shellcheck disable=SC2086  # E2E_ARGS is a list of words
  python3 bench/e2e/run.py --haproxy "$haproxy" --out "$results/e2e_raw.csv" --work "$work/e2e" \
    ${quick[@]+"${quick[@]}"} ${E2E_ARGS:-} || status=$?
  python3 bench/e2e/summary.py "$results/e2e_raw.csv" "$results"
  echo "results: $results/e2e.md, $results/e2e_chart.png and $results/e2e_profile.md"
fi
exit $status
