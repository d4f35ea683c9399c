"""The real hub's CPU while its window is shown and its devices are registered but silent.

Each run starts a fresh hub on a private virtual X server (hub pinned to core 0, the X server
and the clients to core 1) and measures, with the window shown: first with no member (the
floor: the same window with nothing to show), then with --devices RQ devices that registered,
declared their layout, started, sent one second of packets and then fell silent (their streams
stay open). CPU is read from the kernel's per-thread run time (/proc/<pid>/task/*/schedstat,
nanoseconds), not from clock ticks. --before names another build of the hub, measured in the
same way and in turn with this one, run by run.

    LSLAPICFG=tests/lsl_api.cfg .venv/bin/python bench/monitor/hub_idle_cpu.py \\
        [--before OTHER_BUILD/bin/KZM_BCI_TOOLS] [--runs 3] [--measure 20]
"""
import argparse
import base64
import json
import os
import pathlib
import statistics
import struct
import sys
import time

from websockets.sync.client import connect

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
from xhub import PORT, start_hub, start_xvfb, stop  # noqa: E402

HUB_CORE = ["taskset", "-c", "0"]
CLIENT_CORE = ["taskset", "-c", "1"]


def run_ns(pid):
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, ValueError):
            pass  # a thread that ended meanwhile
    return total


def cpu_percent(pid, seconds):
    before, start = run_ns(pid), time.monotonic()
    time.sleep(seconds)
    return 100 * (run_ns(pid) - before) / 1e9 / (time.monotonic() - start)


def rq_packet(sequence, channels=8, samples=10):
    body = b"".join(struct.pack(">I", (((k + c) * 1000) + 0x800000) & 0xFFFFFF)[1:]
                    for k in range(samples) for c in range(channels))
    return base64.b64encode(bytes([0x10]) + struct.pack("<H", sequence) + body).decode()


def silent_device(index):
    """A device that registers, declares 8 channels at 250 Hz, sends one second of packets and
    then nothing; returns its open connection."""
    ws = connect(f"ws://127.0.0.1:{PORT}", open_timeout=10)
    ws.send(json.dumps({"type": "cmd", "id": "r",
                        "value": f"register_app/RQ/IDLE{index}/S{index}"}))
    assert json.loads(ws.recv(timeout=10))["type"] == "result_ok"
    ws.send(json.dumps({"type": "cmd", "id": "i",
                        "value": "native_data_info/RQ/16/10/8/250/24/0.5"}))
    ws.recv(timeout=10)
    ws.send(json.dumps({"type": "native_data_start/"}))
    for sequence in range(25):
        ws.send(json.dumps({"type": "native_data/", "value": rq_packet(sequence)}))
        time.sleep(0.04)
    return ws


def spread(values):
    return (f"{statistics.median(values):6.3f} % "
            f"(range {min(values):.3f} .. {max(values):.3f})")


def measure(binary, devices, settle, seconds):
    xvfb, display = start_xvfb(CLIENT_CORE)
    hub, _ = start_hub(binary, display, HUB_CORE)
    clients = []
    try:
        os.sched_setaffinity(0, {1})
        time.sleep(settle)
        empty = cpu_percent(hub.pid, seconds)
        clients = [silent_device(i) for i in range(devices)]
        time.sleep(settle)
        idle = cpu_percent(hub.pid, seconds)
        if hub.poll() is not None:
            sys.exit(f"{binary}: the hub ended during the run")
        return empty, idle
    finally:
        for ws in clients:
            ws.close()
        stop(hub, xvfb)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", help="another build's KZM_BCI_TOOLS to compare with")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--devices", type=int, default=1)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--measure", type=float, default=20.0)
    args = parser.parse_args()
    config = ROOT / "tests" / "lsl_api.cfg"
    if pathlib.Path(os.environ.get("LSLAPICFG", "")).resolve() != config.resolve():
        sys.exit(f"set LSLAPICFG={config} (loopback only)")

    builds = {"this build": ROOT / "build" / "bin" / "KZM_BCI_TOOLS"}
    if args.before:
        builds = {"before": pathlib.Path(args.before), **builds}
    results = {name: {"empty": [], "idle": []} for name in builds}
    print(f"window shown; {args.devices} silent device(s); {args.runs} runs of "
          f"{args.measure:g} s per phase; hub on core 0", flush=True)
    for run in range(args.runs):
        for name, binary in builds.items():
            empty, idle = measure(binary, args.devices, args.settle, args.measure)
            results[name]["empty"].append(empty)
            results[name]["idle"].append(idle)
            print(f"  run {run + 1} {name:10s} no member {empty:6.3f} %  "
                  f"silent devices {idle:6.3f} %", flush=True)
    for name in builds:
        empty, idle = results[name]["empty"], results[name]["idle"]
        print(f"{name:10s}: no member {spread(empty)}; silent devices {spread(idle)}; "
              f"devices add {spread([i - e for i, e in zip(idle, empty)])} of a core")
    if args.before:
        ratios = [b / a for a, b in zip(results["this build"]["idle"],
                                        results["before"]["idle"]) if a > 0]
        print(f"silent devices, before / this build: {statistics.median(ratios):.1f}x "
              f"(range {min(ratios):.1f} .. {max(ratios):.1f})")


if __name__ == "__main__":
    main()
