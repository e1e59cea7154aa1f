#!/usr/bin/env python3
"""The end-to-end benchmark: visitors (wrk, curl) meet the whole tunnel (the real gateway and
client, a Node server behind them), a two-hop HAProxy chain in front of the same server, and
the server directly, interleaved in one run. Writes one CSV row per figure and run; report.py
turns them into tables and a chart."""
import argparse
import os
import resource
import subprocess
import sys
import time

import load
import profile
import relays

SCENARIOS = [
    ("keepalive", "wrk", False),
    ("close", "wrk", True),
    ("download_1", "download", 1),
    ("download_8", "download", 8),
    ("upload_1", "upload", 1),
    ("upload_8", "upload", 8),
]


def parse_args():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--bin-dir", default=os.path.join(root, "build", "bin"))
    p.add_argument("--out", default=os.path.join(root, "bench", "results", "e2e_raw.csv"))
    p.add_argument("--work", default=os.path.join(root, "build", "bench-work", "e2e"))
    p.add_argument("--runs", type=int, default=3, help="interleaved repetitions (medians are reported)")
    p.add_argument("--seconds", type=int, default=5, help="length of each wrk run")
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--bulk-mib", type=int, default=512, help="bytes per bulk figure, split over the streams")
    p.add_argument("--only", default="", help="comma-separated scenarios: " + ",".join(s[0] for s in SCENARIOS))
    p.add_argument("--no-profile", action="store_true", help="skip the gateway's strace profile")
    p.add_argument("--profile-seconds", type=int, default=5)
    p.add_argument("--quick", action="store_true", help="a smoke run of every path in seconds")
    p.add_argument("--inspector", choices=("off", "on", "both"), default="both",
                   help="the tunnel's gateway without its request inspector ('tunnel'), with it capturing "
                        "('inspected'), or both side by side in the same run")
    p.add_argument("--baseline-gateway", default="",
                   help="a gateway binary built from an earlier commit, run beside the others as 'before' "
                        "(the same client), so a change to the gateway is measured against it in one run")
    p.add_argument("--baseline-inspector", action="store_true",
                   help="run the baseline gateway with its request inspector capturing too ('before_inspected'), "
                        "so the inspector's cost is compared before and after a change in one run")
    for tool, default in (("haproxy", "/usr/sbin/haproxy"), ("wrk", "wrk"), ("curl", "curl"),
                          ("node", "node"), ("strace", "strace")):
        p.add_argument("--" + tool, default=default)
    p.add_argument("--http-template", default=os.path.join(root, "bench", "haproxy-http.cfg.in"))
    p.add_argument("--tcp-template", default=os.path.join(root, "bench", "haproxy.cfg.in"))
    p.add_argument("--server", default=os.path.join(root, "bench", "e2e", "local_server.js"))
    settings = p.parse_args()
    if settings.quick:
        settings.runs, settings.seconds, settings.bulk_mib, settings.profile_seconds = 1, 1, 32, 1
    return settings


class Csv:
    """scenario,relay,run,metric,value; the same shape as the client benchmark's raw.csv."""

    def __init__(self, path):
        self.f = open(path, "w")

    def row(self, scenario, relay, run, metric, value):
        self.f.write("%s,%s,%d,%s,%s\n" % (scenario, relay, run, metric, value))
        self.f.flush()
        print("  %-12s %-7s run %d  %-30s %.4g" % (scenario, relay, run, metric, value), file=sys.stderr)

    def meta(self, key, value):
        self.f.write('meta,,0,%s,"%s"\n' % (key, str(value).replace('"', "'")))
        self.f.flush()


def cpu_line():
    """Jiffies from the first line of /proc/stat: (busy, steal, total)."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]
    return sum(v[:8]) - idle - v[7], v[7], sum(v[:8])


def own_cpu_seconds():
    """CPU of this process and every child it has waited for (relays, wrk, curl, node)."""
    total = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        usage = resource.getrusage(who)
        total += usage.ru_utime + usage.ru_stime
    return total


def version(argv):
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        return (done.stdout + done.stderr).strip().splitlines()[0]
    except (OSError, IndexError, subprocess.SubprocessError):
        return "unknown"


def passive_opens():
    """Connections accepted machine-wide so far, from /proc/net/snmp."""
    with open("/proc/net/snmp") as f:
        names, values = [line.split() for line in f if line.startswith("Tcp:")][:2]
    return int(dict(zip(names, values))["PassiveOpens"])


def measure(settings, scenario, relay, run, csv):
    name, kind, arg = scenario
    before = relay.cpu()
    if kind == "wrk":
        opens = passive_opens()
        figures = load.run_wrk(settings.wrk, relay, settings.seconds, settings.connections, close=arg)
        opens = passive_opens() - opens
        failures = figures["socket_errors"] + figures["bad_status"]
        if failures == 0:
            for metric in ("requests_per_s", "p50_ms", "p99_ms"):
                csv.row(name, relay.name, run, metric, figures[metric])
            # What each request costs in connections (other processes' connections count too).
            csv.row(name, relay.name, run, "connections_per_request", opens / max(1, figures["requests"]))
        work_done, per = figures["requests"], "cpu_us_per_request:"
        scale = 1e6
    else:
        figures = load.run_bulk(settings.curl, relay, kind, arg, settings.bulk_mib << 20, settings.work)
        failures = figures["failures"]
        if failures == 0:
            csv.row(name, relay.name, run, "mb_per_s", figures["mb_per_s"])
        work_done, per = (settings.bulk_mib << 20) / 1e9, "cpu_s_per_gb:"
        scale = 1.0
    after = relay.cpu()
    for label in before:
        if before[label] is not None and after[label] is not None and work_done > 0:
            csv.row(name, relay.name, run, per + label, (after[label] - before[label]) * scale / work_done)
    csv.row(name, relay.name, run, "failures", failures)
    if not relay.alive():
        raise RuntimeError("a %s process ended during %s; see %s" % (relay.name, name, settings.work))
    return failures == 0


def main():
    settings = parse_args()
    os.makedirs(settings.work, exist_ok=True)
    os.makedirs(os.path.dirname(os.path.abspath(settings.out)), exist_ok=True)
    csv = Csv(settings.out)
    csv.meta("load_start", " ".join(open("/proc/loadavg").read().split()[:3]))
    for key in ("runs", "seconds", "connections", "bulk_mib", "profile_seconds"):
        csv.meta(key, getattr(settings, key))
    for tool, argv in (("wrk", [settings.wrk, "-v"]), ("haproxy", [settings.haproxy, "-v"]),
                       ("node", [settings.node, "--version"]), ("curl", [settings.curl, "--version"])):
        csv.meta("version_" + tool, version(argv))
    wanted = [s for s in SCENARIOS if not settings.only or s[0] in settings.only.split(",")]

    cpu_start, wall_start, own_start = cpu_line(), time.monotonic(), own_cpu_seconds()
    local, local_port = relays.start_local_server(settings.node, settings.server, settings.work)
    started = []
    ok = True
    try:
        started.append(relays.Relay("none", local_port, "%s.localhost:%d" % (relays.SUBDOMAIN, local_port)))
        started.append(relays.start_haproxy_chain(settings.haproxy, settings.http_template, settings.tcp_template,
                                                  local_port, settings.work))
        if settings.inspector in ("off", "both"):
            started.append(relays.start_tunnel(settings.bin_dir, local_port, settings.work))
        if settings.baseline_gateway:
            # A baseline from before --inspect gets no such option; one compared with its inspector
            # on knows it, and gets it off here (its default is on, at 4040 when free).
            started.append(relays.start_tunnel(settings.bin_dir, local_port, os.path.join(settings.work, "before"),
                                               inspect="off" if settings.baseline_inspector else None, name="before",
                                               gateway_binary=settings.baseline_gateway))
        if settings.inspector in ("on", "both"):
            started.append(relays.start_tunnel(settings.bin_dir, local_port, os.path.join(settings.work, "inspected"),
                                               inspect="127.0.0.1:0", name="inspected"))
        if settings.baseline_gateway and settings.baseline_inspector:
            started.append(relays.start_tunnel(settings.bin_dir, local_port,
                                               os.path.join(settings.work, "before-inspected"), inspect="127.0.0.1:0",
                                               name="before_inspected", gateway_binary=settings.baseline_gateway))
        # Node compiles its hot paths on first use: a short unmeasured run through each relay
        # keeps that out of whichever relay happens to go first.
        for relay in started:
            load.run_wrk(settings.wrk, relay, 1, settings.connections, close=False)
        for scenario in wanted:
            for run in range(1, settings.runs + 1):
                # Rotate the order so that no relay always goes first or last.
                shift = (run - 1) % len(started)
                for relay in started[shift:] + started[:shift]:
                    print("%s / %s / run %d" % (scenario[0], relay.name, run), file=sys.stderr)
                    ok = measure(settings, scenario, relay, run, csv) and ok
    finally:
        for relay in started:
            relay.stop()
    cpu_end, wall_end, own_end = cpu_line(), time.monotonic(), own_cpu_seconds()
    tick = os.sysconf("SC_CLK_TCK")
    busy = (cpu_end[0] - cpu_start[0]) / tick
    csv.meta("wall_s", "%.1f" % (wall_end - wall_start))
    csv.meta("machine_busy_cpu_s", "%.1f" % busy)
    csv.meta("steal_cpu_s", "%.1f" % ((cpu_end[1] - cpu_start[1]) / tick))
    # Local server included: it was waited for only after the relays, so stop it first.
    relays.stop(local)
    own = own_cpu_seconds() - own_start
    csv.meta("own_cpu_s", "%.1f" % own)
    csv.meta("load_end", " ".join(open("/proc/loadavg").read().split()[:3]))

    if not settings.no_profile:
        local, local_port = relays.start_local_server(settings.node, settings.server, settings.work)
        try:
            profile.profile_gateway(settings, local_port, csv)
        finally:
            relays.stop(local)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
