"""How close the hub's time stamps come to when a device really took its samples.

Simulated devices whose acquisition time of every sample is known on the LSL clock (the steady
clock, the same in every process of this machine) send their packets through the real hub, and
a real pylsl inlet reads them. Each device runs at 250 Hz nominal, 10 samples a packet, sends a
packet when its last sample is taken, and its link delivers it:
  - plain: at once;
  - bursty: at the next connection event of a Bluetooth-like link (7.5 to 50 ms apart);
  - held: as bursty at 45 ms, with the first packet held 80 ms (the packets behind it wait).
Clock errors 0, +-1000 ppm and +-1 %. Then, at -300 ppm on a plain link, apps that fall behind
(from 10 s on each packet leaves later than the one before, at 0.90 to 0.98 of the device's
pace, for 10 to 60 s; then the app hands its backlog over at 1.5 times the pace until it is on
time), a clock warming up (its rate changes by +-1000 ppm evenly from 10 s to 70 s) and one
that wanders by +-50 ppm over 10 minutes.

Two hubs run side by side on the same packets: one with the device-clock time base (the
default), one with --nominal-timestamps (the old time base). With --previous-hub PATH a third
hub, another build of the hub (an earlier time base, for a comparison in the same runs), takes
the same packets. A last column stamps each
packet on arrival as a bridge pushing chunks with liblsl's own clock would (last sample at the
arrival, the others one nominal period apart before it), computed from the same deliveries.

Per case and time base: p50 / p99 / max of |stamp - acquisition| over the settled part (from
--settled-after on), p99 from 5 s on, time to settle (after which every error stays within
2 ms on a plain link, 5 ms on a bursty one), the largest deviation of a step between
consecutive stamps from the device's real period from 5 s on, and for the hubs' device-clock
time bases the largest lag behind the device that their /status reported for the run; median
and range over --runs runs.

    .venv/bin/python bench/timebase/run_bench.py [--seconds 600] [--runs 3] [--settled-after 30]
        [--previous-hub PATH] [--cases REGEX]

The hubs run on core 0, the devices and the readers on core 1. Loopback only (tests/lsl_api.cfg).
"""
import argparse
import base64
import dataclasses
import json
import math
import os
import pathlib
import re
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import pylsl
from websockets.sync.client import connect

ROOT = pathlib.Path(__file__).resolve().parents[2]
HUB = ROOT / "build" / "bin" / "KZM_BCI_TOOLS"
CONFIG = ROOT / "tests" / "lsl_api.cfg"
RATE = 250
PER_PACKET = 10



@dataclasses.dataclass(frozen=True)
class Case:
    """One simulated device: its clock, its link and its app."""
    name: str
    error: float = 0.0       # clock error: the device runs at RATE * (1 + error)
    interval: float = 0.0    # connection interval of a bursty link (0: plain), s
    held: float = 0.0        # first packet held (s); the packets behind it wait
    slow_at: float = 0.0     # the app falls behind: from this second of the run...
    slow_for: float = 0.0    # ...for this long it sends at slow_pace of the device's pace...
    slow_pace: float = 1.0
    catch_up: float = 1.5    # ...then hands its backlog over at this many times the pace
    drift_at: float = 0.0    # the clock's rate changes by drift_ppm evenly over drift_for
    drift_for: float = 0.0   # from drift_at on...
    drift_ppm: float = 0.0
    wander_ppm: float = 0.0  # ...or wanders by +- wander_ppm over wander_period
    wander_period: float = 600.0

    def clock_error(self, t):
        """The clock's error at device time t (s into the run)."""
        error = self.error
        if self.drift_for > 0:
            error += self.drift_ppm * 1e-6 * min(max((t - self.drift_at) / self.drift_for, 0), 1)
        if self.wander_ppm:
            error += self.wander_ppm * 1e-6 * math.sin(2 * math.pi * t / self.wander_period)
        return error


def behind(pace, seconds):
    return Case(f"app {pace:.2f} for {seconds:.0f} s, then 1.5x", -3e-4, slow_at=10.0,
                slow_for=seconds, slow_pace=pace)


def warming(ppm):
    return Case(f"clock warming, {ppm:+.0f} ppm in 1 min", -3e-4, drift_at=10.0, drift_for=60.0,
                drift_ppm=ppm)


CASES = [
    Case("exact, plain"),
    Case("+1000 ppm, plain", 1e-3),
    Case("-1000 ppm, plain", -1e-3),
    Case("+1 %, plain", 1e-2),
    Case("-1 %, plain", -1e-2),
    Case("+1000 ppm, 7.5 ms events", 1e-3, 0.0075),
    Case("-1 %, 30 ms events", -1e-2, 0.030),
    Case("+1 %, 50 ms events", 1e-2, 0.050),
    Case("-1000 ppm, 45 ms, held 80 ms", -1e-3, 0.045, 0.080),
    Case("+1 %, 45 ms, held 80 ms", 1e-2, 0.045, 0.080),
    behind(0.95, 10.0),
    behind(0.98, 60.0),
    behind(0.93, 35.0),
    behind(0.90, 20.0),
    warming(1000.0),
    warming(-1000.0),
    Case("clock wandering +-50 ppm / 10 min", -3e-4, wander_ppm=50.0),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Hub:
    def __init__(self, label, folder, extra, binary=HUB):
        self.label = label
        self.port = free_port()
        self.status_port = free_port()
        env = dict(os.environ, LSLAPICFG=str(CONFIG), QT_QPA_PLATFORM="offscreen")
        self.process = subprocess.Popen(
            ["taskset", "-c", "0", str(binary), "--headless", "--port", str(self.port),
             "--status-port", str(self.status_port), "--log-dir", str(folder), *extra],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("hub did not listen")

    def largest_lags(self):
        """{serial: largest_lag_seconds} of the devices' current runs, from /status (None
        where the hub does not report it)."""
        url = f"http://127.0.0.1:{self.status_port}/status"
        with urllib.request.urlopen(url, timeout=10) as answer:
            devices = json.loads(answer.read())["devices"]
        return {d["serial"]: d.get("largest_lag_seconds") for d in devices}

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
        self.case = case if isinstance(case, Case) else Case(*case)
        self.name_, self.error = self.case.name, self.case.error
        self.interval, self.held = self.case.interval, self.case.held
        self.seconds = seconds
        self.serial = serial
        self.period = 1.0 / (RATE * (1.0 + self.error))  # at the start of the run
        # Device time of every sample from the first, on its (drifting) clock.
        samples = int(seconds * RATE / PER_PACKET) * PER_PACKET + 1
        if self.case.drift_for > 0 or self.case.wander_ppm:
            self.times = [0.0]
            while len(self.times) < samples:
                t = self.times[-1]
                self.times.append(t + 1.0 / (RATE * (1.0 + self.case.clock_error(t))))
        else:
            self.times = [n * self.period for n in range(samples)]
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
        return self.start_time + self.times[n]

    def run(self):
        packets = int(self.seconds * RATE / PER_PACKET)
        self.start_time = pylsl.local_clock() + 0.5
        case = self.case
        previous = 0.0  # when the link delivered the previous packet
        sent = 0.0      # when the app sent it
        for k in range(packets):
            last = k * PER_PACKET + PER_PACKET - 1
            due = self.acquisition(last)
            if case.slow_for > 0 and k > 0:
                # The app sends a packet no sooner than one of the device's packet periods at
                # its own pace after the one before.
                packet_period = due - self.acquisition(last - PER_PACKET)
                slow = case.slow_at <= sent - self.start_time < case.slow_at + case.slow_for
                due = max(due, sent + packet_period / (case.slow_pace if slow else case.catch_up))
            sent = due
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
            # Each hub in turn gets the packet first: the later sends leave some 50 us later.
            first = k % len(self.phones)
            for ws in self.phones[first:] + self.phones[:first]:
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
    """Figures of one time base: p50, p99 and max of |error| once settled (ms), p99 from 5 s on
    (ms), time to settle (s), largest step deviation from 5 s on (ms), samples missing."""
    indices = sorted(stamps)
    errors = []
    from_five = []
    settle = 0.0
    worst_step = 0.0
    for i, n in enumerate(indices):
        t = device.times[n]
        error = abs(stamps[n] - device.acquisition(n))
        if error > bound:
            settle = t
        if t >= settled_after:
            errors.append(error)
        if t >= 5.0:
            from_five.append(error)
            if i > 0 and indices[i - 1] == n - 1:
                period = device.times[n] - device.times[n - 1]
                worst_step = max(worst_step, abs(stamps[n] - stamps[n - 1] - period))
    expected = len(device.deliveries) * PER_PACKET
    return {"p50": 1e3 * percentile(errors, 0.5), "p99": 1e3 * percentile(errors, 0.99),
            "max": 1e3 * max(errors, default=float("nan")),
            "p99 5 s": 1e3 * percentile(from_five, 0.99), "settle": settle,
            "step": 1e3 * worst_step, "missing": expected - len(indices), "lag": float("nan")}


def arrival_stamps(device):
    stamps = {}
    for k, arrival in enumerate(device.deliveries):
        for i in range(PER_PACKET):
            stamps[k * PER_PACKET + i] = arrival - (PER_PACKET - 1 - i) / RATE
    return stamps


def one_run(cases, seconds, settled_after, folder, previous_hub):
    hubs = [Hub("D", folder / "device", []),
            Hub("N", folder / "nominal", ["--nominal-timestamps"])]
    if previous_hub:
        hubs.append(Hub("P", folder / "previous", [], binary=previous_hub))
    devices = []
    readers = []
    lags = {}
    try:
        for index, case in enumerate(cases):
            device = Device(case, hubs, seconds, f"S{index}")
            devices.append(device)
            readers.append([Reader(name) for name in device.streams])
        for group in readers:
            for reader in group:
                reader.start()
        time.sleep(1.0)  # the outlets see their consumers
        for device in devices:
            device.start()
        for device in devices:
            device.join()
        time.sleep(1.0)
        for group in readers:
            for reader in group:
                reader.stop = True
                reader.join()
                reader.inlet.close_stream()
        for hub in hubs:
            if hub.label != "N":
                lags[hub.label] = hub.largest_lags()
    finally:
        for device in devices:
            device.close()
        for hub in hubs:
            hub.stop()
    results = {}
    for device, group in zip(devices, readers):
        bound = 0.002 if device.interval == 0 else 0.005
        figures = {}
        for hub, reader in zip(("device clock", "nominal", "previous"), group):
            figures[hub] = measure(device, reader.stamps, settled_after, bound)
        for hub, label in (("device clock", "D"), ("previous", "P")):
            lag = lags.get(label, {}).get(f"{label}{device.serial}")
            if hub in figures and lag is not None:
                figures[hub]["lag"] = lag
        figures["arrival"] = measure(device, arrival_stamps(device), settled_after, bound)
        results[device.name_] = figures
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
    parser.add_argument("--previous-hub", type=pathlib.Path,
                        help="another build of the hub, compared in the same runs")
    parser.add_argument("--cases", help="only the cases whose name matches this regular "
                                        "expression (e.g. 'app|clock' for the new ones)")
    args = parser.parse_args()
    if not CONFIG.is_file():
        sys.exit(f"missing {CONFIG}: liblsl must stay on loopback")
    cases = [c for c in CASES if not args.cases or re.search(args.cases, c.name)]
    os.sched_setaffinity(0, {1})
    runs = []
    with tempfile.TemporaryDirectory() as folder:
        for run in range(args.runs):
            print(f"run {run + 1} of {args.runs} ({args.seconds:.0f} s)", flush=True)
            runs.append(one_run(cases, args.seconds, args.settled_after,
                                pathlib.Path(folder) / str(run), args.previous_hub))
    print()
    print(f"{args.seconds:.0f} s per run, settled part from {args.settled_after:.0f} s; "
          f"median [range] over {args.runs} runs")
    columns = (("p50", "p50 ms", 3), ("p99", "p99 ms", 3), ("max", "max ms", 3),
               ("p99 5 s", "p99 from 5 s ms", 3), ("settle", "settle s", 1),
               ("step", "step ms", 4), ("lag", "largest lag s", 3))
    print(f"{'case':36} {'time base':13} "
          + " ".join(f"{title:>22}" for _, title, _ in columns)
          + f" {'missing':>8} {'p99/nominal':>11}")
    for case in cases:
        name = case.name
        nominal_p99 = statistics.median(r[name]["nominal"]["p99"] for r in runs)
        for base in ("device clock", "previous", "nominal", "arrival"):
            if base not in runs[0][name]:
                continue
            rows = [r[name][base] for r in runs]
            p99 = statistics.median(r["p99"] for r in rows)
            print(f"{name:36} {base:13} "
                  + " ".join(f"{spread([r[key] for r in rows], digits):>22}"
                             for key, _, digits in columns)
                  + f" {max(r['missing'] for r in rows):8d} {p99 / nominal_p99:11.3f}")
    print(f"load: {os.getloadavg()[0]:.1f} (1-minute load average at the end)")


if __name__ == "__main__":
    main()
