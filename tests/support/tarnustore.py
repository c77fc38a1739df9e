#!/usr/bin/env python3
"""tarnu-store as the S3 test server (CTest fixture TarnuStore).

    tarnustore.py start STATEDIR PROGRAM   start PROGRAM (tarnu-store) on a free
                                           loopback port, write STATEDIR/state.json
    tarnustore.py stop STATEDIR            stop it and remove STATEDIR

The state file has the shape s3server.py writes, so the object-store suites
run unchanged against either server. tarnu-store checks Signature Version 4
on every request, presigned links included, so there is one server: the
"presign" endpoint is the same as the signed one and they share objects.

The server keeps its objects in STATEDIR/data and reads its keys from
STATEDIR/keys (mode 0600), both made here; its bucket is made with a signed
request. Standard library only.
"""

import datetime
import hashlib
import hmac
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

BUCKET = "tarnu-test"
REGION = "auto"
READY = "tarnu-store listening on "


def signed_put(endpoint, path, key_id, secret):
    """PUT with an empty body, signed with Signature Version 4 in the header."""
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = now.strftime("%Y%m%dT%H%M%SZ")
    day = stamp[:8]
    host = endpoint.split("://", 1)[1]
    empty = hashlib.sha256(b"").hexdigest()
    headers = {"host": host, "x-amz-content-sha256": empty, "x-amz-date": stamp}
    names = ";".join(sorted(headers))
    canonical = "\n".join(["PUT", path, ""] + [f"{n}:{headers[n]}" for n in sorted(headers)] + ["", names, empty])
    scope = f"{day}/{REGION}/s3/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + secret).encode()
    for part in (day, REGION, "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    request = urllib.request.Request(endpoint + path, data=b"", method="PUT", headers={
        "x-amz-content-sha256": empty,
        "x-amz-date": stamp,
        "Authorization": f"AWS4-HMAC-SHA256 Credential={key_id}/{scope}, SignedHeaders={names}, Signature={signature}",
    })
    with urllib.request.urlopen(request, timeout=30) as answer:
        return answer.status


def start(statedir, program):
    stop(statedir)
    os.makedirs(statedir, mode=0o700)
    key_id = "TS" + secrets.token_hex(9).upper()
    secret = secrets.token_urlsafe(30)[:40]
    keys = os.path.join(statedir, "keys")
    fd = os.open(keys, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(f"{key_id}\n{secret}\n")
    out_path = os.path.join(statedir, "server.out")
    with open(out_path, "wb") as out, open(os.path.join(statedir, "server.log"), "wb") as log:
        process = subprocess.Popen([program, "--data", os.path.join(statedir, "data"), "--keys", keys, "--port", "0"],
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=log, start_new_session=True)
    with open(os.path.join(statedir, "server.pid"), "w") as f:
        f.write(str(process.pid))
    endpoint = None
    deadline = time.monotonic() + 30
    while endpoint is None and time.monotonic() < deadline:
        with open(out_path) as f:
            for line in f:
                if line.startswith(READY) and line.endswith("\n"):
                    endpoint = line[len(READY):].strip()
        if endpoint is None:
            if process.poll() is not None:
                raise RuntimeError(f"tarnustore: tarnu-store exited early (status {process.returncode})")
            time.sleep(0.05)
    if endpoint is None:
        raise RuntimeError("tarnustore: tarnu-store did not say it listens in time")
    status = signed_put(endpoint, "/" + BUCKET, key_id, secret)
    if status != 200:
        raise RuntimeError(f"tarnustore: making the bucket answered {status}")
    state = {
        "endpoint": endpoint,
        "presignEndpoint": endpoint,
        "region": REGION,
        "accessKeyId": key_id,
        "secretAccessKey": secret,
        "bucket": BUCKET,
        "note": "tarnu-store: one server, which checks signed requests and presigned links alike",
    }
    write_state(statedir, state)
    print(f"tarnustore: {endpoint}, bucket {BUCKET}")


def write_state(statedir, state):
    """STATEDIR/state.json, whole or not at all: the suites may look for it at any moment."""
    path = os.path.join(statedir, "state.json")
    with open(path + ".tmp", "w") as f:
        json.dump(state, f, indent=1)
    os.replace(path + ".tmp", path)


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
            print("tarnustore: tarnu-store had to be killed", file=sys.stderr)
        except ProcessLookupError:
            pass
    shutil.rmtree(statedir, ignore_errors=True)
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "start":
        statedir = os.path.abspath(argv[2])
        try:
            start(statedir, argv[3])
        except (OSError, RuntimeError, urllib.error.URLError) as error:  # leave nothing running
            stop(statedir)
            print(error, file=sys.stderr)
            return 1
        return 0
    if len(argv) == 3 and argv[1] == "stop":
        return stop(os.path.abspath(argv[2]))
    print("usage: tarnustore.py start STATEDIR PROGRAM | stop STATEDIR", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
