"""Sample time stamps against a device whose acquisition time of every sample is known on the
LSL clock (the same steady clock in this process and in the hub), read by a real pylsl inlet;
and a stop right after the last packet, which must lose nothing the hub accepted."""
import base64
import json
import statistics
import struct
import time

import pylsl
import pytest
from websockets.sync.client import connect

from conftest import start_hub
from lslreader import inlet, pull, stream_gone, wait_consumers

# Models and serials used by no other test file (all hubs' streams are visible to every test).


class Phone:
    def __init__(self, url):
        self.ws = connect(url, open_timeout=5)

    def send(self, **message):
        self.ws.send(json.dumps(message))

    def command(self, id_, value):
        self.send(type="cmd", id=id_, value=value)
        return json.loads(self.ws.recv(timeout=5))

    def register(self, model, serial):
        reply = self.command("r", f"register_app/RQ/{model}/{serial}")
        assert reply["type"] == "result_ok", reply
        return reply["value"]

    def start(self, name):
        """Starts streaming and waits until the EEG and Markers streams are announced."""
        self.send(type="native_data_start/")
        seen = set()
        while not {name, "MARK-" + name} <= seen:
            message = json.loads(self.ws.recv(timeout=10))
            if message.get("type") == "LSL_Channel":
                seen.add(message["value"])

    def close(self):
        self.ws.close()


def packet(sequence, first_value, samples, channels):
    """An RQ packet of 16-bit values: sample k carries first_value + k on every channel."""
    values = [first_value + k for k in range(samples) for _ in range(channels)]
    return base64.b64encode(b"\x10" + struct.pack("<H", sequence & 0xFFFF)
                            + struct.pack(f"<{len(values)}h", *values)).decode()


@pytest.fixture
def nominal_hub(tmp_path):
    running = start_hub(tmp_path / "hub", args=("--nominal-timestamps",))
    try:
        yield running
    finally:
        running.stop()


def test_a_stop_right_after_the_last_packet_loses_nothing(hub):
    """Packets 20 ms apart, the stop right after the last one, a lost packet among them (its
    markers must come too), twenty runs in a row on one registration."""
    phone = Phone(hub.url)
    try:
        app_id = phone.register("STOP", "Q1")
        name = f"EEG-{app_id}-STOP-Q1"
        assert phone.command("i", "native_data_info/RQ/16/5/2/250/16/1")["type"] == "result_ok"
        for run in range(20):
            phone.start(name)
            eeg, marks = inlet(name), inlet("MARK-" + name)
            wait_consumers(hub, name, "MARK-" + name)
            sequences = [1, 2, 3, 5, 6, 7, 8]  # 4 is lost: five zero samples in its place
            for index, sequence in enumerate(sequences):
                if index:
                    time.sleep(0.02)
                phone.send(type="native_data/", value=packet(sequence, sequence * 100, 5, 2))
            phone.send(type="native_data_stop/")
            values, stamps = pull(eeg, 40, timeout=10)
            expected = []
            for sequence in range(1, 9):
                first = 0 if sequence == 4 else sequence * 100
                expected += [[float(first + k) if first else 0.0] * 2 for k in range(5)]
            assert values == expected, f"run {run}: {len(values)} of 40 samples"
            assert all(b > a for a, b in zip(stamps, stamps[1:])), f"run {run}"
            texts, marker_stamps = pull(marks, 2, timeout=10)
            assert [t[0] for t in texts] == ["data lost", "data recover"], f"run {run}"
            # On the samples' own time base: the first and the last zero sample.
            assert marker_stamps == [stamps[15], stamps[19]], f"run {run}"
            eeg.close_stream()
            marks.close_stream()
            assert stream_gone(name), f"run {run}: the stream outlived its stop"
    finally:
        phone.close()


RATE = 250
PER_PACKET = 10


def stream_device(phone, clock_error, seconds):
    """Sends packets of a device whose clock runs (1 + clock_error) times its nominal rate:
    each packet leaves when its last sample is taken. Returns the acquisition time of every
    sample on the LSL clock."""
    period = 1.0 / (RATE * (1.0 + clock_error))
    start = pylsl.local_clock() + 0.05
    acquired = []
    packets = int(seconds * RATE / PER_PACKET)
    for k in range(packets):
        first = k * PER_PACKET
        due = start + (first + PER_PACKET - 1) * period
        while True:
            left = due - pylsl.local_clock()
            if left <= 0:
                break
            time.sleep(min(left, 0.005))
        phone.send(type="native_data/", value=packet(k + 1, k % 1000, PER_PACKET, 1))
        acquired += [start + (first + i) * period for i in range(PER_PACKET)]
    return acquired


def run_device(hub, serial, clock_error, seconds):
    phone = Phone(hub.url)
    try:
        app_id = phone.register("CLK", serial)
        name = f"EEG-{app_id}-CLK-{serial}"
        assert phone.command("i", f"native_data_info/RQ/16/{PER_PACKET}/1/{RATE}/16/1")[
            "type"] == "result_ok"
        phone.start(name)
        eeg = inlet(name)
        wait_consumers(hub, name)
        acquired = stream_device(phone, clock_error, seconds)
        values, stamps = pull(eeg, len(acquired), timeout=15)
        assert len(values) == len(acquired)
        return stamps, acquired
    finally:
        phone.close()


def slope(xs, ys):
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


def test_stamps_follow_a_device_clock_two_percent_fast(hub):
    stamps, acquired = run_device(hub, "F2", 0.02, 12.0)
    assert all(b > a for a, b in zip(stamps, stamps[1:]))
    # Past the first seconds the stamps run at the device's real rate, not the nominal one...
    late = slice(len(stamps) // 2, None)
    indices = list(range(len(stamps)))[late]
    rate = 1.0 / slope(indices, stamps[late])
    assert abs(rate / (RATE * 1.02) - 1) < 0.002, rate
    # ...and lie on the acquisition times (the nominal rate would be 120 ms off by the end).
    errors = sorted(abs(s - a) for s, a in zip(stamps[late], acquired[late]))
    assert errors[len(errors) // 2] < 0.003, errors[len(errors) // 2]
    assert errors[int(0.99 * (len(errors) - 1))] < 0.010, errors[-1]


def test_nominal_stamps_keep_the_old_time_base(nominal_hub):
    stamps, acquired = run_device(nominal_hub, "N2", 0.02, 6.0)
    # Exactly the nominal period from the first packet's arrival on: the device's drift stays.
    assert [round((t - stamps[0]) * 1e6) for t in stamps] == [
        round(n * 1e6 / RATE) for n in range(len(stamps))]
    first_arrival = acquired[PER_PACKET - 1]
    assert stamps[0] >= first_arrival  # anchored at the first packet's arrival
    drift = (stamps[-1] - acquired[-1]) - (stamps[0] - acquired[0])
    assert drift == pytest.approx(6.0 * 0.02 / 1.02, abs=0.02)
