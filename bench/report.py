#!/usr/bin/env python3
"""Turns the raw rows of one benchmark run into results.md, chart.dat and chart.png.

Every ratio is taken within one repetition (client and baseline measured back to back),
then the median of those ratios is reported, so machine noise between repetitions cancels.
"""
import csv
import os
import platform
import statistics
import subprocess
import sys
from collections import defaultdict

LABELS = {
    "bulk_to_gateway_1": "Bulk, local server to gateway side, 1 stream",
    "bulk_to_gateway_8": "Bulk, local server to gateway side, 8 streams",
    "bulk_to_local_1": "Bulk, gateway side to local server, 1 stream",
    "bulk_to_local_8": "Bulk, gateway side to local server, 8 streams",
}
CHART_LABELS = {
    ("bulk_to_gateway_1", "mb_per_s"): "to gateway\\n1 stream",
    ("bulk_to_gateway_8", "mb_per_s"): "to gateway\\n8 streams",
    ("bulk_to_local_1", "mb_per_s"): "to local\\n1 stream",
    ("bulk_to_local_8", "mb_per_s"): "to local\\n8 streams",
    ("short", "streams_per_s"): "short\\nstreams/s",
    ("short", "p99_ms"): "short p99\\n(lower=better)",
    ("idle", "rss_per_stream_kib"): "idle RSS/stream\\n(lower=better)",
}


def command_output(args):
    try:
        return subprocess.run(args, capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return ""


def machine_description(meta):
    cpu = "unknown"
    flags = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name") and cpu == "unknown":
                cpu = line.split(":", 1)[1].strip()
            if line.startswith("flags") and not flags:
                flags = line
    memory = ""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal"):
                memory = "%.1f GiB" % (int(line.split()[1]) / 1024 / 1024)
    kernel = platform.release()
    dmesg = command_output(["dmesg"])
    notes = []
    if "gvisor" in (dmesg + kernel + command_output(["uname", "-v"])).lower():
        notes.append("runs under gVisor")
    if "firecracker" in dmesg.lower():
        notes.append("Firecracker microVM (per dmesg)")
    if " hypervisor" in flags:
        notes.append("virtual machine (hypervisor CPU flag)")
    haproxy = command_output(["haproxy", "-v"]).splitlines()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    commit = command_output(["git", "-C", root, "rev-parse", "--short", "HEAD"])
    dirty = command_output(["git", "-C", root, "status", "--porcelain", "--", "cli", "common"])
    rows = [
        ("CPUs (nproc)", str(os.cpu_count())),
        ("CPU", cpu),
        ("Kernel", kernel),
        ("Memory", memory),
        ("Environment", "; ".join(notes) or "no virtualization detected"),
        ("HAProxy", haproxy[0] if haproxy else "not found"),
        ("Client source", (commit or "unknown") + (" with uncommitted changes in cli/ or common/" if dirty else "")),
        ("Load average at start / end", "%s / %s" % (meta.get("load_start", "?"), meta.get("load_end", "?"))),
        ("Runs per figure", meta.get("runs", "?")),
    ]
    return rows


def load(path):
    values = defaultdict(dict)  # (scenario, metric) -> {relay: {run: value}}
    meta = {}
    with open(path) as f:
        for scenario, relay, run, metric, value in csv.reader(f):
            if scenario == "meta":
                meta[metric] = value
                continue
            values[(scenario, metric)].setdefault(relay, {})[int(run)] = float(value)
    return values, meta


def median_of(runs):
    return statistics.median(runs.values()) if runs else None


def median_ratio(values, key, baseline):
    client = values.get(key, {}).get("client", {})
    other = values.get(key, {}).get(baseline, {})
    ratios = [client[r] / other[r] for r in client if r in other and other[r] > 0]
    return statistics.median(ratios) if ratios else None


def fmt(value, digits=3):
    if value is None:
        return "–"
    if abs(value) >= 100:
        return "%.0f" % value
    return ("%." + str(digits) + "g") % value


def main():
    raw, out_dir = sys.argv[1], sys.argv[2]
    values, meta = load(raw)

    # (key, figure label, unit, targets as (baseline, comparison, bound))
    figures = []
    for scenario, label in LABELS.items():
        figures.append(((scenario, "mb_per_s"), label, "MB/s",
                        [("haproxy", ">=", 1.5), ("none", ">=", 0.5)]))
    figures += [
        (("short", "streams_per_s"), "Short streams: streams per second", "streams/s", [("haproxy", ">=", 0.8)]),
        (("short", "p50_ms"), "Short streams: p50, OPEN/connect to last response byte", "ms", []),
        (("short", "p99_ms"), "Short streams: p99, OPEN/connect to last response byte", "ms", [("haproxy", "<=", 1.0)]),
        (("short", "cpu_us_per_stream"), "Short streams: relay CPU per stream (user + system)", "µs", []),
        (("idle", "rss_per_stream_kib"), "Idle streams: resident memory per stream", "KiB", [("haproxy", "<=", 0.5)]),
        (("idle", "fds_per_stream"), "Idle streams: open descriptors per stream", "descriptors", [("haproxy", "<=", 1.0)]),
        (("idle", "cpu_ms_per_s"), "Idle streams: CPU while idle", "ms CPU per s", []),
    ]

    lines = []
    lines.append("# Benchmark results\n")
    lines.append("Produced by `bench/run.sh`: the tunnel client in its real position (gateway side and local "
                 "server played by the harness), HAProxy (TCP mode, splice in both directions, one thread) "
                 "and no relay (sender straight to the local server), interleaved in one run on loopback. "
                 "Each figure is the median over the runs; each ratio is the median of the ratios taken "
                 "within one repetition. MB = 10^6 bytes.\n")
    lines.append("| Figure | Unit | client | HAProxy | no relay | client / HAProxy | client / no relay | Target | Met |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---|---|")
    chart_rows = []
    all_met = True
    for key, label, unit, targets in figures:
        per_relay = values.get(key, {})
        medians = {relay: median_of(per_relay.get(relay, {})) for relay in ("client", "haproxy", "none")}
        ratio_h = median_ratio(values, key, "haproxy")
        ratio_n = median_ratio(values, key, "none")
        target_texts, met_texts = [], []
        for baseline, comparison, bound in targets:
            ratio = ratio_h if baseline == "haproxy" else ratio_n
            name = "HAProxy" if baseline == "haproxy" else "no relay"
            target_texts.append("%s %s × %s" % (comparison, fmt(bound), name))
            if ratio is None:
                met_texts.append("not measured")
                all_met = False
                continue
            met = ratio >= bound if comparison == ">=" else ratio <= bound
            all_met = all_met and met
            met_texts.append("yes" if met else "**no**")
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            label, unit, fmt(medians["client"]), fmt(medians["haproxy"]), fmt(medians["none"]),
            fmt(ratio_h), fmt(ratio_n), "; ".join(target_texts) or "–", "; ".join(met_texts) or "–"))
        if key in CHART_LABELS:
            target = next((b for base, _, b in targets if base == "haproxy"), "NaN")
            chart_rows.append((CHART_LABELS[key], ratio_h, ratio_n, target))

    errors = defaultdict(int)  # (scenario, relay, kind of failure) -> count over all runs
    for (scenario, metric), relays in values.items():
        if metric in ("errors", "timeouts"):
            for relay, runs in relays.items():
                if sum(runs.values()) > 0:
                    errors[(scenario, relay, "failed streams" if metric == "errors" else "stalled runs")] += \
                        int(sum(runs.values()))
    lines.append("")
    lines.append("All targets met: **%s**." % ("yes" if all_met else "no"))
    lines.append("")
    lines.append("![ratios to the baselines](chart.png)\n")
    lines.append("## Workload\n")
    lines.append("- Bulk: %s bytes in total per figure (split evenly over the streams), timed from the first "
                 "byte sent to the end of the response; the byte count and the answer are checked at the "
                 "receiving side." % meta.get("bulk_bytes", "?"))
    lines.append("- Short streams: %s streams, %s in flight; one GET and a %s-byte response each; the local "
                 "server closes after it. Latency for the client is from writing the OPEN notice to the last "
                 "response byte, for HAProxy and no relay from the start of the connect. The client's rows go "
                 "to a file." % (meta.get("short_streams", "?"), meta.get("short_in_flight", "?"),
                                  meta.get("short_response_bytes", "?")))
    lines.append("- Idle streams: %s streams brought to their relay phase (request line sent, status line "
                 "back), then left idle; memory is the relay's VmRSS after minus before, divided by the "
                 "streams; CPU is its user+system time over %s s of idleness. The relay needs two "
                 "descriptors per stream and the open-file hard limit here is %s, so %s streams is what "
                 "fits (no relay has no process to measure)."
                 % (meta.get("idle_streams", "?"), meta.get("idle_seconds", "?"),
                    command_output(["sh", "-c", "ulimit -Hn"]) or "?", meta.get("idle_streams", "?")))
    lines.append("- HAProxy: `nbthread 1` because the client relays on one thread; `option splice-request` and "
                 "`option splice-response`; `maxconn 4096` with `maxpipes 1024`, except in the idle run, where "
                 "`maxconn` is the idle stream count plus 20 and `maxpipes 32`, so that its connections fit "
                 "under the same open-file limit. Each relay process is started fresh for every scenario run.")
    lines.append("- CPU time comes from /proc in clock ticks of 10 ms, so an idle CPU of 0 means less than "
                 "one tick over the idle period.")
    if errors:
        lines.append("- **Failures** (the figures above leave those runs out): " + ", ".join(
            "%s/%s: %d %s" % (s, r, n, what) for (s, r, what), n in sorted(errors.items())))
    else:
        lines.append("- No stream failed in any scenario.")
    lines.append("")
    lines.append("## Machine\n")
    lines.append("| | |")
    lines.append("|---|---|")
    for name, value in machine_description(meta):
        lines.append("| %s | %s |" % (name, value))
    lines.append("")
    lines.append("Raw figures, one row per run: [raw.csv](raw.csv).")

    with open(os.path.join(out_dir, "results.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(out_dir, "chart.dat"), "w") as f:
        f.write("# label client/haproxy client/none target(vs haproxy)\n")
        for label, ratio_h, ratio_n, target in chart_rows:
            f.write('"%s" %s %s %s\n' % (label, "NaN" if ratio_h is None else "%.4f" % ratio_h,
                                         "NaN" if ratio_n is None else "%.4f" % ratio_n, target))
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chart.gp")
    drawn = subprocess.run(["gnuplot", "-e", "datafile='%s'; outfile='%s'" % (
        os.path.join(out_dir, "chart.dat"), os.path.join(out_dir, "chart.png")), script])
    if drawn.returncode != 0:
        print("no chart: gnuplot failed (no ratio was measured?)", file=sys.stderr)
    print("\n".join(lines[:len(figures) + 6]))


if __name__ == "__main__":
    main()
