"""What a person sees of a lost packet next to a channel at a DC offset: the live trace keeps
its scale, on the status page (headless Chromium) and in the window (a virtual screen). And
what a script gets from /trace and /history: the columns it asked for, or 400 and why."""
import json
import math
import os
import shutil
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from conftest import free_port, start_hub
from headset import Headset
from test_events_page import Browser
from test_status import serve_status

# A 1 kHz headset, 20 samples a packet (a lost packet is 20 ms), 24 bits at 0.02 uV a step.
RATE, PER_PACKET, SCALE = 1000, 20, 0.02
# A channel 6 mV off zero with a little noise, an 80 uV sine at 7 Hz, noise of 10 uV.
NAMES = ["Offset", "Sine", "Noise"]
# Lanes of 200 uV: the sine reaches 80 uV from its mean, a tenth to spare, twice, rounded up.
SPAN = 200


def signal(channel, t, noise):
    if channel == 0:
        return 6000.0 + noise.gauss(0.0, 2.0)
    if channel == 1:
        return 80.0 * math.sin(2 * math.pi * 7 * t)
    return noise.gauss(0.0, 10.0)


def headset(port, serial):
    """The headset of these tests, streaming to the hub at port."""
    device = Headset(f"ws://127.0.0.1:{port}/?app=NewApp", "LOSS", serial, NAMES, signal,
                     rate=RATE, per_packet=PER_PACKET, scale=SCALE)
    device.start()
    return device


def keep(shot, variable):
    """Keeps a copy of the screenshot where the environment variable says, if it does."""
    if os.environ.get(variable):
        shutil.copy(shot, os.environ[variable])


@pytest.fixture
def status_hub(tmp_path):
    status_port = free_port()
    hub = start_hub(tmp_path / "hub", args=["--headless", "--status-port", str(status_port)])
    serve_status(hub, status_port)
    try:
        yield hub
    finally:
        hub.stop()


def get(url):
    """The status code and body of a GET."""
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def trace_head(body):
    assert body[:4] == b"KZT1"
    length = int.from_bytes(body[4:8], "little")
    head = json.loads(body[8:8 + length])
    values = (head["end"] - head["first"]) * head["channels"]
    assert len(body) == 8 + length + (4 - length % 4) % 4 + 8 * values
    return head


def device_id(hub):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        code, body = get(hub.status_url + "/status")
        devices = [d for d in json.loads(body)["devices"] if d["model"] == "LOSS"] \
            if code == 200 else []
        if devices:
            return devices[0]["id"]
        time.sleep(0.1)
    pytest.fail("the headset never showed in /status")


def test_the_page_keeps_its_scale_through_a_loss_next_to_an_offset(status_hub, tmp_path):
    device = headset(status_hub.port, "PAGE-1")
    browser = Browser(f"{status_hub.status_url}/", tmp_path / "profile")
    try:
        browser.call("Emulation.setDeviceMetricsOverride", width=1200, height=1300,
                     deviceScaleFactor=1, mobile=False)
        scale = "document.getElementById('trace').dataset.scale"
        note = "document.getElementById('trace-note').textContent"
        assert browser.wait_for(f"{scale} === '{SPAN}'"
                                " && Number(document.getElementById('trace').dataset.columns)"
                                " > 200", timeout=30), browser.evaluate(note)
        before = browser.evaluate(note)
        assert f"scale bar {SPAN} \u00b5V" in before, before

        device.lose_one()
        assert browser.wait_for("document.getElementById('trace').dataset.markers !== '0'",
                                timeout=20), "the lost packet is not marked"
        # Every draw while the loss is in view keeps the scale: 5 draws from here on.
        draws = int(browser.evaluate("document.getElementById('trace').dataset.draws"))
        scales = []
        while len(scales) < 5:
            assert browser.wait_for("Number(document.getElementById('trace').dataset.draws)"
                                    f" > {draws}", timeout=10)
            draws = int(browser.evaluate("document.getElementById('trace').dataset.draws"))
            scales.append(float(browser.evaluate(scale)))
            assert browser.evaluate("document.getElementById('trace').dataset.markers") != "0"
        assert all(SPAN / 2 <= s <= SPAN * 2 for s in scales), scales
        after = browser.evaluate(note)
        assert f"scale bar {SPAN} \u00b5V" in after, after

        shot = tmp_path / "trace-loss-page.png"
        browser.screenshot(shot)
        keep(shot, "KZM_TRACE_LOSS_PAGE")
    finally:
        browser.close()
        device.stop()


# (query after /trace?device=ID, expected status, the reason of a 400). Widths and from at
# and past their limits, junk and unknown parameters.
TRACE_QUERIES = [
    ("&width=16", 200, None),
    ("&width=100", 200, None),
    ("&width=250", 200, None),
    ("&width=999", 200, None),
    ("&width=1000", 200, None),
    ("&width=4096", 200, None),
    ("&width=800&from=-1", 200, None),
    ("&width=800&from=0", 200, None),
    ("&width=800&from=9007199254740991", 200, None),
    ("&width=15", 400, "width must be a whole number from 16 to 4096"),
    ("&width=0", 400, "width must be a whole number from 16 to 4096"),
    ("&width=-100", 400, "width must be a whole number from 16 to 4096"),
    ("&width=4097", 400, "width must be a whole number from 16 to 4096"),
    ("&width=wide", 400, "width must be a whole number from 16 to 4096"),
    ("&width=", 400, "width must be a whole number from 16 to 4096"),
    ("&from=-2", 400, "from must be -1 or a whole number from 0 to 9007199254740991"),
    ("&from=9007199254740992", 400,
     "from must be -1 or a whole number from 0 to 9007199254740991"),
    ("&from=soon", 400, "from must be -1 or a whole number from 0 to 9007199254740991"),
    ("&widht=800", 400, 'unknown parameter "widht"; /trace takes device, width and from'),
    ("&width=800&width=100", 400, "width is given more than once"),
]


def test_trace_and_history_answer_what_they_are_asked(status_hub):
    device = headset(status_hub.port, "HTTP-1")
    try:
        base = f"{status_hub.status_url}/trace?device={device_id(status_hub)}"
        # A second of columns at least, so that every width has whole groups to give.
        deadline = time.monotonic() + 20
        while trace_head(get(base + "&width=16")[1])["end"] < 2:
            assert time.monotonic() < deadline
            time.sleep(0.1)
        for query, status, reason in TRACE_QUERIES:
            code, body = get(base + query)
            assert code == status, (query, code, body)
            if status == 400:
                assert body == (reason + "\n").encode(), (query, body)
                continue
            head = trace_head(body)
            width = int(query.split("width=")[1].split("&")[0])
            window = head["window_columns"]
            # One window of groups at most, never more than the width asked.
            assert window <= width, (query, head)
            assert head["end"] - head["first"] <= window, (query, head)
            assert head["span"] > 0 and len(head["centres"]) == len(NAMES)
        # From a column on: exactly the columns from there to the end.
        head = trace_head(get(base + "&width=1000")[1])
        code, body = get(f"{base}&width=1000&from={head['end'] - 5}")
        later = trace_head(body)
        assert later["first"] == head["end"] - 5 and later["end"] >= head["end"], later
        # No device, a device that is not there.
        assert get(status_hub.status_url + "/trace?width=800") == \
            (400, b"device is missing: /trace?device=ID, the id from /status\n")
        assert get(status_hub.status_url + "/trace?device=999999&width=800")[0] == 404

        assert get(status_hub.status_url + "/history")[0] == 200
        assert get(status_hub.status_url + "/history?device=1") == \
            (400, b'unknown parameter "device"; /history takes none\n')
    finally:
        device.stop()


def screen_pixels(path):
    """The picture's width and its rows of RGB bytes."""
    ppm = subprocess.run(["convert", str(path), "-depth", "8", "ppm:-"], check=True,
                         capture_output=True, timeout=20).stdout
    parts = ppm.split(maxsplit=4)
    width, height = int(parts[1]), int(parts[2])
    return [parts[4][3 * width * y:3 * width * (y + 1)] for y in range(height)]


def lane_heights(rows):
    """The window's trace on the screen: for the lane drawn shaded (the second channel's),
    its height and how high the trace's line reaches in it, both in pixels; (0, 0) while there
    is no trace."""
    shaded, line = bytes((242, 244, 247)), bytes((20, 60, 140))
    lane_rows = [y for y, row in enumerate(rows) if row.count(shaded) >= 100]
    line_rows = [y for y in lane_rows if line in rows[y]]
    if not lane_rows or not line_rows:
        return 0, 0
    return lane_rows[-1] - lane_rows[0] + 1, line_rows[-1] - line_rows[0] + 1


def loss_in_view(rows):
    return any(bytes((200, 30, 30)) in row for row in rows)


def test_the_window_keeps_its_scale_through_a_loss_next_to_an_offset(tmp_path, xvfb):
    if shutil.which("import") is None or shutil.which("convert") is None:
        pytest.skip("needs ImageMagick")
    hub = start_hub(tmp_path / "hub", display=xvfb)
    device = headset(hub.port, "WIN-1")
    shot = tmp_path / "window.png"

    def screen():
        subprocess.run(["import", "-display", xvfb, "-window", "root", str(shot)], check=True,
                       timeout=20, capture_output=True)
        return screen_pixels(shot)

    try:
        # The sine fills most of its lane once the trace has its scale.
        deadline = time.monotonic() + 30
        while True:
            lane, reach = lane_heights(screen())
            if lane > 0 and reach >= 0.5 * lane:
                break
            assert time.monotonic() < deadline, (lane, reach)
        before = reach
        device.lose_one()
        # Every picture while the loss is in view, for at least 3 s (the window takes its
        # scale again every second): the sine reaches as far as before, within 2x.
        seen = []
        first = None
        deadline = time.monotonic() + 30
        while first is None or time.monotonic() - first < 3.0 or len(seen) < 5:
            assert time.monotonic() < deadline, seen
            rows = screen()
            lane, reach = lane_heights(rows)
            if not loss_in_view(rows):
                assert first is None, "the loss left the view too soon"
                continue
            first = first or time.monotonic()
            seen.append(reach)
        assert all(before / 2 <= r <= before * 2 for r in seen), (before, seen)
        keep(shot, "KZM_TRACE_LOSS_WINDOW")
    finally:
        device.stop()
        hub.stop()
