"""The example stimulus page in a real headless Chromium against the real hub: it syncs its
clock, marks each stimulus at the frame that draws it, and a recorder (a pylsl inlet) reads the
events back with the stamps the page computed; its Record and Stop recording buttons have the
hub write the group's file."""
import json
import pathlib
import re
import shutil
import subprocess
import sys
import time
import urllib.request

import pylsl
import pyxdf
import pytest
from websockets.sync.client import connect

from conftest import free_port, start_hub, stop_process
from lslreader import inlet, pull, wait_consumers

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "events"
TRIALS = 5


class Browser:
    """Headless Chromium driven over its DevTools protocol."""

    def __init__(self, url, profile):
        binary = shutil.which("chromium") or shutil.which("chromium-browser")
        if binary is None:
            pytest.skip("chromium is not installed")
        self.process = subprocess.Popen(
            [binary, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-port=0", f"--user-data-dir={profile}",
             "--window-size=800,600", url],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        port = None
        deadline = time.monotonic() + 30
        while port is None and time.monotonic() < deadline:
            line = self.process.stderr.readline().decode(errors="replace")
            if not line and self.process.poll() is not None:
                break
            found = re.search(r"DevTools listening on ws://127\.0\.0\.1:(\d+)/", line)
            if found:
                port = int(found.group(1))
        assert port, "chromium did not open its DevTools port"
        page = None
        while page is None and time.monotonic() < deadline:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list") as answer:
                pages = [t for t in json.load(answer) if t["type"] == "page"]
            page = pages[0]["webSocketDebuggerUrl"] if pages else None
            time.sleep(0.1)
        self.ws = connect(page, max_size=None)
        self.serial = 0

    def call(self, method, **params):
        self.serial += 1
        self.ws.send(json.dumps({"id": self.serial, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv(timeout=30))
            if message.get("id") == self.serial:
                assert "error" not in message, message
                return message["result"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result["result"].get("value")

    def wait_for(self, expression, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.evaluate(expression):
                return True
            time.sleep(0.1)
        return False

    def screenshot(self, path):
        import base64
        data = self.call("Page.captureScreenshot", format="png")["data"]
        pathlib.Path(path).write_bytes(base64.b64decode(data))

    def close(self):
        try:
            self.ws.close()
        finally:
            stop_process(self.process)
            self.process.stderr.close()


@pytest.fixture
def page_server():
    """The examples folder served over HTTP on localhost, as a lab would serve the page."""
    port = free_port()
    server = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind",
                               "127.0.0.1", "--directory", str(EXAMPLES)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/stimulus.html").close()
            break
        except OSError:
            assert time.monotonic() < deadline, "page server did not start"
            time.sleep(0.05)
    try:
        yield f"http://127.0.0.1:{port}"
    finally:
        stop_process(server)


def test_page_marks_each_stimulus_at_its_frame(hub, page_server, tmp_path):
    browser = Browser(f"{page_server}/stimulus.html?hub={hub.url}&trials={TRIALS}",
                      tmp_path / "profile")
    try:
        assert browser.wait_for("window.ready === true"), browser.evaluate(
            "document.getElementById('status').textContent")
        app_id = browser.evaluate("window.appId")
        assert app_id.startswith("WEB_")
        stream = inlet(f"EVENTS-{app_id}")
        wait_consumers(hub, f"EVENTS-{app_id}")
        before = pylsl.local_clock()
        browser.evaluate("document.getElementById('start').click()")
        samples, stamps = pull(stream, TRIALS, timeout=30)
        after = pylsl.local_clock()
        assert browser.wait_for("window.done === true")
        browser.screenshot(tmp_path / "page.png")
        marked = browser.evaluate("window.marked.filter(m => m.text.startsWith('stimulus'))")
        exchanges = browser.evaluate("hubClock.exchanges")
    finally:
        browser.close()

    sender = "WEB|stimulus-page|1"
    assert samples == [[f"stimulus {i}", sender] for i in range(1, TRIALS + 1)]
    assert all(m["ok"] for m in marked), marked
    # The recorder gets the very stamps the page computed from its frame times...
    assert stamps == pytest.approx([float(f"{m['stamp']:.6f}") for m in marked], abs=2e-6)
    assert stamps == pytest.approx([float(m["reply"]) for m in marked], abs=2e-6)
    # ...which lie on the hub's clock, between the click and the recorder's last read. A
    # frame's time is when the frame began, which can precede the click that asked for it by
    # up to a frame (16.7 ms at 60 Hz); add a few milliseconds for the sync's own error.
    assert before - 0.025 <= stamps[0] and stamps[-1] <= after + 0.005
    # ...and each is its frame time plus the middle of the offset bounds the page had then.
    # Chrome's clock and the LSL clock are the same steady clock here, so one true offset fits
    # every exchange: the hub's answers must bound it consistently (lowest <= highest, give or
    # take the browser's timer rounding), and the bounds each stamp was made with must hold it
    # (give or take the page's fitted drift over a few seconds).
    lowest = max(t3 - t4 for _, _, t3, t4 in exchanges)
    highest = min(t2 - t1 for t1, t2, _, _ in exchanges)
    assert lowest <= highest + 2e-4, (lowest, highest)
    for m in marked:
        low, high = m["bounds"]
        assert m["stamp"] - m["appTime"] == pytest.approx((low + high) / 2, abs=1e-6)
        assert low - 5e-4 <= highest and lowest <= high + 5e-4, (m, lowest, highest)
    assert (tmp_path / "page.png").stat().st_size > 0


def test_page_records_the_group(page_server, tmp_path):
    hub = start_hub(tmp_path / "hub", args=("--record-dir", str(tmp_path / "rec")))
    browser = None
    try:
        browser = Browser(f"{page_server}/stimulus.html?hub={hub.url}&trials=2&sub=P09&ses=S2"
                          "&task=page&run=3", tmp_path / "profile")
        assert browser.wait_for("window.ready === true")
        assert browser.evaluate("window.recordingText") == "not recording"
        browser.evaluate("document.getElementById('record').click()")
        file = "sub-P09/ses-S2/eeg/sub-P09_ses-S2_task-page_run-003_eeg.xdf"
        assert browser.wait_for(f"window.recordingText === 'recording {file}'")
        browser.evaluate("document.getElementById('start').click()")
        assert browser.wait_for("window.done === true")
        browser.evaluate("document.getElementById('stop-recording').click()")
        assert browser.wait_for("(window.recordingText || '').startsWith('recorded: ')")
        summary = browser.evaluate("window.recordingText")
        app_id = browser.evaluate("window.appId")
    finally:
        if browser:
            browser.close()
        hub.stop()
    # "page ready" came before the recording; the two stimuli after it.
    assert summary.endswith(f"; EVENTS-{app_id}: 2 samples"), summary
    streams, _ = pyxdf.load_xdf(str(tmp_path / "rec" / file))
    [events] = streams
    assert [value for value, _ in events["time_series"]] == ["stimulus 1", "stimulus 2"]
