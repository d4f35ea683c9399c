"""Measures the device path: packet sent by a phone-like client -> sample pulled by an LSL inlet.

Runs the same workloads through the real hub and through a minimal reference bridge
(reference_bridge.py) and prints one table with both and their ratios:
  - latency p50 / p99 / p99.9 for an 8-channel 250 Hz device and a 64-channel 1 kHz device;
  - the highest packet rate that one device, and then N devices at once, sustain for the run
    time with zero lost samples at the inlets, with the server's CPU use.
The load comes from native_loadgen (C++); inlets are separate pylsl processes. All traffic
stays on loopback: liblsl runs with the test configuration in tests/lsl_api.cfg.

    .venv/bin/python bench/native_data/run_bench.py [--seconds 10] [--devices 4]
"""
import argparse
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = ROOT / "build" / "bin"
CONFIG = ROOT / "tests" / "lsl_api.cfg"
HUB_PORT = 13145
REFERENCE_PORT = 13146
SAMPLES_PER_PACKET = 10
MAX_LAG = 0.5


def reader_main(name, mode, out, expected):
    """Inlet process: pulls one stream and writes what it saw."""
    import pylsl
    streams = pylsl.resolve_byprop("name", name, 1, 10.0)
    if not streams:
        print("missing", flush=True)
        return
    inlet = pylsl.StreamInlet(streams[0], max_buflen=360)
    inlet.open_stream(10.0)
    time.sleep(0.3)  # let the outlet see its consumer before data flows
    print("ready", flush=True)
    count = zeros = 0
    last_arrival = 0.0
    arrivals = []
    last = time.monotonic()
    while count < expected and time.monotonic() - last < 3.0:
        if mode == "latency":
            sample, _ = inlet.pull_sample(timeout=0.5)
            now = pylsl.local_clock()
            chunk = [sample] if sample is not None else []
        else:
            # Pulled in batches: one Python call per sample would make this reader, not the
            # server, the limit when samples arrive one by one.
            time.sleep(0.005)
            chunk, _ = inlet.pull_chunk(timeout=0.2, max_samples=65536)
            now = pylsl.local_clock()
        if chunk:
            last = time.monotonic()
            last_arrival = now
        for sample in chunk:
            count += 1
            if not any(sample):
                zeros += 1
            if mode == "latency" and sample[1] == 0:
                arrivals.append((int(sample[0]), now))
    with open(out, "w") as f:
        f.write(f"{count} {zeros} {last_arrival!r}\n")
        for packet, when in arrivals:
            f.write(f"{packet} {when!r}\n")


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def wait_port(port, process, what):
    deadline = time.monotonic() + 20
    while not port_open(port):
        if process.poll() is not None or time.monotonic() > deadline:
            sys.exit(f"{what} did not start listening on {port}")
        time.sleep(0.05)


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Server:
    def __init__(self, label, port, command, env):
        self.label, self.port = label, port
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, cwd=tempfile.mkdtemp())
        wait_port(port, self.process, label)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def run_workload(server, env, devices, channels, rate, pps, seconds, mode):
    work = pathlib.Path(tempfile.mkdtemp())
    gen = subprocess.Popen(
        [str(BIN / "native_loadgen"), "--url", f"ws://127.0.0.1:{server.port}",
         "--devices", str(devices), "--channels", str(channels), "--rate", str(rate),
         "--spp", str(SAMPLES_PER_PACKET), "--pps", str(pps), "--seconds", str(seconds),
         "--sendlog", str(work / "send.txt")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    ready = gen.stdout.readline().split()
    if not ready or ready[0] != "ready":
        gen.kill()
        sys.exit(f"load generator did not get its streams from {server.label}")
    expected = int(pps * seconds) * SAMPLES_PER_PACKET
    readers = []
    for index, name in enumerate(ready[1:]):
        reader = subprocess.Popen(
            [sys.executable, __file__, "--reader", name, "--mode", mode,
             "--out", str(work / f"recv{index}.txt"), "--expected", str(expected)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        if reader.stdout.readline().strip() != "ready":
            sys.exit(f"inlet could not open {name}")
        readers.append(reader)
    cpu_before, wall_before = cpu_seconds(server.process.pid), time.monotonic()
    gen.stdin.write("go\n")
    gen.stdin.flush()
    gen.stdout.readline()
    send_wall = time.monotonic() - wall_before
    for reader in readers:
        reader.wait(timeout=seconds + 60)
    cpu = (cpu_seconds(server.process.pid) - cpu_before) / (time.monotonic() - wall_before)
    gen.stdin.write("quit\n")
    gen.stdin.flush()
    gen.wait(timeout=10)

    sent = {}
    for line in (work / "send.txt").read_text().split("\n"):
        if line:
            device, packet, when = line.split()
            sent[(int(device), int(packet))] = float(when)
    received, lossless, latencies, lag = 0, True, [], 0.0
    last_send = max(sent.values())
    for index in range(len(readers)):
        lines = (work / f"recv{index}.txt").read_text().split("\n")
        count, zeros, last_arrival = lines[0].split()
        count, zeros = int(count), int(zeros)
        received += count
        lossless = lossless and count == expected and zeros == 0
        lag = max(lag, float(last_arrival) - last_send)
        for line in lines[1:]:
            if line:
                packet, when = line.split()
                if (index, int(packet)) in sent:
                    latencies.append(float(when) - sent[(index, int(packet))])
    return {"lossless": lossless, "received": received, "expected": expected * devices,
            "cpu": cpu, "latencies": latencies, "lag": lag,
            "generator_late": send_wall > seconds * 1.2}


def sustained(result):
    """Every sample arrived, none was zero-filled, and the server kept pace: the last sample
    reached its inlet within MAX_LAG seconds of the last packet being sent."""
    return result["lossless"] and result["lag"] < MAX_LAG and not result["generator_late"]


def describe(server, devices, rate, result):
    note = " (generator fell behind)" if result["generator_late"] else ""
    print(f"    {server.label}: {devices} device(s) at {rate} packets/s each: "
          f"{result['received']}/{result['expected']} samples, last one {result['lag']:.2f} s "
          f"after the last send, cpu {result['cpu']:.0%}{note}", flush=True)


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else float("nan")


def highest_lossless_rate(server, env, devices, seconds):
    """Doubles the packet rate until samples are lost, then narrows the bound twice."""
    good, good_cpu, bad = None, None, None
    rate = 200
    while bad is None and rate <= 64000:
        result = run_workload(server, env, devices, 8, 1000, rate, seconds, "count")
        describe(server, devices, rate, result)
        if sustained(result):
            good, good_cpu, rate = rate, result["cpu"], rate * 2
        else:
            bad = rate
    for _ in range(2):
        if good is None or bad is None:
            break
        middle = (good + bad) // 2
        result = run_workload(server, env, devices, 8, 1000, middle, seconds, "count")
        describe(server, devices, middle, result)
        if sustained(result):
            good, good_cpu = middle, result["cpu"]
        else:
            bad = middle
    return good, good_cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--devices", type=int, default=4)
    parser.add_argument("--reader")
    parser.add_argument("--mode")
    parser.add_argument("--out")
    parser.add_argument("--expected", type=int)
    args = parser.parse_args()
    if args.reader:
        reader_main(args.reader, args.mode, args.out, args.expected)
        return

    if not CONFIG.is_file():
        sys.exit(f"missing {CONFIG}: liblsl must stay on loopback")
    env = dict(os.environ, LSLAPICFG=str(CONFIG), QT_QPA_PLATFORM="offscreen")
    if port_open(HUB_PORT):
        sys.exit(f"port {HUB_PORT} is in use")

    rows = []
    for label, port, command in (
            ("hub", HUB_PORT, [str(BIN / "KZM_BCI_TOOLS"), "-platform", "offscreen"]),
            ("reference", REFERENCE_PORT, [sys.executable, str(pathlib.Path(__file__).with_name(
                "reference_bridge.py")), "--port", str(REFERENCE_PORT)])):
        print(f"{label}:", flush=True)
        server = Server(label, port, command, env)
        try:
            figures = {}
            for name, channels, rate in (("8ch 250Hz", 8, 250), ("64ch 1kHz", 64, 1000)):
                result = run_workload(server, env, 1, channels, rate, rate / SAMPLES_PER_PACKET,
                                      args.seconds, "latency")
                ms = [1000 * v for v in result["latencies"]]
                figures[name] = (percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 0.999),
                                 result["lossless"])
                print(f"  latency {name}: p50 {figures[name][0]:.2f} ms, p99 {figures[name][1]:.2f} ms,"
                      f" p99.9 {figures[name][2]:.2f} ms, lossless {result['lossless']}", flush=True)
            figures["one"] = highest_lossless_rate(server, env, 1, args.seconds)
            figures["many"] = highest_lossless_rate(server, env, args.devices, args.seconds)
            rows.append((label, figures))
        finally:
            server.stop()

    (_, hub), (_, ref) = rows
    print()
    print(f"{'workload':38} {'hub':>14} {'reference':>14} {'ref/hub':>9}")
    for name in ("8ch 250Hz", "64ch 1kHz"):
        for i, q in enumerate(("p50", "p99", "p99.9")):
            h, r = hub[name][i], ref[name][i]
            print(f"{'latency ' + name + ' ' + q + ' (ms)':38} {h:14.2f} {r:14.2f} {r / h:9.2f}")
    for key, label in (("one", "1 device"), ("many", f"{args.devices} devices")):
        h, r = hub[key][0] or 0, ref[key][0] or 0
        samples = SAMPLES_PER_PACKET
        print(f"{'max lossless rate, ' + label + ' (packets/s each)':38} {h:14d} {r:14d} "
              f"{(r / h if h else float('nan')):9.2f}")
        print(f"{'  = samples/s each (8 channels)':38} {h * samples:14d} {r * samples:14d}")
        print(f"{'  server CPU at that rate (one core)':38} {(hub[key][1] or 0):14.0%} {(ref[key][1] or 0):14.0%}")


if __name__ == "__main__":
    main()
