#!/usr/bin/env python3
"""The share page in headless Chromium against the real tarnu-service.

    sharepage.py SERVICESTATE [SCREENSHOTDIR]
    sharepage.py --open LINK NAME EXPECTED

SERVICESTATE is the folder tarnuservice.py wrote (state.json). The script
signs an account in (device code approved with `tarnu-service approve`),
uploads files sealed in the stored chunk layout through the service's
presigned links, makes share links, and opens each link in Chromium through
chromedriver (WebDriver over HTTP, standard library only): a file share and
a password folder share download byte for byte; a wrong password, the
download limit, expiry and revocation each say so. Prints
"N passed, N failed" and exits non-zero on any failure. Needs Debian's
chromium and chromium-driver and Python's cryptography (the moto
interpreter has it).

--open opens a link made elsewhere (the client's share flow) and checks that
its one file, NAME, downloads with the bytes of the file EXPECTED.
"""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unicodedata
import urllib.error
import urllib.request
import uuid

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

CHUNK_LABEL = b"tarnu-chunk-v1"
ACCESS_LABEL = b"tarnu-share-access-v1"
MANIFEST_LABEL = b"tarnu-share-manifest-v1"
SHARE_LABEL = b"tarnu-share-v1"

passed = 0
failed = 0


def check(condition, what):
    global passed, failed
    if condition:
        passed += 1
        print(f"ok   {what}")
    else:
        failed += 1
        print(f"FAIL {what}")


def request(method, url, body=None, token=None, raw=None, headers=None):
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request(url, data=data, method=method)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    for name, value in (headers or {}).items():
        req.add_header(name, value)
    try:
        with urllib.request.urlopen(req, timeout=60) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def b64(data):
    return base64.b64encode(data).decode()


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def hkdf(ikm, label):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label).derive(ikm)


def seal_object(data, key, content_id, chunk_size):
    """The stored form: sealed chunks end to end, each authenticating the
    label, the content id, its index and whether it is the last."""
    count = (len(data) + chunk_size - 1) // chunk_size
    out = bytearray()
    for index in range(count):
        plain = data[index * chunk_size:(index + 1) * chunk_size]
        associated = CHUNK_LABEL + content_id.bytes + index.to_bytes(8, "big") + bytes([index == count - 1])
        nonce = os.urandom(12)
        out += nonce + AESGCM(key).encrypt(nonce, plain, associated)
    return bytes(out)


class Account:
    def __init__(self, state):
        self.base = state["baseURL"]
        email = f"share-page-{os.getpid()}-{uuid.uuid4().hex[:8]}@example.com"
        status, body = request("POST", self.base + "/v1/auth/device", {"deviceName": "Share page test"})
        started = json.loads(body)
        approve = [state["program"], "approve", started["userCode"], "--email", email, "--data", state["data"]]
        if state.get("database"):
            approve += ["--database", state["database"]]
        subprocess.run(approve, check=True, stdout=subprocess.DEVNULL)
        time.sleep(started["interval"])
        status, body = request("POST", self.base + "/v1/auth/device/token", {"deviceCode": started["deviceCode"]})
        if status != 200:
            raise RuntimeError(f"sign-in failed: {status} {body[:200]}")
        self.token = json.loads(body)["accessToken"]

    def upload(self, data, chunk_size):
        content_id = uuid.uuid4()
        key = os.urandom(32)
        sealed = seal_object(data, key, content_id, chunk_size)
        object_key = "v/" + str(content_id)
        status, body = request("POST", self.base + "/v1/links",
                               {"put": [{"key": object_key, "size": len(sealed)}]}, self.token)
        link = json.loads(body)["put"][object_key]
        status, _ = request("PUT", link, raw=sealed)
        if status != 200:
            raise RuntimeError(f"upload failed: {status}")
        return {"contentId": str(content_id), "key": b64(key), "chunkSize": chunk_size, "size": len(data)}

    def share(self, title, files, password=None, limit=None, lifetime=86400):
        secret = os.urandom(32)
        ikm = secret
        salt = None
        iterations = 1000
        if password:
            salt = os.urandom(16)
            typed = unicodedata.normalize("NFC", password).encode()
            ikm = secret + PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt,
                                      iterations=iterations).derive(typed)
        access = hkdf(ikm, ACCESS_LABEL)
        manifest = {"v": 1, "title": title, "created": int(time.time()),
                    "files": [dict(stored, path=path) for path, stored in files]}
        nonce = os.urandom(12)
        sealed = nonce + AESGCM(hkdf(ikm, MANIFEST_LABEL)).encrypt(nonce, json.dumps(manifest).encode(),
                                                                   SHARE_LABEL)
        body = {"manifest": b64(sealed), "accessHash": hashes_hex(access), "password": bool(password),
                "expiresIn": lifetime, "downloadLimit": limit,
                "keys": ["v/" + stored["contentId"] for _, stored in files], "ownerBox": "owner-box"}
        if password:
            body["salt"] = b64(salt)
            body["iterations"] = iterations
        status, answer = request("POST", self.base + "/v1/shares", body, self.token)
        if status != 200:
            raise RuntimeError(f"share failed: {status} {answer[:300]}")
        share = json.loads(answer)["share"]
        return share, share["url"] + "#" + b64url(secret)


def hashes_hex(data):
    digest = hashes.Hash(hashes.SHA256())
    digest.update(data)
    return digest.finalize().hex()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Browser:
    """Headless Chromium through chromedriver's WebDriver endpoints."""

    def __init__(self, downloads):
        self.port = free_port()
        self.driver = subprocess.Popen([shutil.which("chromedriver") or "/usr/bin/chromedriver",
                                        f"--port={self.port}"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if self.call("GET", "/status")["value"].get("ready"):
                    break
            except OSError:
                time.sleep(0.1)
        options = {"args": ["--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=900,700",
                            "--disable-dev-shm-usage"],
                   "prefs": {"download.default_directory": downloads, "download.prompt_for_download": False,
                             "profile.default_content_setting_values.automatic_downloads": 1}}
        binary = shutil.which("chromium")
        if binary:
            options["binary"] = binary
        session = self.call("POST", "/session",
                            {"capabilities": {"alwaysMatch": {"goog:chromeOptions": options,
                                                              "goog:loggingPrefs": {"performance": "ALL"}}}})
        self.session = session["value"]["sessionId"]

    def call(self, method, path, body=None):
        status, answer = request(method, self.base + path, body if body is not None else
                                 ({} if method == "POST" else None))
        return json.loads(answer)

    def do(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)["value"]

    def open(self, url):
        # Through a blank page, so that a link differing only in its
        # fragment loads the page again.
        self.do("POST", "/url", {"url": "about:blank"})
        self.do("POST", "/url", {"url": url})

    def script(self, source, *args):
        return self.do("POST", "/execute/sync", {"script": source, "args": list(args)})

    def wait(self, source, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.script(source)
            if value:
                return value
            time.sleep(0.1)
        return None

    def message(self):
        return self.script("return document.getElementById('message').textContent")

    def requests(self):
        """What the browser sent since the last call: each request's
        address, headers and body, from its DevTools network log."""
        sent = []
        for entry in self.do("POST", "/se/log", {"type": "performance"}):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.requestWillBeSent":
                request = message["params"]["request"]
                sent.append(request["url"] + " " + json.dumps(request.get("headers", {})) + " " +
                            request.get("postData", ""))
        return sent

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.do("GET", "/screenshot")))

    def close(self):
        try:
            self.do("DELETE", "")
        except Exception:
            pass
        self.driver.terminate()
        try:
            self.driver.wait(10)
        except subprocess.TimeoutExpired:
            self.driver.kill()


def wait_for_file(folder, name, timeout=60):
    path = os.path.join(folder, name)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        partial = [f for f in os.listdir(folder) if f.endswith(".crdownload")]
        if os.path.exists(path) and not partial:
            with open(path, "rb") as f:
                return f.read()
        time.sleep(0.1)
    return None


def open_made_link(link, name, expected_path):
    with open(expected_path, "rb") as f:
        expected = f.read()
    downloads = tempfile.mkdtemp(prefix="tarnu-share-page-")
    browser = Browser(downloads)
    try:
        browser.open(link)
        check(browser.wait("return document.querySelectorAll('#files button').length == 1"), "the link lists its file")
        check(browser.script("return document.querySelector('#files .name').textContent") == name, "by its name")
        browser.script("document.querySelector('#files button').click()")
        check(wait_for_file(downloads, name) == expected, "the file downloads byte for byte")
    finally:
        browser.close()
        shutil.rmtree(downloads, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


def main():
    if sys.argv[1] == "--open":
        return open_made_link(sys.argv[2], sys.argv[3], sys.argv[4])
    state_dir = sys.argv[1]
    shots = sys.argv[2] if len(sys.argv) > 2 else None
    with open(os.path.join(state_dir, "state.json")) as f:
        state = json.load(f)
    account = Account(state)
    chunk = 64 * 1024
    report = os.urandom(chunk * 2 + 1234)
    notes = "Notes for the team.\n".encode() * 40
    empty = b""
    report_stored = account.upload(report, chunk)
    notes_stored = account.upload(notes, chunk)
    empty_stored = account.upload(empty, chunk)

    downloads = tempfile.mkdtemp(prefix="tarnu-share-page-")
    browser = Browser(downloads)
    fragments = []
    try:
        # A file share downloads byte for byte.
        share, link = account.share("report.bin", [("report.bin", report_stored)])
        fragments.append(link.split("#", 1)[1])
        browser.open(link)
        check(browser.wait("return document.querySelectorAll('#files button').length == 1"), "file share lists it")
        check(browser.script("return getComputedStyle(document.getElementById('unlock')).display") == "none",
              "and asks for no password")
        if shots:
            browser.screenshot(os.path.join(shots, "file-share.png"))
        browser.script("document.querySelector('#files button').click()")
        check(wait_for_file(downloads, "report.bin") == report, "file share downloads byte for byte")

        # A password folder share: a wrong password says so, the right one lists and downloads every file.
        share, link = account.share("Project", [("Project/notes.txt", notes_stored),
                                                ("Project/data/report.bin", report_stored),
                                                ("Project/empty.txt", empty_stored)], password="s\u00e9same")
        fragments.append(link.split("#", 1)[1])
        browser.open(link)
        check(browser.wait("return !document.getElementById('unlock').hidden"), "password share asks for it")
        browser.script("document.getElementById('password').value = 'wrong';"
                       "document.getElementById('unlockButton').click()")
        check(browser.wait("return document.getElementById('message').textContent == \"That password isn't right.\""),
              "a wrong password says so")
        if shots:
            browser.screenshot(os.path.join(shots, "wrong-password.png"))
        # The password typed decomposed opens what was made with it composed.
        browser.script("document.getElementById('password').value = 's\u0065\u0301same';"
                       "document.getElementById('unlockButton').click()")
        check(browser.wait("return document.querySelectorAll('#files button').length == 3"),
              "the right password lists the folder's files")
        check(browser.script("return getComputedStyle(document.getElementById('unlock')).display") == "none",
              "the password field goes once the link is open")
        names = browser.script("return [...document.querySelectorAll('#files .name')].map(e => e.textContent)")
        check(names == ["Project/notes.txt", "Project/data/report.bin", "Project/empty.txt"], "in the link's order")
        if shots:
            browser.screenshot(os.path.join(shots, "folder-share.png"))
        os.remove(os.path.join(downloads, "report.bin"))
        for position in range(3):
            browser.script(f"document.querySelectorAll('#files button')[{position}].click()")
            browser.wait(f"return document.querySelectorAll('#files button')[{position}].dataset.state == 'done'")
        check(wait_for_file(downloads, "notes.txt") == notes, "a folder file downloads byte for byte")
        check(wait_for_file(downloads, "report.bin") == report, "a chunked folder file downloads byte for byte")
        check(wait_for_file(downloads, "empty.txt") == b"", "an empty file downloads empty")

        # A used-up link says so.
        share, link = account.share("once", [("once.txt", notes_stored)], limit=1)
        fragments.append(link.split("#", 1)[1])
        browser.open(link)
        browser.wait("return document.querySelectorAll('#files button').length == 1")
        browser.script("document.querySelector('#files button').click()")
        browser.wait("return document.querySelector('#files button').dataset.state == 'done'")
        browser.open(link)
        check(browser.wait("return document.getElementById('message').textContent == "
                           "'This link has reached its download limit.'"), "a used-up link says so")
        if shots:
            browser.screenshot(os.path.join(shots, "limit.png"))

        # A revoked one.
        share, link = account.share("revoked", [("r.txt", notes_stored)])
        fragments.append(link.split("#", 1)[1])
        status, _ = request("DELETE", account.base + "/v1/shares/" + share["id"], token=account.token)
        browser.open(link)
        check(browser.wait("return document.getElementById('message').textContent == "
                           "'This link was turned off by the person who shared it.'"), "a revoked link says so")

        # An expired one.
        share, link = account.share("brief", [("b.txt", notes_stored)], lifetime=1)
        fragments.append(link.split("#", 1)[1])
        time.sleep(2.1)
        browser.open(link)
        check(browser.wait("return document.getElementById('message').textContent == 'This link has expired.'"),
              "an expired link says so")

        # An invitation's page hands its link, fragment and all, to Tarnu.
        invite = "AbCdEfGhIjKlMnOpQrSt-_"
        secret = b64url(os.urandom(32))
        browser.open(account.base + "/i/" + invite + "#" + secret)
        check(browser.wait("return document.getElementById('open').href") == f"tarnu://join/{invite}#{secret}",
              "an invitation opens with Tarnu")
        fragments.append(secret)
        browser.open(account.base + "/i/short#" + secret)
        check(browser.wait("return document.getElementById('open').hidden") and
              "isn't complete" in browser.message(), "a broken invitation link says so")

        # No request the pages sent carried a link's key, nor the service's log.
        sent = browser.requests()
        # Bodies are seen too: the access secret the page derives goes in them.
        check(len(sent) > 20 and any("/open" in each and '"access"' in each for each in sent),
              "the pages' requests were seen with their bodies")
        check(all(fragment not in each for fragment in fragments for each in sent),
              "no request the pages sent held a link's key")
        with open(os.path.join(state_dir, "server.log"), "rb") as f:
            log = f.read().decode(errors="replace")
        check(all(fragment not in log for fragment in fragments), "no key reached the service's log")
    finally:
        browser.close()
        shutil.rmtree(downloads, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
