"""The visitors: wrk for request rates and latency, curl for bulk transfers."""
import os
import re
import subprocess
import time

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def _ms(text):
    number, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(number) * UNITS[unit]


def parse_wrk(output):
    """Requests per second, p50/p99 in ms, request count and failures from `wrk --latency`."""
    figures = {}
    for line in output.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] in ("50%", "99%"):
            figures["p%s_ms" % words[0][:-1]] = _ms(words[1])
        elif line.startswith("Requests/sec:"):
            figures["requests_per_s"] = float(words[1])
        elif "requests in" in line:
            figures["requests"] = int(words[0])
        elif line.strip().startswith("Socket errors:"):
            figures["socket_errors"] = sum(int(n) for n in re.findall(r"\d+", line))
        elif line.strip().startswith("Non-2xx"):
            figures["bad_status"] = int(words[-1])
    if "requests_per_s" not in figures:
        raise RuntimeError("wrk printed no rate:\n" + output)
    figures.setdefault("socket_errors", 0)
    figures.setdefault("bad_status", 0)
    return figures


def run_wrk(wrk, relay, seconds, connections, close):
    argv = [wrk, "-t2", "-c%d" % connections, "-d%ds" % seconds, "--latency", "--timeout", "10s",
            "-H", "Host: " + relay.host]
    if close:
        argv += ["-H", "Connection: close"]
    argv.append("http://127.0.0.1:%d/" % relay.port)
    done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    return parse_wrk(done.stdout)


def upload_file(work, size):
    """A sparse file of this size: reading it costs the sender no disk."""
    path = os.path.join(work, "upload-%d.bin" % size)
    if not os.path.exists(path) or os.path.getsize(path) != size:
        with open(path, "wb") as f:
            f.truncate(size)
    return path


def run_bulk(curl, relay, direction, streams, total, work):
    """Moves `total` bytes over `streams` parallel curl transfers; MB/s from the first start
    to the last end, and the number of transfers that did not move every byte."""
    each = total // streams
    url = "http://127.0.0.1:%d/" % relay.port
    common = [curl, "-sS", "-o", "/dev/null", "-H", "Host: " + relay.host, "-H", "Expect:",
              "-w", "%{http_code} %{size_download} %{size_upload}\n", "--max-time", "300"]
    if direction == "download":
        argv = common + [url + "bytes/%d" % each]
    else:
        argv = common + ["-T", upload_file(work, each), url + "upload"]
    began = time.monotonic()
    processes = [subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(streams)]
    failures = 0
    for process in processes:
        out, err = process.communicate()
        words = out.split()
        moved = int(words[1] if direction == "download" else words[2]) if len(words) == 3 else -1
        if process.returncode != 0 or words[:1] != ["200"] or moved != each:
            failures += 1
    seconds = time.monotonic() - began
    return {"mb_per_s": each * streams / 1e6 / seconds, "failures": failures}
