#!/usr/bin/env python3
"""What the extra hop costs: one tunnel held on node A of two gateway nodes sharing a Redis
registry, its visitors sent to A's public port (direct) and to B's (relayed to A with a PROXY
header), interleaved in one run. Writes bench/results/nodes.md: medians over the runs and the
ratio relayed / direct taken within each run."""
import argparse
import os
import socket
import statistics
import sys
import time

import load
import relays

SCENARIOS = [("keepalive", "wrk", False), ("close", "wrk", True), ("download_1", "download", 1)]


def parse_args():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--bin-dir", default=os.path.join(root, "build", "bin"))
    p.add_argument("--out", default=os.path.join(root, "bench", "results", "nodes.md"))
    p.add_argument("--work", default=os.path.join(root, "build", "bench-work", "nodes"))
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--seconds", type=int, default=5)
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--bulk-mib", type=int, default=512)
    p.add_argument("--node", default="node")
    p.add_argument("--wrk", default="wrk")
    p.add_argument("--curl", default="curl")
    p.add_argument("--redis", default="/usr/bin/redis-server")
    p.add_argument("--server", default=os.path.join(root, "bench", "e2e", "local_server.js"))
    p.add_argument("--quick", action="store_true", help="a smoke run in seconds")
    settings = p.parse_args()
    if settings.quick:
        settings.runs, settings.seconds, settings.bulk_mib = 1, 1, 32
    return settings


def wait_listening(port, process, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and process.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def start_node(bin_dir, work, name, registry):
    ports_path = os.path.join(work, "%s.ports" % name)
    if os.path.exists(ports_path):
        os.unlink(ports_path)
    gateway = relays.spawn([os.path.join(bin_dir, "quillmoor-gateway"), "--registry", registry, "--node-id", name,
                            "--control-port", "0", "--http-port", "0", "--auth-port", "0", "--inspect", "off",
                            "--ports-file", ports_path], os.path.join(work, "%s.log" % name))
    return gateway, relays.read_ports_file(ports_path, gateway)


def start_two_nodes(settings, local_port):
    """Redis, nodes A and B, the client on A; the relays: A's public port and B's."""
    work = settings.work
    redis_port = relays.free_port()
    redis = relays.spawn([settings.redis, "--port", str(redis_port), "--bind", "127.0.0.1", "--save", "",
                          "--appendonly", "no"], os.path.join(work, "redis.log"))
    registry = "redis://127.0.0.1:%d" % redis_port
    wait_listening(redis_port, redis)
    a, a_ports = start_node(settings.bin_dir, work, "node-a", registry)
    b, b_ports = start_node(settings.bin_dir, work, "node-b", registry)
    client = relays.spawn([os.path.join(settings.bin_dir, "quillmoor-tunnel"), "-gateway",
                           "127.0.0.1:%d" % a_ports["control"], "-subdomain", relays.SUBDOMAIN, str(local_port)],
                          os.path.join(work, "client.log"))
    direct = relays.Relay("direct", a_ports["http"], "%s.localhost:%d" % (relays.SUBDOMAIN, a_ports["http"]),
                          [("node A", a), ("client", client)])
    relayed = relays.Relay("relayed", b_ports["http"], "%s.localhost:%d" % (relays.SUBDOMAIN, b_ports["http"]),
                           [("node B", b), ("node A", a), ("client", client)])
    for relay in (direct, relayed):
        if not relays.answers(relay.port, relay.host):
            raise RuntimeError("%s did not answer; see the logs in %s" % (relay.name, work))
    return direct, relayed, [client, b, a, redis]


def measure(settings, scenario, relay):
    """The scenario's figures and each relay process's CPU for it."""
    name, kind, arg = scenario
    before = relay.cpu()
    if kind == "wrk":
        figures = load.run_wrk(settings.wrk, relay, settings.seconds, settings.connections, close=arg)
        failures = figures["socket_errors"] + figures["bad_status"]
        result = {"requests_per_s": figures["requests_per_s"], "p50_ms": figures["p50_ms"],
                  "p99_ms": figures["p99_ms"]}
        per, scale = figures["requests"], 1e6  # µs per request
    else:
        figures = load.run_bulk(settings.curl, relay, kind, arg, settings.bulk_mib << 20, settings.work)
        failures = figures["failures"]
        result = {"mb_per_s": figures["mb_per_s"]}
        per, scale = (settings.bulk_mib << 20) / 1e9, 1.0  # s per GB
    after = relay.cpu()
    result["cpu"] = sum(after[k] - before[k] for k in before if before[k] is not None and after[k] is not None)
    result["cpu"] = result["cpu"] * scale / max(per, 1e-9)
    result["failures"] = failures
    return result


LABELS = {"requests_per_s": "requests per second", "p50_ms": "p50 latency, ms", "p99_ms": "p99 latency, ms",
          "mb_per_s": "MB/s", "cpu": "CPU of the relay processes"}
TITLES = {"keepalive": "Keep-alive", "close": "`Connection: close`", "download_1": "Download, 1 stream"}
CPU_UNITS = {"wrk": "µs per request", "download": "s per GB"}


def report(settings, results, load_start, load_end):
    lines = ["# A request relayed through a second node", "",
             "Produced by `bench/e2e/nodes.py`: two gateway nodes share a Redis registry on loopback; the "
             "tunnel's client holds its control connection on node A; visitors go to A's public port "
             "(direct) or to B's, which passes each connection on to A behind a PROXY v2 header "
             "(relayed). %d interleaved runs of %d s (wrk, %d connections) and %d MiB downloads; "
             "medians, and the median of the ratios taken within each run. CPU counts every process "
             "a visitor's bytes pass through (A and the client; B too when relayed). Load average %s at "
             "the start, %s at the end." % (settings.runs, settings.seconds, settings.connections,
                                             settings.bulk_mib, load_start, load_end), "",
             "| Figure | direct (A) | relayed (B to A) | relayed / direct (range) |", "|---|---:|---:|---:|"]
    for name, kind, _ in SCENARIOS:
        runs = results[name]
        for metric in [m for m in runs[0]["direct"] if m != "failures"]:
            direct = [r["direct"][metric] for r in runs]
            relayed = [r["relayed"][metric] for r in runs]
            ratios = [b / a for a, b in zip(direct, relayed) if a > 0]
            label = LABELS[metric] if metric != "cpu" else "CPU, " + CPU_UNITS[kind]
            lines.append("| %s: %s | %.4g | %.4g | %.3g (%.3g–%.3g) |" % (
                TITLES[name], label, statistics.median(direct), statistics.median(relayed),
                statistics.median(ratios), min(ratios), max(ratios)))
    failed = ["%s %s: %d" % (TITLES[name], way, sum(r[way]["failures"] for r in results[name]))
              for name, _, _ in SCENARIOS for way in ("direct", "relayed")]
    failures = sum(r[w]["failures"] for runs in results.values() for r in runs for w in ("direct", "relayed"))
    lines += ["", "Failed requests or transfers (wrk's socket errors and non-2xx answers, curl's incomplete "
              "transfers) over all runs: %d (%s)." % (failures, "; ".join(failed)), ""]
    os.makedirs(os.path.dirname(os.path.abspath(settings.out)), exist_ok=True)
    with open(settings.out, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))
    return failures


def main():
    settings = parse_args()
    os.makedirs(settings.work, exist_ok=True)
    load_start = " ".join(open("/proc/loadavg").read().split()[:3])
    local, local_port = relays.start_local_server(settings.node, settings.server, settings.work)
    processes = []
    try:
        direct, relayed, processes = start_two_nodes(settings, local_port)
        for relay in (direct, relayed):  # warm-up, unmeasured
            load.run_wrk(settings.wrk, relay, 1, settings.connections, close=False)
        results = {name: [] for name, _, _ in SCENARIOS}
        for scenario in SCENARIOS:
            for run in range(settings.runs):
                pair = {}
                for relay in ((direct, relayed) if run % 2 == 0 else (relayed, direct)):
                    print("%s / %s / run %d" % (scenario[0], relay.name, run + 1), file=sys.stderr)
                    pair[relay.name] = measure(settings, scenario, relay)
                results[scenario[0]].append(pair)
    finally:
        for process in processes:
            relays.stop(process)
        relays.stop(local)
    load_end = " ".join(open("/proc/loadavg").read().split()[:3])
    return 1 if report(settings, results, load_start, load_end) else 0


if __name__ == "__main__":
    sys.exit(main())
