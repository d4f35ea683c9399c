"""How close the hub's time stamps come to when a device really took its samples.

Simulated devices whose acquisition time of every sample is known on the LSL clock (the steady
clock, the same in every process of this machine) send their packets through the real hub, and
a real pylsl inlet reads them. Each device runs at 250 Hz nominal, 10 samples a packet, sends a
packet when its last sample is taken, and its link delivers it:
  - plain: at once;
  - bursty: at the next connection event of a Bluetooth-like link (7.5 to 50 ms apart);
  - held: as bursty at 45 ms, with the first packet held 80 ms (the packets behind it wait).
Clock errors 0, +-1000 ppm and +-1 %. Two hubs run side by side on the same packets: one with
the device-clock time base (the default), one with --nominal-timestamps (the old time base). A
third column stamps each packet on arrival as a bridge pushing chunks with liblsl's own clock
would (last sample at the arrival, the others one nominal period apart before it), computed
from the same deliveries.

Per case and time base: p50 / p99 of |stamp - acquisition| over the settled part (from
--settled-after on), time to settle (after which every error stays within 2 ms on a plain link,
5 ms on a bursty one), the largest deviation of a step between consecutive stamps from the
device's real period once settled; median and range over --runs runs.

    .venv/bin/python bench/timebase/run_bench.py [--seconds 600] [--runs 3] [--settled-after 30]

The hubs run on core 0, the devices and the readers on core 1. Loopback only (tests/lsl_api.cfg).
"""
import argparse
import base64
import json
import os
import pathlib
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pylsl
from websockets.sync.client import connect

ROOT = pathlib.Path(__file__).resolve().parents[2]
HUB = ROOT / "build" / "bin" / "KZM_BCI_TOOLS"
CONFIG = ROOT / "tests" / "lsl_api.cfg"
RATE = 250
PER_PACKET = 10

CASES = [
    # name, clock error, connection interval (0: plain), first packet held (s)
    ("exact, plain", 0.0, 0.0, 0.0),
    ("+1000 ppm, plain", 1e-3, 0.0, 0.0),
    ("-1000 ppm, plain", -1e-3, 0.0, 0.0),
    ("+1 %, plain", 1e-2, 0.0, 0.0),
    ("-1 %, plain", -1e-2, 0.0, 0.0),
    ("+1000 ppm, 7.5 ms events", 1e-3, 0.0075, 0.0),
    ("-1 %, 30 ms events", -1e-2, 0.030, 0.0),
    ("+1 %, 50 ms events", 1e-2, 0.050, 0.0),
    ("-1000 ppm, 45 ms, held 80 ms", -1e-3, 0.045, 0.080),
    ("+1 %, 45 ms, held 80 ms", 1e-2, 0.045, 0.080),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Hub:
    def __init__(self, label, folder, extra):
        self.label = label
        self.port = free_port()
        env = dict(os.environ, LSLAPICFG=str(CONFIG), QT_QPA_PLATFORM="offscreen")
        self.process = subprocess.Popen(
            ["taskset", "-c", "0", str(HUB), "--headless", "--port", str(self.port),
             "--log-dir", str(folder), *extra],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("hub did not listen")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Device(threading.Thread):
    """One simulated device sending the same packets to every hub."""

    def __init__(self, case, hubs, seconds, serial):
        super().__init__(daemon=True)
        self.name_, self.error, self.interval, self.held = case
        self.seconds = seconds
        self.period = 1.0 / (RATE * (1.0 + self.error))
        self.phones = []
        self.streams = []
        for hub in hubs:
            # Each hub's streams get their own serial: every hub's streams are visible to
            # every reader, and two registrations of one second share an application id.
            # The device reads only its first replies; notices of its group (other devices
            # registering in the same second) go unread, so the queue is unbounded: a full
            # one stops the client reading, its keepalive never hears a pong, and it closes.
            ws = connect(f"ws://127.0.0.1:{hub.port}", open_timeout=5, max_queue=None)
            ws.send(json.dumps({"type": "cmd", "id": "r",
                                "value": f"register_app/RQ/TB/{hub.label}{serial}"}))
            app_id = json.loads(ws.recv(timeout=5))["value"]
            ws.send(json.dumps({"type": "cmd", "id": "i",
                                "value": f"native_data_info/RQ/16/{PER_PACKET}/2/{RATE}/16/1"}))
            ws.recv(timeout=5)
            ws.send(json.dumps({"type": "native_data_start/"}))
            name = f"EEG-{app_id}-TB-{hub.label}{serial}"
            while json.loads(ws.recv(timeout=10)).get("value") != name:
                pass
            self.phones.append(ws)
            self.streams.append(name)
        self.start_time = None
        self.deliveries = []  # arrival time of each packet's last sample, as sent

    def acquisition(self, n):
        return self.start_time + n * self.period

    def run(self):
        packets = int(self.seconds * RATE / PER_PACKET)
        self.start_time = pylsl.local_clock() + 0.5
        previous = 0.0
        for k in range(packets):
            last = k * PER_PACKET + PER_PACKET - 1
            due = self.acquisition(last)
            if self.interval > 0:
                # The link sends at its next connection event (a phase of its own).
                phase = self.start_time + 0.0031
                events = -(-(due - phase) // self.interval)
                due = phase + events * self.interval
            if k == 0:
                due += self.held
            due = max(due, previous)  # packets wait behind a held one
            previous = due
            while True:
                left = due - pylsl.local_clock()
                if left <= 0:
                    break
                time.sleep(min(left, 0.002))
            values = []
            for i in range(PER_PACKET):
                n = k * PER_PACKET + i
                values += [n >> 15, n & 0x7FFF]
            payload = base64.b64encode(b"\x10" + struct.pack("<H", (k + 1) & 0xFFFF)
                                       + struct.pack(f"<{len(values)}h", *values)).decode()
            message = json.dumps({"type": "native_data/", "value": payload})
            for ws in self.phones:
                ws.send(message)
            self.deliveries.append(pylsl.local_clock())

    def close(self):
        for ws in self.phones:
            ws.close()


class Reader(threading.Thread):
    def __init__(self, name):
        super().__init__(daemon=True)
        found = pylsl.resolve_byprop("name", name, 1, 10)
        if not found:
            raise RuntimeError(f"no stream {name}")
        self.inlet = pylsl.StreamInlet(found[0], max_buflen=900, processing_flags=0)
        self.inlet.open_stream(10)
        self.stamps = {}
        self.stop = False

    def run(self):
        while not self.stop:
            chunk, stamps = self.inlet.pull_chunk(timeout=0.2, max_samples=4096)
            for sample, stamp in zip(chunk, stamps):
                n = (int(sample[0]) << 15) | int(sample[1])
                self.stamps[n] = stamp


def percentile(values, q):
    values = sorted(values)
    return values[int(q * (len(values) - 1))] if values else float("nan")


def measure(device, stamps, settled_after, bound):
    """Figures of one time base: p50, p99 and max of |error| once settled (ms), time to
    settle (s), largest step deviation once settled (ms), samples missing."""
    indices = sorted(stamps)
    errors = []
    settle = 0.0
    worst_step = 0.0
    for i, n in enumerate(indices):
        t = n * device.period
        error = abs(stamps[n] - device.acquisition(n))
        if error > bound:
            settle = t
        if t >= settled_after:
            errors.append(error)
            if i > 0 and indices[i - 1] == n - 1:
                worst_step = max(worst_step, abs(stamps[n] - stamps[n - 1] - device.period))
    expected = len(device.deliveries) * PER_PACKET
    return {"p50": 1e3 * percentile(errors, 0.5), "p99": 1e3 * percentile(errors, 0.99),
            "max": 1e3 * max(errors, default=float("nan")), "settle": settle,
            "step": 1e3 * worst_step, "missing": expected - len(indices)}


def arrival_stamps(device):
    stamps = {}
    for k, arrival in enumerate(device.deliveries):
        for i in range(PER_PACKET):
            stamps[k * PER_PACKET + i] = arrival - (PER_PACKET - 1 - i) / RATE
    return stamps


def one_run(seconds, settled_after, folder):
    hubs = [Hub("D", folder / "device", []),
            Hub("N", folder / "nominal", ["--nominal-timestamps"])]
    devices = []
    readers = []
    try:
        for index, case in enumerate(CASES):
            device = Device(case, hubs, seconds, f"S{index}")
            devices.append(device)
            readers.append([Reader(name) for name in device.streams])
        for pair in readers:
            for reader in pair:
                reader.start()
        time.sleep(1.0)  # the outlets see their consumers
        for device in devices:
            device.start()
        for device in devices:
            device.join()
        time.sleep(1.0)
        for pair in readers:
            for reader in pair:
                reader.stop = True
                reader.join()
                reader.inlet.close_stream()
    finally:
        for device in devices:
            device.close()
        for hub in hubs:
            hub.stop()
    results = {}
    for device, (new, old) in zip(devices, readers):
        bound = 0.002 if device.interval == 0 else 0.005
        results[device.name_] = {
            "device clock": measure(device, new.stamps, settled_after, bound),
            "nominal": measure(device, old.stamps, settled_after, bound),
            "arrival": measure(device, arrival_stamps(device), settled_after, bound)}
    return results


def spread(values, digits):
    values = [v for v in values if v == v]
    if not values:
        return "-"
    return (f"{statistics.median(values):.{digits}f} "
            f"[{min(values):.{digits}f}-{max(values):.{digits}f}]")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=600.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--settled-after", type=float, default=30.0)
    args = parser.parse_args()
    if not CONFIG.is_file():
        sys.exit(f"missing {CONFIG}: liblsl must stay on loopback")
    os.sched_setaffinity(0, {1})
    runs = []
    with tempfile.TemporaryDirectory() as folder:
        for run in range(args.runs):
            print(f"run {run + 1} of {args.runs} ({args.seconds:.0f} s)", flush=True)
            runs.append(one_run(args.seconds, args.settled_after, pathlib.Path(folder) / str(run)))
    print()
    print(f"{args.seconds:.0f} s per run, settled part from {args.settled_after:.0f} s; "
          f"median [range] over {args.runs} runs")
    header = (f"{'case':30} {'time base':13} {'p50 ms':>20} {'p99 ms':>20} {'max ms':>20} "
              f"{'settle s':>20} {'step ms':>22} {'missing':>8} {'p99/nominal':>11}")
    print(header)
    for name, *_ in CASES:
        nominal_p99 = statistics.median(r[name]["nominal"]["p99"] for r in runs)
        for base in ("device clock", "nominal", "arrival"):
            rows = [r[name][base] for r in runs]
            p99 = statistics.median(r["p99"] for r in rows)
            print(f"{name:30} {base:13} {spread([r['p50'] for r in rows], 3):>20} "
                  f"{spread([r['p99'] for r in rows], 3):>20} "
                  f"{spread([r['max'] for r in rows], 3):>20} "
                  f"{spread([r['settle'] for r in rows], 1):>20} "
                  f"{spread([r['step'] for r in rows], 4):>22} "
                  f"{max(r['missing'] for r in rows):8d} {p99 / nominal_p99:11.3f}")
    print(f"load: {os.getloadavg()[0]:.1f} (1-minute load average at the end)")


if __name__ == "__main__":
    main()
