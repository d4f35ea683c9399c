"""Recording other programs' streams: 16 LSL streams of 64 channels at 1 kHz (float32, chunks of
10 samples), recorded by the hub and by LabRecorderCLI at the same time, in the same run as the
same load unrecorded.

Each run measures, in turn (the order alternating run by run):
  - "off": the streams flow, the hub runs with nothing recorded;
  - "on": the hub records them (its remote control: "select none" then "start", the streams
    chosen by --record-streams) while LabRecorderCLI, built from LabRecorder's sources
    (bench/recording/build_labrecorder.sh), records the same 16 streams, and the floor reads
    them: a process with one pylsl inlet per stream that takes what each holds every 250 ms
    into a buffer and keeps nothing (what receiving the streams through liblsl costs at all).
Per phase: the hub's CPU and LabRecorderCLI's, the relay's round trip meanwhile (one member
messaging another of its group and back, 200 times a second: p50, p99), and per file the
samples lost (channel 0 carries the sample's index: every index 0..N-1, once, in order).

The hub runs alone on core 0, so the relay's round trip shows what recording does to the hub
itself; the load generator (pylsl outlets), LabRecorderCLI, the floor and the probe on core 1.
With --same-core LabRecorderCLI and the floor share core 0 with the hub: every recorder then
wakes on the same core (a thread woken on an idle core costs more than on a busy one). Loopback only (tests/lsl_api.cfg); run it inside a network namespace of its own.

    .venv/bin/python bench/recording/network_bench.py --labrecorder PATH [--runs 3] [--seconds 10]
        [--same-core]
"""
import argparse
import os
import pathlib
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyxdf

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from benchlib import (CLIENT_CORE, HUB_CORE, cpu_seconds, http_get,  # noqa: E402
                      loopback_environment, percentile, start_hub, stop)
from run_bench import PORT, Probe  # noqa: E402

STREAMS, CHANNELS, RATE, PER_CHUNK = 16, 64, 1000, 10
RCS_PORT = 22345


def loadgen(prefix, seconds):
    """The load generator's own process: outlets ready, then samples for `seconds` on "go"."""
    import pylsl
    outlets = []
    for k in range(STREAMS):
        info = pylsl.StreamInfo(f"{prefix}-{k}", "EEG", CHANNELS, RATE, "float32",
                                f"{prefix.lower()}-{k}")
        outlets.append(pylsl.StreamOutlet(info, chunk_size=PER_CHUNK))
    print("ready", flush=True)
    assert sys.stdin.readline().strip() == "go"
    chunk = np.zeros((PER_CHUNK, CHANNELS), dtype=np.float32)
    chunk[:, 1:] = np.arange(1, CHANNELS, dtype=np.float32)
    start = pylsl.local_clock()
    sent = 0
    total = int(seconds * RATE)
    while sent < total:
        due = start + (sent + PER_CHUNK) / RATE
        wait = due - pylsl.local_clock()
        if wait > 0:
            time.sleep(wait)
        chunk[:, 0] = np.arange(sent, sent + PER_CHUNK, dtype=np.float32)
        for outlet in outlets:
            outlet.push_chunk(chunk, due)
        sent += PER_CHUNK
    print("done", sent, flush=True)
    sys.stdin.readline()


def floor(prefix):
    """The floor's own process: an inlet per stream, pulled every 250 ms, nothing kept."""
    import threading
    import pylsl
    inlets = []
    for k in range(STREAMS):
        found = pylsl.resolve_byprop("source_id", f"{prefix.lower()}-{k}", 1, 10)
        inlets.append(pylsl.StreamInlet(found[0], max_buflen=30))
        inlets[-1].open_stream(10)
    buffers = [np.zeros((RATE, CHANNELS), dtype=np.float32) for _ in inlets]
    stamps = [np.zeros(RATE) for _ in inlets]
    stopping = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.readline(), stopping.set()), daemon=True).start()
    print("ready", flush=True)
    while not stopping.wait(0.25):
        for inlet, buffer, stamp in zip(inlets, buffers, stamps):
            inlet.pull_chunk(timeout=0.0, dest_obj=buffer, max_samples=RATE)


def rcs(connection, line):
    connection.sendall(line.encode() + b"\n")
    answer = b""
    while not (answer == b"OK" or answer.endswith(b"\n")):
        answer += connection.recv(1024)
    return answer.decode()


def samples_written():
    text = http_get(PORT + 1, "/metrics").decode()
    return int(float(re.search(r"^kzm_recording_samples_written_total (\S+)$", text,
                               re.M).group(1)))


def lost_in(path, prefix, expected):
    """Samples missing or out of order over every stream of the prefix in one file, and the
    streams found."""
    streams, _ = pyxdf.load_xdf(str(path), synchronize_clocks=False, dejitter_timestamps=False)
    lost, found = 0, 0
    for stream in streams:
        if not stream["info"]["name"][0].startswith(prefix + "-"):
            continue
        found += 1
        index = np.asarray(stream["time_series"])[:, 0].astype(np.int64)
        # Samples pushed before the recorders started are none: the generator waits for "go".
        got = index[index < expected]
        lost += expected - len(got) + int(np.count_nonzero(np.diff(got) != 1))
    return lost + (STREAMS - found) * expected, found


def phase(mode, run, args, folder):
    env = loopback_environment()
    prefix = f"NB{run}{mode[:2].upper()}"
    rec = pathlib.Path(folder) / f"rec-{run}-{mode}"
    hub = start_hub(pathlib.Path(folder) / f"hub-{run}-{mode}", PORT,
                    ["--record-dir", str(rec), "--rcs-port", str(RCS_PORT),
                     "--record-streams", f"starts-with(source_id,'{prefix.lower()}-')"])
    gen = subprocess.Popen(CLIENT_CORE + [sys.executable, __file__, "--loadgen", prefix,
                                          "--seconds", str(args.seconds)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    recorder = control = probe = floor_reader = None
    result = {}
    try:
        assert gen.stdout.readline().strip() == "ready"
        probe = Probe()
        if mode == "on":
            control = socket.create_connection(("127.0.0.1", RCS_PORT), timeout=30)
            assert rcs(control, "select none") == "OK"
            assert rcs(control, f"filename {{task:bench{run}}}") == "OK"
            queries = [f'name="{prefix}-{k}"' for k in range(STREAMS)]
            rec.mkdir(parents=True, exist_ok=True)
            recorder = subprocess.Popen(
                args.readers_core + [str(args.labrecorder), str(rec / "labrecorder.xdf"), *queries],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                text=True, env=env)
            while "press Enter" not in recorder.stdout.readline():
                pass
            assert rcs(control, "start") == "OK"
            floor_reader = subprocess.Popen(
                args.readers_core + [sys.executable, __file__, "--floor", prefix],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
            assert floor_reader.stdout.readline().strip() == "ready"
            time.sleep(3.0)  # both recorders' inlets connect after they say they started
        cpu0 = cpu_seconds(hub.pid)
        lr0 = cpu_seconds(recorder.pid) if recorder else 0.0
        floor0 = cpu_seconds(floor_reader.pid) if floor_reader else 0.0
        start = time.perf_counter()
        probe.start()
        gen.stdin.write("go\n")
        gen.stdin.flush()
        done = gen.stdout.readline().split()
        assert done and done[0] == "done", done
        sent = int(done[1])
        if mode == "on":
            # The hub has taken every sample once its count says so (bounded: the file's check
            # tells what it did not take).
            deadline = time.monotonic() + 10
            while samples_written() < STREAMS * sent and time.monotonic() < deadline:
                time.sleep(0.05)
        else:
            time.sleep(0.5)
        probe.stopping.set()
        probe.join()
        elapsed = time.perf_counter() - start
        result["hub CPU (% of a core)"] = 100 * (cpu_seconds(hub.pid) - cpu0) / elapsed
        if recorder:
            result["LabRecorderCLI CPU (% of a core)"] = (
                100 * (cpu_seconds(recorder.pid) - lr0) / elapsed)
            result["floor: bare inlets CPU (% of a core)"] = (
                100 * (cpu_seconds(floor_reader.pid) - floor0) / elapsed)
        result["relay round trip p50 (us)"] = percentile(probe.times, 0.5)
        result["relay round trip p99 (us)"] = percentile(probe.times, 0.99)
        if mode == "on":
            assert rcs(control, "stop") == "OK"
            time.sleep(1.0)  # LabRecorder pulls every 500 ms
            recorder.communicate("\n", timeout=60)
            ours = next(p for p in rec.rglob("*.xdf") if p.name != "labrecorder.xdf")
            lost, found = lost_in(ours, prefix, sent)
            result["hub: samples lost"] = lost
            result["hub: streams"] = found
            lost, found = lost_in(rec / "labrecorder.xdf", prefix, sent)
            result["LabRecorderCLI: samples lost"] = lost
            result["LabRecorderCLI: streams"] = found
            result["samples per stream"] = sent
            for f in rec.rglob("*.xdf"):
                f.unlink()
    finally:
        if probe:
            probe.close()
        if control:
            control.close()
        if recorder and recorder.poll() is None:
            recorder.kill()
        if floor_reader and floor_reader.poll() is None:
            floor_reader.communicate("\n", timeout=10)
        if gen.poll() is None:
            gen.stdin.write("quit\n")
            gen.stdin.flush()
            gen.wait(timeout=10)
        stop(hub)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--labrecorder", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--loadgen")
    parser.add_argument("--floor")
    parser.add_argument("--same-core", action="store_true",
                        help="LabRecorderCLI and the floor on the hub's core 0 (a thread woken "
                             "on an idle core costs more than on a busy one)")
    args = parser.parse_args()
    args.readers_core = HUB_CORE if args.same_core else CLIENT_CORE
    if args.loadgen:
        return loadgen(args.loadgen, args.seconds)
    if args.floor:
        return floor(args.floor)
    if not args.labrecorder or not os.access(args.labrecorder, os.X_OK):
        sys.exit("--labrecorder PATH: a LabRecorderCLI binary (build_labrecorder.sh)")
    results = {"off": [], "on": []}
    with tempfile.TemporaryDirectory() as folder:
        for run in range(args.runs):
            for mode in (("off", "on") if run % 2 == 0 else ("on", "off")):
                results[mode].append(phase(mode, run, args, folder))
                print(f"run {run} {mode}: {results[mode][-1]}", flush=True)
    print(f"\n{STREAMS} streams x {CHANNELS} channels x {RATE} Hz, {args.seconds:.0f} s, "
          f"median (range) of {args.runs} runs")
    for mode in ("off", "on"):
        for key in results[mode][0]:
            values = [r[key] for r in results[mode]]
            print(f"{mode:4} {key:36} {statistics.median(values):10.2f} "
                  f"({min(values):.2f} .. {max(values):.2f})")
    hub_on = [r["hub CPU (% of a core)"] for r in results["on"]]
    hub_off = [r["hub CPU (% of a core)"] for r in results["off"]]
    labrecorder = [r["LabRecorderCLI CPU (% of a core)"] for r in results["on"]]
    ratios = [h / l for h, l in zip(hub_on, labrecorder)]
    added = [(h - o) / l for h, o, l in zip(hub_on, hub_off, labrecorder)]
    p99 = [a["relay round trip p99 (us)"] / b["relay round trip p99 (us)"]
           for a, b in zip(results["on"], results["off"])]
    print(f"hub CPU recording / LabRecorderCLI CPU, same run: {statistics.median(ratios):.2f} "
          f"({min(ratios):.2f} .. {max(ratios):.2f})")
    print(f"(hub recording - hub off) / LabRecorderCLI: {statistics.median(added):.2f} "
          f"({min(added):.2f} .. {max(added):.2f})")
    floor_cpu = [r["floor: bare inlets CPU (% of a core)"] for r in results["on"]]
    over_floor = [(h - o) / f for h, o, f in zip(hub_on, hub_off, floor_cpu)]
    lr_floor = [l / f for l, f in zip(labrecorder, floor_cpu)]
    print(f"(hub recording - hub off) / floor: {statistics.median(over_floor):.2f} "
          f"({min(over_floor):.2f} .. {max(over_floor):.2f}); LabRecorderCLI / floor: "
          f"{statistics.median(lr_floor):.2f} ({min(lr_floor):.2f} .. {max(lr_floor):.2f})")
    print(f"relay p99 recording / off: {statistics.median(p99):.2f} "
          f"({min(p99):.2f} .. {max(p99):.2f})")


if __name__ == "__main__":
    main()
