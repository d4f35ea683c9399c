"""Measures the relay while devices come and go: another client's list_app round trip while
8 devices register, start, restart, stop and leave over and over (and, as the baseline, with no
devices), and how long 60 device registrations sent at once take to be answered, then how long
a new client waits after they left. The hub runs on core 0, the clients on core 1; --runs runs,
median and range. All traffic stays on loopback (tests/lsl_api.cfg).

    .venv/bin/python bench/native_data/relay_bench.py [--seconds 5] [--runs 3]
"""
import argparse
import asyncio
import base64
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from websockets.asyncio.client import connect

ROOT = pathlib.Path(__file__).resolve().parents[2]
HUB = ROOT / "build" / "bin" / "KZM_BCI_TOOLS"
CONFIG = ROOT / "tests" / "lsl_api.cfg"
URL = "ws://127.0.0.1:13145"


def cmd(id_, value):
    return json.dumps({"type": "cmd", "id": id_, "value": value})


async def ask(ws, id_, value):
    await ws.send(cmd(id_, value))
    while True:
        reply = json.loads(await ws.recv())
        if reply.get("id") == id_:
            return reply


def packet(seq):
    data = bytes([0x10, seq & 0xFF, seq >> 8]) + bytes(10 * 8 * 3)
    return json.dumps({"type": "native_data/", "value": base64.b64encode(data).decode()})


async def churn(index, stop):
    """One device: register, declare, start, stream, restart, stop, leave; again and again."""
    round_ = 0
    while not stop.is_set():
        async with connect(URL, max_size=None) as ws:
            await ask(ws, "r", f"register_app/RQ/churn/C{index}-{round_}")
            await ask(ws, "i", "native_data_info/RQ/16/10/8/250/24/1.0")
            await ws.send(json.dumps({"type": "native_data_start/"}))
            for seq in range(1, 11):
                await ws.send(packet(seq))
            await ws.send(json.dumps({"type": "native_data_start/"}))
            for seq in range(1, 11):
                await ws.send(packet(seq))
            await ws.send(json.dumps({"type": "native_data_stop/"}))
        round_ += 1


async def round_trips(seconds, devices):
    stop = asyncio.Event()
    tasks = [asyncio.create_task(churn(i, stop)) for i in range(devices)]
    times = []
    async with connect(URL, max_size=None) as probe:
        end = time.monotonic() + seconds
        n = 0
        while time.monotonic() < end:
            n += 1
            start = time.perf_counter()
            await ask(probe, str(n), "list_app")
            times.append(1000 * (time.perf_counter() - start))
            await asyncio.sleep(0.01)
    stop.set()
    await asyncio.gather(*tasks)
    return times


async def registrations(count):
    sockets = [await connect(URL, max_size=None) for _ in range(count)]
    start = time.perf_counter()
    replies = await asyncio.gather(*(ask(ws, "r", f"register_app/RQ/burst/B{i}")
                                     for i, ws in enumerate(sockets)))
    all_answered = time.perf_counter() - start
    assert all(r.get("type") == "result_ok" for r in replies), replies[:3]
    for ws in sockets:
        await ws.close()
    start = time.perf_counter()
    async with connect(URL, max_size=None) as late:
        await ask(late, "r", "register_app/RQ/late/L")
    return 1000 * all_answered, 1000 * (time.perf_counter() - start)


def spread(values):
    return f"{statistics.median(values):.1f} [{min(values):.1f}-{max(values):.1f}]"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    env = dict(os.environ, LSLAPICFG=str(CONFIG), QT_QPA_PLATFORM="offscreen")
    os.sched_setaffinity(0, {1})
    results = {}
    for run in range(args.runs):
        hub = subprocess.Popen(["taskset", "-c", "0", str(HUB), "-platform", "offscreen"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               cwd=tempfile.mkdtemp())
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", 13145), timeout=0.2).close()
                    break
                except OSError:
                    time.sleep(0.1)
            for devices in (0, 8):
                times = asyncio.run(round_trips(args.seconds, devices))
                label = f"list_app round trip, {devices} devices churning (ms)"
                results.setdefault(label + " p50", []).append(statistics.median(times))
                results.setdefault(label + " max", []).append(max(times))
            burst, late = asyncio.run(registrations(60))
            results.setdefault("60 registrations at once, all answered (ms)", []).append(burst)
            results.setdefault("  then a new client's registration (ms)", []).append(late)
        finally:
            hub.terminate()
            hub.wait(timeout=20)
        print(f"run {run + 1} done", flush=True)
    for label, values in results.items():
        print(f"{label:60} {spread(values):>24}")
    print(f"load: {os.getloadavg()[0]:.1f} (1-minute load average at the end)")


if __name__ == "__main__":
    main()
