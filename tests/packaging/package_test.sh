#!/usr/bin/env bash
# The Debian package where it will run. scripts/package builds it twice from this build's worker
# (the changelog's version, checked with lintian, and a higher one), then a container made from
# the local engine's Debian 12 base image (host network: the local master runs on this machine):
#   install   apt installs the package; files, modes, conffile, the job account, the unit not
#             enabled; systemd-analyze verify on the installed unit (systemd comes with the package)
#   run       the installed worker, started as its unit says with the installed settings file
#             (edited as an operator would), registers with the local master (the time from
#             apt install to that is printed) and runs a job as the job account, whose report
#             the master leaves unanswered: it stays kept on disk
#   upgrade   the key, the kept report and the edited settings file stay
#   remove    they still stay; reinstalled, the worker keeps its peer id and delivers the report
#   purge     settings, key and reports are gone
# Skips (77) without root, podman, debhelper, lintian, node or the engine.
set -euo pipefail
src=$1
build=$2
say() { echo "package test: $*"; }
skip() { say "skipped: $*"; exit 77; }
fail() { say "FAILED: $*"; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "needs root"
for tool in podman dpkg-buildpackage dh lintian node python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup)"
done
[[ -d $src/tools/local-master/node_modules ]] || skip "the local master's node_modules are missing (scripts/setup)"
if [[ -n ${VK_ENGINE_SKIP_FILE:-} && -f $VK_ENGINE_SKIP_FILE ]]; then skip "$(head -n1 "$VK_ENGINE_SKIP_FILE")"; fi
"$src/scripts/engine" status >/dev/null || skip "the container engine is not running (scripts/engine start)"

engine() { "$src/scripts/engine" podman "$@"; }
work=$(mktemp -d /var/tmp/vk-package-test.XXXXXX)
ctr=vk-package-test-$$
master_pid=''
stop_master() {
  if [[ -n $master_pid ]]; then kill -TERM "$master_pid" 2>/dev/null || true; wait "$master_pid" 2>/dev/null || true; fi
  master_pid=''
}
v2_pid=''
cleanup() {
  if [[ -n $v2_pid ]]; then wait "$v2_pid" 2>/dev/null || true; fi
  stop_master
  engine rm -f -t 0 "$ctr" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- the packages ---
export VK_BUILD_DIR=$build VK_PACKAGE_NO_BUILD=1 DEB_BUILD_OPTIONS=noddebs
# The first is left in the build's deb/ directory: CI keeps it.
v1_deb=$("$src/scripts/package" "$build/deb" | tee "$work/package-v1.log" | tail -n1) ||
  { cat "$work/package-v1.log"; fail "scripts/package"; }
cat "$work/package-v1.log"
v1=$(dpkg-deb -f "$v1_deb" Version)
# The second is built while the container installs and runs the first.
VK_PACKAGE_VERSION="$v1+upgrade1" VK_PACKAGE_NO_LINT=1 "$src/scripts/package" "$work/v2" >"$work/package-v2.log" 2>&1 &
v2_pid=$!
cp "$src/tests/packaging/run_unit.py" "$work/"
printf 'import os, pwd\nprint("job ran as", pwd.getpwuid(os.getuid()).pw_name)\n' > "$work/job.py"
chmod -R a+rX "$work"

# --- a local master on the host ---
token=package-test-token
start_master() {  # extra arguments go to the master; sets master_id and master_port
  : > "$work/master.jsonl"
  node "$src/tools/local-master/master.mjs" --port 0 --ws-port 0 --key-file "$work/master.key" \
    --expect-token "$token" --print-json "$@" >"$work/master.jsonl" 2>>"$work/master.err" &
  master_pid=$!
  for _ in $(seq 1 150); do
    grep -q '"event":"listening"' "$work/master.jsonl" && break
    kill -0 "$master_pid" 2>/dev/null || { cat "$work/master.err"; fail "the local master did not start"; }
    sleep 0.2
  done
  read -r master_id master_port < <(python3 -c 'import json,sys
for l in open(sys.argv[1]):
    e=json.loads(l)
    if e.get("event")=="listening": print(e["peer_id"], e["tcp_port"]); break' "$work/master.jsonl")
  [[ -n ${master_port:-} ]] || fail "the local master did not say where it listens"
}
# The first master event NAME with FIELD == VALUE (FIELD may be empty), as JSON; waits SECONDS.
wait_event() {
  local name=$1 field=$2 value=$3 seconds=$4 e
  for _ in $(seq 1 $((seconds * 5))); do
    e=$(python3 - "$work/master.jsonl" "$name" "$field" "$value" <<'PY'
import json, sys
path, name, field, value = sys.argv[1:5]
for l in open(path):
    try: e = json.loads(l)
    except ValueError: continue
    if e.get("event") == name and (not field or str(e.get(field)).lower() == value):
        print(json.dumps(e)); break
PY
)
    [[ -n $e ]] && { echo "$e"; return 0; }
    sleep 0.2
  done
  return 1
}
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# --- the container ---
in_ctr() { engine exec "$ctr" bash -euo pipefail -c "$1"; }
check() {  # DESCRIPTION COMMAND: the command runs in the container and must succeed
  in_ctr "$2" || fail "$1"
  say "ok: $1"
}
apt_in_ctr() { in_ctr "DEBIAN_FRONTEND=noninteractive apt-get $* -y -qq --no-install-recommends >/dev/null"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
worker_log=/var/log/vellumark-worker.log
start_worker() {
  in_ctr "python3 /pkg/run_unit.py /lib/systemd/system/vellumark-worker.service $worker_log /run/vellumark-worker.pid"
}
stop_worker() {
  in_ctr 'pid=$(cat /run/vellumark-worker.pid); kill -TERM "$pid"
          for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.1; done; exit 1' ||
    fail "the worker did not stop on SIGTERM"
}
show_logs() {
  echo "--- worker log"; in_ctr "cat $worker_log" 2>/dev/null || true
  echo "--- master events"; cat "$work/master.jsonl" || true
}

# Its first process reaps orphans, as an init would: the worker outlives the launcher that starts it.
engine run -d --name "$ctr" --network host -v "$work:/pkg:ro" docker.io/library/python:3.11-slim \
  python3 -c 'import os, time
while True:
    try: os.wait()
    except ChildProcessError: time.sleep(0.2)' >/dev/null
in_ctr 'apt-get update -qq'

# install
start_master --job "$work/job.py" --job-id package-job --drop-completed 1000
t0=$(date +%s.%N)
cp "$v1_deb" "$work/"
apt_in_ctr install "/pkg/$(basename "$v1_deb")"
t_installed=$(date +%s.%N)
check "the worker binary, root's, 0755" 'test "$(stat -c "%a %U" /usr/bin/vellumark-worker)" = "755 root"'
check "the settings file: root's, 0600, a conffile" '
  test "$(stat -c "%a %U %G" /etc/vellumark-worker/worker.env)" = "600 root root"
  dpkg-query -W -f="\${Conffiles}\n" vellumark-worker | grep -q "^ /etc/vellumark-worker/worker.env "'
check "the settings file names the job account" 'grep -qx WORKER_JOB_USER=vellumark-job /etc/vellumark-worker/worker.env'
check "the job account: a system account without login or home" '
  IFS=: read -r _ _ uid _ _ home shell < <(getent passwd vellumark-job)
  test "$uid" -lt 1000 && test "$home" = /nonexistent && test "$shell" = /usr/sbin/nologin'
check "the unit, the sysusers file, the manual, copyright, changelog and alert rules" '
  test -f /lib/systemd/system/vellumark-worker.service
  test -f /usr/lib/sysusers.d/vellumark-worker.conf
  test -f /usr/share/man/man8/vellumark-worker.8.gz
  test -f /usr/share/doc/vellumark-worker/copyright
  test -f /usr/share/doc/vellumark-worker/changelog.Debian.gz
  test -f /usr/share/doc/vellumark-worker/README.md
  test -f /usr/share/vellumark-worker/prometheus/vellumark-worker.rules.yml'
check "the unit is not enabled before the settings are filled in" \
  '! systemctl is-enabled --quiet vellumark-worker.service'
check "systemd-analyze verify finds nothing in the installed unit" '
  out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no /lib/systemd/system/vellumark-worker.service 2>&1) || { echo "$out"; exit 1; }
  [[ -z $out ]] || { echo "$out"; exit 1; }'

# run: the operator fills in the settings file
metrics_port=$(free_port)
in_ctr "sed -i -e 's|^WORKER_BOOTSTRAP_ADDR=.*|WORKER_BOOTSTRAP_ADDR=/ip4/127.0.0.1/tcp/$master_port|' \
  -e 's|^#WORKER_MASTER_PEER_ID=.*|WORKER_MASTER_PEER_ID=$master_id|' \
  -e 's|^#WORKER_AUTH_TOKEN=.*|WORKER_AUTH_TOKEN=$token|' \
  -e 's|^WORKER_METRICS_ADDR=.*|WORKER_METRICS_ADDR=127.0.0.1:$metrics_port|' /etc/vellumark-worker/worker.env"
t_started=$(date +%s.%N)
start_worker
reg=$(wait_event register_received accepted true 60) || { show_logs; fail "the installed worker did not register"; }
t_registered=$(date +%s.%N)
worker_id=$(field "$reg" peer_id)
python3 -c "print(f'package test: apt install {$t_installed - $t0:.1f} s (dependencies downloaded), start to registered \
{$t_registered - $t_started:.1f} s; registered {$t_registered - $t0:.1f} s after apt install began (checks included)')"
done_v1=$(wait_event job_completed job_id package-job 60) || { show_logs; fail "the job did not finish"; }
[[ $(field "$done_v1" output) == *"job ran as vellumark-job"* ]] || { show_logs; fail "the job did not run as vellumark-job"; }
say "ok: the job ran as vellumark-job"
in_ctr 'for _ in $(seq 1 50); do ls /var/lib/vellumark-worker/reports/*.report >/dev/null 2>&1 && exit 0; sleep 0.1; done; exit 1' ||
  { show_logs; fail "the unanswered report was not kept on disk"; }
stop_worker
stop_master
state_sum='cd /var/lib/vellumark-worker && sha256sum worker.keypair reports/*.report'
in_ctr "$state_sum" > "$work/state.sum"
check "the node key and the reports: root's, 0600 in 0700 directories" '
  test "$(stat -c "%a %U" /var/lib/vellumark-worker /var/lib/vellumark-worker/reports /var/lib/vellumark-worker/worker.keypair)" = "$(printf "700 root\n700 root\n600 root")"'

kept() {  # what an upgrade and a remove keep
  check "$1: the node key and the kept report" "diff <($state_sum) /pkg/state.sum"
  check "$1: the edited settings file, still 0600" "
    grep -qx 'WORKER_AUTH_TOKEN=$token' /etc/vellumark-worker/worker.env
    test \"\$(stat -c %a /etc/vellumark-worker/worker.env)\" = 600"
}
# The digests go where the container can read them.
chmod a+r "$work/state.sum"

# upgrade
wait "$v2_pid" || { cat "$work/package-v2.log"; fail "scripts/package (second version)"; }
v2_pid=''
v2_deb=$(tail -n1 "$work/package-v2.log")
dpkg --compare-versions "$(dpkg-deb -f "$v2_deb" Version)" gt "$v1" || fail "the second package is not newer"
chmod -R a+rX "$work/v2"
apt_in_ctr install "/pkg/v2/$(basename "$v2_deb")"
check "upgraded" "test \"\$(dpkg-query -W -f='\${Version}' vellumark-worker)\" = '$(dpkg-deb -f "$v2_deb" Version)'"
kept "after the upgrade"

# remove
apt_in_ctr remove vellumark-worker
check "removed: the binary is gone, the settings file stays" \
  '! test -e /usr/bin/vellumark-worker && dpkg-query -W -f="\${db:Status-Status}" vellumark-worker | grep -qx config-files'
kept "after remove"

# installed again: the same peer id delivers the report the first version kept
start_master
in_ctr "sed -i 's|^WORKER_BOOTSTRAP_ADDR=.*|WORKER_BOOTSTRAP_ADDR=/ip4/127.0.0.1/tcp/$master_port|' /etc/vellumark-worker/worker.env"
apt_in_ctr install "/pkg/v2/$(basename "$v2_deb")"
start_worker
reg=$(wait_event register_received accepted true 60) || { show_logs; fail "the reinstalled worker did not register"; }
[[ $(field "$reg" peer_id) == "$worker_id" ]] || fail "the reinstalled worker has another peer id"
wait_event job_completed job_id package-job 60 >/dev/null || { show_logs; fail "the kept report was not delivered"; }
say "ok: reinstalled, the worker kept its peer id and delivered the kept report"
stop_worker

# purge
apt_in_ctr purge vellumark-worker
check "purged: settings, key and reports are gone" \
  '! test -e /etc/vellumark-worker && ! test -e /var/lib/vellumark-worker && ! dpkg-query -W vellumark-worker 2>/dev/null | grep -q .'
# Debian leaves system accounts in place: files they own may remain elsewhere.
check "purged: the job account stays, as Debian leaves system accounts" 'getent passwd vellumark-job >/dev/null'
say "passed"
