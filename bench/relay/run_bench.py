"""Relay throughput and round trip: the hub against a minimal Node "ws" relay doing the same
routing, with the same client, in one run.

Each relay in turn is pinned to core 0 and the client to core 1 (taskset). For each relay the
client measures 1 pair with 1 command in flight and 8 pairs with 8 in flight each; every
round trip is a command and its result, two relayed messages. Three runs, the two relays
rotating which goes first; the table gives the median and the range, and the hub's ratio
to the reference within each run. With --baseline, a second hub binary (e.g. an older build)
is measured in the same runs and compared the same way.

Besides the client's figures, each row shows the relay's CPU time per message and how long
the relay was ready to run but waited for its core (run-queue wait from /proc schedstat, in
ms per second): on a shared machine other jobs take the core whenever the relay sleeps, so
that figure and the load average printed per run say how far the rates are the machine's.
Prints figures only; run it inside a network namespace:

    bench/relay/setup.sh
    LSLAPICFG=$PWD/tests/lsl_api.cfg .venv/bin/python bench/relay/run_bench.py
"""
import argparse
import json
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
HUB_PORT = 13145
NODE_PORT = 13146
CONFIGS = [(1, 1), (8, 8)]


def wait_port(port, process, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit(f"relay exited with {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


def start_hub(binary, folder):
    copy = folder / binary.name
    shutil.copy2(binary, copy)
    library = binary.parent / "liblsl.so.2"
    if library.exists():
        shutil.copy2(library, folder / library.name)
    process = subprocess.Popen(["taskset", "-c", "0", str(copy), "-platform", "offscreen"],
                               cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(HUB_PORT, process)
    return process


def start_node():
    process = subprocess.Popen(["taskset", "-c", "0", "node", str(HERE / "node_relay.js"),
                                str(NODE_PORT)], stdout=subprocess.DEVNULL)
    wait_port(NODE_PORT, process)
    return process


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def cpu_seconds(pid):
    """User and system time of a process and all its threads, in seconds."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def runqueue_wait_seconds(pid):
    """Time the threads of a process were ready to run but waited for a core, in seconds."""
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[1])
        except (OSError, IndexError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def measure(process, port, pairs, inflight, warmup, seconds):
    before = cpu_seconds(process.pid)
    waited = runqueue_wait_seconds(process.pid)
    started = time.monotonic()
    out = subprocess.run(["taskset", "-c", "1", "node", str(HERE / "relay_client.js"),
                          f"ws://127.0.0.1:{port}", str(pairs), str(inflight), str(warmup),
                          str(seconds)], check=True, capture_output=True, text=True).stdout
    figures = json.loads(out.strip().splitlines()[-1])
    # The relay's CPU time per message, over warm-up and measurement at the measured rate:
    # a figure the other load on a shared machine disturbs much less than the rate itself.
    used = cpu_seconds(process.pid) - before
    figures["relay_cpu_us_per_msg"] = used * 1e6 / (figures["messages_per_s"] * (warmup + seconds))
    figures["relay_wait_ms_per_s"] = ((runqueue_wait_seconds(process.pid) - waited) * 1e3
                                      / (time.monotonic() - started))
    return figures


def spread(values, digits=0):
    fmt = f"{{:.{digits}f}}"
    return (fmt.format(statistics.median(values)) + " (" + fmt.format(min(values)) + "–"
            + fmt.format(max(values)) + ")")


LABELS = {"hub": "hub", "baseline": "hub (baseline)", "node": "Node ws reference"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hub", default=str(ROOT / "build" / "bin" / "KZM_BCI_TOOLS"))
    parser.add_argument("--baseline", help="another hub binary to measure in the same runs")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--warmup", type=float, default=1.0)
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    if not os.path.isfile(os.environ.get("LSLAPICFG", "")):
        raise SystemExit("set LSLAPICFG to tests/lsl_api.cfg (loopback only)")
    if not (HERE / "node_modules" / "ws").is_dir():
        raise SystemExit("run bench/relay/setup.sh first")

    binaries = {"hub": args.hub}
    if args.baseline:
        binaries["baseline"] = args.baseline
    names = list(binaries) + ["node"]
    results = {(name, config): [] for name in names for config in CONFIGS}
    for run in range(args.runs):
        order = names[run % len(names):] + names[:run % len(names)]
        print(f"run {run + 1}: load average {os.getloadavg()[0]:.2f}", flush=True)
        for name in order:
            with tempfile.TemporaryDirectory() as folder:
                process = (start_node() if name == "node"
                           else start_hub(pathlib.Path(binaries[name]), pathlib.Path(folder)))
                port = NODE_PORT if name == "node" else HUB_PORT
                try:
                    for pairs, inflight in CONFIGS:
                        figures = measure(process, port, pairs, inflight, args.warmup,
                                          args.seconds)
                        results[(name, (pairs, inflight))].append(figures)
                        print(f"run {run + 1} {name:8} {pairs}x{inflight}: "
                              + json.dumps({k: round(v, 3) for k, v in figures.items()}),
                              flush=True)
                finally:
                    stop(process)
    print(f"load average at the end {os.getloadavg()[0]:.2f}")

    print()
    print("| load | relay | messages/s | p50 round trip (µs) | p99 round trip (µs) "
          "| relay CPU per message (µs) | relay run-queue wait (ms/s) | client CPU |")
    print("|---|---|---|---|---|---|---|---|")
    for config in CONFIGS:
        for name in names:
            rows = results[(name, config)]
            print(f"| {config[0]} pair × {config[1]} in flight | {LABELS[name]} | "
                  f"{spread([r['messages_per_s'] for r in rows])} | "
                  f"{spread([r['p50_us'] for r in rows])} | "
                  f"{spread([r['p99_us'] for r in rows])} | "
                  f"{spread([r['relay_cpu_us_per_msg'] for r in rows], 1)} | "
                  f"{spread([r['relay_wait_ms_per_s'] for r in rows])} | "
                  f"{spread([r['client_cpu'] for r in rows], 2)} |")
    print()
    for name in binaries:
        for config in CONFIGS:
            hub, node = results[(name, config)], results[("node", config)]
            rate = [h["messages_per_s"] / n["messages_per_s"] for h, n in zip(hub, node)]
            p99 = [h["p99_us"] / n["p99_us"] for h, n in zip(hub, node)]
            cpu = [h["relay_cpu_us_per_msg"] / n["relay_cpu_us_per_msg"]
                   for h, n in zip(hub, node)]
            print(f"{config[0]}x{config[1]}: {LABELS[name]}/reference messages/s "
                  f"{spread(rate, 2)}, p99 {spread(p99, 2)}, CPU per message {spread(cpu, 2)}")


if __name__ == "__main__":
    main()
