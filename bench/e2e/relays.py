"""Starting the processes of the end-to-end benchmark: the local server, the tunnel (the real
gateway and client) and the two-hop HAProxy chain; and what /proc says about them."""
import ctypes
import os
import signal
import socket
import subprocess
import time
import http.client

SUBDOMAIN = "bench"
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # PR_SET_PDEATHSIG: a benchmark that crashes or is killed leaves no relay behind.
    _libc.prctl(1, signal.SIGKILL)


def spawn(argv, log_path):
    with open(log_path, "ab") as log:
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                preexec_fn=_die_with_parent)


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


def stop(process, sig=signal.SIGTERM, limit=30):
    if process.poll() is not None:
        return
    # A program run under a tracer gets the signal itself: strace with an output file blocks
    # fatal signals, and writes its table only once the traced program has ended.
    children = _children(process.pid)
    for child in children:
        try:
            os.kill(child, sig)
        except OSError:
            pass
    if children:
        try:
            process.wait(limit)
            return
        except subprocess.TimeoutExpired:
            pass
    process.send_signal(sig)
    try:
        process.wait(limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def read_ports_file(path, process, limit=10.0):
    """NAME=PORT lines, once the file exists whole (writers rename it into place)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and process.poll() is None:
        if os.path.exists(path):
            with open(path) as f:
                return {k: int(v) for k, v in (line.strip().split("=", 1) for line in f if "=" in line)}
        time.sleep(0.02)
    raise RuntimeError("no ports file at %s (see the logs beside it)" % path)


def answers(port, host, limit=10.0):
    """True once GET / through the port gives 200 with this Host."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            conn.request("GET", "/", headers={"Host": host})
            status = conn.getresponse().status
            conn.close()
            if status == 200:
                return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def cpu_seconds(pid):
    """User plus system time of a process and all its threads, from /proc/PID/stat."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def haproxy_config(template, listen_port, next_port):
    with open(template) as f:
        text = f.read()
    for key, value in (("@LISTEN_PORT@", listen_port), ("@LOCAL_PORT@", next_port),
                       ("@MAXCONN@", 4096), ("@MAXPIPES@", 1024)):
        text = text.replace(key, str(value))
    return text


class Relay:
    """One way from a visitor to the local server: a public port, the Host to send, and the
    processes whose CPU is the relay's cost (none for the direct way)."""

    def __init__(self, name, port, host, processes=()):
        self.name, self.port, self.host = name, port, host
        self.processes = list(processes)  # (label, Popen)

    def cpu(self):
        return {label: cpu_seconds(p.pid) for label, p in self.processes}

    def alive(self):
        return all(p.poll() is None for _, p in self.processes)

    def stop(self):
        for _, process in reversed(self.processes):
            stop(process)


def start_local_server(node, script, work):
    ports = os.path.join(work, "local.ports")
    if os.path.exists(ports):
        os.unlink(ports)
    process = spawn([node, script, ports], os.path.join(work, "local.log"))
    return process, read_ports_file(ports, process)["http"]


def start_tunnel(bin_dir, local_port, work, gateway_prefix=(), inspect="off", name="tunnel", gateway_binary=None):
    """The gateway on free ports and the client registered with it as SUBDOMAIN; `inspect` is
    the gateway's --inspect ("off", or "127.0.0.1:0" for its request inspector on a free port;
    None for a gateway from before the option). `gateway_binary` replaces bin_dir's gateway."""
    os.makedirs(work, exist_ok=True)
    ports_path = os.path.join(work, "gateway.ports")
    if os.path.exists(ports_path):
        os.unlink(ports_path)
    binary = gateway_binary or os.path.join(bin_dir, "quillmoor-gateway")
    inspecting = ["--inspect", inspect] if inspect is not None else []
    gateway = spawn(list(gateway_prefix) + [binary, "--control-port", "0", "--http-port", "0", "--auth-port", "0"] +
                    inspecting + ["--ports-file", ports_path],
                    os.path.join(work, "gateway.log"))
    ports = read_ports_file(ports_path, gateway, 60 if gateway_prefix else 10)
    client = spawn([os.path.join(bin_dir, "quillmoor-tunnel"), "-gateway", "127.0.0.1:%d" % ports["control"],
                    "-subdomain", SUBDOMAIN, str(local_port)], os.path.join(work, "client.log"))
    relay = Relay(name, ports["http"], "%s.localhost:%d" % (SUBDOMAIN, ports["http"]),
                  [("gateway", gateway), ("client", client)])
    if not answers(relay.port, relay.host, 60 if gateway_prefix else 10):
        relay.stop()
        raise RuntimeError("the tunnel did not answer; see %s/gateway.log and client.log" % work)
    return relay


def start_haproxy_chain(haproxy, http_template, tcp_template, local_port, work):
    """An HTTP-mode hop in front of a TCP-mode hop with splice, each its own process."""
    tcp_port, http_port = free_port(), free_port()
    processes = []
    for label, template, listen, nxt in (("tcp hop", tcp_template, tcp_port, local_port),
                                         ("http hop", http_template, http_port, tcp_port)):
        config = os.path.join(work, "haproxy-%s.cfg" % label.split()[0])
        with open(config, "w") as f:
            f.write(haproxy_config(template, listen, nxt))
        processes.insert(0, (label, spawn([haproxy, "-db", "-f", config],
                                          os.path.join(work, "haproxy-%s.log" % label.split()[0]))))
    relay = Relay("chain", http_port, "%s.localhost:%d" % (SUBDOMAIN, http_port), processes)
    if not answers(relay.port, relay.host):
        relay.stop()
        raise RuntimeError("the HAProxy chain did not answer; see %s/haproxy-*.log" % work)
    return relay
