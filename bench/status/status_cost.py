"""What the status server costs the real hub, in the same run:

1. Scrape cost: 16 devices stream (8 channels x 250 Hz, packets of 10 samples, from
   native_loadgen); phases without scraping and with a scrape of /metrics and /status every
   second alternate. Prints the hub's CPU (% of one core) per phase, median and range over the
   runs, and the difference run by run. The floor is the same hub streaming without scrapes.
2. Flood: a WebSocket client's command round trip ("list_app") measured alone and while
   processes request /metrics back to back as fast as they can; p50 and p99 per phase.

The hub is pinned to core 0; the load generator, scraper, flood and the round-trip client to
core 1 (the flood at nice 19, so it does not slow the measuring client on its own core).

    LSLAPICFG=tests/lsl_api.cfg .venv/bin/python bench/status/status_cost.py [--runs 3]
"""
import argparse
import json
import multiprocessing
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from websockets.sync.client import connect

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = ROOT / "build" / "bin"
HUB_CORE = ["taskset", "-c", "0"]
CLIENT_CORE = ["taskset", "-c", "1"]
PORT, STATUS_PORT = 13145, 13146


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def spread(values, unit="%"):
    return (f"{statistics.median(values):8.3f} {unit} "
            f"(range {min(values):.3f} .. {max(values):.3f})")


def get(path):
    with socket.create_connection(("127.0.0.1", STATUS_PORT), timeout=10) as connection:
        connection.sendall(f"GET {path} HTTP/1.1\r\nHost: hub\r\n\r\n".encode())
        received = b""
        while chunk := connection.recv(65536):
            received += chunk
    assert received.startswith(b"HTTP/1.1 200 "), received[:80]
    return received


def flood(stop_at, served):
    os.nice(19)
    while time.monotonic() < stop_at:
        get("/metrics")
        with served.get_lock():
            served.value += 1


def round_trips(count):
    times = []
    with connect(f"ws://127.0.0.1:{PORT}", open_timeout=5) as ws:
        for i in range(count):
            start = time.perf_counter()
            ws.send(json.dumps({"type": "cmd", "id": str(i), "value": "list_app"}))
            ws.recv(timeout=10)
            times.append((time.perf_counter() - start) * 1e6)
    times.sort()
    return times[len(times) // 2], times[int(len(times) * 0.99)]


def start_hub(folder):
    shutil.copy2(BIN / "KZM_BCI_TOOLS", folder / "KZM_BCI_TOOLS")
    if (BIN / "liblsl.so.2").exists():
        shutil.copy2(BIN / "liblsl.so.2", folder / "liblsl.so.2")
    hub = subprocess.Popen(HUB_CORE + [str(folder / "KZM_BCI_TOOLS"), "--headless"],
                           cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            get("/status")
            return hub
        except OSError:
            time.sleep(0.1)
    hub.kill()
    sys.exit("the hub did not serve its status")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--devices", type=int, default=16)
    parser.add_argument("--measure", type=float, default=10.0)
    parser.add_argument("--trips", type=int, default=2000)
    parser.add_argument("--flooders", type=int, default=4)
    args = parser.parse_args()
    config = ROOT / "tests" / "lsl_api.cfg"
    if pathlib.Path(os.environ.get("LSLAPICFG", "")).resolve() != config.resolve():
        sys.exit(f"set LSLAPICFG={config} (loopback only)")
    os.sched_setaffinity(0, {1})

    folder = pathlib.Path(tempfile.mkdtemp(prefix="kzm-status-"))
    hub = start_hub(folder)
    gen = None
    try:
        seconds = 2 * args.runs * (args.measure + 1) + 5
        gen = subprocess.Popen(
            CLIENT_CORE + [str(BIN / "native_loadgen"), "--url", f"ws://127.0.0.1:{PORT}",
                           "--devices", str(args.devices), "--channels", "8", "--rate", "250",
                           "--spp", "10", "--pps", "25", "--seconds", str(seconds),
                           "--sendlog", str(folder / "send.txt")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if not gen.stdout.readline().startswith("ready"):
            sys.exit("the load generator did not get its streams")
        gen.stdin.write("go\n")
        gen.stdin.flush()
        time.sleep(1.0)
        devices = len(json.loads(get("/status").partition(b"\r\n\r\n")[2])["devices"])
        print(f"{devices} devices x 8 channels x 250 Hz streaming; {args.runs} runs of "
              f"{args.measure:g} s per phase; hub on core 0", flush=True)

        cpu = {"no scrape": [], "scrape 1/s": []}
        for run in range(args.runs):
            for phase in cpu:
                before, start = cpu_seconds(hub.pid), time.monotonic()
                while (elapsed := time.monotonic() - start) < args.measure:
                    if phase == "scrape 1/s":
                        get("/metrics")
                        get("/status")
                    time.sleep(min(1.0, max(0.0, args.measure - elapsed)))
                wall = time.monotonic() - start
                cpu[phase].append(100 * (cpu_seconds(hub.pid) - before) / wall)
                print(f"  run {run + 1} {phase:10s} hub {cpu[phase][-1]:6.2f} %", flush=True)
        for phase, values in cpu.items():
            print(f"hub CPU, {phase:10s}: {spread(values)} of a core")
        differences = [s - n for s, n in zip(cpu["scrape 1/s"], cpu["no scrape"])]
        print(f"scraping /metrics and /status every second adds {spread(differences)} of a core")
        single = []
        for _ in range(20):
            before = cpu_seconds(hub.pid)
            for _ in range(50):
                get("/metrics")
            single.append((cpu_seconds(hub.pid) - before) / 50 * 1e3)
        print(f"hub CPU per /metrics answer (16 devices, 50 back to back): "
              f"{spread(single, 'ms')}")

        results = {"alone": [], "status flood": []}
        for run in range(args.runs):
            for phase in results:
                workers = []
                served = multiprocessing.Value("l", 0)
                started = time.monotonic()
                if phase == "status flood":
                    stop_at = time.monotonic() + 60
                    workers = [multiprocessing.Process(target=flood, args=(stop_at, served))
                               for _ in range(args.flooders)]
                    for worker in workers:
                        worker.start()
                    time.sleep(0.5)
                results[phase].append(round_trips(args.trips))
                rate = served.value / (time.monotonic() - started)
                for worker in workers:
                    worker.terminate()
                    worker.join()
                p50, p99 = results[phase][-1]
                print(f"  run {run + 1} {phase:12s} round trip p50 {p50:7.1f} us  "
                      f"p99 {p99:7.1f} us  ({rate:.0f} status answers/s)", flush=True)
        for phase, values in results.items():
            print(f"round trip, {phase:12s}: p50 {spread([v[0] for v in values], 'us')}, "
                  f"p99 {spread([v[1] for v in values], 'us')}")
        ratios = [f[1] / a[1] for a, f in zip(results["alone"], results["status flood"])]
        print(f"p99 with the flood / p99 alone: {spread(ratios, 'x')}")
        if hub.poll() is not None:
            sys.exit("the hub ended during the run")
    finally:
        if gen is not None:
            if gen.poll() is None:
                gen.stdin.write("quit\n")
                gen.stdin.flush()
            try:
                gen.wait(timeout=10)
            except subprocess.TimeoutExpired:
                gen.kill()
        hub.terminate()
        hub.wait(timeout=10)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
