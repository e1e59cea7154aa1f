#!/usr/bin/env python3
"""Turns e2e_raw.csv into e2e.md (figures as ratios, targets, noise, machine), e2e_profile.md
(the gateway's system calls and CPU per request) and e2e_chart.png.

Each ratio is taken within one repetition (tunnel and baseline measured back to back), then
the median of those ratios is reported, so machine noise between repetitions partly cancels."""
import csv
import os
import statistics
import subprocess
import sys
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import report as client_report  # noqa: E402  (the client benchmark's machine description)

RELAYS = ("none", "chain", "tunnel")
BULK_TARGETS = [("chain", ">=", 1.5), ("none", ">=", 0.5)]
# (scenario, metric, label, unit, targets as (baseline, comparison, bound), chart label)
FIGURES = [
    ("keepalive", "requests_per_s", "Keep-alive: requests per second", "req/s", [("chain", ">=", 1.0)],
     "keep-alive\\nreq/s"),
    ("keepalive", "p50_ms", "Keep-alive: p50 latency", "ms", [], None),
    ("keepalive", "p99_ms", "Keep-alive: p99 latency", "ms", [("chain", "<=", 1.0)],
     "keep-alive p99\\n(lower=better)"),
    ("close", "requests_per_s", "`Connection: close`: requests per second", "req/s", [("chain", ">=", 0.8)],
     "close\\nreq/s"),
    ("close", "p50_ms", "`Connection: close`: p50 latency", "ms", [], None),
    ("close", "p99_ms", "`Connection: close`: p99 latency", "ms", [("chain", "<=", 1.0)],
     "close p99\\n(lower=better)"),
    ("download_1", "mb_per_s", "Download, 1 stream", "MB/s", BULK_TARGETS, "download\\n1 stream"),
    ("download_8", "mb_per_s", "Download, 8 streams", "MB/s", BULK_TARGETS, "download\\n8 streams"),
    ("upload_1", "mb_per_s", "Upload, 1 stream", "MB/s", BULK_TARGETS, "upload\\n1 stream"),
    ("upload_8", "mb_per_s", "Upload, 8 streams", "MB/s", BULK_TARGETS, "upload\\n8 streams"),
]
SHORT_LABELS = {"keepalive": "Keep-alive", "close": "`Connection: close`"}
NAMES = {"chain": "HAProxy chain", "none": "no relay", "tunnel": "tunnel"}


def load(path):
    values = defaultdict(dict)  # (scenario, metric) -> {relay: {run: value}}
    meta = {}
    with open(path) as f:
        for scenario, relay, run, metric, value in csv.reader(f):
            if scenario == "meta":
                meta[metric] = value
            else:
                values[(scenario, metric)].setdefault(relay, {})[int(run)] = float(value)
    return values, meta


def median(runs):
    return statistics.median(runs.values()) if runs else None


def ratios(values, key, baseline):
    tunnel = values.get(key, {}).get("tunnel", {})
    other = values.get(key, {}).get(baseline, {})
    return [tunnel[r] / other[r] for r in sorted(tunnel) if r in other and other[r] > 0]


def fmt(value, digits=3):
    if value is None:
        return "–"
    if abs(value) >= 100:
        return "{:,.0f}".format(value)
    return ("%." + str(digits) + "g") % value


def spread(runs):
    """(max - min) / median over the repetitions, in per cent."""
    if len(runs) < 2:
        return None
    m = statistics.median(runs.values())
    return 100.0 * (max(runs.values()) - min(runs.values())) / m if m else None


def figures_table(values):
    lines = ["| Figure | Unit | no relay | HAProxy chain | tunnel | tunnel / chain (range over runs) "
             "| tunnel / no relay | Target | Met |",
             "|---|---|---:|---:|---:|---:|---:|---|---|"]
    chart, all_met = [], True
    for scenario, metric, label, unit, targets, chart_label in FIGURES:
        key = (scenario, metric)
        medians = {r: median(values.get(key, {}).get(r, {})) for r in RELAYS}
        by_base = {b: ratios(values, key, b) for b in ("chain", "none")}
        med = {b: statistics.median(v) if v else None for b, v in by_base.items()}
        chain_text = fmt(med["chain"])
        if len(by_base["chain"]) > 1:
            chain_text += " (%s–%s)" % (fmt(min(by_base["chain"])), fmt(max(by_base["chain"])))
        target_texts, met_texts = [], []
        for baseline, comparison, bound in targets:
            target_texts.append("%s %s × %s" % (comparison, fmt(bound), NAMES[baseline]))
            if med[baseline] is None:
                met_texts.append("not measured")
                all_met = False
                continue
            met = med[baseline] >= bound if comparison == ">=" else med[baseline] <= bound
            all_met = all_met and met
            met_texts.append("yes" if met else "**no**")
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            label, unit, fmt(medians["none"]), fmt(medians["chain"]), fmt(medians["tunnel"]), chain_text,
            fmt(med["none"]), "; ".join(target_texts) or "–", "; ".join(met_texts) or "–"))
        if chart_label:
            target = next((b for base, _, b in targets if base == "chain"), "NaN")
            chart.append((chart_label, med["chain"], med["none"], target))
    return lines, chart, all_met


def cpu_table(values):
    """CPU of each relay process per request (wrk runs) or per GB (bulk runs), medians."""
    lines = ["| Figure | Unit | gateway | client | tunnel total | HTTP hop | TCP hop | chain total "
             "| tunnel / chain |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    for scenario, metric, label, _, _, _ in FIGURES:
        if metric == "p50_ms" or metric == "p99_ms":
            continue
        prefix = "cpu_us_per_request:" if metric == "requests_per_s" else "cpu_s_per_gb:"
        unit = "µs CPU per request" if metric == "requests_per_s" else "CPU s per GB"
        cells = {}
        for relay, process in (("tunnel", "gateway"), ("tunnel", "client"), ("chain", "http hop"),
                               ("chain", "tcp hop")):
            cells[process] = median(values.get((scenario, prefix + process), {}).get(relay, {}))
        tunnel = None if None in (cells["gateway"], cells["client"]) else cells["gateway"] + cells["client"]
        chain = None if None in (cells["http hop"], cells["tcp hop"]) else cells["http hop"] + cells["tcp hop"]
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            SHORT_LABELS.get(scenario, label), unit, fmt(cells["gateway"]), fmt(cells["client"]), fmt(tunnel),
            fmt(cells["http hop"]), fmt(cells["tcp hop"]), fmt(chain),
            fmt(tunnel / chain) if tunnel is not None and chain else "–"))
    return lines


def inspector_table(values):
    """The request inspector's cost: the tunnel with it capturing ('inspected') against the same
    tunnel without it ('tunnel'), both in the same run; empty when the run had only one."""
    if not any("inspected" in relays for relays in values.values()):
        return []
    lines = ["| Figure | Unit | inspector off | inspector on | on / off (range over runs) |",
             "|---|---|---:|---:|---:|"]
    rows = [(scenario, metric, label, unit) for scenario, metric, label, unit, _, _ in FIGURES]
    rows += [(scenario, "cpu_us_per_request:gateway", SHORT_LABELS[scenario] + ": gateway CPU per request",
              "µs") for scenario in ("keepalive", "close")]
    rows += [(scenario, "cpu_s_per_gb:gateway", label + ": gateway CPU per GB", "CPU s")
             for scenario, metric, label, _, _, _ in FIGURES if metric == "mb_per_s"]
    for scenario, metric, label, unit in rows:
        runs = values.get((scenario, metric), {})
        off, on = runs.get("tunnel", {}), runs.get("inspected", {})
        within = [on[r] / off[r] for r in sorted(on) if r in off and off[r] > 0]
        if not within:
            continue
        lines.append("| %s | %s | %s | %s | %s (%s to %s) |" % (
            label, unit, fmt(median(off)), fmt(median(on)), fmt(statistics.median(within)), fmt(min(within)),
            fmt(max(within))))
    return lines


def inspector_before_after_table(values):
    """The inspector's cost before a change ('before' and 'before_inspected', the baseline gateway
    off and on) and after it ('tunnel' and 'inspected'), all in one run; empty without the first."""
    if not any("before_inspected" in relays for relays in values.values()):
        return []
    lines = ["| Figure | Unit | before: off | before: on | before: on / off | after: off | after: on "
             "| after: on / off |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    rows = []
    for scenario, metric, label, unit, _, _ in FIGURES:
        if metric == "mb_per_s":
            rows += [(scenario, metric, label, unit),
                     (scenario, "cpu_s_per_gb:gateway", label + ": gateway CPU per GB", "CPU s")]
    for scenario, metric, label, unit in rows:
        runs = values.get((scenario, metric), {})
        cells = []
        for off, on in (("before", "before_inspected"), ("tunnel", "inspected")):
            within = [runs[on][r] / runs[off][r] for r in sorted(runs.get(on, {}))
                      if r in runs.get(off, {}) and runs[off][r] > 0]
            cells += [fmt(median(runs.get(off, {}))), fmt(median(runs.get(on, {}))),
                      "%s (%s to %s)" % (fmt(statistics.median(within)), fmt(min(within)), fmt(max(within)))
                      if within else "–"]
        if any(cell != "–" for cell in cells):
            lines.append("| %s | %s | %s |" % (label, unit, " | ".join(cells)))
    return lines


def noise_lines(values, meta):
    lines = []
    wall = float(meta.get("wall_s", "0") or 0)
    busy = float(meta.get("machine_busy_cpu_s", "0") or 0)
    own = float(meta.get("own_cpu_s", "0") or 0)
    steal = float(meta.get("steal_cpu_s", "0") or 0)
    cores = os.cpu_count() or 1
    lines.append("- Load average (1, 5, 15 min) at the start: %s; at the end: %s (on %d CPUs)."
                 % (meta.get("load_start", "?"), meta.get("load_end", "?"), cores))
    if wall > 0:
        lines.append("- Over the %.0f s of measuring, the machine's CPUs were busy %.0f s of %.0f; this "
                     "benchmark and everything it ran used %.0f s, other processes about %.0f s (%.2f CPUs on "
                     "average). Steal time: %.1f s." % (wall, busy, wall * cores, own, max(0.0, busy - own),
                                                        max(0.0, busy - own) / wall, steal))
    worst = []
    for scenario, metric, label, _, _, _ in FIGURES:
        for relay in RELAYS:
            s = spread(values.get((scenario, metric), {}).get(relay, {}))
            if s is not None:
                worst.append((s, label, NAMES[relay]))
    if worst:
        worst.sort(reverse=True)
        lines.append("- Spread of one figure over its repetitions ((max − min) / median): median %.0f %%, "
                     "largest %.0f %% (%s, %s)." % (statistics.median(s for s, _, _ in worst), worst[0][0],
                                                    worst[0][1], worst[0][2]))
    return lines


def machine_rows(meta):
    rows = [(name, value) for name, value in client_report.machine_description(meta)
            if name not in ("Client source", "Runs per figure", "Load average at start / end", "HAProxy")]
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    commit = client_report.command_output(["git", "-C", root, "rev-parse", "--short", "HEAD"])
    dirty = client_report.command_output(["git", "-C", root, "status", "--porcelain", "--", "cli", "common",
                                          "gateway"])
    rows.append(("Source", (commit or "unknown") +
                 (" with uncommitted changes in gateway/, cli/ or common/" if dirty else "")))
    for tool in ("haproxy", "wrk", "node", "curl"):
        rows.append((tool, meta.get("version_" + tool, "?")))
    return rows


def connections_line(values):
    per = {r: median(values.get(("close", "connections_per_request"), {}).get(r, {})) for r in RELAYS}
    return ("- New connections per `Connection: close` request (the kernel's passive opens over the run, "
            "machine-wide, divided by the requests): no relay %s, HAProxy chain %s, tunnel %s. Three is what "
            "either relay must make: visitor to HTTP hop, HTTP hop to TCP hop, TCP hop to server; visitor to "
            "gateway, the client's data connection, the client to the server."
            % (fmt(per["none"]), fmt(per["chain"]), fmt(per["tunnel"])))


def endpoints_line(values):
    """Whether the endpoints, not the relays, bound the uploads in this run."""
    up = median(values.get(("upload_1", "mb_per_s"), {}).get("none", {}))
    down = median(values.get(("download_1", "mb_per_s"), {}).get("none", {}))
    if not up or not down or up >= 0.8 * down:
        return "- With no relay, one upload stream moved %s MB/s and one download %s MB/s." % (fmt(up), fmt(down))
    return ("- With no relay, one upload stream moved only %s MB/s against %s MB/s for one download: curl "
            "sending and Node receiving a body bound the uploads, so their ratios say less about the relays "
            "than the downloads' do." % (fmt(up), fmt(down)))


def failures_line(values):
    failed = []
    for (scenario, metric), relays in values.items():
        if metric == "failures":
            for relay, runs in relays.items():
                if sum(runs.values()) > 0:
                    failed.append("%s/%s: %d" % (scenario, relay, sum(runs.values())))
    if failed:
        return "- **Failures** (those runs are left out of the figures): " + ", ".join(sorted(failed))
    return "- No request or transfer failed."


def write_results(values, meta, out_dir):
    table, chart, all_met = figures_table(values)
    lines = ["# End-to-end benchmark results\n",
             "Produced by `bench/run.sh` (`bench/e2e/run.py`): visitors on loopback meet the whole tunnel "
             "(the real `quillmoor-gateway` and `quillmoor-tunnel` with a Node HTTP server behind them), "
             "a two-hop HAProxy chain in front of the same server, and the server directly, in one run with "
             "interleaved repetitions. Each figure is the median over the repetitions; each ratio is the "
             "median of the ratios taken within one repetition. MB = 10^6 bytes.\n"]
    lines += table
    lines += ["", "All targets met: **%s**." % ("yes" if all_met else "no"), "",
              "![ratios to the baselines](e2e_chart.png)\n",
              "## CPU per request and per byte\n",
              "From /proc (user + system time of each process, clock ticks of 10 ms), medians over the "
              "repetitions. System calls per request: [e2e_profile.md](e2e_profile.md).\n"]
    lines += cpu_table(values)
    inspector = inspector_table(values)
    if inspector:
        lines += ["", "## What the request inspector costs\n",
                  "The same tunnel twice in one run: its gateway with `--inspect off` (the figures above) and "
                  "with the inspector on a free port, keeping the last 1000 requests with the first 64 KiB of "
                  "each body (its defaults), measured in turn with the others.\n"]
        lines += inspector
    before_after = inspector_before_after_table(values)
    if before_after:
        lines += ["", "## The inspector's cost before and after a change\n",
                  "The baseline gateway (`--baseline-gateway`, built from an earlier commit) and the current one, "
                  "each with the inspector off and on, all four in the same repetitions with the same client; "
                  "each on / off ratio is taken within one repetition.\n"]
        lines += before_after
    lines += ["", "## Workload\n",
              "- Request rates: wrk, 2 threads, %s connections, %s s per run, `--latency` percentiles; every "
              "request carries `Host: bench.localhost:PORT` (the gateway routes by it; the others ignore it). "
              "The `Connection: close` runs add that header, so every request is a new connection (through "
              "the tunnel, a new stream: OPEN, the client's data connection and its local connection). "
              "The answer is 57 bytes of text." % (meta.get("connections", "?"), meta.get("seconds", "?")),
              "- Bulk: %s MiB per figure, split evenly over 1 or 8 parallel curl transfers (download: `GET "
              "/bytes/N`; upload: `PUT` of a sparse file, without `Expect: 100-continue`), timed from starting "
              "the first curl to the end of the last; each transfer's status and byte count are checked."
              % meta.get("bulk_mib", "?"),
              "- HAProxy chain: two processes of one thread each: an HTTP-mode hop (`bench/haproxy-http.cfg.in`, "
              "keep-alive on both sides, HAProxy's default connection reuse) in front of a TCP-mode hop "
              "(`bench/haproxy.cfg.in`), both with `option splice-request` and `option splice-response`. "
              "The tunnel is two processes too: gateway and client, one thread each.",
              connections_line(values),
              "- The issue's bulk target (at least 1.5 × the chain and 0.5 × no relay) was set for the "
              "download; the upload rows are held to the same bound.",
              "- The relays and the server start once and serve every repetition.",
              endpoints_line(values),
              failures_line(values), "", "## How noisy the run was\n"]
    lines += noise_lines(values, meta)
    lines += ["", "## Machine\n", "| | |", "|---|---|"]
    lines += ["| %s | %s |" % row for row in machine_rows(meta)]
    lines += ["", "Raw figures, one row per run: [e2e_raw.csv](e2e_raw.csv)."]
    with open(os.path.join(out_dir, "e2e.md"), "w") as f:
        f.write("\n".join(lines) + "\n")

    data = os.path.join(out_dir, "e2e_chart.dat")
    with open(data, "w") as f:
        f.write("# label tunnel/chain tunnel/none target(vs chain)\n")
        for label, vs_chain, vs_none, target in chart:
            f.write('"%s" %s %s %s\n' % (label, "NaN" if vs_chain is None else "%.4f" % vs_chain,
                                         "NaN" if vs_none is None else "%.4f" % vs_none, target))
    script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "chart.gp")
    variables = ("datafile='%s'; outfile='%s'; charttitle='quillmoor tunnel end to end (gateway + client) against "
                 "a two-hop HAProxy chain and no relay (medians of per-repetition ratios)'; first='tunnel / "
                 "HAProxy chain'; second='tunnel / no relay'; ylabeltext='tunnel / baseline'"
                 % (data, os.path.join(out_dir, "e2e_chart.png")))
    if subprocess.run(["gnuplot", "-e", variables, script]).returncode != 0:
        print("no chart: gnuplot failed", file=sys.stderr)
    print("\n".join(lines[:len(table) + 4]))


def write_profile(values, meta, out_dir):
    modes = ("profile_keepalive", "profile_close")
    requests = {m: median(values.get((m, "requests"), {}).get("gateway", {})) for m in modes}
    if not any(requests.values()):
        return
    calls = defaultdict(dict)
    for (scenario, metric), relays in values.items():
        if scenario in modes and metric.startswith("syscalls:"):
            calls[metric.split(":", 1)[1]][scenario] = median(relays.get("gateway", {}))
    order = sorted(calls, key=lambda n: -(calls[n].get("profile_close") or 0))
    lines = ["# The gateway per request: system calls and CPU\n",
             "A baseline for optimising the gateway. The gateway runs under `strace -f -c` while wrk "
             "(%s connections) sends keep-alive or `Connection: close` requests through the tunnel for "
             "%s s; a run that sends only one request (start-up, registration) is subtracted, and the rest "
             "is divided by the requests wrk counted (keep-alive: %s, close: %s; strace slows the gateway, "
             "so these are fewer than in the timed runs). Keep-alive connections are opened once per wrk "
             "connection, so their set-up is spread over all the requests on them; with `Connection: close` "
             "every request is one whole stream.\n"
             % (meta.get("connections", "?"), meta.get("profile_seconds", "the profile"),
                fmt(requests["profile_keepalive"]), fmt(requests["profile_close"])),
             "| System call | per request, keep-alive | per request, `Connection: close` |",
             "|---|---:|---:|"]
    totals = defaultdict(float)
    for name in order:
        row = [calls[name].get(m) for m in modes]
        for m, v in zip(modes, row):
            totals[m] += v or 0
        lines.append("| `%s` | %s | %s |" % (name, fmt(row[0], 2), fmt(row[1], 2)))
    lines.append("| **total** | **%s** | **%s** |" % (fmt(totals[modes[0]]), fmt(totals[modes[1]])))
    download = median(values.get(("profile_download", "mib"), {}).get("gateway", {}))
    if download:
        per_mib = sorted(((median(relays.get("gateway", {})), metric.split(":", 1)[1])
                          for (scenario, metric), relays in values.items()
                          if scenario == "profile_download" and metric.startswith("syscalls:")), reverse=True)
        lines += ["", "The same for one download of %s MiB through the tunnel (curl, one stream), per MiB "
                  "relayed:\n" % fmt(download), "| System call | per MiB, download |", "|---|---:|"]
        lines += ["| `%s` | %s |" % (name, fmt(count, 3)) for count, name in per_mib]
        lines.append("| **total** | **%s** |" % fmt(sum(count for count, _ in per_mib)))
    lines += ["", "CPU per request in the timed runs (no tracer), from /proc, medians:\n"]
    lines += cpu_table(values)[:2] + [line for line in cpu_table(values)[2:] if "µs" in line]
    lines += ["", "Reproduce: `python3 bench/e2e/run.py --only keepalive --runs 1` (the profile runs after the "
              "timed runs; `--no-profile` skips it). The strace tables are left in build/bench-work/e2e/."]
    with open(os.path.join(out_dir, "e2e_profile.md"), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    raw, out_dir = sys.argv[1], sys.argv[2]
    values, meta = load(raw)
    write_results(values, meta, out_dir)
    write_profile(values, meta, out_dir)


if __name__ == "__main__":
    main()
