"""Measures the device path: packet sent by a phone-like client -> sample pulled by an LSL inlet.

Runs the same workloads, in the same run, through the real hub, through a reference bridge of
the kind a lab engineer would write (reference_bridge.py: numpy decode, one chunk per packet)
and, for latency, through the floor: a bare liblsl outlet (device_floor, C++) pushing each
packet's samples as one chunk straight to the same reader. Prints the median and range over --runs runs of:
  - latency p50 / p99 for an 8-channel 250 Hz device and a 64-channel 1 kHz device;
  - the server's CPU while one 64-channel 1 kHz device streams, and while one registered,
    started device sends nothing (idle member);
  - the highest packet rate each of N devices sustains with zero lost samples at the inlets.
The throughput search runs in the first --throughput-runs runs only (it is the long part).
The servers and the floor run on core 0, the load generator (native_loadgen, C++) and the
pylsl readers on core 1. All traffic stays on loopback (tests/lsl_api.cfg).

    .venv/bin/python bench/native_data/run_bench.py [--seconds 3] [--runs 3] [--devices 1,4,16,32]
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


SERVER_CORE = ["taskset", "-c", "0"]
CLIENT_CORE = ["taskset", "-c", "1"]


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
    # Until the first sample the reader waits long: with many devices the last readers start
    # seconds after the first, and the load starts only when all are ready.
    last = time.monotonic() + 60.0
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
    """CPU time of the process's threads in seconds, to the nanosecond (schedstat), where a
    phase of a few seconds would resolve only a third of a percent in clock ticks."""
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # the thread ended meanwhile
    return total / 1e9


class Server:
    def __init__(self, label, port, command, env):
        self.label, self.port = label, port
        self.process = subprocess.Popen(SERVER_CORE + command, env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, cwd=tempfile.mkdtemp())
        wait_port(port, self.process, label)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def run_workload(server, env, devices, channels, rate, pps, seconds, mode, idle_seconds=0.0):
    """server None runs the floor (device_floor) in place of a server and generator."""
    work = pathlib.Path(tempfile.mkdtemp())
    if server is None:
        gen = subprocess.Popen(
            SERVER_CORE + [str(BIN / "device_floor"), "--channels", str(channels),
                           "--rate", str(rate), "--spp", str(SAMPLES_PER_PACKET),
                           "--pps", str(pps), "--seconds", str(seconds),
                           "--sendlog", str(work / "send.txt")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    else:
        gen = subprocess.Popen(
            CLIENT_CORE + [str(BIN / "native_loadgen"), "--url", f"ws://127.0.0.1:{server.port}",
             "--devices", str(devices), "--channels", str(channels), "--rate", str(rate),
             "--spp", str(SAMPLES_PER_PACKET), "--pps", str(pps), "--seconds", str(seconds),
             "--sendlog", str(work / "send.txt")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    ready = gen.stdout.readline().split()
    if not ready or ready[0] != "ready":
        gen.kill()
        sys.exit("load generator did not get its streams from "
                 + (server.label if server else "the floor"))
    expected = int(pps * seconds) * SAMPLES_PER_PACKET
    readers = []
    for index, name in enumerate(ready[1:]):
        reader = subprocess.Popen(
            CLIENT_CORE + [sys.executable, __file__, "--reader", name, "--mode", mode,
             "--out", str(work / f"recv{index}.txt"), "--expected", str(expected)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        if reader.stdout.readline().strip() != "ready":
            sys.exit(f"inlet could not open {name}")
        readers.append(reader)
    idle = None
    if server is not None and idle_seconds > 0:
        before = cpu_seconds(server.process.pid)
        time.sleep(idle_seconds)
        idle = (cpu_seconds(server.process.pid) - before) / idle_seconds
    pid = server.process.pid if server is not None else gen.pid
    cpu_before, wall_before = cpu_seconds(pid), time.monotonic()
    gen.stdin.write("go\n")
    gen.stdin.flush()
    gen.stdout.readline()
    send_wall = time.monotonic() - wall_before
    for reader in readers:
        reader.wait(timeout=seconds + 60)
    cpu = (cpu_seconds(pid) - cpu_before) / (time.monotonic() - wall_before)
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
            "cpu": cpu, "idle": idle, "latencies": latencies, "lag": lag,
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


def highest_lossless_rate(server, env, devices, seconds, rate):
    """From `rate`, halves the packet rate until no sample is lost or doubles it until one is,
    then narrows the bound once."""
    good, good_cpu, bad = None, None, None
    while good is None and rate >= 25:
        result = run_workload(server, env, devices, 8, 1000, rate, seconds, "count")
        describe(server, devices, rate, result)
        if sustained(result):
            good, good_cpu, rate = rate, result["cpu"], rate * 2
        else:
            bad, rate = rate, rate // 2
    while bad is None and rate <= 64000:
        result = run_workload(server, env, devices, 8, 1000, rate, seconds, "count")
        describe(server, devices, rate, result)
        if sustained(result):
            good, good_cpu, rate = rate, result["cpu"], rate * 2
        else:
            bad = rate
    for _ in range(1):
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


def spread(values):
    """median [min-max] of a metric over the runs."""
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    m = statistics.median(values)
    fmt = (lambda v: f"{v:.2f}") if m < 100 else (lambda v: f"{v:.0f}")
    return f"{fmt(m)} [{fmt(min(values))}-{fmt(max(values))}]"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--devices", default="1,4,16,32")
    parser.add_argument("--throughput-runs", type=int, default=3)
    parser.add_argument("--reader")
    parser.add_argument("--mode")
    parser.add_argument("--out")
    parser.add_argument("--expected", type=int)
    parser.add_argument("--channels", type=int)
    parser.add_argument("--rate", type=int)
    parser.add_argument("--pps", type=float)
    parser.add_argument("--hub", default=str(BIN / "KZM_BCI_TOOLS"), help="the hub measured")
    parser.add_argument("--baseline", help="another build's KZM_BCI_TOOLS, measured in the same "
                        "runs in place of the nominal-stamps column")
    args = parser.parse_args()
    if args.reader:
        reader_main(args.reader, args.mode, args.out, args.expected)
        return

    if not CONFIG.is_file():
        sys.exit(f"missing {CONFIG}: liblsl must stay on loopback")
    env = dict(os.environ, LSLAPICFG=str(CONFIG), QT_QPA_PLATFORM="offscreen")
    if port_open(HUB_PORT):
        sys.exit(f"port {HUB_PORT} is in use")
    device_counts = [int(n) for n in args.devices.split(",") if n]
    servers = (
        ("hub", HUB_PORT, [args.hub, "-platform", "offscreen"]),
        # The same hub stamping at the nominal rate: what following the device clock costs.
        ("nominal", HUB_PORT, [args.hub, "-platform", "offscreen",
                               "--nominal-timestamps"]) if not args.baseline else
        ("before", HUB_PORT, [args.baseline, "-platform", "offscreen"]),
        ("reference", REFERENCE_PORT, [sys.executable, str(pathlib.Path(__file__).with_name(
            "reference_bridge.py")), "--port", str(REFERENCE_PORT)]))
    workloads = (("8ch 250Hz", 8, 250), ("64ch 1kHz", 64, 1000))
    table = {}  # (metric, column) -> values over the runs

    def note(metric, column, value):
        table.setdefault((metric, column), []).append(value)

    for run in range(args.runs):
        print(f"run {run + 1} of {args.runs}", flush=True)
        for name, channels, rate in workloads:
            result = run_workload(None, env, 1, channels, rate, rate / SAMPLES_PER_PACKET,
                                  args.seconds, "latency")
            ms = [1000 * v for v in result["latencies"]]
            note(f"latency {name} p50 (ms)", "floor", percentile(ms, 0.5))
            note(f"latency {name} p99 (ms)", "floor", percentile(ms, 0.99))
        for label, port, command in servers:
            server = Server(label, port, command, env)
            try:
                for name, channels, rate in workloads:
                    result = run_workload(server, env, 1, channels, rate,
                                          rate / SAMPLES_PER_PACKET, args.seconds, "latency",
                                          idle_seconds=3.0 if channels == 8 else 0.0)
                    ms = [1000 * v for v in result["latencies"]]
                    note(f"latency {name} p50 (ms)", label, percentile(ms, 0.5))
                    note(f"latency {name} p99 (ms)", label, percentile(ms, 0.99))
                    note(f"lossless at {name}", label, 1.0 if result["lossless"] else 0.0)
                    if channels == 8:
                        note("CPU, one idle started device (% of a core)", label,
                             100 * result["idle"])
                    else:
                        note("CPU, one streaming 64ch 1kHz device (%)", label,
                             100 * result["cpu"])
                    print(f"  {label} latency {name}: p50 {percentile(ms, 0.5):.2f} ms, "
                          f"p99 {percentile(ms, 0.99):.2f} ms, lossless {result['lossless']}",
                          flush=True)
                for devices in (device_counts if run < args.throughput_runs else []):
                    start = max(50, 6400 // devices)
                    good, good_cpu = highest_lossless_rate(server, env, devices, args.seconds,
                                                           start)
                    note(f"max lossless packets/s per device, {devices} device(s)", label,
                         good or 0)
                    note(f"  CPU at that rate (%), {devices} device(s)", label,
                         100 * (good_cpu or 0))
            finally:
                server.stop()

    print()
    second = "before" if args.baseline else "nominal"
    second_title = "before" if args.baseline else "hub, nominal stamps"
    print(f"{'metric':52} {'hub':>22} {second_title:>22} {'reference':>22} "
          f"{'floor':>22} {'hub/ref':>8} {'hub/' + second:>11}")
    seen = []
    for metric, _ in table:
        if metric not in seen:
            seen.append(metric)
    for metric in seen:
        hub = table.get((metric, "hub"), [])
        ref = table.get((metric, "reference"), [])
        flo = table.get((metric, "floor"), [])
        nom = table.get((metric, second), [])
        ratio = (statistics.median(hub) / statistics.median(ref)
                 if hub and ref and statistics.median(ref) else float("nan"))
        to_nominal = (statistics.median(hub) / statistics.median(nom)
                      if hub and nom and statistics.median(nom) else float("nan"))
        print(f"{metric:52} {spread(hub):>22} {spread(nom):>22} {spread(ref):>22} "
              f"{spread(flo):>22} {ratio:8.2f} {to_nominal:11.2f}")
    print(f"load: {os.getloadavg()[0]:.1f} (1-minute load average at the end)")


if __name__ == "__main__":
    main()
