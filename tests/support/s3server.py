#!/usr/bin/env python3
"""S3 test servers for the *ServerTests suites (CTest fixture S3Server).

    s3server.py start STATEDIR   start both servers, write STATEDIR/state.json
    s3server.py stop STATEDIR    stop them and remove STATEDIR
    s3server.py serve PORT       run one server in the foreground (start uses it)

Two moto servers run on free loopback ports:

  "signed"   checks Signature Version 4 on every request. It starts with
             INITIAL_NO_AUTH_ACTION_COUNT so that the setup below (IAM user,
             access key, allow-all policy, bucket) runs unauthenticated; from
             then on only the user's key and secret are accepted.
  "presign"  runs without auth, because moto's auth mode fails every
             presigned URL. It accepts any signature, so the same client can
             write to it and read through presigned links.

The two are separate processes and do NOT share objects: a test that reads
through a presigned link (or through getObject, which presigns) must first
write the object into the "presign" server. Both have the same bucket.

Each server takes its object requests one at a time. moto checks If-Match
and If-None-Match in its PUT handler and stores the object in a later step
with nothing holding the two together, so on its threaded server two writes
racing for one object could both pass the check and one silently replace the
other; and a GET racing the PUT that replaces its object can read the old
object's storage after it was closed and answer 500. A real store does
neither, and the catalogue's compare-and-swap relies on it. The lock is taken
after the request's body has been read and released before the answer is
sent, so transfers still overlap.

A ranged GET reads only the bytes it asks for from the object's file (moto
itself reads the whole object and slices it), so reads of a few chunks of a
large object cost those chunks; the answers (206, 416, 200 for what is no
single range) are moto's own.

Standard library only, besides moto.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

BUCKET = "tarnu-test"
REGION = "auto"
USER = "tarnu-tests"
SETUP_ACTIONS = 4  # CreateUser, CreateAccessKey, PutUserPolicy, CreateBucket
ALLOW_ALL = json.dumps({
    "Version": "2012-10-17",
    "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}],
})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fake_authorization(service):
    # moto routes loopback requests by the service in the credential scope;
    # during the no-auth window the signature itself is not checked.
    date = time.strftime("%Y%m%d", time.gmtime())
    return (f"AWS4-HMAC-SHA256 Credential=setup/{date}/us-east-1/{service}/aws4_request, "
            "SignedHeaders=host, Signature=0")


def request(method, url, service, body=b"", headers=None):
    h = {"Authorization": fake_authorization(service)}
    h.update(headers or {})
    req = urllib.request.Request(url, data=body if method in ("POST", "PUT") else None, method=method, headers=h)
    with urllib.request.urlopen(req, timeout=30) as answer:
        return answer.read()


def iam(endpoint, **params):
    params["Version"] = "2010-05-08"
    body = urllib.parse.urlencode(params).encode()
    return request("POST", endpoint + "/", "iam", body,
                   {"Content-Type": "application/x-www-form-urlencoded"})


def text_of(xml_bytes, name):
    for element in ET.fromstring(xml_bytes).iter():
        if element.tag.split("}")[-1] == name:
            return element.text
    raise RuntimeError(f"s3server: moto's answer has no {name}")


def start_server(python, port, statedir, name, no_auth_count):
    env = dict(os.environ)
    env.pop("INITIAL_NO_AUTH_ACTION_COUNT", None)
    if no_auth_count is not None:
        env["INITIAL_NO_AUTH_ACTION_COUNT"] = str(no_auth_count)
    log = open(os.path.join(statedir, f"{name}.log"), "wb")
    process = subprocess.Popen([python, os.path.abspath(__file__), "serve", str(port)],
                               env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    with open(os.path.join(statedir, f"{name}.pid"), "w") as f:
        f.write(str(process.pid))
    return process


def wait_until_up(endpoint, process, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"s3server: moto exited early (status {process.returncode})")
        try:
            # The moto API path is not an AWS action: it does not use up the
            # no-auth window.
            with urllib.request.urlopen(endpoint + "/moto-api/", timeout=2):
                return
        except (urllib.error.URLError, ConnectionError, OSError):
            time.sleep(0.1)
    raise RuntimeError("s3server: moto did not answer in time")


def start(statedir):
    os.makedirs(statedir, exist_ok=True)
    stop(statedir, quiet=True)
    os.makedirs(statedir, exist_ok=True)
    python = sys.executable
    ports = {"signed": free_port(), "presign": free_port()}
    servers = {
        "signed": start_server(python, ports["signed"], statedir, "signed", SETUP_ACTIONS),
        "presign": start_server(python, ports["presign"], statedir, "presign", None),
    }
    endpoints = {name: f"http://127.0.0.1:{port}" for name, port in ports.items()}
    for name, process in servers.items():
        wait_until_up(endpoints[name], process)

    signed = endpoints["signed"]
    iam(signed, Action="CreateUser", UserName=USER)
    answer = iam(signed, Action="CreateAccessKey", UserName=USER)
    access_key = text_of(answer, "AccessKeyId")
    secret = text_of(answer, "SecretAccessKey")
    iam(signed, Action="PutUserPolicy", UserName=USER, PolicyName="all", PolicyDocument=ALLOW_ALL)
    for endpoint in endpoints.values():
        request("PUT", f"{endpoint}/{BUCKET}", "s3", b"")

    # The setup must have used up the no-auth window exactly: an unsigned
    # request is refused from now on.
    try:
        request("GET", f"{signed}/{BUCKET}/probe", "s3")
        raise RuntimeError("s3server: the signed server still accepts unsigned requests")
    except urllib.error.HTTPError as error:
        if error.code != 403:
            raise RuntimeError(f"s3server: unexpected answer {error.code} to an unsigned request")

    state = {
        "endpoint": signed,
        "presignEndpoint": endpoints["presign"],
        "region": REGION,
        "accessKeyId": access_key,
        "secretAccessKey": secret,
        "bucket": BUCKET,
        "note": "the two servers do not share objects; write into presignEndpoint before reading through a link",
    }
    path = os.path.join(statedir, "state.json")
    with open(path + ".tmp", "w") as f:
        json.dump(state, f, indent=1)
    os.replace(path + ".tmp", path)
    print(f"s3server: signed {signed}, presign {endpoints['presign']}, bucket {BUCKET}")


def stop(statedir, quiet=False):
    if not os.path.isdir(statedir):
        return 0
    status = 0
    for name in ("signed", "presign"):
        pidfile = os.path.join(statedir, f"{name}.pid")
        try:
            with open(pidfile) as f:
                pid = int(f.read().strip())
        except (OSError, ValueError):
            continue
        try:
            # Each server leads its own session; signal the group it started.
            os.killpg(pid, signal.SIGTERM)
        except ProcessLookupError:
            continue
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                os.killpg(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            os.killpg(pid, signal.SIGKILL)
            if not quiet:
                print(f"s3server: {name} server had to be killed", file=sys.stderr)
    for entry in os.listdir(statedir):
        os.remove(os.path.join(statedir, entry))
    os.rmdir(statedir)
    return status


class StoredBody:
    """An object's body read where it is sliced: length and slices come from
    the key's file-backed buffer with seek, not from a copy of the whole."""

    def __init__(self, key):
        self.key = key
        self.size = key.size

    def __len__(self):
        return self.size

    def __bool__(self):
        return self.size > 0

    def __getitem__(self, wanted):
        if not isinstance(wanted, slice) or wanted.step not in (None, 1):
            return self.whole()[wanted]
        begin, end, _ = wanted.indices(self.size)
        if end <= begin:
            return b""
        with self.key.lock:
            self.key._value_buffer.seek(begin)
            return self.key._value_buffer.read(end - begin)

    def whole(self):
        return self.key.value


class LazyKey:
    """The key as get_object sees it, with the body left unread."""

    def __init__(self, key):
        self._key = key

    def __getattr__(self, name):
        return getattr(self._key, name)

    @property
    def value(self):
        return StoredBody(self._key)


def serve(port):
    import threading

    import moto.server
    from moto.s3.responses import S3Response

    handle = S3Response._key_response
    get_object = S3Response.get_object
    one_at_a_time = threading.Lock()

    def atomic(self, request, full_url):
        with one_at_a_time:
            response = handle(self, request, full_url)
            # A ranged read is cut from the object's file while the lock
            # still keeps a PUT from replacing (and closing) it.
            if isinstance(response, tuple) and len(response) == 3 and isinstance(response[2], StoredBody):
                status, headers, body = response
                if status == 200 and request.headers.get("range"):
                    # moto's own range rules: 206 with the slice, 416 past
                    # the end (raised, and answered as moto answers it), 200
                    # with the whole object for what S3 does not serve as a range.
                    status, headers, body = self._handle_range_header(request, headers, body)
                if isinstance(body, StoredBody):
                    body = body.whole()
                response = status, headers, body
            return response

    def ranged_get_object(self):
        # moto reads the whole object for every GET and slices the range
        # out afterwards; a read of a few chunks of a large object then costs
        # the object. For a ranged GET the body is read only where asked.
        if not self.headers.get("range"):
            return get_object(self)
        find_key = self._get_key

        def lazily(*args, **kwargs):
            key, not_modified = find_key(*args, **kwargs)
            return LazyKey(key), not_modified

        self._get_key = lazily
        try:
            return get_object(self)
        finally:
            del self._get_key

    S3Response._key_response = atomic
    S3Response.get_object = ranged_get_object
    moto.server.main(["-H", "127.0.0.1", "-p", port])
    return 0


def main(argv):
    if len(argv) != 3 or argv[1] not in ("start", "stop", "serve"):
        print("usage: s3server.py start|stop STATEDIR | serve PORT", file=sys.stderr)
        return 2
    if argv[1] == "serve":
        return serve(argv[2])
    statedir = os.path.abspath(argv[2])
    try:
        import moto.server  # noqa: F401
    except ImportError:
        print(f"s3server: {sys.executable} cannot import moto; run scripts/setup or set TARNU_PYTHON", file=sys.stderr)
        return 1
    if argv[1] == "start":
        try:
            start(statedir)
        except Exception as error:  # leave nothing running behind a failed start
            stop(statedir, quiet=True)
            print(error, file=sys.stderr)
            return 1
        return 0
    return stop(statedir)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
