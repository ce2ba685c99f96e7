#!/bin/sh
# ctest fixture around scripts/engine.
#   engine_fixture.sh start ENGINE REASON_FILE   start the engine; when it cannot start, write
#                                                why into REASON_FILE and report "skipped" (77),
#                                                so the engine tests skip with that reason
#   engine_fixture.sh stop ENGINE                stop it again (kept running with VK_ENGINE_KEEP=1)
set -u
action=$1
engine=$2
case "$action" in
  start)
    reason_file=$3
    rm -f "$reason_file"
    if out=$("$engine" start 2>&1); then
      printf '%s\n' "$out"
      exit 0
    fi
    printf '%s\n' "$out"
    { echo "the container engine could not start (scripts/engine start):"; printf '%s\n' "$out" | tail -n 5; } > "$reason_file"
    exit 77
    ;;
  stop)
    if [ "${VK_ENGINE_KEEP:-}" = 1 ]; then echo "VK_ENGINE_KEEP=1: engine left running"; exit 0; fi
    exec "$engine" stop
    ;;
esac
echo "usage: $0 start ENGINE REASON_FILE | stop ENGINE" >&2
exit 2
