"""Members record their group's streams into one XDF file: pyxdf reads exactly what a live
pylsl inlet received (values and stamps, events included), after what each outlet sent at its
opening, with right footers; refusals create
nothing; a hub stopped by SIGTERM finishes the file; a member who joins mid-recording is in it;
two groups record at once; a file cut short loads up to its last boundary; a full disk ends
the recording and the group is told."""
import base64
import json
import os
import pathlib
import random
import shutil
import struct
import subprocess
import time
import xml.etree.ElementTree as ET

import numpy as np
import pyxdf
import pytest
from websockets.sync.client import connect

from conftest import ask_to_stop, copy_hub, free_port, hub_environment, launch, start_hub
from test_status import serve_status
from lslreader import inlet, pull, wait_consumers

# Models and serials below are used by no other test file (stream names are visible to every
# hub's tests on this machine).
INFO = "native_data_info/RQ/16/10/8/250/24/0.5"  # 8 channels, 250 Hz, 10 samples a packet


class Member:
    """A member's connection that keeps notices apart from replies."""

    def __init__(self, hub):
        self.hub = hub
        self.ws = connect(hub.url, open_timeout=5)
        self.notices = []
        self._count = 0

    def send(self, **message):
        self.ws.send(json.dumps(message))

    def _next(self, timeout):
        return json.loads(self.ws.recv(timeout=timeout))

    def command(self, value, timeout=10.0):
        self._count += 1
        id_ = f"c{self._count}"
        self.send(type="cmd", id=id_, value=value)
        deadline = time.monotonic() + timeout
        while True:
            message = self._next(max(0.1, deadline - time.monotonic()))
            if message.get("id") == id_:
                return message["type"] == "result_ok", message["value"]
            self.notices.append(message)

    def notice(self, type_, timeout=15.0):
        """The first notice of that type (waiting for it), removed from the kept ones."""
        deadline = time.monotonic() + timeout
        while True:
            for message in self.notices:
                if message.get("type") == type_:
                    self.notices.remove(message)
                    return message["value"]
            self.notices.append(self._next(max(0.1, deadline - time.monotonic())))

    def close(self):
        self.ws.close()


def rq_packet(sequence, samples):
    body = b"".join(struct.pack(">I", (v + 0x800000) & 0xFFFFFF)[1:] for s in samples for v in s)
    return base64.b64encode(bytes([0x10]) + struct.pack("<H", sequence) + body).decode()


def packet_samples(sequence):
    return [[(sequence * 100 + k * 10 + c) * (-1) ** c for c in range(8)] for k in range(10)]


def device(hub, model, serial, app_id=None):
    """A streaming RQ device member (registered, or joined to app_id); returns (member, app id,
    EEG name, MARK name)."""
    member = Member(hub)
    if app_id is None:
        ok, app_id = member.command(f"register_app/RQ/{model}/{serial}")
    else:
        ok, _ = member.command(f"join_app/{app_id}/RQ/{model}/{serial}")
    assert ok
    assert member.command(INFO)[0]
    member.send(type="native_data_start/")
    eeg = f"EEG-{app_id}-{model}-{serial}"
    while member.notice("LSL_Channel") != "MARK-" + eeg:
        pass
    return member, app_id, eeg, "MARK-" + eeg


def stream_packets(member, sequences):
    for sequence in sequences:
        member.send(type="native_data/", value=rq_packet(sequence, packet_samples(sequence)))


def load(path):
    # Stamps as written: no dejittering; the zero clock offsets change nothing.
    streams, header = pyxdf.load_xdf(str(path), dejitter_timestamps=False)
    return {s["info"]["name"][0]: s for s in streams}, header


def pull_all(stream, count, timeout=15.0):
    values, stamps = pull(stream, count, timeout)
    assert len(values) == count, f"inlet got {len(values)} of {count}"
    return values, stamps


def pull_through(stream, last, timeout=15.0):
    """Every sample until one whose values are `last`, that one included."""
    values, stamps = [], []
    deadline = time.monotonic() + timeout
    while not values or values[-1] != last:
        assert time.monotonic() < deadline, f"inlet got {values}"
        sample, stamp = stream.pull_sample(timeout=0.5)
        if sample is not None:
            values.append(sample)
            stamps.append(stamp)
    return values, stamps


@pytest.fixture
def recording_hub(tmp_path):
    # The status server on a port of its own: the port after the relay's may be anyone's.
    status_port = free_port()
    running = start_hub(tmp_path / "hub", args=("--headless", "--record-dir",
                                                str(tmp_path / "rec"), "--record-boundary", "1",
                                                "--status-port", str(status_port)))
    serve_status(running, status_port)
    running.record_dir = tmp_path / "rec"
    try:
        yield running
    finally:
        running.stop()


def test_file_holds_what_a_live_inlet_receives(recording_hub):
    hub = recording_hub
    phone = Member(hub)
    ok, app_id = phone.command("register_app/RQ/R1/RS1")
    assert ok
    # The recording starts before the group has a stream: each goes in from its opening.
    ok, file = phone.command("record_start/P01/S1/rest/1")
    assert (ok, file) == (True, "sub-P01/ses-S1/eeg/sub-P01_ses-S1_task-rest_run-001_eeg.xdf")
    assert phone.notice("record_started") == file
    assert phone.command(INFO)[0]
    phone.send(type="native_data_start/")
    eeg_name = f"EEG-{app_id}-R1-RS1"
    mark_name = "MARK-" + eeg_name
    while phone.notice("LSL_Channel") != mark_name:
        pass
    # The group's events stream opens at its first event.
    assert phone.command("event//opening")[0]
    events_name = f"EVENTS-{app_id}"
    assert phone.notice("LSL_Channel") == events_name
    inlets = {name: inlet(name) for name in (eeg_name, mark_name, events_name)}
    wait_consumers(hub, eeg_name, mark_name, events_name)

    # Packets 1..20, then a gap (21, 22 lost) framed by the loss markers, then 23..40.
    stream_packets(phone, range(1, 21))
    for k in range(5):
        assert phone.command(f"event//mark {k}")[0]
    stream_packets(phone, range(23, 41))
    assert phone.command("event//done")[0]
    # The events outlet sends the first event as it opens, before an inlet can connect: an
    # inlet only gets it when liblsl took it later than the inlet connected.
    live = {eeg_name: pull_all(inlets[eeg_name], 400),
            mark_name: pull_all(inlets[mark_name], 2),
            events_name: pull_through(inlets[events_name], ["done", "RQ|R1|RS1"])}
    ok, summary = phone.command("record_status")
    assert ok and summary.startswith(f"recording {file}; ")
    ok, summary = phone.command("record_stop/")
    assert ok
    # Each stream's opening: the zero sample, the "start" marker, the first event.
    assert f"{eeg_name}: 401 samples" in summary and f"{mark_name}: 3 samples" in summary
    assert f"{events_name}: 7 samples" in summary
    assert phone.notice("record_stopped") == file
    assert phone.command("record_status/") == (True, "not recording")

    streams, header = load(hub.record_dir / file)
    assert header["info"]["version"] == ["1.0"]
    assert set(streams) == {eeg_name, mark_name, events_name}
    # An outlet sends a sample to the consumers it has at that moment: what went out as it
    # opened, before the inlets connected, is the file's alone (one sample per stream here).
    # Everything after it is the same in both, value for value and stamp for stamp.
    for name, (values, stamps) in live.items():
        stream = streams[name]
        opening = len(stream["time_stamps"]) - len(stamps)
        assert opening == (1 if name != events_name else 7 - len(stamps)) and opening >= 0, name
        if stream["info"]["channel_format"] == ["string"]:
            assert stream["time_series"][opening:] == values, name
        else:
            assert np.array_equal(stream["time_series"][opening:],
                                  np.array(values, dtype=np.float32))
        assert np.array_equal(stream["time_stamps"][opening:], np.array(stamps)), name
        footer = stream["footer"]["info"]
        assert float(footer["first_timestamp"][0]) == stream["time_stamps"][0]
        assert float(footer["last_timestamp"][0]) == stamps[-1]
        assert int(footer["sample_count"][0]) == len(stream["time_stamps"])
    assert live[mark_name][0] == [["data lost"], ["data recover"]]
    # The opening: "start" and a zero sample on the same stamp, pushed before any packet.
    opened = streams[mark_name]["time_stamps"][0]
    assert streams[mark_name]["time_series"][0] == ["start"]
    assert streams[eeg_name]["time_stamps"][0] == opened
    assert not streams[eeg_name]["time_series"][0].any()
    assert opened < live[eeg_name][1][0]
    assert streams[events_name]["time_series"][0] == ["opening", "RQ|R1|RS1"]
    eeg = streams[eeg_name]
    stamps = eeg["time_stamps"]
    assert float(eeg["footer"]["info"]["measured_srate"][0]) == pytest.approx(
        (len(stamps) - 1) / (stamps[-1] - stamps[0]), rel=1e-12)
    # The header is the stream's full description, as the inlet reads it.
    info = inlets[eeg_name].info(5.0)
    assert (eeg["info"]["type"], eeg["info"]["channel_count"], eeg["info"]["source_id"]) == \
        (["EEG"], ["8"], ["RS1"])
    assert float(eeg["info"]["nominal_srate"][0]) == 250
    assert info.desc().child("channels").child("channel").child_value("label") == \
        eeg["info"]["desc"][0]["channels"][0]["channel"][0]["label"][0]
    # Each header is the stream's info as an inlet receives it, with the identity of the outlet
    # instance: its uid, creation time, session, host and ports.
    for name in (eeg_name, mark_name, events_name):
        theirs = ET.fromstring(inlets[name].info(5.0).as_xml())
        ours = streams[name]["info"]
        for key in ("uid", "created_at", "session_id", "hostname", "v4data_port",
                    "v4service_port", "v6data_port", "v6service_port"):
            assert ours[key] == [theirs.findtext(key)], (name, key)
    assert hub.wait_for_log(f"App {app_id} recording started: ")
    assert hub.wait_for_log(f"App {app_id} recording ended: ")
    phone.close()


@pytest.mark.parametrize("command, refusal", [
    ("record_start/P01/S1/rest", "invalid record_start: expected "
     "record_start/participant/session/task/run[/acquisition]"),
    ("record_start/P-01/S1/rest/1", "invalid record_start: the participant label must be "
     "letters and digits only"),
    ("record_start/P01/S_1/rest/1", "invalid record_start: the session label must be letters "
     "and digits only"),
    ("record_start/P01/S1/../1", "invalid record_start: the task label must be letters and "
     "digits only"),
    ("record_start/P01/S1/rest/1a", "invalid record_start: the run must be a number"),
    ("record_start/P01/S1/rest/1/a.b", "invalid record_start: the acquisition label must be "
     "letters and digits only"),
    ("record_start/P01/S01/rest/1/a/b", 'invalid record_start: unexpected part "b" after the '
     "labels"),
    # The folders are made before the file's name turns out too long for the file system.
    ("record_start/P01/S1/" + "t" * 300 + "/1", "cannot create the file: File name too long"),
    ("record_stop/", "the group does not record"),
])
def test_refusals_create_nothing(recording_hub, command, refusal):
    member = Member(recording_hub)
    assert member.command(command) == (False, "Please register or join")
    assert member.command("register_app/RECREF/M/S")[0]
    assert member.command(command) == (False, refusal)
    assert not recording_hub.record_dir.exists()
    member.close()


def test_one_recording_per_group_and_never_over_a_file(recording_hub):
    member = Member(recording_hub)
    assert member.command("register_app/RECONE/M/S")[0]
    ok, file = member.command("record_start/P02/S1/rest/7/hd")
    assert (ok, file) == (True, "sub-P02/ses-S1/eeg/sub-P02_ses-S1_task-rest_acq-hd_run-007_eeg.xdf")
    assert member.command("record_start/P02/S1/rest/8") == (False, "the group already records")
    assert member.command("record_stop")[0]
    before = (recording_hub.record_dir / file).read_bytes()
    assert member.command("record_start/P02/S1/rest/7/hd") == (False, "the file exists")
    assert (recording_hub.record_dir / file).read_bytes() == before
    member.close()


@pytest.mark.parametrize("args, refusal", [
    (("--no-recording",), "recording is turned off"),
    (("--record-min-free", "1048576"), "too little free disk space"),
])
def test_turned_off_or_no_disk(tmp_path, args, refusal):
    hub = start_hub(tmp_path / "hub", args=("--headless", "--record-dir", str(tmp_path / "rec"),
                                            *args))
    try:
        member = Member(hub)
        assert member.command("register_app/RECOFF/M/S")[0]
        assert member.command("record_start/P01/S1/rest/1") == (False, refusal)
        assert not (tmp_path / "rec").exists()
        member.close()
    finally:
        hub.stop()


def test_sigterm_finishes_the_file(recording_hub):
    hub = recording_hub
    phone, app_id, eeg_name, _ = device(hub, "R2", "RS2")
    ok, file = phone.command("record_start/P03/S1/rest/1")
    assert ok
    stream_packets(phone, range(1, 31))
    # The hub has read every packet once it answers what came after them: a connection closed
    # with data still unread goes with a reset, which takes the notices before it away too.
    assert phone.command("record_status/")[0]
    # The writer has taken the samples once record_status counts their bytes... the file's own
    # count is the footer's, after the stop.
    ask_to_stop(hub.process)
    # The group hears the end before its members are closed.
    assert phone.notice("record_stopped", timeout=30) == f"{file}: the hub stopped"
    assert hub.process.wait(timeout=30) == 0
    streams, _ = load(hub.record_dir / file)
    footer = streams[eeg_name]["footer"]["info"]
    assert int(footer["sample_count"][0]) == len(streams[eeg_name]["time_stamps"])
    assert hub.wait_for_log(f"App {app_id} recording ended: ")


def test_member_joining_mid_recording_and_two_groups(recording_hub):
    hub = recording_hub
    first, app_a, eeg_a, _ = device(hub, "J1", "JS1")
    # A second group of another device type (so never the first one's by the second of its
    # registration) whose only stream is its events stream.
    other = Member(hub)
    ok, app_b = other.command("register_app/RECTWO/M/S")
    assert ok and app_b != app_a
    ok, file_a = first.command("record_start/P04/S1/joins/1")
    assert ok
    assert other.command("event//before")[0]
    ok, file_b = other.command("record_start/P05/S1/other/1")
    assert ok
    second, _, eeg_joined, _ = device(hub, "J2", "JS2", app_id=app_a)
    stream_packets(first, range(1, 6))
    stream_packets(second, range(1, 4))
    for k in range(3):
        assert other.command(f"event//b{k}")[0]
    ok, status = first.command("record_status/")
    assert ok and eeg_joined in status
    ok, summary_a = first.command("record_stop/")
    # Everything handed to the outlets before the stop is in; the joined device's stream from
    # its opening (its zero sample) on.
    assert ok and f"{eeg_a}: 50 samples" in summary_a and f"{eeg_joined}: 31 samples" in summary_a
    assert app_b not in summary_a
    ok, summary_b = other.command("record_stop/")
    assert ok
    streams_a, _ = load(hub.record_dir / file_a)
    assert len(streams_a[eeg_joined]["time_stamps"]) == 31
    assert streams_a[f"MARK-{eeg_joined}"]["time_series"] == [["start"]]
    # The device description scales raw values by 0.5.
    assert not streams_a[eeg_joined]["time_series"][0].any()
    assert streams_a[eeg_joined]["time_series"][1].tolist() == [
        v * 0.5 for v in packet_samples(1)[0]]
    streams_b, _ = load(hub.record_dir / file_b)
    assert list(streams_b) == [f"EVENTS-{app_b}"]
    # A file holds what the outlet thread hands to liblsl from the start on: "before" too when
    # the thread, still opening the outlet, took it only after the start.
    events = streams_b[f"EVENTS-{app_b}"]["time_series"]
    assert events[-3:] == [[f"b{k}", "RECTWO|M|S"] for k in range(3)]
    assert events[:-3] in ([], [["before", "RECTWO|M|S"]])
    assert summary_b.split("; ")[1:] == [f"EVENTS-{app_b}: {len(events)} samples"]
    for member in (first, second, other):
        member.close()


BOUNDARY_ID = bytes([0x43, 0xA5, 0x46, 0xDC, 0xCB, 0xF5, 0x41, 0x0F,
                     0xB3, 0x0E, 0xD5, 0x46, 0x73, 0x83, 0xCB, 0xE4])


def chunks(data):
    """The file's complete chunks after the magic: (start, end, tag, stream id, samples)."""
    found = []
    position = 4
    while position < len(data):
        width = data[position]
        if width not in (1, 4, 8) or position + 1 + width + 2 > len(data):
            break
        length = int.from_bytes(data[position + 1:position + 1 + width], "little")
        start, end = position, position + 1 + width + length
        if end > len(data):
            break
        tag = int.from_bytes(data[start + 1 + width:start + 3 + width], "little")
        content = start + 3 + width
        stream, count = None, 0
        if tag in (2, 3, 4, 6):
            stream = int.from_bytes(data[content:content + 4], "little")
        if tag == 3:
            count_width = data[content + 4]
            count = int.from_bytes(data[content + 5:content + 5 + count_width], "little")
        found.append((start, end, tag, stream, count))
        position = end
    return found


def test_file_cut_short_loads_up_to_its_last_boundary(recording_hub, tmp_path):
    hub = recording_hub
    phone, _, eeg_name, _ = device(hub, "T1", "TS1")
    ok, file = phone.command("record_start/P06/S1/cut/1")
    assert ok
    path = hub.record_dir / file
    # Packets until the file holds three boundaries (one a second), then the hub dies at once.
    sequence = 1
    deadline = time.monotonic() + 30
    while path.read_bytes().count(BOUNDARY_ID) < 3:
        assert time.monotonic() < deadline, "no boundaries written"
        stream_packets(phone, range(sequence, sequence + 10))
        sequence += 10
        phone.command("record_status/")  # paces the packets by the relay's answer
    hub.kill()
    data = path.read_bytes()
    layout = chunks(data)
    full, _ = load(path)
    full_stamps = full[eeg_name]["time_stamps"]
    eeg_id = None
    # The stream id of the EEG stream: the header chunk that names it.
    for start, end, tag, stream, _ in layout:
        if tag == 2 and f"<name>{eeg_name}</name>".encode() in data[start:end]:
            eeg_id = stream
    assert eeg_id is not None
    boundaries = [end for start, end, tag, _, _ in layout if tag == 5]
    assert len(boundaries) >= 3

    def samples_before(position):
        return sum(count for _, end, tag, stream, count in layout
                   if tag == 3 and stream == eeg_id and end <= position)

    # Cuts inside samples chunks' values (a seeded draw over the file's chunks) and right
    # after each boundary. pyxdf itself stops with an error on a cut inside the two tag bytes
    # of a chunk or inside a clock offset; those are not drawn.
    rng = random.Random(29)
    sample_chunks = [c for c in layout if c[2] == 3 and c[1] - c[0] > 40]
    cuts = [rng.randrange(c[0] + 20, c[1]) for c in rng.sample(sample_chunks, 12)]
    cuts += boundaries
    for cut in sorted(cuts):
        copy = tmp_path / f"cut-{cut}.xdf"
        copy.write_bytes(data[:cut])
        streams, _ = load(copy)
        last_boundary = max([b for b in boundaries if b <= cut], default=0)
        kept = streams[eeg_name]["time_stamps"] if eeg_name in streams else np.zeros(0)
        assert len(kept) >= samples_before(last_boundary), cut
        assert np.array_equal(kept, full_stamps[:len(kept)]), cut
    phone.close()


def start_on_tmpfs(folder, record_dir, size, args):
    """A hub in a mount namespace of its own where record_dir is a tmpfs of that size; the
    test reads the tmpfs through /proc/<pid>/root."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a private tmpfs")
    binary = copy_hub(folder)
    record_dir.mkdir(parents=True)

    def command(port):
        hub = " ".join([str(binary), "--port", str(port), "-platform", "offscreen",
                        "--headless", "--record-dir", str(record_dir), *args])
        return ["unshare", "-m", "sh", "-c",
                f"mount -t tmpfs -o size={size} tmpfs {record_dir} && exec {hub}"]

    output = open(pathlib.Path(folder) / "hub.out", "wb")
    return launch(command, None, folder, cwd=folder, env=hub_environment(), stdout=output,
                  stderr=subprocess.STDOUT)


def test_full_disk_ends_the_recording_and_tells_the_group(tmp_path):
    record_dir = tmp_path / "rec"
    hub = start_on_tmpfs(tmp_path / "hub", record_dir, "8m",
                         ("--record-min-free", "2", "--record-boundary", "1"))
    try:
        phone, app_id, eeg_name, _ = device(hub, "F1", "FS1")
        ok, file = phone.command("record_start/P07/S1/full/1")
        assert ok
        assert phone.notice("record_started") == file
        seen = pathlib.Path(f"/proc/{hub.process.pid}/root") / str(record_dir).lstrip("/")
        stream_packets(phone, range(1, 21))
        # Something else fills the disk to 1 MiB free, below the floor.
        space = os.statvfs(seen)
        with open(seen / "filler", "wb") as filler:
            filler.write(b"\0" * (space.f_bavail * space.f_frsize - (1 << 20)))
        sequence = 21
        stopped = None
        deadline = time.monotonic() + 30
        while stopped is None:
            assert time.monotonic() < deadline, "the recording did not end"
            stream_packets(phone, range(sequence, sequence + 5))
            sequence += 5
            phone.command("record_status/")
            stopped = next((m["value"] for m in phone.notices
                            if m.get("type") == "record_stopped"), None)
        # The floor is asked at every boundary; data written faster than the boundaries come
        # can meet the full disk first. Either way the file ends with a whole chunk.
        reason = stopped.removeprefix(f"{file}: ")
        assert reason in ("free disk space below the floor",
                          "write failed: the disk took only part of it")
        assert phone.command("record_status/") == (True, "not recording")
        # pyxdf resolves the path, which leaves the hub's mount namespace: it reads a copy.
        copy = tmp_path / "full.xdf"
        copy.write_bytes((seen / file).read_bytes())
        streams, _ = load(copy)
        assert len(streams[eeg_name]["time_stamps"]) >= 200
        assert len(chunks(copy.read_bytes())) > 0 and chunks(copy.read_bytes())[-1][1] == \
            copy.stat().st_size
        if reason == "free disk space below the floor":
            footer = streams[eeg_name]["footer"]["info"]
            assert int(footer["sample_count"][0]) == len(streams[eeg_name]["time_stamps"])
        # Streaming goes on.
        assert phone.command("list_app_memebers")[0]
        assert hub.wait_for_log(f"App {app_id} recording ended: ")
        assert f"({reason})" in hub.log_text()
        phone.close()
    finally:
        hub.stop()
