"""A phone registers a headset, declares its packets, streams, stops and leaves; a recorder
(pylsl inlets) sees every sample, marker, time stamp and metadata entry exactly."""
import base64
import json
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import pylsl
import pytest
from websockets.sync.client import connect

from conftest import ask_to_stop, start_hub
from lslreader import inlet, pull, stream_gone, wait_consumers

# The models and serials below are used by no other test file. Test files run at the same time,
# each against its own hub, and every hub's LSL streams are visible to all of them; a stream
# name holds the registration's second, model and serial.


def indented(obj):
    return json.dumps(obj, indent=4, sort_keys=True, ensure_ascii=False) + "\n"


class Phone:
    def __init__(self, hub):
        self.hub = hub
        self.ws = connect(hub.url, open_timeout=5)

    def send(self, **message):
        self.ws.send(json.dumps(message))

    def recv(self, timeout=5.0):
        return self.ws.recv(timeout=timeout)

    def command(self, id_, value):
        self.send(type="cmd", id=id_, value=value)
        return self.recv()

    def register(self, family, model, serial):
        reply = json.loads(self.command("r", f"register_app/{family}/{model}/{serial}"))
        assert reply["type"] == "result_ok", reply
        return reply["value"]

    def announcements(self, count):
        return [json.loads(self.recv(timeout=10)) for _ in range(count)]

    def close(self):
        self.ws.close()


@pytest.fixture
def phones(hub):
    made = []

    def make():
        made.append(Phone(hub))
        return made[-1]
    yield make
    for phone in made:
        phone.close()


@pytest.fixture
def nominal_phones(tmp_path):
    """Phones of a hub that stamps at the nominal rate, where the time line's layout shows
    exactly: packets sent faster than their device could take them keep it."""
    running = start_hub(tmp_path / "nominal-hub", args=("--nominal-timestamps",))
    made = []

    def make():
        made.append(Phone(running))
        return made[-1]
    try:
        yield make
    finally:
        for phone in made:
            phone.close()
        running.stop()


@pytest.fixture(params=["device clock", "nominal"])
def any_phones(request):
    """Phones of a hub in either stamping mode, and whether it stamps at the nominal rate."""
    nominal = request.param == "nominal"
    return request.getfixturevalue("nominal_phones" if nominal else "phones"), nominal


def rq_packet(sequence, samples):
    body = b"".join(struct.pack(">I", (v + 0x800000) & 0xFFFFFF)[1:] for s in samples for v in s)
    return base64.b64encode(bytes([0x10]) + struct.pack("<H", sequence) + body).decode()


def kzrt_packet(sequence, samples):
    body = b"".join(struct.pack("<h", v) for s in samples for v in s)
    return base64.b64encode(bytes([0x88]) + struct.pack("<H", sequence) + body).decode()


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def start_streaming(phone, app_id, family, model, serial):
    phone.send(type="native_data_start/")
    kind = "EEG" if family == "RQ" else "EMG"
    name = f"{kind}-{app_id}-{model}-{serial}"
    assert [m for m in phone.announcements(2)] == [
        {"type": "LSL_Channel", "value": name},
        {"type": "LSL_Channel", "value": "MARK-" + name}]
    return name


def test_rq_device_streams_values_times_markers_and_metadata(any_phones):
    phones, nominal = any_phones
    phone = phones()
    app_id = phone.register("RQ", "N1", "NS1")
    reply = phone.command("i", "native_data_info/RQ/16/10/8/250/24/0.5/Fp1| Fp2 ")
    assert reply == indented({"id": "i", "type": "result_ok", "value": ""})

    phone.send(type="native_data_start/")
    raw = phone.recv(timeout=10)
    assert raw == indented({"type": "LSL_Channel", "value": f"EEG-{app_id}-N1-NS1"})
    assert phone.recv(timeout=10) == indented(
        {"type": "LSL_Channel", "value": f"MARK-EEG-{app_id}-N1-NS1"})

    eeg = inlet(f"EEG-{app_id}-N1-NS1")
    marks = inlet(f"MARK-EEG-{app_id}-N1-NS1")
    info = eeg.info(5.0)
    assert (info.type(), info.channel_count(), info.nominal_srate(), info.channel_format(),
            info.source_id()) == ("EEG", 8, 250.0, pylsl.cf_float32, "NS1")
    mark_info = marks.info(5.0)
    assert (mark_info.type(), mark_info.channel_count(), mark_info.nominal_srate(),
            mark_info.channel_format(), mark_info.source_id()) == (
        "Markers", 1, 0.0, pylsl.cf_string, "NS1")

    desc = ET.fromstring(info.as_xml()).find("desc")
    assert [(c.tag, c.text) for c in desc][:4] == [
        ("manufacturer", "Kazmira"), ("model", "N1"), ("serial", "NS1"), ("version", app_id)]
    # The XDF acquisition block, on every stream of the device.
    for stream_info in (info, mark_info):
        acquisition = ET.fromstring(stream_info.as_xml()).find("desc/acquisition")
        assert [(c.tag, c.text) for c in acquisition][:3] == [
            ("manufacturer", "Kazmira"), ("model", "N1"), ("serial_number", "NS1")]
        assert [(c.tag, c.text) for c in acquisition.find("software")] == [
            ("name", "KZM_BCI_TOOLS"), ("version", "1.0.16")]
    channels = desc.find("channels").findall("channel")
    assert [c.findtext("label") for c in channels] == ["Fp1", "Fp2"] + [
        f"Channel_{n}" for n in range(3, 9)]
    for channel in channels:
        assert channel.findtext("unit") == "uV" and channel.findtext("type") == "EEG"
        assert channel.findtext("filtering/notch/center") == "50Hz"
        assert channel.findtext("filtering/highpass/center") == "0.1Hz"
        assert channel.find("filtering/lowpass") is None
    wait_consumers(phone.hub, f"EEG-{app_id}-N1-NS1", f"MARK-EEG-{app_id}-N1-NS1")

    def samples_of(packet):
        return [[(packet * 1000 + k * 10 + c) * (-1) ** c for c in range(8)] for k in range(10)]

    for sequence in (1, 2, 2, 4):  # a repeat of 2 is dropped, 3 is lost
        phone.send(type="native_data/x", value=rq_packet(sequence, samples_of(sequence)))
    phone.send(type="native_data/", value=base64.b64encode(b"\x88\x05\x00" + bytes(160)).decode())

    values, stamps = pull(eeg, 40)
    assert len(values) == 40
    expected = samples_of(1) + samples_of(2) + [[0] * 8] * 10 + samples_of(4)
    assert values == [[f32(v * 0.5) for v in s] for s in expected]
    base = stamps[0]
    texts, marker_stamps = pull(marks, 2)
    assert [t[0] for t in texts] == ["data lost", "data recover"]
    if nominal:
        assert [round((t - base) * 1e6) for t in stamps] == [4000 * i for i in range(40)]
        assert [round((t - base) * 1e6) for t in marker_stamps] == [80000, 116000]
    else:
        # Packets sent at once, far faster than the device could take them: the stamps close
        # in on the line under the arrivals, still in order, the zeros in their place.
        assert all(0 < b - a <= 0.004 + 1e-9 for a, b in zip(stamps, stamps[1:]))
        assert marker_stamps == [stamps[20], stamps[29]]
    assert pull(eeg, 1, timeout=1.0)[0] == []  # nothing came of the foreign packet


def test_kzrt_device_streams_compressed_values_as_emg(nominal_phones):
    phones = nominal_phones
    phone = phones()
    app_id = phone.register("KZRT", "K2", "Z9")
    assert json.loads(phone.command("i", "native_data_info/KZRT/136/8/500")) == {
        "id": "i", "type": "result_ok", "value": ""}
    name = start_streaming(phone, app_id, "KZRT", "K2", "Z9")
    eeg = inlet(name)
    info = eeg.info(5.0)
    assert (info.type(), info.channel_count(), info.nominal_srate()) == ("EMG", 8, 500.0)
    channels = ET.fromstring(info.as_xml()).find("desc/channels").findall("channel")
    assert [(c.findtext("label"), c.findtext("type")) for c in channels] == [
        (f"Channel_{n}", "EMG") for n in range(1, 9)]
    wait_consumers(phone.hub, name)

    words = [0x0013, 0x0021, -16, 0x7FFF, -32753, 0, 1 << 4, 0x0010 | 15]  # -16 = F0 FF, -32753 = 0F 80
    decoded = [8, 4, -1, 67076096, -67108864, 0, 1, 32768]
    phone.send(type="native_data/", value=kzrt_packet(1, [words] * 8))
    values, stamps = pull(eeg, 8)
    assert values == [[float(v) for v in decoded]] * 8
    assert [round((t - stamps[0]) * 1e6) for t in stamps] == [2000 * i for i in range(8)]


def test_stop_start_and_leaving_close_the_streams(nominal_phones):
    phones = nominal_phones
    phone = phones()
    app_id = phone.register("RQ", "M", "S7")
    phone.command("i", "native_data_info/RQ/16/1/2/100/16/1.0")
    name = start_streaming(phone, app_id, "RQ", "M", "S7")
    assert pylsl.resolve_byprop("name", name, 1, 5.0)

    phone.send(type="native_data_stop/")
    assert stream_gone(name), "stopped stream still visible"

    # A new start streams again with the time line restarted at the first sample.
    assert start_streaming(phone, app_id, "RQ", "M", "S7") == name
    eeg = inlet(name)
    wait_consumers(phone.hub, name)
    for sequence in (1, 2):
        phone.send(type="native_data/", value=base64.b64encode(
            b"\x10" + struct.pack("<H", sequence) + struct.pack("<hh", sequence, -sequence)).decode())
    values, stamps = pull(eeg, 2)
    assert values == [[1.0, -1.0], [2.0, -2.0]]
    assert round((stamps[1] - stamps[0]) * 1e6) == 10000

    phone.close()
    assert stream_gone(name), "streams outlived their member"


def test_two_devices_stream_at_once_without_mixing(phones):
    first, second = phones(), phones()
    ids = [first.register("RQ", "A", "D1"), second.register("RQ", "B", "D2")]
    # Registered within one second the two share a group and hear each other's notices and
    # announcements; their streams must still stay apart.
    names = []
    for phone, app_id, model, serial in ((first, ids[0], "A", "D1"), (second, ids[1], "B", "D2")):
        phone.send(type="cmd", id="i", value="native_data_info/RQ/16/2/1/1000/8/1.0")
        phone.send(type="native_data_start/")
        names.append(f"EEG-{app_id}-{model}-{serial}")
        seen = []
        while names[-1] not in seen:
            seen.append(json.loads(phone.recv(timeout=10)).get("value"))
    streams = [inlet(name) for name in names]
    wait_consumers(first.hub, *names)
    for sequence in range(1, 51):
        for phone, sign in ((first, 1), (second, -1)):
            phone.send(type="native_data/", value=base64.b64encode(
                bytes([0x10, sequence, 0, sequence, (sign * sequence) & 0xFF])).decode())
    for stream, sign in zip(streams, (1, -1)):
        values, _ = pull(stream, 100)
        assert values == [[float(v)] for s in range(1, 51)
                          for v in (s, struct.unpack("b", bytes([(sign * s) & 0xFF]))[0])]


@pytest.mark.parametrize("command, reply", [
    ("native_data_info/RQ/16/10/8/250/24", "unknown cmd"),
    ("native_data_info/XYZ/1/2/3/4/5/6", "unknown cmd"),
    ("native_data_info/KZRT/136/8", "unknown cmd"),
    ("native_data_info/RQ/16/10/8/0/24/0.5", "invalid native data info"),
    ("native_data_info/RQ/16/10/65/250/24/0.5", "invalid native data info"),
    ("native_data_info/RQ/16/10/-1/250/24/0.5", "invalid native data info"),
    ("native_data_info/KZRT/136/0/500", "invalid native data info"),
    ("native_data_info/KZRT/136/8/-5", "invalid native data info"),
    ("native_data_info/RQ/16/-10/8/250/24/0.5", "invalid native data info"),
    ("native_data_info/RQ/16/0/8/250/24/0.5", "invalid native data info"),
    ("native_data_info/RQ/16/10/8/250/7/0.5", "invalid native data info"),
    ("native_data_info/RQ/16/10/8/250/24/nan", "invalid native data info"),
    ("native_data_info/RQ/16/10/8/250/24/inf", "invalid native data info"),
    ("native_data_info/RQ/16/10/8/1000000/24/0.5", "invalid native data info"),
    ("native_data_info/KZRT/136/8/1000000", "invalid native data info"),
])
def test_descriptions_the_device_path_cannot_hold_are_refused(phones, command, reply):
    phone = phones()
    phone.register("RQ", "M", "S")
    assert phone.command("c", command) == indented({"id": "c", "type": "result_fail", "value": reply})


def test_a_megabyte_of_channel_names_is_refused(phones):
    phone = phones()
    phone.register("RQ", "M", "S")
    # Just inside the hub's 1 MiB message limit; a longer one is closed with 1009 unread.
    command = "native_data_info/RQ/16/10/8/250/24/0.5/" + "|" * ((1 << 20) - 1024)
    assert phone.command("c", command) == indented(
        {"id": "c", "type": "result_fail", "value": "invalid native data info"})


def test_a_refused_description_changes_nothing(phones):
    phone = phones()
    app_id = phone.register("RQ", "M", "S3")
    assert json.loads(phone.command("i", "native_data_info/RQ/16/2/3/250/16/2"))["type"] == "result_ok"
    assert json.loads(phone.command("j", "native_data_info/RQ/16/2/5/500/16/nan"))["type"] == "result_fail"
    name = start_streaming(phone, app_id, "RQ", "M", "S3")
    eeg = inlet(name)
    info = eeg.info(5.0)
    assert (info.channel_count(), info.nominal_srate()) == (3, 250.0)
    wait_consumers(phone.hub, name)
    phone.send(type="native_data/", value=base64.b64encode(
        b"\x10\x00\x00" + struct.pack("<6h", 1, 2, 3, -1, -2, -3)).decode())
    values, _ = pull(eeg, 2)
    assert values == [[2.0, 4.0, 6.0], [-2.0, -4.0, -6.0]]  # the scale of 2 still applies


def test_native_data_needs_a_member_with_a_device(phones):
    stranger = phones()
    assert stranger.command("c", "native_data_info/RQ/16/10/8/250/24/0.5") == indented(
        {"id": "c", "type": "result_fail", "value": "invalid client"})
    stranger.send(type="native_data/", value="EAEA")  # only a window-log line, no reply
    with pytest.raises(TimeoutError):
        stranger.recv(timeout=0.5)

    plain = phones()
    app_id = plain.register("PHONE", "P", "1")
    assert plain.command("c", "native_data_info/RQ/16/10/8/250/24/0.5") == indented(
        {"id": "c", "type": "result_fail", "value": "invalid native data info"})
    plain.send(type="hello")
    plain.send(type="native_data_start/")  # no device: nothing happens, no reply
    with pytest.raises(TimeoutError):
        plain.recv(timeout=0.5)


def announced(phone, names):
    """Reads the phone's messages until every name was announced as a stream."""
    seen = set()
    while not set(names) <= seen:
        message = json.loads(phone.recv(timeout=10))
        if message.get("type") == "LSL_Channel":
            seen.add(message["value"])


def test_a_device_that_comes_back_is_resumed_by_a_recovering_inlet(nominal_phones):
    phones = nominal_phones
    phone = phones()
    app_id = phone.register("RQ", "M5", "R1")
    phone.command("i", "native_data_info/RQ/16/2/1/250/16/1")
    name = start_streaming(phone, app_id, "RQ", "M5", "R1")
    found = pylsl.resolve_byprop("name", name, 1, 10.0)
    assert found and found[0].source_id() == "R1"
    eeg = pylsl.StreamInlet(found[0], max_buflen=60, recover=True)
    eeg.open_stream(10.0)
    wait_consumers(phone.hub, name)

    def packet(sequence, first):
        return base64.b64encode(
            b"\x10" + struct.pack("<H", sequence) + struct.pack("<hh", first, first + 1)).decode()

    phone.send(type="native_data/", value=packet(1, 10))
    assert pull(eeg, 2)[0] == [[10.0], [11.0]]

    # The app leaves (its streams close) and comes back into its group.
    phone.close()
    assert stream_gone(name), "streams outlived their member"
    back = phones()
    assert json.loads(back.command("j", f"join_app/{app_id}/RQ/M5/R1")) == {
        "id": "j", "type": "result_ok", "value": app_id}
    back.command("i", "native_data_info/RQ/16/2/1/250/16/1")
    back.send(type="native_data_start/")
    announced(back, [name, "MARK-" + name])
    again = pylsl.resolve_byprop("name", name, 1, 10.0)
    assert again and again[0].source_id() == "R1"

    # The same inlet reconnects by itself; the hub pushes once it sees the consumer again.
    # Each packet is numbered on from the first, which the new run takes whatever its number.
    values, stamps = [], []
    deadline = time.monotonic() + 30
    sequence = 100
    while len(values) < 4 and time.monotonic() < deadline:
        back.send(type="native_data/", value=packet(sequence, sequence * 2))
        sequence += 1
        sample, stamp = eeg.pull_sample(timeout=0.3)
        while sample is not None:
            values.append(sample[0])
            stamps.append(stamp)
            sample, stamp = eeg.pull_sample(timeout=0.0)
    assert len(values) >= 4, "the recovering inlet never resumed"
    # Consecutive values of the new run, 4 ms apart on its time line.
    first = int(values[0])
    assert values[:4] == [float(v) for v in range(first, first + 4)]
    assert first >= 200
    assert [round((t - stamps[0]) * 1e6) for t in stamps[:4]] == [0, 4000, 8000, 12000]


# Numbers sent, then what the recorder sees: (place on the time line, index into the numbers of
# the packet whose values fill it, or None for a zero-filled lost packet), and the places of
# the "data lost" and "data recover" markers (in samples).
LOSS = ([0, 1, 0, 1, 3], [(0, 0), (1, 1), (2, None), (3, 4)], [8, 11])
NUMBER_CASES = {
    "first 0, late, repeat and loss": LOSS,
    "backward": ([100, 99, 101], [(0, 0), (1, 2)], []),
    "alternating": ([10, 9, 10, 9, 10, 9, 11], [(0, 0), (1, 6)], []),
    "wrapping": ([65534, 65535, 0, 1], [(0, 0), (1, 1), (2, 2), (3, 3)], []),
}
CASES = [pytest.param(rate, *LOSS, id=f"{rate} Hz")
         for rate in (250, 256, 300, 500, 512, 1000, 1024, 2048)] + [
    pytest.param(250, *case, id=name) for name, case in NUMBER_CASES.items()]


@pytest.mark.parametrize("rate, numbers, places, marker_places", CASES)
def test_sample_times_are_exact_and_numbers_cannot_move_the_time_line(
        nominal_phones, rate, numbers, places, marker_places):
    phones = nominal_phones
    per_packet = 4
    phone = phones()
    app_id = phone.register("RQ", "T", "N1")
    phone.command("i", f"native_data_info/RQ/16/{per_packet}/1/{rate}/16/1")
    name = start_streaming(phone, app_id, "RQ", "T", "N1")
    eeg, marks = inlet(name), inlet("MARK-" + name)
    wait_consumers(phone.hub, name, "MARK-" + name)

    def values_of(index):
        return [(index + 1) * 10 + k for k in range(per_packet)]

    for index, sequence in enumerate(numbers):
        phone.send(type="native_data/", value=base64.b64encode(
            b"\x10" + struct.pack("<H", sequence)
            + struct.pack(f"<{per_packet}h", *values_of(index))).decode())

    count = len(places) * per_packet
    values, stamps = pull(eeg, count)
    expected = []
    for _, index in places:
        expected += [[0.0]] * per_packet if index is None else [[float(v)] for v in values_of(index)]
    assert values == expected
    # Inlet time stamps minus the first, to the microsecond: n x 1e6 / rate.
    base = stamps[0]
    assert [round((t - base) * 1e6) for t in stamps] == [
        round(n * 1e6 / rate) for n in range(count)]
    assert pull(eeg, 1, timeout=0.5)[0] == []

    # Asks for one marker when none is expected, so that a stray one is seen.
    texts, marker_stamps = pull(marks, max(1, len(marker_places)),
                                timeout=10.0 if marker_places else 0.5)
    assert [t[0] for t in texts] == ["data lost", "data recover"][:len(marker_places)]
    assert [round((t - base) * 1e6) for t in marker_stamps] == [
        round(n * 1e6 / rate) for n in marker_places]


def stream_while(phone, first_sequence, condition, timeout=10.0):
    """Sends one 8-sample RQ packet every 20 ms from first_sequence on until condition() holds;
    returns the next sequence number, or None on timeout."""
    sequence = first_sequence
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        phone.send(type="native_data/", value=rq_packet(sequence, [[sequence, -sequence]] * 8))
        sequence += 1
        if condition():
            return sequence
        time.sleep(0.02)
    return None


def test_the_log_tells_when_a_recorder_connects_and_leaves(phones, hub):
    phone = phones()
    app_id = phone.register("RQ", "M", "S5")
    phone.command("i", "native_data_info/RQ/16/8/2/400/24/1.0")
    name = start_streaming(phone, app_id, "RQ", "M", "S5")
    connected = f"App {app_id} stream {name} consumer connected"
    disconnected = f"App {app_id} stream {name} consumer disconnected"

    # Without a recorder nothing is said, however long the device streams.
    sequence = stream_while(phone, 1, lambda: False, timeout=0.5)
    assert sequence is None
    assert "consumer" not in hub.log_text()

    eeg = inlet(name)
    sequence = stream_while(phone, 30, lambda: connected in hub.log_text())
    assert sequence is not None, hub.log_text()
    eeg.close_stream()
    del eeg
    sequence = stream_while(phone, sequence, lambda: disconnected in hub.log_text())
    assert sequence is not None, hub.log_text()

    log = hub.log_text()
    assert log.count(connected) == 1 and log.count(disconnected) == 1
    # The marker stream never had a consumer, so nothing is said about it.
    assert f"stream MARK-{name} consumer" not in log


def test_the_hub_ends_while_device_runs_close(tmp_path):
    """SIGTERM while devices stream to recorders: the relay's stop lets every run go with its
    outlets still open to a consumer, and the application ends while they close. Two busy
    processes load both cores meanwhile, so the runs are still closing when the process ends.
    The hub waits for them (or, held too long, leaves without them) and ends with 0."""
    hub = start_hub(tmp_path / "hub")
    phones, names, streams, busy = [], [], [], []
    try:
        for k in range(4):
            phone = Phone(hub)
            phones.append(phone)
            app_id = phone.register("RQ", "END", f"E{k}")
            phone.command("i", "native_data_info/RQ/16/5/2/250/16/1")
            names.append(start_streaming(phone, app_id, "RQ", "END", f"E{k}"))
            streams.append(inlet(names[-1]))
        wait_consumers(hub, *names)
        for phone in phones:
            phone.send(type="native_data/", value=rq_packet(1, [[1, -1]] * 5))
        for stream in streams:
            assert len(pull(stream, 5)[0]) == 5
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
        ask_to_stop(hub.process)
        assert hub.process.wait(timeout=30) == 0, hub.log_text()
    finally:
        for process in busy:
            process.kill()
            process.wait()
        for phone in phones:
            phone.close()
        hub.stop()
    log = hub.log_text()
    assert "WebSocketThread delete" in log
    # Every run ended before the process did, unless it left without waiting for the ones
    # still held inside liblsl, and said so.
    runs = [line for line in log.splitlines() if "devicerun.cpp<" in line]
    started = sum(": start: " in line for line in runs)
    ended = sum(": end: " in line for line in runs)
    assert started == len(names)
    assert ended == started or "still inside liblsl at exit; leaving without waiting" in log, log
