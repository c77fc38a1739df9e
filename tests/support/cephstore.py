#!/usr/bin/env python3
"""A one-host Ceph cluster and its S3 gateway as a test store (CTest fixture CephStore).

    cephstore.py start STATEDIR   build the cluster in STATEDIR, write STATEDIR/state.json
    cephstore.py stop STATEDIR    stop every process it started and remove STATEDIR

One monitor, one manager, three OSDs and one RADOS Gateway, all on 127.0.0.1,
each started in the foreground as a child of its own, so that every one is
stopped by its own id. The OSDs are BlueStore on loop devices made from
sparse files in STATEDIR where loop devices can be had (root and a free
/dev/loop*), else MemStore; CEPH_TEST_OSD=memstore or =bluestore chooses.
Where a loop device is found but cannot be attached, or BlueStore does not
come up on it (some containers), the cluster is built again on MemStore
unless BlueStore was asked for; the start line says which store it chose
and why.
Memory targets are kept small; placement is for one host
(osd_crush_chooseleaf_type = 0). The gateway has a user whose keys are made
here and a bucket made with a signed request. The state file is written
only once the cluster reports HEALTH_OK (or only the warnings
BENIGN_WARNINGS names); a cluster still reporting anything else after
HEALTH_SECONDS fails the start with the checks it reports, so no test runs
on it.

The state file has the shape s3server.py writes, so the object-store suites
run unchanged against it; "osd" says which object store the OSDs use
("osdFallback" why BlueStore was given up, when it was), "startSeconds" how
long the cluster took to come up.

The gateway compares "If-Match" with its stored entity tag without quotes;
the client learns that, so nothing here hides it. Standard library only.
"""

import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarnustore import signed_put, write_state  # noqa: E402

BUCKET = "tarnu-test"
REGION = "auto"
OSDS = 3
LOOP_BYTES = 3 << 30  # sparse: only what is written takes disk space
# Warnings a cluster on one host may give that say nothing about whether it
# keeps what it is sent; any other check holds the tests back. Each is named
# with why it is harmless here.
BENIGN_WARNINGS = {
    "POOL_NO_REDUNDANCY": "every copy of a pool lies on this one host, by design",
}
# Placement groups peer for a while after the OSDs and the gateway's pools
# come up; the cluster has this long to settle.
HEALTH_SECONDS = 90


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, statedir, timeout=60, check=True):
    """A Ceph command against the cluster; its output, or an error that says what failed."""
    conf = os.path.join(statedir, "ceph.conf")
    done = subprocess.run(args + ["-c", conf], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)
    if check and done.returncode != 0:
        raise RuntimeError(f"cephstore: {' '.join(args[:3])} failed ({done.returncode}): {done.stderr.strip()[-400:]}")
    return done.stdout


def daemon(statedir, name, args):
    """Starts a daemon in the foreground in a session of its own; its pid is kept in STATEDIR/pids."""
    conf = os.path.join(statedir, "ceph.conf")
    log = open(os.path.join(statedir, f"{name}.out"), "wb")
    process = subprocess.Popen(args + ["-f", "-c", conf], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                               start_new_session=True)
    with open(os.path.join(statedir, "pids"), "a") as f:
        f.write(f"{process.pid} {name}\n")
    return process


def wait_for(what, test, processes, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for name, process in processes.items():
            if process.poll() is not None:
                raise RuntimeError(f"cephstore: {name} exited early (status {process.returncode})")
        if test():
            return
        time.sleep(0.2)
    raise RuntimeError(f"cephstore: {what} did not happen in {seconds} s")


class BlueStoreFailed(Exception):
    """The OSDs could not be built or brought up on loop devices; MemStore may still work."""


def loop_devices_usable():
    if os.environ.get("CEPH_TEST_OSD") == "memstore":
        return False
    if os.environ.get("CEPH_TEST_OSD") == "bluestore":
        return True
    if os.geteuid() != 0 or not os.path.exists("/dev/loop-control") or shutil.which("losetup") is None:
        return False
    return subprocess.run(["losetup", "--find"], capture_output=True, timeout=30).returncode == 0


def attach_loop(path):
    with open(path, "wb") as f:
        f.truncate(LOOP_BYTES)
    out = subprocess.run(["losetup", "--find", "--show", path], capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise RuntimeError(f"cephstore: losetup failed: {out.stderr.strip()}")
    device = out.stdout.strip()
    with open(path + ".device", "w") as f:
        f.write(device)
    return device


def write_conf(statedir, mon_port, rgw_port, fsid, osd):
    conf = f"""[global]
fsid = {fsid}
mon host = v2:127.0.0.1:{mon_port}
public addr = 127.0.0.1
ms bind msgr1 = false
ms bind ipv4 = true
auth cluster required = none
auth service required = none
auth client required = none
# Every daemon and client here is of one release: none needs the insecure reclaim.
auth allow insecure global id reclaim = false
run dir = {statedir}/run
admin socket = {statedir}/run/$name.asok
log file = {statedir}/log/$name.log
pid file = {statedir}/run/$name.pid
crash dir = {statedir}/crash
keyring = {statedir}/keyring
osd crush chooseleaf type = 0
osd pool default size = 3
osd pool default min size = 2
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon allow pool delete = true
mon warn on pool no redundancy = false
mon data avail warn = 1
mon data avail crit = 0
# In rising order, as the monitor requires (nearfull, backfillfull, full,
# failsafe): out of order, every cluster reports HEALTH_ERR.
mon osd nearfull ratio = .97
mon osd backfillfull ratio = .98
mon osd full ratio = .99
osd failsafe full ratio = .995
mon max pg per osd = 1000
mgr initial modules =
mon cluster log file = {statedir}/log/cluster.log

[mon]
mon data = {statedir}/mon.$id

[mgr]
mgr data = {statedir}/mgr.$id

[osd]
osd data = {statedir}/osd.$id
osd objectstore = {osd}
osd memory target = 939524096
osd memory cache min = 67108864
bluestore cache autotune = false
bluestore cache size = 67108864
memstore device bytes = 1073741824
osd op num shards = 1
osd op num threads per shard = 2
osd max object size = 134217728
osd journal size = 32

[client.rgw]
# The gateway's own defaults ask for a signed, encrypted monitor connection,
# which a cluster without cephx cannot give.
auth client required = none
ms mon client mode = crc
rgw frontends = beast endpoint=127.0.0.1:{rgw_port}
rgw data = {statedir}/rgw
rgw dns name = 127.0.0.1
rgw thread pool size = 32
rgw enable usage log = false
rgw cache enabled = true
rgw_max_put_size = 5368709120
rgw crypt require ssl = false
"""
    with open(os.path.join(statedir, "ceph.conf"), "w") as f:
        f.write(conf)


def unhealthy_checks(statedir):
    """The cluster's health checks that are not benign here, as lines; none when it is healthy."""
    out = run(["ceph", "health", "detail", "-f", "json"], statedir, 20, False)
    try:
        health = json.loads(out)
    except ValueError:
        return ["no health report: " + out.strip()[-200:]]
    status = health.get("status")
    if status == "HEALTH_OK":
        return []
    lines = []
    for name, check in sorted(health.get("checks", {}).items()):
        if check.get("severity") == "HEALTH_WARN" and name in BENIGN_WARNINGS:
            continue
        message = check.get("summary", {}).get("message", "")
        details = "; ".join(item.get("message", "") for item in check.get("detail", [])[:3])
        lines.append(f"{check.get('severity')} {name}: {message}" + (f" ({details})" if details else ""))
    if not lines and status != "HEALTH_WARN":
        lines.append(f"{status} with no check named")
    return lines


def wait_healthy(statedir, processes):
    """Returns once the cluster is healthy, or raises with what it still reports."""
    deadline = time.monotonic() + HEALTH_SECONDS
    while True:
        for name, process in processes.items():
            if process.poll() is not None:
                raise RuntimeError(f"cephstore: {name} exited early (status {process.returncode})")
        problems = unhealthy_checks(statedir)
        if not problems:
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"cephstore: the cluster is not healthy after {HEALTH_SECONDS} s: " +
                               " | ".join(problems))
        time.sleep(1)


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def start(statedir):
    stop(statedir)
    began = time.monotonic()
    if loop_devices_usable():
        try:
            return build(statedir, "bluestore", began)
        except BlueStoreFailed as error:
            if os.environ.get("CEPH_TEST_OSD") == "bluestore":
                raise RuntimeError(str(error)) from None
            fallback = str(error)
            print(f"cephstore: BlueStore did not come up, building on MemStore instead: {fallback}",
                  file=sys.stderr)
            stop(statedir)
    else:
        fallback = None
    return build(statedir, "memstore", began, fallback)


def build(statedir, osd, began, fallback=None):
    os.makedirs(statedir, mode=0o700)
    for sub in ("run", "log", "crash", "rgw"):
        os.makedirs(os.path.join(statedir, sub))
    mon_port, rgw_port = free_port(), free_port()
    fsid = str(uuid.uuid4())
    write_conf(statedir, mon_port, rgw_port, fsid, osd)
    conf = os.path.join(statedir, "ceph.conf")
    monmap = os.path.join(statedir, "monmap")
    subprocess.run(["monmaptool", "--create", "--fsid", fsid, "--addv", "a", f"[v2:127.0.0.1:{mon_port}]", monmap],
                   check=True, capture_output=True, timeout=30)
    subprocess.run(["ceph-authtool", "--create-keyring", os.path.join(statedir, "keyring"), "--gen-key", "-n", "mon.",
                    "--cap", "mon", "allow *"], check=True, capture_output=True, timeout=30)
    subprocess.run(["ceph-mon", "--mkfs", "-i", "a", "--monmap", monmap, "-c", conf], check=True, capture_output=True,
                   timeout=60)
    processes = {"mon.a": daemon(statedir, "mon.a", ["ceph-mon", "-i", "a"])}
    wait_for("the monitor's quorum", lambda: run(["ceph", "mon", "stat"], statedir, 10, False).find("quorum") >= 0,
             processes, 30)
    os.makedirs(os.path.join(statedir, "mgr.x"))
    processes["mgr.x"] = daemon(statedir, "mgr.x", ["ceph-mgr", "-i", "x"])
    try:
        start_osds(statedir, osd, processes)
    except (OSError, RuntimeError, subprocess.SubprocessError) as error:
        if osd != "bluestore":
            raise
        if isinstance(error, subprocess.CalledProcessError):
            said = (error.stderr or b"").decode(errors="replace").strip()[-400:]
            error = f"{' '.join(error.cmd[:3])} failed ({error.returncode}): {said}"
        raise BlueStoreFailed(str(error).removeprefix("cephstore: ")) from None
    processes["client.rgw"] = daemon(statedir, "client.rgw", ["radosgw", "-n", "client.rgw"])
    key_id = "CE" + secrets.token_hex(9).upper()
    secret = secrets.token_urlsafe(30)[:40]
    endpoint = f"http://127.0.0.1:{rgw_port}"

    def gateway_up():
        try:
            with socket.create_connection(("127.0.0.1", rgw_port), timeout=1):
                return True
        except OSError:
            return False

    wait_for("the gateway listening", gateway_up, processes, 90)
    run(["radosgw-admin", "user", "create", "--uid", "tarnu-test", "--display-name", "tarnu test",
         "--access-key", key_id, "--secret-key", secret, "-n", "client.rgw"], statedir, 60)
    # The user is read by the gateway from the cluster; a just-made user can take a moment.
    deadline = time.monotonic() + 30
    while True:
        try:
            status = signed_put(endpoint, "/" + BUCKET, key_id, secret)
            break
        except urllib.error.HTTPError as error:
            if time.monotonic() > deadline:
                raise RuntimeError(f"cephstore: making the bucket answered {error.code}")
            time.sleep(0.5)
    if status != 200:
        raise RuntimeError(f"cephstore: making the bucket answered {status}")
    # A cluster that reports trouble would pass it off as the store's:
    # no test runs on one.
    wait_healthy(statedir, processes)
    seconds = time.monotonic() - began
    memory = sum(rss_kib(p.pid) for p in processes.values())
    state = {
        "endpoint": endpoint,
        "presignEndpoint": endpoint,
        "region": REGION,
        "accessKeyId": key_id,
        "secretAccessKey": secret,
        "bucket": BUCKET,
        "osd": osd,
        "osdFallback": fallback,
        "startSeconds": round(seconds, 1),
        "residentKiB": memory,
        "note": "Ceph's RADOS Gateway: one server, which checks signed requests and presigned links alike",
    }
    write_state(statedir, state)
    chosen = f"{osd} (BlueStore did not come up: {fallback})" if fallback else osd
    print(f"cephstore: {endpoint}, bucket {BUCKET}, OSDs on {chosen}, up in {seconds:.1f} s, {memory // 1024} MiB resident")


def start_osds(statedir, osd, processes):
    """Makes, starts and waits for the three OSDs, each on a loop device of its own for BlueStore."""
    conf = os.path.join(statedir, "ceph.conf")
    for _ in range(OSDS):
        osd_uuid = str(uuid.uuid4())
        osd_id = run(["ceph", "osd", "new", osd_uuid], statedir).strip()
        data = os.path.join(statedir, f"osd.{osd_id}")
        os.makedirs(data)
        extra = []
        if osd == "bluestore":
            device = attach_loop(os.path.join(statedir, f"osd.{osd_id}.img"))
            extra = ["--bluestore-block-path", device]
        subprocess.run(["ceph-osd", "-i", osd_id, "--mkfs", "--osd-uuid", osd_uuid, "-c", conf] + extra, check=True,
                       capture_output=True, timeout=120)
        processes[f"osd.{osd_id}"] = daemon(statedir, f"osd.{osd_id}", ["ceph-osd", "-i", osd_id] + extra)

    def osds_up():
        out = run(["ceph", "osd", "stat", "-f", "json"], statedir, 10, False)
        try:
            return json.loads(out).get("num_up_osds", 0) == OSDS
        except ValueError:
            return False

    wait_for("three OSDs up", osds_up, processes, 90)


def gone(pid):
    """True once the process has ended; reaps it when it is a child of this one (a failed start)."""
    try:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            return True
    except ChildProcessError:
        pass
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def stop_pid(pid, name):
    try:
        os.killpg(pid, signal.SIGTERM)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if gone(pid):
                return
            time.sleep(0.05)
        os.killpg(pid, signal.SIGKILL)
        print(f"cephstore: {name} had to be killed", file=sys.stderr)
    except ProcessLookupError:
        pass


def stop(statedir):
    if not os.path.isdir(statedir):
        return 0
    try:
        with open(os.path.join(statedir, "pids")) as f:
            started = [line.split() for line in f if line.strip()]
    except OSError:
        started = []
    # The gateway first, the monitor last, as the cluster would be taken down.
    for pid, name in reversed(started):
        try:
            stop_pid(int(pid), name)
        except ValueError:
            pass
    for entry in os.listdir(statedir):
        if entry.endswith(".img.device"):
            with open(os.path.join(statedir, entry)) as f:
                device = f.read().strip()
            if device.startswith("/dev/loop"):
                subprocess.run(["losetup", "--detach", device], capture_output=True, timeout=30)
    shutil.rmtree(statedir, ignore_errors=True)
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "start":
        statedir = os.path.abspath(argv[2])
        try:
            start(statedir)
        except (OSError, RuntimeError, subprocess.SubprocessError, urllib.error.URLError) as error:
            logs = os.path.join(statedir, "log")
            print(error, file=sys.stderr)
            if os.path.isdir(logs):
                for name in sorted(os.listdir(logs)):
                    with open(os.path.join(logs, name), errors="replace") as f:
                        tail = f.read()[-1500:]
                    print(f"--- {name}\n{tail}", file=sys.stderr)
            stop(statedir)
            return 1
        return 0
    if len(argv) == 3 and argv[1] == "stop":
        return stop(os.path.abspath(argv[2]))
    print("usage: cephstore.py start STATEDIR | stop STATEDIR", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
