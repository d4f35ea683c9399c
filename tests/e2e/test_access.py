"""Who may connect: the pairing token, browser origins and wss://, against the real binary."""
import base64
import json
import os
import pathlib
import re
import shutil
import socket
import ssl
import struct
import subprocess
import time

import pytest
from websockets.sync.client import connect

from conftest import copy_hub, hub_environment, launch, start_hub, stop_process
from lslreader import inlet, pull, wait_consumers
from wssclient import WssClient

LIST_APPS = json.dumps({"type": "cmd", "id": "p", "value": "list_app"})


def connection_url(hub):
    """The URL the hub printed for a new token, and the token in it."""
    deadline = time.monotonic() + 10
    out = pathlib.Path(hub.folder) / "hub.out"
    while time.monotonic() < deadline:
        found = re.search(r"Connection URL: (\S+)", out.read_text(errors="replace"))
        if found:
            url = found.group(1)
            return url, url.split("&token=", 1)[1]
        time.sleep(0.05)
    pytest.fail(f"no connection URL printed:\n{out.read_text(errors='replace')}")


def attempt(port, request):
    """Sends one raw request head; returns the hub's whole answer once it closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(request)
        answer = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return answer
            answer += chunk


def request(target, extra=""):
    return (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            f"Sec-WebSocket-Version: 13\r\n{extra}\r\n").encode()


def swapcase_token(token):
    swapped = token.swapcase()
    assert swapped != token
    return swapped


# Each attempt: request target and extra header lines from the token T, the status expected.
ATTEMPTS = [
    ("missing", lambda t: ("/?app=NewApp", ""), 403),
    ("wrong", lambda t: ("/?app=NewApp&token=" + "A" * len(t), ""), 403),
    ("truncated", lambda t: ("/?app=NewApp&token=" + t[:-1], ""), 403),
    ("in another parameter", lambda t: ("/?app=NewApp&key=" + t, ""), 403),
    ("as the application id", lambda t: ("/?app=" + t, ""), 403),
    ("in a header instead", lambda t: ("/?app=NewApp", f"X-Token: {t}\r\nToken: {t}\r\n"), 403),
    ("as a bearer", lambda t: ("/?app=NewApp", f"Authorization: Bearer {t}\r\n"), 403),
    ("case changed", lambda t: ("/?app=NewApp&token=" + swapcase_token(t), ""), 403),
    ("parameter name case changed", lambda t: ("/?app=NewApp&TOKEN=" + t, ""), 403),
    ("percent-encoded", lambda t: ("/?app=NewApp&token=" + "".join(f"%{ord(c):02X}" for c in t),
                                   ""), 403),
    ("repeated, both right", lambda t: (f"/?app=NewApp&token={t}&token={t}", ""), 403),
    ("repeated, one wrong", lambda t: (f"/?app=NewApp&token=x&token={t}", ""), 403),
    ("over-long URL", lambda t: (f"/?app=NewApp&token={t}&pad=" + "p" * 20000, ""), 431),
]


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


@pytest.fixture
def token_hub(tmp_path):
    running = start_hub(tmp_path / "hub", args=["--headless", "--token"])
    try:
        yield running
    finally:
        running.stop()


def test_token_mode_refuses_every_attempt_without_the_exact_token(token_hub):
    hub = token_hub
    url, token = connection_url(hub)
    assert re.fullmatch(r"ws://[0-9.]+:%d\?app=NewApp&token=[A-Za-z0-9_-]{24}" % hub.port, url)
    fds = open_fds(hub.process.pid)

    for name, make, status in ATTEMPTS:
        target, extra = make(token)
        answer = attempt(hub.port, request(target, extra))
        assert answer.startswith(f"HTTP/1.1 {status} ".encode()), (name, answer[:100])
        assert token.encode() not in answer, name

    # No attempt became a client: the application list is empty for the one that gets in,
    # and the hub holds no connection of theirs.
    with connect(f"ws://127.0.0.1:{hub.port}/?app=NewApp&token={token}", open_timeout=5) as ws:
        ws.send(LIST_APPS)
        assert json.loads(ws.recv(timeout=5)) == {"id": "p", "type": "result_ok", "value": []}
        ws.send(json.dumps({"type": "cmd", "id": "r", "value": "register_app/DEV/M/S"}))
        assert json.loads(ws.recv(timeout=5))["type"] == "result_ok"
    deadline = time.monotonic() + 10
    while open_fds(hub.process.pid) > fds and time.monotonic() < deadline:
        time.sleep(0.05)
    assert open_fds(hub.process.pid) <= fds

    # One line per address and minute, with the address; the token in no log line.
    log = hub.log_text()
    refused = [line for line in log.splitlines() if "Connection refused from" in line]
    assert len(refused) == 1, refused
    assert refused[0].endswith("Connection refused from 127.0.0.1: pairing token missing")
    assert token not in log


def test_refused_attempts_cost_no_memory(token_hub):
    hub = token_hub
    _, token = connection_url(hub)
    wrong = request("/?app=NewApp&token=" + "B" * len(token))
    # The allocator settles first: its pools grow over the first few thousand connections, then
    # stay. A leak never settles, and is caught below either way.
    for _ in range(10):
        settling = rss_kib(hub.process.pid)
        for _ in range(1000):
            attempt(hub.port, wrong)
        if rss_kib(hub.process.pid) - settling < 128:
            break
    before = rss_kib(hub.process.pid)
    for _ in range(2000):
        assert attempt(hub.port, wrong).startswith(b"HTTP/1.1 403 ")
    grown = rss_kib(hub.process.pid) - before
    # A socket object kept per attempt would be several MiB by now.
    assert grown < 1024, f"resident memory grew by {grown} KiB over 2000 refusals"


def test_default_mode_takes_any_url_and_no_origin(hub):
    for target in ("/", "/?app=NewApp", "/?app=NewApp&token=whatever"):
        with connect(f"ws://127.0.0.1:{hub.port}{target}", open_timeout=5) as ws:
            ws.send(LIST_APPS)
            assert json.loads(ws.recv(timeout=5))["type"] == "result_ok"
    assert "Connection refused" not in hub.log_text()


def run_headless(tmp_path, args):
    """Runs the headless hub with args until it exits; returns its code, stdout and stderr."""
    binary = copy_hub(tmp_path / "hub")
    result = subprocess.run([str(binary), "--headless", "--port", "1", *args],
                            cwd=tmp_path / "hub", env=hub_environment(), capture_output=True,
                            timeout=30)
    # (Windows' C runtime ends lines with CR LF.)
    return (result.returncode, result.stdout.decode().replace("\r\n", "\n"),
            result.stderr.decode().replace("\r\n", "\n"))


@pytest.mark.parametrize("content, reason", [
    (b"", "the token has 0 characters; it needs at least 22"),
    (b"short\n", "the token has 5 characters; it needs at least 22"),
    (b"abcdefghijklmnopqrstuvwxyz&app=1\n", "the token may hold only letters, digits and - . _ ~"),
])
def test_a_token_file_without_a_usable_token_stops_the_hub(tmp_path, content, reason):
    token_file = tmp_path / "token"
    token_file.write_bytes(content)
    code, out, err = run_headless(tmp_path, ["--token-file", str(token_file)])
    assert code == 2
    assert err == f"KZM_BCI_TOOLS: token file '{token_file}': {reason}\n"
    assert "Connection URL" not in out


def test_a_token_file_gives_the_token(tmp_path):
    token = "lab-token_0123456789abcdefXYZ"
    token_file = tmp_path / "token"
    token_file.write_text(token + "\n")
    hub = start_hub(tmp_path / "hub", args=["--headless", "--token-file", str(token_file)])
    try:
        assert attempt(hub.port, request("/?app=NewApp")).startswith(b"HTTP/1.1 403 ")
        with connect(f"ws://127.0.0.1:{hub.port}/?app=NewApp&token={token}",
                     open_timeout=5) as ws:
            ws.send(LIST_APPS)
            assert json.loads(ws.recv(timeout=5))["type"] == "result_ok"
        # Stdout (a service's log) names the file instead of showing the token.
        out = (pathlib.Path(hub.folder) / "hub.out").read_text()
        assert re.search(rf"^Connection URL: ws://[0-9.]+:{hub.port}\?app=NewApp"
                         rf"&token=<the token in {re.escape(str(token_file))}>$", out, re.M), out
        assert re.search(r"^Status page: http://[0-9.]+:\d+/\?token=<the pairing token>$", out,
                         re.M), out
        assert token not in out
        assert token not in hub.log_text()
    finally:
        hub.stop()


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1, as a lab would make one with openssl."""
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / "hub.crt", folder / "hub.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True,
                   timeout=60)
    return cert, key


needs_openssl = pytest.mark.skipif(shutil.which("openssl") is None, reason="needs openssl")


@needs_openssl
def test_a_certificate_that_cannot_be_read_stops_the_hub(tmp_path):
    cert, key = make_certificate(tmp_path / "tls")
    code, _, err = run_headless(tmp_path, ["--tls-cert", str(tmp_path / "none.crt"),
                                           "--tls-key", str(key)])
    assert code == 2
    assert err.startswith(f"KZM_BCI_TOOLS: cannot read the TLS certificate "
                          f"'{tmp_path / 'none.crt'}': ")
    code, _, err = run_headless(tmp_path, ["--tls-cert", str(cert), "--tls-key", str(cert)])
    assert code == 2
    assert err == (f"KZM_BCI_TOOLS: the TLS key '{cert}' holds no PEM private key without a "
                   "pass phrase\n")


@needs_openssl
def test_wss_carries_the_native_data_path_to_an_lsl_inlet(tmp_path):
    cert, key = make_certificate(tmp_path / "tls")
    hub = start_hub(tmp_path / "hub", args=["--headless", "--token", "--tls-cert", str(cert),
                                            "--tls-key", str(key)])
    try:
        url, token = connection_url(hub)
        assert url.startswith("wss://")
        trusted = ssl.create_default_context(cafile=str(cert))
        wss = f"wss://127.0.0.1:{hub.port}/?app=NewApp&token={token}"

        # Plain ws:// to the TLS port, and wss:// without trusting the certificate, fail.
        with pytest.raises(Exception):
            connect(f"ws://127.0.0.1:{hub.port}/?app=NewApp&token={token}", open_timeout=5)
        with pytest.raises(ssl.SSLCertVerificationError):
            connect(wss, open_timeout=5, ssl=ssl.create_default_context())
        # Over TLS the token is checked as well.
        assert attempt_tls(hub.port, trusted, request("/?app=NewApp")).startswith(
            b"HTTP/1.1 403 ")

        with WssClient(wss, trusted) as phone:
            phone.send(json.dumps({"type": "cmd", "id": "r",
                                   "value": "register_app/RQ/TLS1/TS1"}))
            reply = json.loads(phone.recv(timeout=5))
            assert reply["type"] == "result_ok", reply
            app_id = reply["value"]
            phone.send(json.dumps({"type": "cmd", "id": "i",
                                   "value": "native_data_info/RQ/16/10/2/250/24/1/A|B"}))
            assert json.loads(phone.recv(timeout=5))["type"] == "result_ok"
            phone.send(json.dumps({"type": "native_data_start/"}))
            name = f"EEG-{app_id}-TLS1-TS1"
            assert json.loads(phone.recv(timeout=10)) == {"type": "LSL_Channel", "value": name}
            eeg = inlet(name)
            wait_consumers(hub, name)
            samples = [[k * 10 + c for c in range(2)] for k in range(10)]
            body = b"".join(struct.pack(">I", (v + 0x800000) & 0xFFFFFF)[1:]
                            for s in samples for v in s)
            packet = base64.b64encode(bytes([0x10]) + struct.pack("<H", 1) + body).decode()
            phone.send(json.dumps({"type": "native_data/", "value": packet}))
            values, _ = pull(eeg, 10)
            assert values == [[float(v) for v in s] for s in samples]
    finally:
        hub.stop()


def attempt_tls(port, context, raw):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as plain:
        with context.wrap_socket(plain, server_hostname="127.0.0.1") as sock:
            sock.sendall(raw)
            answer = b""
            while True:
                try:
                    chunk = sock.recv(65536)
                except ssl.SSLError:
                    return answer
                if not chunk:
                    return answer
                answer += chunk
