"""The hub's HTTP status server: /metrics read by Prometheus' own parser, /status and the page
(rendered by a real headless Chromium) checked against what the test's devices sent and the
recordings they made, errors and bounds of the HTTP side."""
import html.parser
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

from conftest import free_port, listens, start_hub
from lslreader import inlet
from test_native_data import rq_packet

# Models and serials used by no other test file (every hub's LSL streams are seen by all).
LOSSY = ("SA1", "STA1")
CLEAN = ('M<b>&"1\'', "STB1")  # a model that must reach the page as text, never as markup


class Device:
    """A phone with an RQ headset of 8 channels at 250 Hz, 10 samples a packet, that registers
    an application (or joins app_id's); counts the messages it sends."""

    def __init__(self, url, model, serial, app_id=None):
        self.ws = connect(url, open_timeout=5)
        self.sent = 0
        self.next_sequence = 0
        if app_id is None:
            reply = self.command("r", f"register_app/RQ/{model}/{serial}")
        else:
            reply = self.command("j", f"join_app/{app_id}/RQ/{model}/{serial}")
        assert reply["type"] == "result_ok", reply
        self.app_id = app_id or reply["value"]
        assert self.command("i", "native_data_info/RQ/16/10/8/250/24/0.5")["type"] == "result_ok"
        self.send(type="native_data_start/")
        self.eeg = f"EEG-{self.app_id}-{model}-{serial}"
        names = set()
        while names != {self.eeg, "MARK-" + self.eeg}:  # the group's other notices pass by
            message = json.loads(self.ws.recv(timeout=10))
            if message["type"] == "LSL_Channel" and serial in message["value"]:
                names.add(message["value"])

    def send(self, **message):
        self.ws.send(json.dumps(message))
        self.sent += 1

    def command(self, id_, value):
        """The reply to a server command; notices that come before it are passed over."""
        self.send(type="cmd", id=id_, value=value)
        while (message := json.loads(self.ws.recv(timeout=10))).get("id") != id_:
            pass
        return message

    def packets(self, sequences):
        for sequence in sequences:
            samples = [[sequence * 100 + k * 10 + c for c in range(8)] for k in range(10)]
            self.send(type="native_data/x", value=rq_packet(sequence, samples))
            self.next_sequence = max(self.next_sequence, sequence + 1)

    def settled(self):
        """Returns once the hub has handled everything sent so far: the relay answers in order."""
        assert self.command("l", "list_app")["type"] == "result_ok"

    def close(self):
        self.ws.close()


def serve_status(hub, status_port):
    """Returns once the hub's status server listens on status_port, which hub.status_url and
    hub.status_port then name."""
    deadline = time.monotonic() + 10
    while not listens(hub.process, status_port):
        assert time.monotonic() < deadline, f"no status server on {status_port}:\n{hub.log_text()}"
        time.sleep(0.05)
    hub.status_url = f"http://127.0.0.1:{status_port}"
    hub.status_port = status_port


@pytest.fixture
def status_hub(tmp_path):
    status_port = free_port()
    hub = start_hub(tmp_path / "hub", args=["--status-port", str(status_port)])
    serve_status(hub, status_port)
    try:
        yield hub
    finally:
        hub.stop()


@pytest.fixture
def two_devices(status_hub):
    """One device that lost 3 packets (30 samples zero-filled) and sent one late; one clean."""
    lossy = Device(status_hub.url, *LOSSY)
    clean = Device(status_hub.url, *CLEAN, app_id=lossy.app_id)  # one app, two headsets
    lossy.packets([*range(0, 5), *range(8, 20), 3])  # 5, 6, 7 lost; the last 3 is late
    clean.packets(range(0, 12))
    lossy.settled()
    clean.settled()
    try:
        yield lossy, clean
    finally:
        lossy.close()
        clean.close()


def get(url, headers=None):
    with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}),
                                timeout=10) as response:
        return response.status, response.headers, response.read().decode()


def metrics(hub):
    """{(name, labels as a sorted tuple): value} of one scrape, read by prometheus_client."""
    status, headers, text = get(hub.status_url + "/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            key = (sample.name, tuple(sorted(sample.labels.items())))
            assert key not in samples, f"two samples {key}"
            samples[key] = sample.value
    return samples


def device_labels(device, model, serial, **more):
    return tuple(sorted(dict(application=device.app_id, model=model, serial=serial,
                             **more).items()))


def wait_for_consumer(hub, device, model, serial, timeout=15.0):
    """Streams on until the status shows the recorder on the device's EEG stream (the hub
    looks for consumers when it has samples to push); returns the packets it sent."""
    key = ("kzm_stream_consumer", device_labels(device, model, serial, stream=device.eeg))
    deadline = time.monotonic() + timeout
    extra = 0
    while metrics(hub).get(key) != 1:
        assert time.monotonic() < deadline, "the recorder never showed as the stream's consumer"
        device.packets([device.next_sequence])
        device.settled()
        extra += 1
        time.sleep(0.04)  # a packet's worth of time at 250 Hz
    return extra


def expected(device, extra=0):
    """Per device: packets, samples, lost packets, zero-filled samples, late packets."""
    if device == LOSSY:
        return (17 + extra, 170 + 10 * extra, 3, 30, 1)
    return (12 + extra, 120 + 10 * extra, 0, 0, 0)


def test_metrics_and_status_tell_what_the_devices_sent(status_hub, two_devices):
    lossy, clean = two_devices
    recorder = inlet(lossy.eeg)
    try:
        extra = wait_for_consumer(status_hub, lossy, *LOSSY)
        samples = metrics(status_hub)
        status = json.loads(get(status_hub.status_url + "/status")[2])
    finally:
        recorder.close_stream()

    for device, (model, serial) in ((lossy, LOSSY), (clean, CLEAN)):
        figures = expected((model, serial), extra if device is lossy else 0)
        packets, received, lost, zero_filled, late = figures
        labels = device_labels(device, model, serial)
        assert samples[("kzm_device_packets_received_total", labels)] == packets
        assert samples[("kzm_device_samples_received_total", labels)] == received
        assert samples[("kzm_device_packets_lost_total", labels)] == lost
        assert samples[("kzm_device_samples_zero_filled_total", labels)] == zero_filled
        assert samples[("kzm_device_late_packets_total", labels)] == late
        assert samples[("kzm_device_channels", labels)] == 8
        assert samples[("kzm_device_nominal_rate_hertz", labels)] == 250
        assert samples[("kzm_device_seconds_since_last_packet", labels)] >= 0
        for state in ("waiting for description", "streaming", "stopped", "gone"):
            assert samples[("kzm_device_state", device_labels(device, model, serial,
                                                              state=state))] == (
                1 if state == "streaming" else 0)
        consumer = 1 if device is lossy else 0
        assert samples[("kzm_stream_consumer",
                        device_labels(device, model, serial, stream=device.eeg))] == consumer
        assert samples[("kzm_stream_consumer",
                        device_labels(device, model, serial, stream="MARK-" + device.eeg))] == 0
        # No clock error until the device's time base measures it; the lag behind it from the
        # first packet on, the same figure on both.
        assert ("kzm_device_clock_error_ppm", labels) not in samples
        lag = samples[("kzm_device_lag_seconds", labels)]

        [entry] = [d for d in status["devices"] if d["serial"] == serial]
        assert entry["application"] == device.app_id
        assert (entry["model"], entry["serial"], entry["state"], entry["channels"],
                entry["nominal_rate_hz"]) == (model, serial, "streaming", 8, 250)
        assert (entry["packets_received"], entry["samples_received"], entry["packets_lost"],
                entry["samples_zero_filled"], entry["late_packets"]) == figures
        assert entry["streams"] == [{"name": device.eeg, "consumer": bool(consumer)},
                                    {"name": "MARK-" + device.eeg, "consumer": False}]
        assert entry["clock_error_ppm"] is None
        assert entry["lag_seconds"] == pytest.approx(lag, abs=1e-9) and lag >= 0
        assert entry["largest_lag_seconds"] >= lag
        assert entry["seconds_since_gone"] is None
        assert entry["seconds_since_last_packet"] >= 0

    relay = status["relay"]
    sent = lossy.sent + clean.sent
    assert samples[("kzm_relay_messages_received_total", ())] == sent == relay["messages_received"]
    assert samples[("kzm_relay_clients", ())] == 2 == relay["clients"]
    assert samples[("kzm_relay_members", ())] == 2 == relay["members"]
    assert samples[("kzm_relay_applications", ())] == 1 == relay["applications"]
    assert samples[("kzm_relay_groups_with_members", ())] == 1 == relay["groups_with_members"]
    # The two devices and the scrape itself.
    assert samples[("kzm_connections_open", ())] == 3 == relay["connections_open"]
    assert samples[("kzm_connections_refused_total", ())] == 0 == relay["connections_refused"]
    assert samples[("kzm_hub_info", (("product", "KZM_BCI_TOOLS"), ("version", "1.0.16")))] == 1
    assert samples[("process_cpu_seconds_total", ())] > 0
    assert samples[("process_resident_memory_bytes", ())] > 1 << 20
    assert status["hub"]["version"] == "1.0.16" and status["hub"]["last_crash"] is None
    assert 0 < samples[("kzm_hub_uptime_seconds", ())] <= status["hub"]["uptime_seconds"]


def test_a_device_that_left_shows_as_gone(status_hub, two_devices):
    lossy, clean = two_devices
    lossy.close()
    # The hub tells the group once it has handled the leave, monitor entry included.
    while (notice := json.loads(clean.ws.recv(timeout=10)))["type"] != "member_offline":
        pass
    assert notice["value"] == "RQ|SA1|STA1"
    status = json.loads(get(status_hub.status_url + "/status")[2])
    [entry] = [d for d in status["devices"] if d["serial"] == LOSSY[1]]
    assert entry["state"] == "gone" and entry["seconds_since_gone"] >= 0
    assert (entry["packets_received"], entry["packets_lost"]) == (17, 3)  # its run's figures stay
    assert (status["relay"]["clients"], status["relay"]["members"]) == (1, 1)


RECORDED = ("SR1", "STR1")


def test_a_recording_shows_until_it_ends(tmp_path):
    status_port = free_port()
    hub = start_hub(tmp_path / "hub", args=["--status-port", str(status_port), "--record-dir",
                                            str(tmp_path / "rec")])
    try:
        serve_status(hub, status_port)
        device = Device(hub.url, *RECORDED)
        before = metrics(hub)
        assert before[("kzm_recordings_open", ())] == 0
        assert json.loads(get(hub.status_url + "/status")[2])["recordings"] == []
        assert "No recording in progress." in get(hub.status_url + "/")[2]

        reply = device.command("rs", "record_start/P01/S1/status/1")
        assert reply["type"] == "result_ok", reply
        file = reply["value"]
        device.packets(range(1, 6))
        device.settled()
        # The recording counts the samples once its copy has them.
        deadline = time.monotonic() + 10
        while (during := metrics(hub))[("kzm_recording_samples_written_total", ())] < 50:
            assert time.monotonic() < deadline, during
            time.sleep(0.05)
        status = json.loads(get(hub.status_url + "/status")[2])
        [entry] = status["recordings"]
        assert (entry["application"], entry["file"]) == (device.app_id, file)
        assert entry["streams"] == [device.eeg, "MARK-" + device.eeg]
        assert 0 <= entry["elapsed_seconds"] < status["hub"]["uptime_seconds"]
        assert entry["size_bytes"] >= 0
        assert during[("kzm_recordings_open", ())] == 1
        assert during[("kzm_recording_samples_written_total", ())] == 50
        page = get(hub.status_url + "/")[2]
        assert f"<td>{file}</td>" in page and "No recording in progress." not in page

        reply = device.command("st", "record_stop/")
        assert reply["type"] == "result_ok", reply
        after = metrics(hub)
        assert after[("kzm_recordings_open", ())] == 0
        assert after[("kzm_recording_samples_written_total", ())] == 50
        # Every byte of the closed file, counted once.
        assert after[("kzm_recording_bytes_written_total", ())] == \
            (tmp_path / "rec" / file).stat().st_size
        assert json.loads(get(hub.status_url + "/status")[2])["recordings"] == []
        assert "No recording in progress." in get(hub.status_url + "/")[2]
        device.close()
    finally:
        hub.stop()


def raw_exchange(port, request, read_timeout=30.0):
    """Sends request bytes on a fresh connection; returns everything the server sent until it
    closed the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=read_timeout) as connection:
        connection.sendall(request)
        received = b""
        while chunk := connection.recv(65536):
            received += chunk
        return received


@pytest.mark.parametrize("request_bytes, status_line", [
    (b"GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n", b"HTTP/1.1 404 Not Found\r\n"),
    (b"POST /status HTTP/1.1\r\nContent-Length: 0\r\n\r\n", b"HTTP/1.1 405 Method Not Allowed\r\n"),
    (b"GET / HTTP/1.1\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n",
     b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
    (b"hello\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
    (b"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
     b"HTTP/1.1 400 Bad Request\r\n"),
    (b"HEAD /metrics HTTP/1.1\r\n\r\n", b"HTTP/1.1 200 OK\r\n"),
], ids=["unknown path", "wrong method", "oversized", "not http", "websocket upgrade", "head"])
def test_requests_get_short_answers(status_hub, request_bytes, status_line):
    answer = raw_exchange(status_hub.status_port, request_bytes)
    assert answer.startswith(status_line)
    head, _, body = answer.partition(b"\r\n\r\n")
    assert b"\r\nConnection: close\r\n" in head + b"\r\n"
    if request_bytes.startswith(b"HEAD"):
        assert body == b"" and b"Content-Length: 0\r\n" not in head
    if b"405" in status_line:
        assert b"\r\nAllow: GET, HEAD" in head


def test_a_slow_request_is_closed(status_hub):
    # Half a head, then silence: the server's read timeout answers and closes.
    started = time.monotonic()
    answer = raw_exchange(status_hub.status_port, b"GET /status HTTP/1.1\r\nHost: h")
    assert answer.startswith(b"HTTP/1.1 408 Request Timeout\r\n")
    assert time.monotonic() - started >= 4.5  # it waited out the whole read timeout first


def test_http_connections_count_toward_the_connection_bound(tmp_path):
    status_port = free_port()
    hub = start_hub(tmp_path / "hub", args=["--status-port", str(status_port),
                                            "--max-connections", "2"])
    try:
        serve_status(hub, status_port)
        idle = [socket.create_connection(("127.0.0.1", status_port)) for _ in range(2)]
        try:
            # Both places are taken by HTTP connections that have not sent their request yet
            # (the server counts them when it accepts them, which a request proves).
            third = raw_exchange(status_port, b"GET /status HTTP/1.1\r\n\r\n")
            assert third.startswith(b"HTTP/1.1 503 Service Unavailable\r\n")
            with connect(hub.url, open_timeout=5) as ws:
                with pytest.raises(ConnectionClosed) as closed:
                    ws.recv(timeout=10)
                assert closed.value.rcvd.code == 1013
        finally:
            for connection in idle:
                connection.close()
        deadline = time.monotonic() + 10
        while True:  # the closed ones give their places back once the server sees them go
            try:
                status = json.loads(get(f"http://127.0.0.1:{status_port}/status")[2])
                break
            except urllib.error.HTTPError as error:
                assert error.code == 503 and time.monotonic() < deadline
                time.sleep(0.05)
        assert status["relay"]["connections_refused"] >= 2
        assert status["relay"]["connections_max"] == 2
    finally:
        hub.stop()


def test_status_port_defaults_to_the_next_port_and_can_be_turned_off(tmp_path):
    # Another test's hub may hold the port after a free one; then a new free port is tried.
    for attempt in range(3):
        hub = start_hub(tmp_path / f"on{attempt}")
        try:
            deadline = time.monotonic() + 10
            while not listens(hub.process, hub.port + 1):
                if "status server cannot listen" in hub.log_text():
                    break
                assert time.monotonic() < deadline, hub.log_text()
                time.sleep(0.05)
            else:
                break
        finally:
            hub.stop()
    else:
        pytest.fail("every port after the hub's was taken")
    hub = start_hub(tmp_path / "off", args=["--no-status"])
    try:
        status_sockets = hub.wait_for_log("status pages on port", timeout=1.0)
        assert not status_sockets and not listens(hub.process, hub.port + 1)
    finally:
        hub.stop()


class TableReader(html.parser.HTMLParser):
    """The cells of the table with id "devices" as Chromium rendered it, <br> read as a line
    end; also every element name seen inside the table."""

    def __init__(self):
        super().__init__()
        self.rows, self.tags = [], set()
        self._inside = 0
        self._cell = None

    def handle_starttag(self, tag, attrs):
        if tag == "table" and dict(attrs).get("id") == "devices":
            self._inside = 1
            return
        if not self._inside:
            return
        self.tags.add(tag)
        if tag == "tr":
            self.rows.append([])
        elif tag in ("td", "th"):
            self._cell = ""
        elif tag == "br" and self._cell is not None:
            self._cell += "\n"

    def handle_endtag(self, tag):
        if not self._inside:
            return
        if tag in ("td", "th") and self._cell is not None:
            self.rows[-1].append(self._cell)
            self._cell = None
        elif tag == "table":
            self._inside = 0

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data


def chromium(*args, profile):
    binary = shutil.which("chromium")
    if binary is None:
        pytest.skip("chromium is not installed")
    return subprocess.run(
        [binary, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         f"--user-data-dir={profile}", "--hide-scrollbars", *args],
        capture_output=True, timeout=120, check=True)


def test_the_page_in_chromium_shows_the_monitor_table(status_hub, two_devices, tmp_path):
    lossy, clean = two_devices
    recorder = inlet(lossy.eeg)
    try:
        extra = wait_for_consumer(status_hub, lossy, *LOSSY)
        dom = chromium("--dump-dom", status_hub.status_url + "/",
                       profile=tmp_path / "profile").stdout.decode()
        shot = tmp_path / "status-page.png"
        chromium(f"--screenshot={shot}", "--window-size=1400,520",
                 status_hub.status_url + "/", profile=tmp_path / "profile")
    finally:
        recorder.close_stream()
    assert shot.stat().st_size > 10000
    keep = os.environ.get("KZM_STATUS_SCREENSHOT")
    if keep:
        shutil.copy(shot, keep)

    table = TableReader()
    table.feed(dom)
    header, *rows = table.rows
    assert header[:4] == ["Application", "Model", "Serial", "State"]
    assert header[4:] == ["Rate Hz (nominal / measured)", "Clock error ppm", "Lag behind device",
                          "Samples received", "Lost packets", "Zero-filled samples",
                          "Late packets", "Last packet", "LSL streams"]
    by_serial = {row[2]: dict(zip(header, row)) for row in rows}
    assert set(by_serial) == {LOSSY[1], CLEAN[1]}
    assert table.tags <= {"thead", "tbody", "tr", "th", "td", "br"}  # no markup from clients

    lossy_row, clean_row = by_serial[LOSSY[1]], by_serial[CLEAN[1]]
    assert (lossy_row["Application"], lossy_row["Model"], lossy_row["State"]) == (
        lossy.app_id, LOSSY[0], "streaming")
    packets = 17 + extra
    assert (lossy_row["Samples received"], lossy_row["Lost packets"],
            lossy_row["Zero-filled samples"], lossy_row["Late packets"]) == (
        str(10 * packets), f"3 ({100 * 3 / (3 + packets):.2f} %)",
        f"30 ({100 * 30 / (30 + 10 * packets):.2f} %)", "1")
    assert lossy_row["LSL streams"] == (f"[consumer] {lossy.eeg}\n[none] MARK-{lossy.eeg}")
    assert lossy_row["Rate Hz (nominal / measured)"].startswith("250 / ")
    assert lossy_row["Clock error ppm"] == "-"
    assert re.fullmatch(r"\d+\.\d\d s", lossy_row["Lag behind device"])
    assert (clean_row["Model"], clean_row["Samples received"], clean_row["Lost packets"],
            clean_row["Zero-filled samples"], clean_row["Late packets"]) == (
        CLEAN[0], "120", "0", "0", "0")
    assert 'http-equiv="refresh"' in dom  # without a script it reloads itself
    assert 'id="checks"' in dom and 'id="trace"' in dom
