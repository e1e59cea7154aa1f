#!/usr/bin/env bash
# The benchmark in one command: installs HAProxy and gnuplot when missing, builds with the
# project's setup script, runs every scenario against the client, HAProxy and no relay on
# loopback, and writes bench/results/{raw.csv,results.md,chart.dat,chart.png}.
#   bench/run.sh            the full run (a few minutes)
#   bench/run.sh --quick    a smoke run of every path in seconds (results go to build/bench-quick/)
# Extra arguments go to quillmoor-bench (e.g. --runs 5).
set -euo pipefail
cd "$(dirname "$0")/.."

SKIP_BROWSER=1 EXTRA_PACKAGES="haproxy gnuplot-nox ${EXTRA_PACKAGES:-}" scripts/setup.sh

results=bench/results
for arg in "$@"; do
  [ "$arg" = "--quick" ] && results=build/bench-quick
done
work=build/bench-work
mkdir -p "$results" "$work"
rm -f "$work"/*.out "$work"/*.err

haproxy=$(command -v haproxy || echo /usr/sbin/haproxy)
echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
build/bin/quillmoor-bench --haproxy "$haproxy" --haproxy-config bench/haproxy.cfg.in \
  --out "$results/raw.csv" --work "$work" --runs 5 "$@" || status=$?
python3 bench/report.py "$results/raw.csv" "$results"
echo "results: $results/results.md and $results/chart.png"
exit $status
