#!/usr/bin/env python3
"""The gateway's CPU per kept-alive request split into user and system time, against a gateway
built from an earlier commit, in turns under the same wrk load: where a difference in CPU per
request comes from (the gateway's own work, or the kernel's for its system calls).

    bench/e2e/cpu_split.py --baseline-gateway /tmp/before/build/bin/quillmoor-gateway --runs 6
"""
import argparse
import os
import re
import subprocess

import relays


def parse_args():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin-dir", default=os.path.join(root, "build", "bin"))
    p.add_argument("--work", default=os.path.join(root, "build", "bench-work", "cpu_split"))
    p.add_argument("--baseline-gateway", required=True, help="a gateway built from an earlier commit (no --inspect)")
    p.add_argument("--runs", type=int, default=6)
    p.add_argument("--seconds", type=int, default=4)
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--wrk", default="wrk")
    p.add_argument("--node", default="node")
    p.add_argument("--server", default=os.path.join(root, "bench", "e2e", "local_server.js"))
    return p.parse_args()


def cpu_ticks(pid):
    """User and system clock ticks of a process, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])


def main():
    settings = parse_args()
    os.makedirs(settings.work, exist_ok=True)
    tick_us = 1e6 / os.sysconf("SC_CLK_TCK")
    server, local_port = relays.start_local_server(settings.node, settings.server, settings.work)
    tunnels = []
    try:
        tunnels.append(relays.start_tunnel(settings.bin_dir, local_port, os.path.join(settings.work, "before"),
                                           inspect=None, gateway_binary=settings.baseline_gateway, name="before"))
        tunnels.append(relays.start_tunnel(settings.bin_dir, local_port, os.path.join(settings.work, "gateway"),
                                           inspect="off", name="gateway"))
        print("%-8s %4s %10s %10s %10s %10s" % ("gateway", "run", "req/s", "user µs", "system µs", "total µs"))
        for run in range(settings.runs):
            for tunnel in tunnels:
                pid = tunnel.processes[0][1].pid  # the gateway; the client is the second
                user, system = cpu_ticks(pid)
                done = subprocess.run([settings.wrk, "-t2", "-c%d" % settings.connections, "-d%ds" % settings.seconds,
                                       "-H", "Host: " + tunnel.host, "http://127.0.0.1:%d/" % tunnel.port],
                                      capture_output=True, text=True, timeout=settings.seconds + 60)
                user_after, system_after = cpu_ticks(pid)
                requests = int(re.search(r"(\d+) requests in", done.stdout).group(1))
                per = tick_us / requests
                print("%-8s %4d %10.0f %10.2f %10.2f %10.2f" % (
                    tunnel.name, run, requests / settings.seconds, (user_after - user) * per,
                    (system_after - system) * per, (user_after - user + system_after - system) * per), flush=True)
    finally:
        for tunnel in tunnels:
            tunnel.stop()
        relays.stop(server)


if __name__ == "__main__":
    main()
