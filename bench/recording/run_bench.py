"""What recording costs: 16 devices of 64 channels at 1 kHz (packets of 10 samples), all
recorded, in the same run as the same load unrecorded.

Each run measures, in turn (the order rotating run by run):
  - "off": the hub relaying the 16 devices into LSL, nothing recorded;
  - "on": the same, every group recording (record_start/ before the devices send,
    record_stop/ after), each file checked with pyxdf: every sample of every device in order,
    none lost;
  - "LabRecorder" (with --labrecorder PATH): the hub not recording while LabRecorderCLI, built
    from LabRecorder's sources, records the same 32 streams (EEG and MARK) through LSL: what a
    lab runs today beside a bridge.
Per phase: the hub's CPU (and LabRecorder's), the relay's round trip while the devices stream
(one member messaging another of its own group and back, 200 times a second; p50 and p99),
and what was written. The floor for the disk is a plain sequential write of the same number of
bytes into the same folder (64 KiB writes, then fsync): its rate and its CPU per MB.

The hub is pinned to core 0; the load generator (native_loadgen), the probe, LabRecorderCLI and
the floor to core 1. Loopback only (tests/lsl_api.cfg); run it inside a network namespace.

    .venv/bin/python bench/recording/run_bench.py [--runs 3] [--seconds 10] [--labrecorder PATH]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pyxdf
from websockets.sync.client import connect

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from benchlib import (CLIENT_CORE, cpu_seconds, finish, go,  # noqa: E402
                      loopback_environment, percentile, spread, start_hub, start_loadgen, stop,
                      wait_sent)

PORT = 13145
DEVICES, CHANNELS, RATE, PER_PACKET = 16, 64, 1000, 10  # the load generator's packets: 10


class Member:
    def __init__(self, value=None):
        self.ws = connect(f"ws://127.0.0.1:{PORT}", open_timeout=5, max_size=None)
        self.count = 0
        if value:
            ok, self.reply = self.command(value)
            assert ok, self.reply

    def command(self, value, timeout=60.0):
        self.count += 1
        id_ = f"c{self.count}"
        self.ws.send(json.dumps({"type": "cmd", "id": id_, "value": value}))
        deadline = time.monotonic() + timeout
        while True:
            message = json.loads(self.ws.recv(timeout=max(0.1, deadline - time.monotonic())))
            if message.get("id") == id_:
                return message["type"] == "result_ok", message["value"]

    def close(self):
        self.ws.close()


class Probe(threading.Thread):
    """Two members of a group of their own: A messages B, B answers A; one round trip is two
    relayed messages."""

    def __init__(self):
        super().__init__()
        self.a = Member("register_app/PROBE/MA/SA")
        self.b = Member(f"join_app/{self.a.reply}/PROBE/MB/SB")
        self.stopping = threading.Event()
        self.times = []

    @staticmethod
    def relay(sender, receiver, target, n):
        sender.ws.send(json.dumps({"type": "probe", "target": target, "target_type": "PROBE",
                                   "value": str(n)}))
        while json.loads(receiver.ws.recv(timeout=10)).get("type") != "probe":
            pass

    def run(self):
        n = 0
        next_at = time.perf_counter()
        while not self.stopping.is_set():
            start = time.perf_counter()
            self.relay(self.a, self.b, "SB", n)
            self.relay(self.b, self.a, "SA", n)
            self.times.append((time.perf_counter() - start) * 1e6)
            n += 1
            next_at += 1 / 200
            time.sleep(max(0.0, next_at - time.perf_counter()))

    def close(self):
        self.a.close()
        self.b.close()


def check_file(path, expected_packets):
    """Samples lost in one recording: every device's packets 0..N-1, each sample in order
    (channel 1 carries the packet index, channel 2 the sample index)."""
    streams, _ = pyxdf.load_xdf(str(path), synchronize_clocks=False, dejitter_timestamps=False)
    lost, devices = 0, 0
    expected = np.stack([np.repeat(np.arange(expected_packets), PER_PACKET),
                         np.tile(np.arange(PER_PACKET), expected_packets)], axis=1)
    for stream in streams:
        if stream["info"]["type"] != ["EEG"]:
            continue
        devices += 1
        got = np.asarray(stream["time_series"])[-len(expected):, :2].astype(np.int64)
        if got.shape != expected.shape:
            lost += len(expected) - len(got)
        else:
            lost += int(np.count_nonzero(np.any(got != expected, axis=1)))
    return devices, lost


def floor_write(folder, size):
    """A plain sequential write of size bytes: (MB/s, CPU seconds per MB)."""
    block = os.urandom(64 * 1024)
    path = pathlib.Path(folder) / "floor.bin"
    cpu0, start = time.process_time(), time.perf_counter()
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    written = 0
    while written < size:
        written += os.write(descriptor, block[:min(len(block), size - written)])
    os.fsync(descriptor)
    os.close(descriptor)
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu0
    path.unlink()
    return size / seconds / 1e6, cpu / (size / 1e6)


def phase(mode, run, args, folder):
    env = loopback_environment()
    rec = pathlib.Path(folder) / f"rec-{run}-{mode}"
    hub = start_hub(pathlib.Path(folder) / "hub", PORT, ["--record-dir", str(rec)])
    loadgen = recorder = probe = None
    members = []
    result = {}
    try:
        loadgen, names = start_loadgen(PORT, DEVICES, CHANNELS, RATE, args.seconds, folder,
                                       f"R{run}{mode[:2]}", env)
        groups = sorted({name.split("-")[1] for name in names})
        probe = Probe()
        if mode == "on":
            for k, group in enumerate(groups):
                members.append(Member(f"join_app/{group}/CTRL/MC/SC{k}"))
                ok, file = members[-1].command(f"record_start/B{run}/S1/bench{k}/1")
                assert ok, file
        elif mode == "LabRecorder":
            queries = [f'name="{n}"' for name in names for n in (name, "MARK-" + name)]
            recorder = subprocess.Popen(
                CLIENT_CORE + [str(args.labrecorder), str(rec / "labrecorder.xdf"), *queries],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                text=True, env=env)
            rec.mkdir(parents=True, exist_ok=True)
            while "press Enter" not in recorder.stdout.readline():
                pass
            time.sleep(2.0)  # its inlets connect after it says it starts
        cpu0 = cpu_seconds(hub.pid)
        lr0 = cpu_seconds(recorder.pid) if recorder else 0.0
        start = time.perf_counter()
        probe.start()
        go(loadgen)
        packets = wait_sent(loadgen)
        time.sleep(0.5)  # what the hub still has in hand when the last packet is sent
        probe.stopping.set()
        probe.join()
        elapsed = time.perf_counter() - start
        result["hub CPU (% of a core)"] = 100 * (cpu_seconds(hub.pid) - cpu0) / elapsed
        if recorder:
            result["LabRecorder CPU (% of a core)"] = (
                100 * (cpu_seconds(recorder.pid) - lr0) / elapsed)
        result["relay round trip p50 (us)"] = percentile(probe.times, 0.5)
        result["relay round trip p99 (us)"] = percentile(probe.times, 0.99)
        if mode == "on":
            for member in members:
                ok, summary = member.command("record_stop/")
                assert ok, summary
        if recorder:
            time.sleep(2.0)  # its inlets still hold samples
            recorder.communicate("\n", timeout=60)
        if mode != "off":
            files = list(rec.rglob("*.xdf"))
            size = sum(f.stat().st_size for f in files)
            checked = [check_file(f, packets) for f in files]
            result["devices in the files"] = sum(d for d, _ in checked)
            result["samples lost"] = sum(lost for _, lost in checked)
            result["written (MB)"] = size / 1e6
            result["written (MB/s)"] = size / 1e6 / elapsed
            floor_rate, floor_cpu = floor_write(rec, size)
            result["floor: sequential write (MB/s)"] = floor_rate
            result["floor: CPU per MB written (ms)"] = 1000 * floor_cpu
            for f in files:
                f.unlink()
    finally:
        for member in members:
            member.close()
        if probe:
            probe.close()
        if recorder and recorder.poll() is None:
            recorder.kill()
        if loadgen:
            finish(loadgen)
        stop(hub)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--labrecorder", type=pathlib.Path)
    args = parser.parse_args()
    modes = ["off", "on"] + (["LabRecorder"] if args.labrecorder else [])
    table = {}  # (metric, mode) -> values
    added, through_lsl = [], []
    folder = tempfile.mkdtemp(prefix="kzm-recbench-", dir="/var/tmp")
    for run in range(args.runs):
        order = modes[run % len(modes):] + modes[:run % len(modes)]
        cpu = {}
        for mode in order:
            result = phase(mode, run, args, folder)
            print(f"run {run + 1} {mode:12} " + ", ".join(
                f"{k} {v:.3f}" if isinstance(v, float) else f"{k} {v}"
                for k, v in result.items()), flush=True)
            for metric, value in result.items():
                table.setdefault((metric, mode), []).append(value)
            cpu[mode] = result["hub CPU (% of a core)"]
        added.append((cpu["on"] - cpu["off"]) / DEVICES)
        if "LabRecorder" in cpu:
            # Recording through LSL costs the recorder and the hub's serving of its inlets.
            through_lsl.append((cpu["LabRecorder"] - cpu["off"] + table[(
                "LabRecorder CPU (% of a core)", "LabRecorder")][-1]) / DEVICES)
    print()
    print(f"{DEVICES} devices x {CHANNELS} channels x {RATE} Hz, {args.seconds:.0f} s per phase, "
          f"{args.runs} runs: median (range)")
    metrics = []
    for metric, _ in table:
        if metric not in metrics:
            metrics.append(metric)
    for metric in metrics:
        for mode in modes:
            if (metric, mode) in table:
                print(f"  {metric:36} {mode:12} {spread(table[(metric, mode)], '')}")
    print(f"  recording adds per device (% of a core, on - off, run by run): {spread(added)}")
    if args.labrecorder:
        lr = [v / DEVICES for v in table[("LabRecorder CPU (% of a core)", "LabRecorder")]]
        print(f"  LabRecorder alone per device (% of a core):                    {spread(lr)}")
        print(f"  recording through LSL per device (LabRecorder + the hub serving its inlets): "
              f"{spread(through_lsl)}")
        print(f"  hub recording / LabRecorder alone: "
              f"{statistics.median(added) / statistics.median(lr):.2f}; hub recording / "
              f"recording through LSL: {statistics.median(added) / statistics.median(through_lsl):.2f}")
    p99 = {mode: statistics.median(table[("relay round trip p99 (us)", mode)]) for mode in modes}
    print(f"  relay round-trip p99, on / off: {p99['on'] / p99['off']:.2f}")
    print(f"load: {os.getloadavg()[0]:.1f} (1-minute load average at the end)")


if __name__ == "__main__":
    main()
