"""The status page's signal checks, live trace and history charts, drawn by a real headless
Chromium from the real hub with the pairing token on. A simulated headset streams channels
whose signals are known; the page must show each one's check word and level, a trace lane per
channel and each device's charts of the last hour."""
import json
import math
import os
import shutil
import time
import urllib.error
import urllib.request

import pytest

from conftest import free_port, start_hub
from headset import Headset
from test_events_page import Browser
from test_status import serve_status

TOKEN = "signal-page-token-0123456789"
# 25 packets a second of 24-bit values at 0.02 uV a step (+-167772 uV); one packet in 150
# (every 6 s) never arrives, so the last 10 s of trace always hold a loss.
HEADSET = dict(rate=250, per_packet=10, scale=0.02, drops=lambda sequence: sequence % 150 == 40)

# Known channels: label, signal in uV at time t (s), the word and RMS level the page must show.
CHANNELS = [
    ("Alpha", lambda t, noise: 50 * math.sin(2 * math.pi * 10 * t), "ok", 50 / math.sqrt(2)),
    ("Hum", lambda t, noise: 50 * math.sin(2 * math.pi * 10 * t)
     + 20 * math.sin(2 * math.pi * 50 * t + 0.3), "mains", math.hypot(50, 20) / math.sqrt(2)),
    ("Flat", lambda t, noise: 120.0, "flat", 0.0),
    # Driven far past the converter's limits: held there for most of each half second.
    ("Clip", lambda t, noise: 3e5 * math.sin(2 * math.pi * 1 * t), "saturated", None),
    ("Noise", lambda t, noise: noise.gauss(0.0, 5.0), "ok", 5.0),
]
# Models and serials no other test file uses (every hub's LSL streams are seen by all).
KNOWN = ("SIGK", "SIG-KNOWN-1")
SECOND = ("SIGE", "SIG-EEG-2")


@pytest.fixture
def token_status_hub(tmp_path):
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN + "\n")
    status_port = free_port()
    hub = start_hub(tmp_path / "hub", args=["--headless", "--token-file", str(token_file),
                                            "--status-port", str(status_port)])
    serve_status(hub, status_port)
    try:
        yield hub
    finally:
        hub.stop()


@pytest.fixture
def headsets(token_status_hub):
    url = f"ws://127.0.0.1:{token_status_hub.port}/?app=NewApp&token={TOKEN}"
    known = Headset(url, *KNOWN, [c[0] for c in CHANNELS],
                    lambda c, t, noise: CHANNELS[c][1](t, noise), **HEADSET)
    eeg = Headset(url, *SECOND, [f"E{c + 1}" for c in range(8)],
                  lambda c, t, noise: (15 + 4 * c) * math.sin(2 * math.pi * (8 + c) * t + c)
                  + noise.gauss(0.0, 3.0), **HEADSET)
    known.start()
    eeg.start()
    try:
        yield known, eeg
    finally:
        known.stop()
        eeg.stop()


def until(predicate, timeout):
    """Asks predicate again until it holds or timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    return False


def status_code(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


def test_the_page_shows_each_check_the_trace_and_the_history(token_status_hub, headsets,
                                                              tmp_path):
    hub = token_status_hub
    # The token guards the new endpoints as it guards the others.
    for path in ("/trace?device=1&width=800", "/history", "/"):
        assert status_code(hub.status_url + path) == 401
    assert status_code(f"{hub.status_url}/history?token={TOKEN}") == 200

    browser = Browser(f"{hub.status_url}/?token={TOKEN}", tmp_path / "profile")
    try:
        browser.call("Emulation.setDeviceMetricsOverride", width=1400, height=1500,
                     deviceScaleFactor=1, mobile=False)
        cells = """(() => {
          const strip = [...document.querySelectorAll('#checks .strip')]
            .find(s => s.querySelector('.who').textContent.includes('%s'));
          if (!strip) return null;
          return [...strip.querySelectorAll('.cell')].map(c => [c.dataset.channel,
            c.dataset.word, c.dataset.rms === '' ? null : Number(c.dataset.rms)]);
        })()""" % KNOWN[1]
        want = [(label, word) for label, _, word, _ in CHANNELS]

        def settled():
            found = browser.evaluate(cells)
            return found is not None and [(c[0], c[1]) for c in found] == want
        assert until(settled, timeout=40), browser.evaluate(cells)
        for (label, word, rms), (_, _, _, expected) in zip(browser.evaluate(cells), CHANNELS):
            if expected is not None:
                assert rms == pytest.approx(expected, rel=0.10, abs=0.05), label

        # The trace of the chosen device: a lane per channel, drawn again and again.
        browser.evaluate("""(() => { const s = document.getElementById('trace-device');
          s.value = [...s.options].find(o => o.textContent.includes('%s')).value;
          s.dispatchEvent(new Event('change')); })()""" % KNOWN[1])
        assert browser.wait_for("document.getElementById('trace').dataset.lanes === '5'"
                                " && Number(document.getElementById('trace').dataset.columns)"
                                " > 100", timeout=20)
        draws = int(browser.evaluate("document.getElementById('trace').dataset.draws"))
        assert browser.wait_for(
            f"Number(document.getElementById('trace').dataset.draws) >= {draws + 3}", timeout=10)
        assert browser.wait_for("document.getElementById('trace').dataset.markers !== '0'",
                                timeout=20), "the lost packet is not marked"
        note = browser.evaluate("document.getElementById('trace-note').textContent")
        assert note.startswith("last 10.0 s") and "\u00b5V" in note, note

        # The last hour of both devices: three charts each.
        assert browser.wait_for("document.querySelectorAll('#history figure.hist').length === 2"
                                " && [...document.querySelectorAll('#history figure.hist')]"
                                ".every(f => f.querySelectorAll('canvas').length === 3"
                                " && Number(f.dataset.points) >= 1)", timeout=20)
        captions = browser.evaluate("[...document.querySelectorAll('#history figcaption')]"
                                    ".map(c => c.textContent)")
        assert any(KNOWN[1] in caption for caption in captions), captions
        # The table refreshed in place, without reloading the page (the trace kept drawing).
        assert browser.wait_for("Number(document.body.dataset.refreshes) >= 1", timeout=10)
        assert browser.evaluate("document.querySelectorAll('#devices tbody tr').length") == 2

        shot = tmp_path / "signal-page.png"
        browser.screenshot(shot)
        assert shot.stat().st_size > 20000
        keep = os.environ.get("KZM_SIGNALS_SCREENSHOT")
        if keep:
            shutil.copy(shot, keep)
    finally:
        browser.close()

    # /status and /metrics say the same per channel and per device.
    with urllib.request.urlopen(f"{hub.status_url}/status?token={TOKEN}", timeout=10) as answer:
        status = json.load(answer)
    [device] = [d for d in status["devices"] if d["serial"] == KNOWN[1]]
    assert [c["word"] for c in device["checks"]] == [w for _, _, w, _ in CHANNELS]
    assert device["flagged_channels"] == {"flat": 1, "saturated": 1, "mains": 1}
    assert device["checks"][1]["mains_hz"] == 50
