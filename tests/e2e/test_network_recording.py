"""Recordings take other programs' LSL streams too: a stimulus program's string markers at
irregular times, a 120 Hz double64 gaze stream, an int16 stream and one of every other format,
beside the hub's own device streams. The file holds, value for value and stamp for stamp, what
a pylsl inlet on each stream received, with the outlet's own stream info as its header, and
pyxdf loads it with clock synchronisation on; the hub's own streams are never in it twice. A
stream whose program is restarted continues as one stream of the file; a required stream that
is absent refuses the start, naming it, and nothing is created. A script that talks to the hub's
remote control as to LabRecorder's runs its usual sequence; the file is at its BIDS path and
`status` says what is recorded."""
import random
import re
import socket
import time
import urllib.request

import numpy as np
import pylsl
import pytest
import pyxdf

from conftest import free_port, start_hub
from test_status import serve_status
from test_recording import Member, device, recording_hub, stream_packets  # noqa: F401

# Names and source ids used by no other test file: every hub's and test's streams are visible to
# all tests running at once, and the predicates select only these.
FORMATS = {  # name: (channel format, channels, rate, dtype)
    "NRT-Markers": ("string", 1, 0.0, None),
    "NRT-Gaze": ("double64", 3, 120.0, np.float64),
    "NRT-Int16": ("int16", 4, 250.0, np.int16),
    "NRT-Int8": ("int8", 2, 0.0, np.int8),
    "NRT-Int32": ("int32", 2, 50.0, np.int32),
    "NRT-Int64": ("int64", 2, 0.0, np.int64),
    "NRT-Float": ("float32", 2, 100.0, np.float32),
}


def outlet(name, fmt, channels, rate, source_id):
    info = pylsl.StreamInfo(name, "Markers" if fmt == "string" else "Test", channels, rate, fmt,
                            source_id)
    info.desc().append_child_value("manufacturer", "NetRecTest")
    return pylsl.StreamOutlet(info)


def wait_consumer(out, timeout=20.0):
    """Returns once the outlet has a consumer: the hub's inlet, before any test inlet opens."""
    assert out.wait_for_consumers(timeout), "the hub never opened an inlet on the stream"


def values_for(name, fmt, channels, k):
    if fmt == "string":
        return [random.choice(["stim/ä", "", "target 7", "x" * 40]) + str(k)]
    info = np.iinfo(FORMATS[name][3]) if fmt.startswith("int") else None
    if info is not None:
        pool = [info.min, info.max, 0, -1, 1, k]
        return [int(np.clip(pool[(k + c) % len(pool)], info.min, info.max)) for c in range(channels)]
    return [k * 0.1 + c / 3.0 for c in range(channels)]


def push_all(outlets, seconds):
    """Pushes samples with the senders' own stamps (a little jitter, irregular streams at random
    times); returns what was pushed per stream."""
    pushed = {name: [] for name in outlets}
    start = pylsl.local_clock()
    k = 0
    while pylsl.local_clock() - start < seconds:
        k += 1
        for name, out in outlets.items():
            fmt, channels, rate, _ = FORMATS[name]
            if rate == 0.0 and random.random() > 0.3:
                continue
            sample = values_for(name, fmt, channels, k)
            stamp = pylsl.local_clock() - random.random() * 0.002
            out.push_sample(sample, stamp)
            pushed[name].append((sample, stamp))
        time.sleep(random.uniform(0.002, 0.012))
    return pushed


def load(path):
    """The file's streams by name, stamps as written: no clock synchronisation (the measured
    offsets of the network streams would move them), no dejittering."""
    streams, header = pyxdf.load_xdf(str(path), synchronize_clocks=False,
                                     dejitter_timestamps=False)
    return {s["info"]["name"][0]: s for s in streams}, header


def samples_written(hub):
    """The hub's count of samples handed to its recordings' writers (its metrics)."""
    with urllib.request.urlopen(f"{hub.status_url}/metrics", timeout=10) as r:
        text = r.read().decode()
    return int(float(re.search(r"^kzm_recording_samples_written_total (\S+)$", text,
                                re.M).group(1)))


def wait_written(hub, count, timeout=30.0):
    """Returns once the hub has taken `count` samples into its recordings: a stop takes what
    the inlets hold, not what is still on its way."""
    deadline = time.monotonic() + timeout
    while samples_written(hub) < count:
        assert time.monotonic() < deadline, f"the hub took {samples_written(hub)} of {count}"
        time.sleep(0.05)


def wait_listed(member, name, timeout=30.0):
    """Returns once record_status lists the stream: the hub reads it from then on."""
    deadline = time.monotonic() + timeout
    while name not in member.command("record_status/")[1].split("streams: ")[-1].split(", "):
        assert time.monotonic() < deadline, f"the recording never listed {name}"
        time.sleep(0.05)


def read_until(inlet, count, timeout=20.0):
    values, stamps = [], []
    deadline = time.monotonic() + timeout
    while len(values) < count and time.monotonic() < deadline:
        chunk, times = inlet.pull_chunk(timeout=0.5)
        values.extend(chunk)
        stamps.extend(times)
    return values, stamps


def test_network_streams_beside_the_devices(recording_hub):
    hub = recording_hub
    outlets = {name: outlet(name, fmt, channels, rate, "nrt-" + name)
               for name, (fmt, channels, rate, _) in FORMATS.items()}
    phone, app_id, eeg, mark = device(hub, "NRM", "NRS1")
    # Every test stream, and the hub's own device streams once more: they must not go in twice.
    predicate = "starts-with(source_id,'nrt-NRT-') or contains(name,'NRM-NRS1')"
    ok, file = phone.command(f"record_start/P01/S1/net/1/streams={predicate}"
                             "/require=source_id='nrt-NRT-Markers'", timeout=20)
    assert ok, file
    for out in outlets.values():
        wait_consumer(out)
    inlets = {}
    for name in outlets:
        found = pylsl.resolve_byprop("source_id", "nrt-" + name, 1, 10)
        assert found, name
        inlets[name] = pylsl.StreamInlet(found[0], max_buflen=60)
        inlets[name].open_stream(10)
    # open_stream returns once each test inlet is connected, before anything is pushed. The
    # device sends nothing meanwhile, so the hub's count is the network streams' alone.
    pushed = push_all(outlets, 3.0)
    received = {name: read_until(inlets[name], len(pushed[name])) for name in outlets}
    wait_written(hub, sum(len(p) for p in pushed.values()))
    ok, summary = phone.command("record_stop/", timeout=20)
    assert ok, summary

    streams, _ = load(hub.record_dir / file)
    names = [s["info"]["name"][0] for s in pyxdf.load_xdf(
        str(hub.record_dir / file), dejitter_timestamps=False)[0]]
    assert sorted(names) == sorted(set(names)), f"a stream twice: {names}"
    assert eeg in streams and mark in streams
    for name, out in outlets.items():
        fmt, channels, rate, dtype = FORMATS[name]
        values, stamps = received[name]
        assert len(values) == len(pushed[name]), (name, len(values), len(pushed[name]))
        ours = streams[name]
        header = ours["info"]
        assert header["uid"][0] == out.get_info().uid(), name
        assert header["channel_format"][0] == fmt
        assert header["desc"][0]["manufacturer"][0] == "NetRecTest"
        # The file's samples are the inlet's: the same stamps (the sender's own), the same values.
        file_stamps = np.asarray(ours["time_stamps"])
        assert np.array_equal(file_stamps, np.asarray(stamps)), name
        assert np.array_equal(file_stamps, np.asarray([s for _, s in pushed[name]])), name
        if fmt == "string":
            assert [list(v) for v in ours["time_series"]] == values, name
        else:
            series = np.asarray(ours["time_series"])
            assert series.dtype == dtype, (name, series.dtype)
            assert np.array_equal(series, np.asarray(values, dtype=dtype)), name
        footer = ours["footer"]["info"]
        assert int(footer["sample_count"][0]) == len(values)
        offsets = footer["clock_offsets"][0]["offset"]
        assert offsets, f"{name} has no clock offsets"

    # With clock synchronisation the streams map onto the recorder's clock; on one computer the
    # measured offsets are near zero, so the stamps move by far less than a millisecond.
    synced, _ = pyxdf.load_xdf(str(hub.record_dir / file), synchronize_clocks=True,
                               dejitter_timestamps=False)
    synced = {s["info"]["name"][0]: s for s in synced}
    for name in outlets:
        shift = np.abs(np.asarray(synced[name]["time_stamps"])
                       - np.asarray(streams[name]["time_stamps"]))
        assert shift.size and shift.max() < 1e-3, (name, shift.max() if shift.size else None)
    phone.close()


def test_a_restarted_stream_continues_and_a_required_absent_one_refuses(recording_hub):
    hub = recording_hub
    member = Member(hub)
    assert member.command("register_app/NRR/M/S")[0]
    # Absent: refused after the bounded wait, naming it, and nothing created.
    assert member.command("record_start/P02/S1/gone/1/require=source_id='nrr-absent'",
                          timeout=30) == (False, "required streams missing: source_id='nrr-absent'")
    # A predicate liblsl cannot read.
    assert member.command("record_start/P02/S1/bad/1/streams=name='x' and (", timeout=30) == \
        (False, "invalid predicate: name='x' and (")
    assert not hub.record_dir.exists()

    first = outlet("NRR-Gaze", "double64", 3, 120.0, "nrr-gaze")
    ok, file = member.command("record_start/P02/S1/again/1/streams=source_id='nrr-gaze'",
                              timeout=20)
    assert ok, file
    wait_consumer(first)
    stamps = []
    for k in range(60):
        stamps.append(pylsl.local_clock())
        first.push_sample([k, k + 0.5, -k], stamps[-1])
    wait_written(hub, 60)
    del first  # the program ends
    assert hub.wait_for_log("stream NRR-Gaze was lost", timeout=30), hub.log_text()
    second = outlet("NRR-Gaze", "double64", 3, 120.0, "nrr-gaze")  # and starts again
    wait_consumer(second, timeout=30)
    assert hub.wait_for_log("stream NRR-Gaze is back; it continues in the file")
    for k in range(60, 100):
        stamps.append(pylsl.local_clock())
        second.push_sample([k, k + 0.5, -k], stamps[-1])
    wait_written(hub, 100)
    ok, summary = member.command("record_stop/", timeout=20)
    assert ok, summary
    streams, _ = load(hub.record_dir / file)
    gaze = [s for s in pyxdf.load_xdf(str(hub.record_dir / file))[0]
            if s["info"]["name"][0] == "NRR-Gaze"]
    assert len(gaze) == 1, "the restarted stream is a second stream of the file"
    series = np.asarray(streams["NRR-Gaze"]["time_series"])
    assert series[:, 0].tolist() == list(range(100)), "samples lost or twice"
    assert np.array_equal(np.asarray(streams["NRR-Gaze"]["time_stamps"]), np.asarray(stamps))

    # The group's last member leaves: the file ends with its network stream's footer, and the
    # relay goes on answering meanwhile.
    ok, file = member.command("record_start/P02/S1/left/1/streams=source_id='nrr-gaze'",
                              timeout=20)
    assert ok, file
    wait_listed(member, "NRR-Gaze")
    for k in range(20):
        second.push_sample([k, k, k])
    wait_written(hub, 120)
    member.close()
    other = Member(hub)
    assert other.command("list_app")[0]
    assert hub.wait_for_log(f"recording ended: {hub.record_dir / file}", timeout=30)
    assert "(the group has no members)" in hub.log_text()
    streams, _ = load(hub.record_dir / file)
    assert int(streams["NRR-Gaze"]["footer"]["info"]["sample_count"][0]) == 20
    other.close()


class Rcs:
    """Talks to the remote control the way the usual LabRecorder wrapper scripts do: a line
    per command, and LabRecorder's "OK" read back after each."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)

    def send(self, line):
        self.sock.sendall(line.encode() + b"\n")
        answer = b""
        while not (answer == b"OK" or answer.endswith(b"\n")):
            data = self.sock.recv(1024)
            assert data, f"closed after {line!r}"
            answer += data
        return answer.decode()


def test_remote_control_runs_a_labrecorder_script(tmp_path):
    port = socket.socket()
    port.bind(("127.0.0.1", 0))
    rcs_port = port.getsockname()[1]
    port.close()
    record_dir = tmp_path / "rec"
    status_port = free_port()
    hub = start_hub(tmp_path / "hub", args=("--headless", "--record-dir", str(record_dir),
                                            "--record-boundary", "1", "--rcs-port", str(rcs_port),
                                            "--record-streams", "source_id='nrc-markers'",
                                            "--status-port", str(status_port)))
    serve_status(hub, status_port)
    try:
        assert hub.wait_for_log(f"remote control: LabRecorder's lines on 127.0.0.1 port {rcs_port}, "
                                "no login: only programs on this computer can reach it")
        markers = outlet("NRC-Markers", "string", 1, 0.0, "nrc-markers")
        phone, app_id, eeg, mark = device(hub, "NRC", "NRCS1")
        rcs = Rcs(rcs_port)
        assert rcs.send("select none") == "OK"
        assert rcs.send("update") == "OK"
        assert rcs.send("status") == "not recording\n"
        assert rcs.send("filename {root:/etc} {task:x}") == \
            f"error: the root must lie within {record_dir}\n"
        assert rcs.send("strat") == "error: unknown command: strat\n"
        assert rcs.send(f"filename {{root:{record_dir}/study}} {{task:MemoryGuided}} "
                        "{participant:P003} {session:S01} {run:2} {modality:eeg}") == "OK"
        assert rcs.send("start") == "OK"
        wait_consumer(markers)
        for k in range(5):
            markers.push_sample([f"trial {k}"])
        wait_written(hub, 5)
        # The device's samples are in the file once the stop is answered (its outlet thread
        # hands them over before).
        stream_packets(phone, range(1, 11))
        status = rcs.send("status")
        path = record_dir / "study/sub-P003/ses-S01/eeg/sub-P003_ses-S01_task-MemoryGuided_run-002_eeg.xdf"
        assert status.startswith(f"recording {path}; "), status
        assert "NRC-Markers" in status and eeg in status, status
        assert rcs.send("start") == "error: already recording\n"
        assert rcs.send("stop") == "OK"
        assert rcs.send("stop") == "error: not recording\n"
        streams, _ = load(path)
        assert [s[0] for s in streams["NRC-Markers"]["time_series"]] == \
            [f"trial {k}" for k in range(5)]
        assert eeg in streams and mark in streams
        assert hub.wait_for_log(f"Remote control recording ended: {path}")
        phone.close()
    finally:
        hub.stop()
