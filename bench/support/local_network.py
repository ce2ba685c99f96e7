"""What the benchmark scripts that drive the real worker share: the local master under --control
with its JSON events counted, the worker started against it with a metrics endpoint, and that
endpoint read back."""
import json, os, socket, subprocess, sys, threading, urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(port):
    """The metrics endpoint's series as {name: value}; None when it does not answer."""
    out = {}
    try:
        text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5).read().decode()
    except OSError:
        return None
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            out[name] = float(value)
    return out


class Master:
    """tools/local-master/master.mjs under --control; its JSON events are counted as they arrive
    (junk on the heartbeat topic as "relayed_junk"), the worker's peer id kept once it registers."""

    def __init__(self, root, work, extra_args=(), name="bench"):
        self.events = {}
        self.lock = threading.Lock()
        self.listening = threading.Event()
        self.worker_peer_id = None
        self.proc = subprocess.Popen(
            ["node", os.path.join(root, "tools/local-master/master.mjs"), "--port", "0", "--ws-port", "0",
             "--key-file", os.path.join(work, "master.key"), "--control", "--print-json", *extra_args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(os.path.join(work, "master.err"), "w"),
            text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        if not self.listening.wait(30):
            sys.exit(f"{name}: the local master did not start")

    def _read(self):
        for line in self.proc.stdout:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            kind = e.get("event")
            if kind == "error" and e.get("context") == "heartbeat topic":
                kind = "relayed_junk"
            with self.lock:
                self.events[kind] = self.events.get(kind, 0) + 1
            if kind == "register_received":
                self.worker_peer_id = e.get("worker_peer_id")
            if kind == "listening":
                self.peer_id, self.port = e["peer_id"], e["tcp_port"]
                self.listening.set()

    def count(self, name):
        with self.lock:
            return self.events.get(name, 0)

    def command(self, line):
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


def start_worker(binary, work, master, worker_port, metrics_port, token):
    """The worker with its own key and log in `work`, the master as bootstrap and pinned master,
    jobs run directly (no engine)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "NO_COLOR": "1",
           "WORKER_BOOTSTRAP_ADDR": f"/ip4/127.0.0.1/tcp/{master.port}", "WORKER_MASTER_PEER_ID": master.peer_id,
           "WORKER_AUTH_TOKEN": token, "WORKER_METRICS_ADDR": f"127.0.0.1:{metrics_port}",
           "WORKER__P2P_TCP_ADDR": f"/ip4/0.0.0.0/tcp/{worker_port}",
           "WORKER_KEYPAIR_PATH": os.path.join(work, "worker.key"),
           "DOCKER_HOST": "unix:///nonexistent", "VELLUMARK_LOG": "info"}
    return subprocess.Popen([binary], env=env, cwd=work, stdout=open(os.path.join(work, "worker.log"), "w"),
                            stderr=subprocess.STDOUT)
