"""The hub's own recording beside LabRecorder's command-line recorder, on the same streams.

One group on a hub: two RQ devices (8 channels at 250 Hz, and 24 channels at 500 Hz, each with
a lost packet so its MARK stream carries "data lost" / "data recover") and the group's EVENTS
stream. LabRecorderCLI records the five streams from before the hub's record_start/ until after
its record_stop/; the devices send in real time in between, events among the packets. Both
files are then read with pyxdf as they were written (no clock synchronisation, no
dejittering), and for every stream the script prints whether LabRecorder's samples within the
hub file's first and last stamp are the hub file's samples: the same count, the same values
and the same stamps, bit for bit. It also compares the stream headers' main fields and
description. Exits 1 when anything differs.

    .venv/bin/python bench/recording/labrecorder_compare.py --labrecorder PATH [--seconds 10]
        [--network]

With --network the hub's recording also takes three other programs' streams, made by this
script as a stimulus program and an eye tracker would: string markers at irregular times, a
120 Hz double64 gaze stream and an int16 stream (record_start/…/streams=<predicate>), and
LabRecorderCLI records them too.

PATH is a LabRecorderCLI binary built from LabRecorder's own sources (src/clirecorder.cpp,
src/recording.cpp and xdfwriter/) against liblsl's C++ header and the liblsl.so.2 the hub uses;
this script neither downloads nor builds it. Loopback only (tests/lsl_api.cfg); run it inside a
network namespace of its own.
"""
import argparse
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pyxdf

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from conftest import start_hub  # noqa: E402
from lslreader import wait_consumers  # noqa: E402
from test_recording import Member, rq_packet  # noqa: E402

CONFIG = ROOT / "tests" / "lsl_api.cfg"
DEVICES = (  # serial, channels, rate, samples per packet
    ("LRA", 8, 250, 10),
    ("LRB", 24, 500, 10),
)


def samples(sequence, channels, per_packet):
    return [[(sequence * 1000 + k * 37 + c * 11) % 8_000_000 * (-1) ** c
             for c in range(channels)] for k in range(per_packet)]


def join_device(hub, app_id, serial, channels, rate, per_packet):
    member = Member(hub)
    if app_id is None:
        ok, app_id = member.command(f"register_app/RQ/LRC/{serial}")
    else:
        ok, _ = member.command(f"join_app/{app_id}/RQ/LRC/{serial}")
    assert ok
    assert member.command(f"native_data_info/RQ/16/{per_packet}/{channels}/{rate}/24/0.5")[0]
    member.send(type="native_data_start/")
    eeg = f"EEG-{app_id}-LRC-{serial}"
    while member.notice("LSL_Channel") != "MARK-" + eeg:
        pass
    return member, app_id, [eeg, "MARK-" + eeg]


def stream(members, seconds, controller):
    """Sends every device's packets in real time (packet 5 of each is lost) and an event every
    half second; returns the number of events sent."""
    start = time.monotonic()
    sent = {serial: 0 for serial, *_ in DEVICES}
    events = 0
    while True:
        now = time.monotonic() - start
        if now >= seconds:
            return events
        for (serial, channels, rate, per_packet), member in zip(DEVICES, members):
            due = int(now * rate / per_packet)
            while sent[serial] < due:
                sent[serial] += 1
                if sent[serial] != 5:
                    member.send(type="native_data/", value=rq_packet(
                        sent[serial], samples(sent[serial], channels, per_packet)))
        if now >= 0.5 * events:
            assert controller.command(f"event//trial {events}")[0]
            events += 1
        time.sleep(0.002)


NETWORK = (  # name, format, channels, rate
    ("LRN-Markers", "string", 1, 0.0),
    ("LRN-Gaze", "double64", 3, 120.0),
    ("LRN-Int16", "int16", 4, 250.0),
)


class NetworkStreams(threading.Thread):
    """The other programs' streams: each pushes with its own stamps until stopped."""

    def __init__(self):
        super().__init__(daemon=True)
        import pylsl
        self.pylsl = pylsl
        self.outlets = [pylsl.StreamOutlet(pylsl.StreamInfo(name, "Test", channels, rate, fmt,
                                                            "lrnet-" + name))
                        for name, fmt, channels, rate in NETWORK]
        self.stopping = threading.Event()

    def run(self):
        k = 0
        start = self.pylsl.local_clock()
        while not self.stopping.is_set():
            k += 1
            now = self.pylsl.local_clock()
            for outlet, (name, fmt, channels, rate) in zip(self.outlets, NETWORK):
                if rate == 0.0:
                    if random.random() < 0.05:
                        outlet.push_sample([f"stim {k} \u00e4"], now)
                elif int((now - start) * rate) > getattr(outlet, "sent", 0):
                    outlet.sent = getattr(outlet, "sent", 0) + 1
                    values = [k * 0.25 + c for c in range(channels)] if fmt == "double64" \
                        else [(k * 37 + c) % 65536 - 32768 for c in range(channels)]
                    outlet.push_sample(values, now)
            time.sleep(0.002)


def load(path):
    streams, _ = pyxdf.load_xdf(str(path), synchronize_clocks=False, dejitter_timestamps=False)
    return {s["info"]["name"][0]: s for s in streams}


def field(info, key):
    value = info.get(key)
    return value[0] if value else None


def compare(name, ours, theirs):
    """One line on one stream; False when the files differ."""
    stamps = np.asarray(ours["time_stamps"])
    their_stamps = np.asarray(theirs["time_stamps"])
    window = (their_stamps >= stamps[0]) & (their_stamps <= stamps[-1])
    same = (np.array_equal(stamps, their_stamps[window]))
    if ours["info"]["channel_format"] == ["string"]:
        their_values = [v for v, inside in zip(theirs["time_series"], window) if inside]
        same = same and ours["time_series"] == their_values
    else:
        same = same and np.array_equal(np.asarray(ours["time_series"]),
                                       np.asarray(theirs["time_series"])[window])
    # The stream's definition, and the instance fields that tie a file's stream to the LSL
    # stream it recorded (numbers as numbers: liblsl writes 250 as "250.0000000000000").
    header = []
    for key in ("type", "channel_count", "nominal_srate", "channel_format", "source_id",
                "version", "uid", "session_id", "hostname", "created_at"):
        a, b = field(ours["info"], key), field(theirs["info"], key)
        try:
            differs = float(a) != float(b)
        except (TypeError, ValueError):
            differs = a != b
        if differs:
            header.append(f"{key} {a!r} / {b!r}")
    if ours["info"].get("desc") != theirs["info"].get("desc"):
        header.append("desc")
    print(f"{name:28} hub file {len(stamps):6} samples   LabRecorder {int(window.sum()):6} of "
          f"{len(their_stamps):6} in the hub's span   samples "
          f"{'identical' if same else 'DIFFER'}   header "
          f"{'same' if not header else 'differs: ' + ', '.join(header)}", flush=True)
    if os.environ.get("KZM_SHOW_HEADERS"):
        print("  hub file:   ", {k: v for k, v in ours["info"].items() if k != "desc"})
        print("  LabRecorder:", {k: v for k, v in theirs["info"].items() if k != "desc"})
    return same and not header


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--labrecorder", required=True, type=pathlib.Path)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--hub", default=str(ROOT / "build" / "bin" / "KZM_BCI_TOOLS"))
    parser.add_argument("--network", action="store_true",
                        help="also other programs' streams (markers, gaze, int16)")
    args = parser.parse_args()
    if not CONFIG.is_file():
        sys.exit(f"missing {CONFIG}: liblsl must stay on loopback")
    os.environ.update(LSLAPICFG=str(CONFIG), KZM_HUB=args.hub)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="kzm-lrcompare-"))
    hub = start_hub(folder / "hub", args=("--headless", "--record-dir", str(folder / "rec")))
    members, names, recorder, network = [], [], None, None
    try:
        app_id = None
        for serial, channels, rate, per_packet in DEVICES:
            member, app_id, streams = join_device(hub, app_id, serial, channels, rate, per_packet)
            members.append(member)
            names += streams
        controller = members[0]
        assert controller.command("event//opening")[0]
        names.append(f"EVENTS-{app_id}")
        while controller.notice("LSL_Channel") != names[-1]:
            pass

        start = "record_start/LR01/S1/compare/1"
        if args.network:
            network = NetworkStreams()
            names += [name for name, *_ in NETWORK]
            start += "/streams=starts-with(source_id,'lrnet-')"
        theirs_path = folder / "labrecorder.xdf"
        recorder = subprocess.Popen(
            [str(args.labrecorder), str(theirs_path), *[f'name="{n}"' for n in names]],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        wait_consumers(hub, *[n for n in names if not n.startswith("LRN-")])
        ok, file = controller.command(start)
        assert ok, file
        if network:
            for outlet in network.outlets:
                assert outlet.wait_for_consumers(10)
            time.sleep(2.0)  # both recorders' inlets: the outlets cannot count them
            network.start()
        events = stream(members, args.seconds, controller)
        if network:
            network.stopping.set()
            network.join()
            time.sleep(1.0)  # the hub takes what its inlets hold at the stop
        ok, summary = controller.command("record_stop/")
        assert ok, summary
        print(f"hub: {summary}")
        # LabRecorder has no way to say it has caught up: give its inlets a moment past the
        # hub's stop (the samples it then has beyond the hub's span are not compared).
        time.sleep(2.0)
        output, _ = recorder.communicate("\n", timeout=30)
        print(f"LabRecorderCLI exited with {recorder.returncode}; {events} events sent")
        ours, theirs = load(hub.folder.parent / "rec" / file), load(theirs_path)
        good = set(ours) == set(names) and set(theirs) == set(names)
        if not good:
            print(f"streams: hub file {sorted(ours)}, LabRecorder {sorted(theirs)}")
        for name in names:
            if name in ours and name in theirs:
                good = compare(name, ours[name], theirs[name]) and good
        print("the files agree" if good else "THE FILES DIFFER")
        return 0 if good else 1
    finally:
        if recorder is not None and recorder.poll() is None:
            recorder.kill()
        for member in members:
            member.close()
        hub.stop()


if __name__ == "__main__":
    sys.exit(main())
