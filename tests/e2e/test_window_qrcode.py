"""The window on a real (virtual) screen: a camera-like reader finds the connection URL."""
import json
import re
import shutil
import subprocess
import time

import pytest
from websockets.sync.client import connect

from conftest import start_hub

pytestmark = pytest.mark.skipif(
    shutil.which("import") is None or shutil.which("zbarimg") is None,
    reason="needs ImageMagick's import and zbarimg")


def first_address(hub):
    """The first usable address, read from the hub's "found inf:" log line."""
    assert hub.wait_for_log("found inf:")
    line = next(l for l in hub.log_text().splitlines() if "found inf:" in l)
    for address in re.findall(r'(?<![a-z])address = QHostAddress\("([0-9.]+)"\)', line):
        if address != "127.0.0.1" and not address.startswith("172."):
            return address
    pytest.fail(f"no IPv4 address in {line!r}")


def read_screen(display, path):
    """Screenshots the whole screen into path and returns what zbarimg reads there."""
    subprocess.run(["import", "-display", display, "-window", "root", str(path)],
                   check=True, timeout=20, capture_output=True)
    result = subprocess.run(["zbarimg", "--raw", "-q", str(path)], timeout=20,
                            capture_output=True)
    return result.stdout.decode("utf-8", "replace").rstrip("\n")


def wait_for_screen(display, path, expected, timeout=15.0):
    """Reads the screen until it shows exactly the expected code; returns the last reading."""
    deadline = time.monotonic() + timeout
    seen = read_screen(display, path)
    while seen != expected and time.monotonic() < deadline:
        time.sleep(0.2)
        seen = read_screen(display, path)
    return seen


def test_screen_shows_the_url_as_a_qr_code_that_follows_registration(tmp_path, xvfb):
    hub = start_hub(tmp_path / "hub", display=xvfb)
    try:
        address = first_address(hub)
        shot = tmp_path / "screen.png"
        # The hub's own port, given with --port.
        assert wait_for_screen(xvfb, shot, f"ws://{address}:{hub.port}?app=NewApp") == \
            f"ws://{address}:{hub.port}?app=NewApp"

        with connect(hub.url, open_timeout=5) as client:
            client.send(json.dumps({"type": "cmd", "id": "r1",
                                    "value": "register_app/RQ/MQ/SQ"}))
            reply = json.loads(client.recv(timeout=5))
            assert reply["type"] == "result_ok"
            app_id = reply["value"]
            assert re.fullmatch(r"RQ_\d{14}", app_id)
            expected = f"ws://{address}:{hub.port}?app={app_id}"
            assert wait_for_screen(xvfb, tmp_path / "registered.png", expected) == expected
    finally:
        hub.stop()
