#!/usr/bin/env python3
"""Starts a service's ExecStart the way systemd would, where systemd is not running (a container):
a clean environment with the unit's Environment= entries, then its EnvironmentFile= (which
overrides them), the StateDirectory= made with its mode, the WorkingDirectory=, and the
CapabilityBoundingSet= and NoNewPrivileges= applied with setpriv. Output goes to LOG.

    run_unit.py UNIT LOG PIDFILE      starts it in the background and writes its pid
"""
import os
import shlex
import subprocess
import sys

CAPS_PREFIX = "CAP_"


def unit_settings(path):
    settings = []
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if not line or line[0] in "#;" or line.startswith("[") or "=" not in line:
            continue
        key, value = line.split("=", 1)
        settings.append((key.strip(), value.strip()))
    return settings


def expand(value):
    # The specifiers a system service's unit uses here.
    return value.replace("%S", "/var/lib").replace("%t", "/run").replace("%%", "%")


def environment_file(path):
    """KEY=VALUE lines; # and ; start comments; quotes around a whole value are removed."""
    env = {}
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if not line or line[0] in "#;" or "=" not in line:
            continue
        key, value = line.split("=", 1)
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
        env[key.strip()] = value
    return env


def main():
    unit, log, pidfile = sys.argv[1:4]
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin", "LANG": "C.UTF-8"}
    files, exec_start, workdir, caps, no_new_privs = [], None, "/", None, False
    state_mode = "0755"
    state_dirs = []
    for key, value in unit_settings(unit):
        if key == "Environment":
            for entry in shlex.split(value):
                k, v = entry.split("=", 1)
                env[k] = expand(v)
        elif key == "EnvironmentFile":
            files.append(value)
        elif key == "ExecStart":
            exec_start = shlex.split(expand(value))
        elif key == "WorkingDirectory":
            workdir = expand(value)
        elif key == "StateDirectory":
            state_dirs += value.split()
        elif key == "StateDirectoryMode":
            state_mode = value
        elif key == "CapabilityBoundingSet":
            caps = [c for c in value.split() if c.startswith(CAPS_PREFIX)]
        elif key == "NoNewPrivileges":
            no_new_privs = value == "yes"
    for f in files:
        optional = f.startswith("-")
        f = f.lstrip("-")
        if optional and not os.path.exists(f):
            continue
        env.update(environment_file(f))
    for d in state_dirs:
        os.makedirs(f"/var/lib/{d}", exist_ok=True)
        os.chmod(f"/var/lib/{d}", int(state_mode, 8))
    argv = list(exec_start)
    if caps is not None or no_new_privs:
        wrap = ["setpriv"]
        if caps is not None:
            names = ",".join("+" + c[len(CAPS_PREFIX):].lower() for c in caps)
            wrap.append("--bounding-set=-all" + ("," + names if names else ""))
        if no_new_privs:
            wrap.append("--no-new-privs")
        argv = wrap + ["--"] + argv
    out = open(log, "ab")
    proc = subprocess.Popen(argv, env=env, cwd=workdir, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                            start_new_session=True)
    with open(pidfile, "w", encoding="utf-8") as f:
        f.write(f"{proc.pid}\n")


if __name__ == "__main__":
    main()
