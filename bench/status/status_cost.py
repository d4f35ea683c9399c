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
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from benchlib import (cpu_seconds, finish, go, http_get, require_loopback,  # noqa: E402
                      round_trips, spread, start_hub, start_loadgen, stop)

PORT, STATUS_PORT = 13145, 13146


def get(path):
    return http_get(STATUS_PORT, path)


def flood(stop_at, served):
    os.nice(19)
    while time.monotonic() < stop_at:
        get("/metrics")
        with served.get_lock():
            served.value += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--devices", type=int, default=16)
    parser.add_argument("--measure", type=float, default=10.0)
    parser.add_argument("--trips", type=int, default=2000)
    parser.add_argument("--flooders", type=int, default=4)
    args = parser.parse_args()
    require_loopback()
    os.sched_setaffinity(0, {1})

    folder = pathlib.Path(tempfile.mkdtemp(prefix="kzm-status-"))
    hub = start_hub(folder, PORT)
    gen = None
    try:
        seconds = 2 * args.runs * (args.measure + 1) + 5
        gen, _ = start_loadgen(PORT, args.devices, 8, 250, seconds, folder)
        go(gen)
        time.sleep(1.0)
        devices = len(json.loads(get("/status"))["devices"])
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
                results[phase].append(round_trips(PORT, args.trips))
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
            finish(gen)
        stop(hub)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
