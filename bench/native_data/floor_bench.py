"""The device path against its floor, in the same runs: a streaming device's CPU and latency
through the hub (headless, and with its window drawn on a private Xvfb), optionally through a
second hub binary (--baseline, e.g. an earlier build), through the Python reference bridge, and
through the floor: a bare liblsl outlet (device_floor) pushing the same chunks to the same
pylsl reader.

Each run measures every server in turn (the order alternates from run to run) on core 0, with
the load generator, the readers and the X server on core 1:
  - CPU (% of a core) while one 64-channel 1 kHz device streams 10-sample packets;
  - latency, packet sent -> sample at the inlet, p50 and p99, at 64 ch 1 kHz and 8 ch 250 Hz;
  - CPU of one registered, started device that sends nothing (3 s).
With --heavy, each run also measures 32 devices x 64 channels x 1 kHz (CPU, lossless or not)
for the hubs and the bridge. Prints median [range] over the runs and ratios to the floor and to
the bridge, run by run.

    LSLAPICFG=$PWD/tests/lsl_api.cfg .venv/bin/python bench/native_data/floor_bench.py \
        [--runs 3] [--seconds 5] [--baseline build-before/bin/KZM_BCI_TOOLS] [--heavy]
"""
import argparse
import os
import pathlib
import statistics
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import run_bench as rb  # noqa: E402
from xhub import start_xvfb, stop  # noqa: E402

WORKLOADS = (("64ch 1kHz", 64, 1000), ("8ch 250Hz", 8, 250))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--hub", default=str(rb.BIN / "KZM_BCI_TOOLS"))
    parser.add_argument("--baseline", help="a second hub binary measured in the same runs")
    parser.add_argument("--no-window", action="store_true", help="headless hubs only")
    parser.add_argument("--heavy", action="store_true",
                        help="also 32 devices x 64 ch x 1 kHz per run")
    args = parser.parse_args()
    if not rb.CONFIG.is_file():
        sys.exit(f"missing {rb.CONFIG}: liblsl must stay on loopback")
    env = dict(os.environ, LSLAPICFG=str(rb.CONFIG), QT_QPA_PLATFORM="offscreen")
    if rb.port_open(rb.HUB_PORT):
        sys.exit(f"port {rb.HUB_PORT} is in use")

    xvfb, display = (None, None) if args.no_window else start_xvfb(rb.CLIENT_CORE)
    window_env = dict(env, DISPLAY=display or "", QT_QPA_PLATFORM="xcb")
    columns = [("floor", None, None, None)]
    # Absolute: every server starts in a folder of its own.
    hubs = [("hub", os.path.abspath(args.hub))] + (
        [("before", os.path.abspath(args.baseline))] if args.baseline else [])
    for label, binary in hubs:
        columns.append((label, rb.HUB_PORT, [binary, "--headless"], env))
        if display:
            columns.append((label + " window", rb.HUB_PORT, [binary], window_env))
    columns.append(("bridge", rb.REFERENCE_PORT,
                    [sys.executable, str(pathlib.Path(rb.__file__).with_name(
                        "reference_bridge.py")), "--port", str(rb.REFERENCE_PORT)], env))
    table = {}

    def note(metric, column, value):
        table.setdefault(metric, {}).setdefault(column, []).append(value)

    try:
        for run in range(args.runs):
            order = columns if run % 2 == 0 else list(reversed(columns))
            print(f"run {run + 1} of {args.runs}, load {os.getloadavg()[0]:.1f}", flush=True)
            for label, port, command, server_env in order:
                server = rb.Server(label, port, command, server_env) if command else None
                try:
                    for name, channels, rate in WORKLOADS:
                        idle = 3.0 if server is not None and channels == 8 else 0.0
                        result = rb.run_workload(server, env, 1, channels, rate,
                                                 rate / rb.SAMPLES_PER_PACKET, args.seconds,
                                                 "latency", idle_seconds=idle)
                        ms = [1000 * v for v in result["latencies"]]
                        note(f"latency p50 {name} (ms)", label, rb.percentile(ms, 0.5))
                        note(f"latency p99 {name} (ms)", label, rb.percentile(ms, 0.99))
                        if channels == 64:
                            note("CPU, one 64ch 1kHz device (% of a core)", label,
                                 100 * result["cpu"])
                        if result["idle"] is not None:
                            note("CPU, one started device sending nothing (%)", label,
                                 100 * result["idle"])
                        print(f"  {label:14} {name}: cpu {100 * result['cpu']:.2f} %, p50 "
                              f"{rb.percentile(ms, 0.5):.2f} ms, p99 "
                              f"{rb.percentile(ms, 0.99):.2f} ms, lossless "
                              f"{result['lossless']}", flush=True)
                    if args.heavy and server is not None and "window" not in label:
                        result = rb.run_workload(server, env, 32, 64, 1000, 100,
                                                 args.seconds, "count")
                        note("CPU, 32 x 64ch 1kHz (% of a core)", label, 100 * result["cpu"])
                        note("lossless, 32 x 64ch 1kHz", label,
                             1.0 if rb.sustained(result) else 0.0)
                        rb.describe(server, 32, 100, result)
                finally:
                    if server is not None:
                        server.stop()
    finally:
        if xvfb is not None:
            stop(xvfb)

    labels = [c[0] for c in columns]
    print()
    print(f"{'metric':46}" + "".join(f"{label:>24}" for label in labels))
    for metric, values in table.items():
        print(f"{metric:46}" + "".join(f"{rb.spread(values.get(label, [])):>24}"
                                        for label in labels))
    print("\nratios, median [range] of the per-run ratios:")
    pairs = [(label, against) for against in ("floor", "bridge") for label in labels
             if label not in (against, "floor")]
    pairs += [("hub", "before"), ("hub window", "before window")]
    for metric, values in table.items():
        for label, against in pairs:
            if values.get(label) and values.get(against):
                ratios = [v / b for v, b in zip(values[label], values[against]) if b]
                if ratios:
                    print(f"  {metric}: {label} / {against} {rb.spread(ratios)}")
    print(f"load: {os.getloadavg()[0]:.1f} (1-minute load average at the end)")


if __name__ == "__main__":
    main()
