"""The window in token and TLS mode on a real (virtual) screen: the QR code carries the token,
and the URL read from it is the one that gets in."""
import json
import re
import shutil
import ssl
import subprocess

import pytest
from websockets.sync.client import connect

from conftest import WINDOW_PLATFORM, Hub, copy_hub, free_port, hub_environment, listens, start_hub
from test_access import attempt, make_certificate, request
from test_window_qrcode import first_address, read_screen, wait_for_screen
from wssclient import WssClient

pytestmark = pytest.mark.skipif(
    shutil.which("import") is None or shutil.which("zbarimg") is None,
    reason="needs ImageMagick's import and zbarimg")


def wait_for_url(display, path, pattern, timeout=15.0):
    """Reads the screen until its code matches pattern; returns the code read."""
    import time
    deadline = time.monotonic() + timeout
    seen = read_screen(display, path)
    while not re.fullmatch(pattern, seen) and time.monotonic() < deadline:
        time.sleep(0.2)
        seen = read_screen(display, path)
    return seen


def test_qr_code_carries_the_token_and_lets_its_reader_in(tmp_path, xvfb):
    hub = start_hub(tmp_path / "hub", display=xvfb, args=["--token"])
    try:
        address = first_address(hub)
        shot = tmp_path / "token.png"
        prefix = re.escape(f"ws://{address}:{hub.port}?app=NewApp&token=")
        url = wait_for_url(xvfb, shot, prefix + r"[A-Za-z0-9_-]{24}")
        assert re.fullmatch(prefix + r"[A-Za-z0-9_-]{24}", url), url
        token = url.rsplit("=", 1)[1]
        assert token not in hub.log_text()

        # The scanned URL is the way in; the same without its token is not.
        with connect(url, open_timeout=5) as client:
            client.send(json.dumps({"type": "cmd", "id": "r", "value": "register_app/RQ/W/S"}))
            reply = json.loads(client.recv(timeout=5))
            assert reply["type"] == "result_ok"
            app_id = reply["value"]
            # The code follows the new application and keeps the token after its id.
            expected = f"ws://{address}:{hub.port}?app={app_id}&token={token}"
            assert wait_for_screen(xvfb, tmp_path / "registered.png", expected) == expected
        assert attempt(hub.port, request("/?app=NewApp")).startswith(b"HTTP/1.1 403 ")
    finally:
        hub.stop()


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs openssl")
def test_qr_code_says_wss_with_tls(tmp_path, xvfb):
    cert, key = make_certificate(tmp_path / "tls")
    hub = start_hub(tmp_path / "hub", display=xvfb,
                    args=["--tls-cert", str(cert), "--tls-key", str(key)])
    try:
        address = first_address(hub)
        expected = f"wss://{address}:{hub.port}?app=NewApp"
        assert wait_for_screen(xvfb, tmp_path / "tls.png", expected) == expected
        trusted = ssl.create_default_context(cafile=str(cert))
        with WssClient(f"wss://127.0.0.1:{hub.port}/?app=NewApp", trusted) as client:
            client.send(json.dumps({"type": "cmd", "id": "p", "value": "list_app"}))
            assert json.loads(client.recv(timeout=5))["type"] == "result_ok"
    finally:
        hub.stop()


def test_a_certificate_that_cannot_be_read_keeps_the_window_without_server(tmp_path, xvfb):
    folder = tmp_path / "hub"
    binary = copy_hub(folder)
    env = hub_environment(DISPLAY=xvfb, QT_QPA_PLATFORM=WINDOW_PLATFORM)
    port = free_port()
    missing = tmp_path / "missing.crt"
    hub = Hub(folder, subprocess.Popen(
        [str(binary), "--port", str(port), "--tls-cert", str(missing), "--tls-key",
         str(missing)], cwd=folder, env=env, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL), port)
    try:
        assert hub.wait_for_log("relay not started: cannot read the TLS certificate", 15)
        # The window comes up with the URL that was asked for, and the relay never listens.
        address = first_address(hub)
        expected = f"wss://{address}:{port}?app=NewApp"
        assert wait_for_screen(xvfb, tmp_path / "no-server.png", expected) == expected
        assert hub.process.poll() is None
        assert not listens(hub.process, port)
    finally:
        hub.stop()
