"""The gateway's system calls per request and per MiB: the gateway runs under `strace -c -f`
while wrk drives keep-alive or `Connection: close` requests through the tunnel, or curl
downloads through it. A run with only the readiness probe is subtracted, so start-up and
registration do not count."""
import os

import load
import relays


def parse_strace_summary(path):
    """{syscall: calls} from the table `strace -c` writes."""
    calls = {}
    with open(path) as f:
        for line in f:
            words = line.split()
            if len(words) in (5, 6) and words[0][0].isdigit() and words[-1] != "total":
                calls[words[-1]] = int(words[3])
    return calls


def traced_run(settings, local_port, mode):
    """Counts for one tunnel run under strace; mode None sends nothing but the probe."""
    out = os.path.join(settings.work, "strace-%s.txt" % (mode or "baseline"))
    tunnel = relays.start_tunnel(settings.bin_dir, local_port, settings.work,
                                 gateway_prefix=[settings.strace, "-f", "-c", "-o", out])
    units = 0  # requests, or MiB for the download
    try:
        if mode == "download":
            figures = load.run_bulk(settings.curl, tunnel, "download", 1, settings.bulk_mib << 20, settings.work)
            units = settings.bulk_mib if figures["failures"] == 0 else 0
        elif mode:
            figures = load.run_wrk(settings.wrk, tunnel, settings.profile_seconds, settings.connections,
                                   close=(mode == "close"))
            units = figures["requests"]
    finally:
        tunnel.stop()  # strace writes its table when the gateway ends
    return parse_strace_summary(out), units


def profile_gateway(settings, local_port, csv):
    baseline, _ = traced_run(settings, local_port, None)
    for mode, unit in (("keepalive", "requests"), ("close", "requests"), ("download", "mib")):
        calls, units = traced_run(settings, local_port, mode)
        if units == 0:
            continue
        csv.row("profile_" + mode, "gateway", 1, unit, units)
        for name in sorted(set(calls) | set(baseline)):
            per_unit = (calls.get(name, 0) - baseline.get(name, 0)) / units
            if per_unit > 0:
                csv.row("profile_" + mode, "gateway", 1, "syscalls:" + name, per_unit)
