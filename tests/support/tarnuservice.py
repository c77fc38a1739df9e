#!/usr/bin/env python3
"""tarnu-service for the tests (CTest fixtures TarnuService, TarnuServicePG).

    tarnuservice.py start STATEDIR PROGRAM STORESTATE [DATABASE-STATE]
    tarnuservice.py stop STATEDIR

start: runs PROGRAM (tarnu-service) on a free loopback port with its data in
STATEDIR/data and the keys of the tarnu-store whose state file is
STORESTATE/state.json (tarnustore.py), and, given DATABASE-STATE, on the
PostgreSQL whose state pgserver.py wrote there. It writes
STATEDIR/state.json: {"baseURL", "program", "data", "database", "log"}.
stop: SIGTERM to it (SIGKILL after 10 s) and removes STATEDIR.
Standard library only.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

READY = "tarnu-service listening on "


def start(statedir, program, storestate, dbstate=None):
    stop(statedir)
    os.makedirs(statedir, mode=0o700)
    with open(os.path.join(storestate, "state.json")) as f:
        store = json.load(f)
    keys = os.path.join(statedir, "store-keys")
    fd = os.open(keys, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(f"R2_ENDPOINT={store['endpoint']}\nR2_ACCESS_KEY_ID={store['accessKeyId']}\n"
                f"R2_SECRET_ACCESS_KEY={store['secretAccessKey']}\nR2_BUCKET={store['bucket']}\n")
    data = os.path.join(statedir, "data")
    # Every test signs in from 127.0.0.1, many at once: the limit meant for one
    # address's sign-ins is raised so that the suites do not trip it.
    arguments = [program, "--data", data, "--listen", "127.0.0.1:0", "--store-keys", keys,
                 "--sign-ins-per-minute", "100000"]
    database = ""
    if dbstate:
        with open(os.path.join(dbstate, "state.json")) as f:
            database = json.load(f)["url"]
        arguments += ["--database", database]
    out_path = os.path.join(statedir, "server.out")
    log_path = os.path.join(statedir, "server.log")
    with open(out_path, "wb") as out, open(log_path, "wb") as log:
        process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=out, stderr=log, start_new_session=True)
    with open(os.path.join(statedir, "server.pid"), "w") as f:
        f.write(str(process.pid))
    base = None
    deadline = time.monotonic() + 30
    while base is None and time.monotonic() < deadline:
        with open(out_path) as f:
            for line in f:
                if line.startswith(READY) and line.endswith("\n"):
                    base = line[len(READY):].strip()
        if base is None:
            if process.poll() is not None:
                raise RuntimeError(f"tarnuservice: tarnu-service exited early (status {process.returncode})")
            time.sleep(0.05)
    if base is None:
        raise RuntimeError("tarnuservice: tarnu-service did not say it listens in time")
    state = {"baseURL": base, "program": program, "data": data, "database": database, "log": log_path,
             "storeKeys": keys}
    path = os.path.join(statedir, "state.json")
    with open(path + ".tmp", "w") as f:
        json.dump(state, f, indent=1)
    os.replace(path + ".tmp", path)
    print(f"tarnuservice: {base}")


def stop(statedir):
    if not os.path.isdir(statedir):
        return 0
    try:
        with open(os.path.join(statedir, "server.pid")) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        pid = None
    if pid is not None:
        try:
            os.killpg(pid, signal.SIGTERM)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                os.killpg(pid, 0)
                time.sleep(0.05)
            os.killpg(pid, signal.SIGKILL)
            print("tarnuservice: tarnu-service had to be killed", file=sys.stderr)
        except ProcessLookupError:
            pass
    shutil.rmtree(statedir, ignore_errors=True)
    return 0


def main(argv):
    if len(argv) in (5, 6) and argv[1] == "start":
        statedir = os.path.abspath(argv[2])
        try:
            start(statedir, argv[3], os.path.abspath(argv[4]), os.path.abspath(argv[5]) if len(argv) == 6 else None)
        except (OSError, RuntimeError, KeyError, ValueError) as error:
            stop(statedir)
            print(error, file=sys.stderr)
            return 1
        return 0
    if len(argv) == 3 and argv[1] == "stop":
        return stop(os.path.abspath(argv[2]))
    print("usage: tarnuservice.py start STATEDIR PROGRAM STORESTATE [DATABASE-STATE] | stop STATEDIR",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
