#!/usr/bin/env bash
# Prometheus for real: Debian's prometheus scrapes a worker (this build's binary, jobs run
# directly) that ran one job for the local master, with the shipped alert rules loaded; the job
# counters are read back through Prometheus's query API. Loopback only.
# Skipped (77) where prometheus or node is not installed.
set -euo pipefail
src=$1
worker=$2
say() { echo "prometheus test: $*"; }
fail() { say "FAILED: $*"; exit 1; }
for tool in prometheus node python3 curl; do
  command -v "$tool" >/dev/null || { say "$tool not installed: skipped"; exit 77; }
done
[[ -d $src/tools/local-master/node_modules ]] || { say "the local master's node_modules are missing: skipped"; exit 77; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
show_logs() {
  for f in master.jsonl master.err worker.log prometheus.log; do echo "--- $f"; tail -n 30 "$work/$f" || true; done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for() {  # SECONDS COMMAND...
  local seconds=$1; shift
  for _ in $(seq 1 $((seconds * 5))); do "$@" && return 0; sleep 0.2; done
  return 1
}

printf 'print("scraped")\n' > "$work/job.py"
node "$src/tools/local-master/master.mjs" --port 0 --ws-port 0 --key-file "$work/master.key" \
  --job "$work/job.py" --job-id prometheus-job --print-json >"$work/master.jsonl" 2>"$work/master.err" &
pids+=($!)
wait_for 30 grep -q '"event":"listening"' "$work/master.jsonl" || { show_logs; fail "the local master did not start"; }
read -r master_id master_port < <(python3 -c 'import json,sys
for l in open(sys.argv[1]):
    e=json.loads(l)
    if e.get("event")=="listening": print(e["peer_id"], e["tcp_port"]); break' "$work/master.jsonl")

metrics_port=$(free_port) p2p_port=$(free_port)
(cd "$work" && exec env -u DOCKER_HOST WORKER_KEYPAIR_PATH="$work/worker.keypair" WORKER_AUTH_TOKEN=prometheus-test \
  WORKER_BOOTSTRAP_ADDR="/ip4/127.0.0.1/tcp/$master_port" WORKER_MASTER_PEER_ID="$master_id" \
  WORKER__P2P_TCP_ADDR="/ip4/127.0.0.1/tcp/$p2p_port" WORKER_METRICS_ADDR="127.0.0.1:$metrics_port" NO_COLOR=1 \
  "$worker" >"$work/worker.log" 2>&1) &
pids+=($!)
wait_for 60 grep -q '"event":"job_completed"' "$work/master.jsonl" || { show_logs; fail "the job did not finish"; }

# The scrape job's name is the one the alert rules select.
prom_port=$(free_port)
cat > "$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $src/packaging/vellumark-worker.rules.yml
scrape_configs:
  - job_name: vellumark-worker
    static_configs:
      - targets: ['127.0.0.1:$metrics_port']
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prom_port" --log.level=warn >"$work/prometheus.log" 2>&1 &
pids+=($!)

# The value of an instant query with one result, or nothing.
query() {
  local answer
  answer=$(curl -fsS --max-time 5 "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" 2>/dev/null) ||
    return 0  # not listening yet
  python3 -c 'import json,sys
r=json.loads(sys.argv[1])["data"]["result"]
if len(r)==1: print(r[0]["value"][1])' "$answer"
}
expect() {  # QUERY VALUE: waits until the query gives VALUE
  local got=''
  for _ in $(seq 1 150); do
    got=$(query "$1" || true)
    [[ $got == "$2" ]] && { say "ok: $1 = $2"; return 0; }
    sleep 0.2
  done
  show_logs
  fail "$1: expected $2, got '${got}'"
}
expect 'up{job="vellumark-worker"}' 1
expect 'vellumark_jobs_received_total{job="vellumark-worker"}' 1
expect 'vellumark_jobs_accepted_total{job="vellumark-worker"}' 1
expect 'vellumark_jobs_succeeded_total{job="vellumark-worker"}' 1
expect 'vellumark_jobs_failed_total{job="vellumark-worker"}' 0
expect 'vellumark_job_duration_seconds_count{job="vellumark-worker"}' 1
expect 'vellumark_master_registered{job="vellumark-worker"}' 1
expect 'process_open_fds{job="vellumark-worker"} < bool process_max_fds{job="vellumark-worker"}' 1
# The shipped rules are loaded and none of them fires for a healthy worker.
rules=$(curl -fsS "http://127.0.0.1:$prom_port/api/v1/rules" | python3 -c 'import json,sys
g=json.load(sys.stdin)["data"]["groups"]
print(sum(len(x["rules"]) for x in g), sum(1 for x in g for r in x["rules"] if r.get("health")!="ok"))')
[[ $rules == "6 0" ]] || fail "rules loaded and healthy: expected '6 0', got '$rules'"
say "ok: the 6 alert rules are loaded and evaluate"
firing=$(curl -fsS "http://127.0.0.1:$prom_port/api/v1/alerts" | python3 -c 'import json,sys
print(len(json.load(sys.stdin)["data"]["alerts"]))')
[[ $firing == 0 ]] || fail "$firing alerts pending or firing for a healthy worker"
say "passed"
