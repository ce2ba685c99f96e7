#!/usr/bin/env python3
"""Peer churn: the real worker, with the local master as bootstrap and master, through rounds of
new peers (fresh identities each round, tests/interop/churn.mjs) that connect, idle and leave.
Prints the worker's RSS (process_resident_memory_bytes from its metrics endpoint) before the
first round and after each round, once the peers' connections are gone, and the RSS each idle
connection costs while VK_CHURN_PEERS peers are connected (the inbound connection limit). Ends
with a job from the master, to show the worker still serves it.
  VK_CHURN_ROUNDS (default 40: 10,240 peer ids), VK_CHURN_PEERS (default 256), VK_CHURN_HOLD_SECS (default 5);
  VK_WORKER overrides the worker binary."""
import json, os, subprocess, sys, tempfile, threading, time

ROOT = "@PROJECT_SOURCE_DIR@"
WORKER = os.environ.get("VK_WORKER", "@PROJECT_BINARY_DIR@/src/worker/vellumark-worker")
sys.path.insert(0, os.path.join(ROOT, "bench/support"))
from local_network import Master, free_port, scrape, start_worker  # noqa: E402

CHURN = os.path.join(ROOT, "tests/interop/churn.mjs")
ROUNDS = int(os.environ.get("VK_CHURN_ROUNDS", "40"))
PEERS = int(os.environ.get("VK_CHURN_PEERS", "256"))
HOLD = int(os.environ.get("VK_CHURN_HOLD_SECS", "5"))
SETTLE = 5  # seconds after the peers' connections are gone
MIB = 2**20


def rss_split(pid):
    """Anonymous and file-backed resident memory in MiB (Linux), to tell heap from code pages."""
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(("RssAnon:", "RssFile:")):
                    out[line.split(":")[0]] = int(line.split()[1]) / 1024
    except OSError:
        pass
    return f"anon={out.get('RssAnon', -1):.1f} file={out.get('RssFile', -1):.1f}"


def wait_for(cond, secs):
    end = time.monotonic() + secs
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.25)
    return False


def main():
    work = tempfile.mkdtemp(prefix="vk-churn-")
    job = os.path.join(work, "job.py")
    with open(job, "w") as f:
        f.write("print('churn')\n")
    master = Master(ROOT, work, name="peer_churn")
    worker_port, metrics_port = free_port(), free_port()
    worker = start_worker(WORKER, work, master, worker_port, metrics_port, "churn")
    m = lambda: scrape(metrics_port) or {}
    inbound = lambda: m().get('vellumark_connections{direction="inbound"}', -1)
    rss = lambda: m().get("process_resident_memory_bytes", 0) / MIB
    try:
        if not wait_for(lambda: master.worker_peer_id, 30):
            sys.exit("peer_churn: the worker did not register with the master")
        target = f"/ip4/127.0.0.1/tcp/{worker_port}/p2p/{master.worker_peer_id}"
        time.sleep(2)
        base_conns = inbound()
        start_rss = rss()
        print(f"== peer churn: {ROUNDS} rounds of {PEERS} new peers ({ROUNDS * PEERS} peer ids) idling {HOLD} s; work dir {work}", flush=True)
        print(f"start                 rss_mib={start_rss:.1f} ({rss_split(worker.pid)})  fds={m().get('process_open_fds', -1):.0f}", flush=True)
        after = []
        per_conn = None
        for r in range(1, ROUNDS + 1):
            before = rss()
            proc = subprocess.Popen(["node", CHURN, target, str(PEERS), str(HOLD)], stdout=subprocess.PIPE, text=True)
            peak = {"conns": 0, "rss": 0.0}

            def watch():
                while proc.poll() is None:
                    s = m()
                    c = s.get('vellumark_connections{direction="inbound"}', 0)
                    if c > peak["conns"]:
                        peak["conns"], peak["rss"] = c, s.get("process_resident_memory_bytes", 0) / MIB
                    time.sleep(0.2)
            th = threading.Thread(target=watch, daemon=True)
            th.start()
            out, _ = proc.communicate(timeout=HOLD + 120)
            th.join()
            done = json.loads(out.strip().splitlines()[-1])
            wait_for(lambda: inbound() <= base_conns, 30)
            # The worker trims its heap a moment after connections stop closing.
            time.sleep(SETTLE)
            s = m()
            left = s.get('vellumark_connections{direction="inbound"}', -1)
            after.append(s.get("process_resident_memory_bytes", 0) / MIB)
            if r == 1 and peak["conns"] > base_conns:
                per_conn = (peak["rss"] - before) * 1024 / (peak["conns"] - base_conns)
            print(f"round {r}: connected={done['connected']} failed={done['failed']} peak_inbound={peak['conns']:.0f}"
                  f"  rss_mib={after[-1]:.1f} ({rss_split(worker.pid)})  fds={s.get('process_open_fds', -1):.0f}"
                  f"  inbound={left:.0f}", flush=True)
        if per_conn is not None:
            print(f"rss per idle connection at {PEERS} peers (first round): {per_conn:.1f} KiB", flush=True)
        growth = after[-1] - after[0]
        print(f"rss after the last round minus after the first: {growth:+.1f} MiB (goal: within 2 MiB)", flush=True)
        completed = master.count("job_completed")
        master.command(f"jobs {job} 1 1")
        served = wait_for(lambda: master.count("job_completed") > completed, 60)
        print(f"the master's job after the churn: {'reported' if served else 'NOT reported'}", flush=True)
        print(f"peer_churn: {'ok' if served and worker.poll() is None else 'FAILED'}", flush=True)
    finally:
        worker.terminate()
        worker.wait(15)
        master.proc.terminate()
        master.proc.wait(15)


if __name__ == "__main__":
    main()
