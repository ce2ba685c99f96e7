#!/usr/bin/env python3
"""Chaos soak: the real worker against the local master for VK_SOAK_SECS (default 600) while
- the master cuts every connection to the worker every 20 s (the worker reconnects),
- the master sends jobs throughout,
- a peer that is not the master floods job requests and opens and drops connections,
- bursts of silent TCP connections come and go, more than the pending-handshake slots,
- every minute, strangers with many identities hold idle ping streams, and others flood the
  heartbeat topic with signed messages, small ones and oversized ones,
- the master grants rendezvous registrations for one second only.
Prints the worker's connections, descriptors, external addresses and RSS (from its metrics
endpoint), the jobs sent and the results back, at start and every minute; then whether
its RSS stayed within a fixed budget, descriptors and connections came back, and every job the
worker accepted was reported."""
import json, os, signal, socket, subprocess, sys, tempfile, threading, time

ROOT = "@PROJECT_SOURCE_DIR@"
WORKER = "@PROJECT_BINARY_DIR@/src/worker/vellumark-worker"
sys.path.insert(0, os.path.join(ROOT, "bench/support"))
from local_network import Master, free_port, scrape, start_worker  # noqa: E402

MASTER = os.path.join(ROOT, "tools/local-master/master.mjs")
ATTACKER = os.path.join(ROOT, "tests/interop/attacker.mjs")
SECS = int(os.environ.get("VK_SOAK_SECS", "600"))
# The worker's memory budget under these attacks: a fixed ceiling, whatever strangers send.
RSS_BUDGET_MIB = float(os.environ.get("VK_SOAK_RSS_BUDGET_MIB", "64"))


def silent_burst(port, n=80, hold=5.0):
    socks = []
    for _ in range(n):
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=2))
        except OSError:
            break
    time.sleep(hold)
    for s in socks:
        s.close()


class Attacks:
    """Runs the strangers of tests/interop/attacker.mjs in the background and keeps their tallies."""

    def __init__(self):
        self.lock = threading.Lock()
        self.totals = {}
        self.running = []

    def start(self, *args):
        def run():
            try:
                out = subprocess.run(["node", ATTACKER, *map(str, args)], capture_output=True, text=True, timeout=120).stdout
                done = json.loads(out.strip().splitlines()[-1])
            except (subprocess.TimeoutExpired, ValueError, IndexError):
                return
            with self.lock:
                key = done.pop("mode") + ("_big" if done.get("bytes", 0) > 4096 * done.get("published", 1) else "")
                t = self.totals.setdefault(key, {"runs": 0})
                t["runs"] += 1
                for k, v in done.items():
                    if k != "event" and k != "identities":
                        t[k] = t.get(k, 0) + v
        th = threading.Thread(target=run, daemon=True)
        th.start()
        self.running.append(th)

    def join(self):
        for th in self.running:
            th.join(130)


def main():
    work = tempfile.mkdtemp(prefix="vk-soak-")
    job = os.path.join(work, "job.py")
    with open(job, "w") as f:
        f.write("print('soak')\n")
    master = Master(ROOT, work, ["--rendezvous-ttl", "1"], name="chaos_soak")
    worker_port, metrics_port = free_port(), free_port()
    worker = start_worker(WORKER, work, master, worker_port, metrics_port, "soak")
    worker_addr = f"/ip4/127.0.0.1/tcp/{worker_port}"
    flooders = []
    rows = []
    attacks = Attacks()

    def row(t):
        m = scrape(metrics_port) or {}
        r = {"t": int(t), "conn_in": m.get('vellumark_connections{direction="inbound"}', -1),
             "conn_out": m.get('vellumark_connections{direction="outbound"}', -1),
             "fds": m.get("process_open_fds", -1), "ext": m.get("vellumark_external_addresses", -1),
             "rss_mib": m.get("process_resident_memory_bytes", 0) / 2**20,
             "sent": master.count("job_sent"), "acked": m.get("vellumark_jobs_accepted_total", -1),
             "back": master.count("job_completed"), "rdv": master.count("rendezvous_registered"),
             "junk_to_master": master.count("relayed_junk"), "refused": sum(v for k, v in m.items() if k.startswith("vellumark_jobs_refused_total"))}
        rows.append(r)
        print("  ".join(f"{k}={v:.1f}" if isinstance(v, float) else f"{k}={v}" for k, v in r.items()), flush=True)

    print(f"== chaos soak, {SECS} s; work dir {work}", flush=True)
    start = time.monotonic()
    time.sleep(3)
    row(0)
    next_minute = 60
    tick = 0
    try:
        while time.monotonic() - start < SECS:
            time.sleep(1)
            tick += 1
            if worker.poll() is not None:
                print(f"chaos_soak: the worker ended with {worker.returncode}", flush=True)
                break
            if tick % 20 == 0:
                master.command("hangup")
            if tick % 5 == 0:
                master.command(f"jobs {job} 3 1")
            if tick % 7 == 0 and len(flooders) < 2:
                flooders.append((time.monotonic(), subprocess.Popen(
                    ["node", MASTER, "--port", "0", "--ws-port", "0", "--agent", "flooder/1.0", "--dial", worker_addr,
                     "--no-registration-needed", "--flood", "20", "--job", job],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
            for f in [f for f in flooders if time.monotonic() - f[0] > 4]:
                f[1].kill()
                f[1].wait()
                flooders.remove(f)
            target = master.worker_peer_id
            if target and tick % 60 == 30:
                attacks.start("pings", f"{worker_addr}/p2p/{target}", 16, 64, 20)
            if target and tick % 60 == 45:
                # Oversized messages on odd minutes, ones that fit on even ones.
                big = (tick // 60) % 2 == 1
                attacks.start("gossip", f"{worker_addr}/p2p/{target}", 4, 250 if big else 1000, 60000 if big else 3000)
            if tick % 10 == 0:
                threading.Thread(target=silent_burst, args=(worker_port,), daemon=True).start()
            if time.monotonic() - start >= next_minute:
                row(time.monotonic() - start)
                next_minute += 60
        attacks.join()
        time.sleep(8)  # the last jobs finish and are reported
        row(time.monotonic() - start)
    finally:
        for _, f in flooders:
            f.kill()
        alive = worker.poll() is None
        worker.send_signal(signal.SIGTERM)
        code = worker.wait(30)
        master.proc.send_signal(signal.SIGTERM)
        master.proc.wait(30)

    settled = rows[1:] if len(rows) > 2 else rows
    rss = [r["rss_mib"] for r in settled]
    conns = [r["conn_in"] + r["conn_out"] for r in settled]
    fds = [r["fds"] for r in settled]
    last = rows[-1]
    print(f"== after the first minute: RSS {min(rss):.1f}..{max(rss):.1f} MiB (spread {max(rss) - min(rss):.2f}), "
          f"connections {min(conns):.0f}..{max(conns):.0f}, descriptors {min(fds):.0f}..{max(fds):.0f}, "
          f"external addresses at most {max(r['ext'] for r in rows):.0f}")
    for name, t in sorted(attacks.totals.items()):
        print(f"== attack {name}: " + ", ".join(f"{k} {v}" for k, v in t.items()))
    minutes = max(1.0, (rows[-1]["t"] - rows[0]["t"]) / 60)
    print(f"== rendezvous registrations {last['rdv']} ({last['rdv'] / minutes:.1f} a minute, ttl granted 1 s); "
          f"junk heartbeat messages that reached the master {last['junk_to_master']}; "
          f"RSS at most {max(r['rss_mib'] for r in rows):.1f} MiB")
    print(f"== jobs: sent {last['sent']}, accepted {last['acked']:.0f}, results back {last['back']}; "
          f"flood refusals {last['refused']:.0f}; worker alive to the end: {alive}, exit {code}")
    growth = (settled[-1]["rss_mib"] - settled[0]["rss_mib"]) / max(1.0, (settled[-1]["t"] - settled[0]["t"]) / 60)
    print(f"== RSS after the first minute grew {growth:.2f} MiB a minute; budget {RSS_BUDGET_MIB:.0f} MiB")
    ok = (max(r["rss_mib"] for r in rows) <= RSS_BUDGET_MIB and fds[-1] <= fds[0] + 2 and alive and code == 0
          and last["back"] >= last["acked"])
    print("== verdict:", "within budget, every accepted job reported" if ok else "OVER budget or jobs lost (see above)")


if __name__ == "__main__":
    main()
