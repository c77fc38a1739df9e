#!/usr/bin/env python3
"""Debian's PostgreSQL for the tests (CTest fixture PostgreSQL).

    pgserver.py start STATEDIR   a fresh cluster in STATEDIR/cluster, listening
                                 on 127.0.0.1 only at a free port; writes
                                 STATEDIR/state.json {"url", "testsUrl"}
    pgserver.py stop STATEDIR    stops it and removes STATEDIR

The cluster trusts connections from this computer's loopback only (it lives
for one test run in a private folder). PostgreSQL refuses to run as root, so
under root it runs as the "postgres" user Debian's package makes. The
database's durability settings are PostgreSQL's defaults, so a kill of the
service, not of the database, is what the tests exercise. Standard library only.
"""

import glob
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import time


def binaries():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    if not found:
        raise RuntimeError("pgserver: no PostgreSQL server here (install the postgresql package)")
    return os.path.dirname(found[-1])


def as_user():
    """The command prefix and uid that run the server."""
    if os.geteuid() != 0:
        return [], None
    user = pwd.getpwnam("postgres")
    return ["runuser", "-u", "postgres", "--"], user


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(statedir):
    stop(statedir)
    os.makedirs(statedir, mode=0o700)
    prefix, user = as_user()
    cluster = os.path.join(statedir, "cluster")
    if user is not None:
        os.chown(statedir, user.pw_uid, user.pw_gid)
    bin_dir = binaries()
    subprocess.run(prefix + [os.path.join(bin_dir, "initdb"), "-D", cluster, "-U", "tarnu", "--auth=trust",
                             "--no-sync", "-E", "UTF8"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    port = free_port()
    log = os.path.join(statedir, "server.log")
    options = f"-c listen_addresses=127.0.0.1 -p {port} -k {statedir} -c max_connections=200"
    subprocess.run(prefix + [os.path.join(bin_dir, "pg_ctl"), "-D", cluster, "-l", log, "-o", options, "-w",
                             "-t", "60", "start"], check=True, stdout=subprocess.DEVNULL)
    # One database for the running service, one for the suite that drives
    # the service's library in process with a clock of its own.
    for name in ("tarnu_service", "tarnu_tests"):
        subprocess.run(prefix + [os.path.join(bin_dir, "createdb"), "-h", "127.0.0.1", "-p", str(port), "-U", "tarnu",
                                 name], check=True)
    state = {"url": f"postgresql://tarnu@127.0.0.1:{port}/tarnu_service",
             "testsUrl": f"postgresql://tarnu@127.0.0.1:{port}/tarnu_tests", "port": port}
    with open(os.path.join(statedir, "state.json"), "w") as f:
        json.dump(state, f)
    os.chmod(os.path.join(statedir, "state.json"), 0o644)
    print(f"pgserver: PostgreSQL on 127.0.0.1:{port}")


def stop(statedir):
    if not os.path.isdir(statedir):
        return 0
    cluster = os.path.join(statedir, "cluster")
    if os.path.exists(os.path.join(cluster, "postmaster.pid")):
        prefix, _ = as_user()
        subprocess.run(prefix + [os.path.join(binaries(), "pg_ctl"), "-D", cluster, "-m", "fast", "-w", "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(statedir, ignore_errors=True)
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "start":
        statedir = os.path.abspath(argv[2])
        try:
            start(statedir)
        except (OSError, RuntimeError, KeyError, subprocess.CalledProcessError) as error:
            stop(statedir)
            print(error, file=sys.stderr)
            return 1
        return 0
    if len(argv) == 3 and argv[1] == "stop":
        return stop(os.path.abspath(argv[2]))
    print("usage: pgserver.py start STATEDIR | stop STATEDIR", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
