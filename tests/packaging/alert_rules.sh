#!/usr/bin/env bash
# The shipped Prometheus alert rules: promtool's check and their unit tests
# (packaging/vellumark-worker.rules.test.yml). Skipped (77) where promtool is not installed.
set -euo pipefail
command -v promtool >/dev/null || { echo "promtool not installed: skipped"; exit 77; }
cd "$1"
promtool check rules vellumark-worker.rules.yml
promtool test rules vellumark-worker.rules.test.yml
