#!/usr/bin/env bash
# Installs the build into a staging prefix and checks the installed systemd unit.
set -euo pipefail
build=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not installed: skipped"; exit 77; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
unit="$stage/lib/systemd/system/vellumark-worker.service"
grep -qx "ExecStart=$stage/bin/vellumark-worker" "$unit"
test -x "$stage/bin/vellumark-worker"
test -f "$stage/share/doc/vellumark-worker/worker.env.example"
test -f "$stage/lib/sysusers.d/vellumark-worker.conf"
test -f "$stage/share/man/man8/vellumark-worker.8"
test -f "$stage/share/vellumark-worker/prometheus/vellumark-worker.rules.yml"
# verify prints its findings on stderr and may exit 0 with them; any finding fails.
out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$unit" 2>&1) || { echo "$out"; exit 1; }
if [[ -n $out ]]; then echo "$out"; exit 1; fi
echo "unit verified: $unit"
