#!/usr/bin/env python3
"""Instructions per kept-alive request in the gateway, counted by callgrind (deterministic,
unlike CPU time on a shared machine): the gateway runs under valgrind twice, with a small and
a larger number of GETs on one kept-alive connection, and the difference is divided by the
difference in requests, so start-up and registration do not count. --baseline-gateway runs a
gateway from an earlier commit the same way, beside it. Needs valgrind (not in bench/run.sh's
packages: EXTRA_PACKAGES=valgrind scripts/setup.sh installs it).

    bench/e2e/instructions.py --baseline-gateway /tmp/before/build/bin/quillmoor-gateway
"""
import argparse
import os
import re
import socket

import relays


def parse_args():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin-dir", default=os.path.join(root, "build", "bin"))
    p.add_argument("--work", default=os.path.join(root, "build", "bench-work", "instructions"))
    p.add_argument("--baseline-gateway", default="", help="a gateway built from an earlier commit (no --inspect)")
    p.add_argument("--requests", type=int, nargs=2, default=(100, 600), metavar=("FEW", "MANY"))
    p.add_argument("--valgrind", default="valgrind")
    p.add_argument("--node", default="node")
    p.add_argument("--server", default=os.path.join(root, "bench", "e2e", "local_server.js"))
    return p.parse_args()


def read_response(conn):
    """One response with a Content-Length body, as the local server sends for GET /."""
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            raise RuntimeError("the gateway closed the kept-alive connection")
        data += chunk
        end = data.find(b"\r\n\r\n")
        if end < 0:
            continue
        length = re.search(rb"(?im)^content-length:\s*(\d+)", data[:end])
        if length is None:
            raise RuntimeError("a response without Content-Length")
        if len(data) >= end + 4 + int(length.group(1)):
            return


def counted_run(settings, binary, inspect, local_port, requests, work):
    """Instructions the gateway ran in all, with `requests` GETs on one kept-alive connection."""
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "callgrind.out")
    tunnel = relays.start_tunnel(settings.bin_dir, local_port, work, inspect=inspect, gateway_binary=binary,
                                 gateway_prefix=[settings.valgrind, "--tool=callgrind", "--callgrind-out-file=" + out])
    try:
        request = ("GET / HTTP/1.1\r\nHost: %s\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n" % tunnel.host).encode()
        with socket.create_connection(("127.0.0.1", tunnel.port), timeout=30) as conn:
            for _ in range(requests):
                conn.sendall(request)
                read_response(conn)
    finally:
        tunnel.stop()  # callgrind writes its counts when the gateway ends
    with open(out) as f:
        for line in f:
            if line.startswith("summary:"):
                return int(line.split()[1])
    raise RuntimeError("no summary in %s" % out)


def main():
    settings = parse_args()
    os.makedirs(settings.work, exist_ok=True)
    server, local_port = relays.start_local_server(settings.node, settings.server, settings.work)
    gateways = [("gateway", os.path.join(settings.bin_dir, "quillmoor-gateway"), "off")]
    if settings.baseline_gateway:
        gateways.insert(0, ("before", settings.baseline_gateway, None))
    try:
        few, many = settings.requests
        for name, binary, inspect in gateways:
            counts = [counted_run(settings, binary, inspect, local_port, n, os.path.join(settings.work, "%s-%d" % (name, n)))
                      for n in (few, many)]
            print("%-8s %8.0f instructions per kept-alive request" % (name, (counts[1] - counts[0]) / (many - few)))
    finally:
        relays.stop(server)


if __name__ == "__main__":
    main()
