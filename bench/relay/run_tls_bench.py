"""Relay throughput over TLS (wss://) against plain ws:// in the same run, for the hub and for
the Node "ws" reference relay serving the same certificate.

The same client and pinning as run_bench.py: the relay on core 0, the client on core 1, three
runs with the relays rotating, median and range, ratios within each run. The certificate is a
self-signed P-256 one made with openssl for the run; the client trusts it through
NODE_EXTRA_CA_CERTS. Prints figures only; run it inside a network namespace:

    bench/relay/setup.sh
    LSLAPICFG=$PWD/tests/lsl_api.cfg .venv/bin/python bench/relay/run_tls_bench.py
"""
import argparse
import json
import os
import pathlib
import subprocess
import tempfile

from run_bench import (CONFIGS, HERE, HUB_PORT, NODE_PORT, ROOT, cpu_seconds, spread, stop,
                       wait_port)

NAMES = ["hub ws", "hub wss", "node ws", "node wss"]


def make_certificate(folder):
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                    str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


def start(name, binary, folder, cert, key):
    tls = name.endswith("wss")
    if name.startswith("node"):
        extra = [str(cert), str(key)] if tls else []
        process = subprocess.Popen(["taskset", "-c", "0", "node", str(HERE / "node_relay.js"),
                                    str(NODE_PORT), *extra], stdout=subprocess.DEVNULL)
        wait_port(NODE_PORT, process)
        return process, NODE_PORT
    copy = folder / binary.name
    copy.write_bytes(binary.read_bytes())
    copy.chmod(0o755)
    library = binary.parent / "liblsl.so.2"
    if library.exists():
        (folder / library.name).write_bytes(library.read_bytes())
    extra = ["--tls-cert", str(cert), "--tls-key", str(key)] if tls else []
    process = subprocess.Popen(["taskset", "-c", "0", str(copy), "--headless", *extra],
                               cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(HUB_PORT, process)
    return process, HUB_PORT


def measure(process, url, pairs, inflight, warmup, seconds):
    """The client's figures for one relay at url, with the relay's CPU time per message."""
    before = cpu_seconds(process.pid)
    out = subprocess.run(["taskset", "-c", "1", "node", str(HERE / "relay_client.js"), url,
                          str(pairs), str(inflight), str(warmup), str(seconds)],
                         check=True, capture_output=True, text=True).stdout
    figures = json.loads(out.strip().splitlines()[-1])
    used = cpu_seconds(process.pid) - before
    figures["relay_cpu_us_per_msg"] = used * 1e6 / (figures["messages_per_s"] * (warmup + seconds))
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hub", default=str(ROOT / "build" / "bin" / "KZM_BCI_TOOLS"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--warmup", type=float, default=1.0)
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    if not os.path.isfile(os.environ.get("LSLAPICFG", "")):
        raise SystemExit("set LSLAPICFG to tests/lsl_api.cfg (loopback only)")
    if not (HERE / "node_modules" / "ws").is_dir():
        raise SystemExit("run bench/relay/setup.sh first")

    results = {(name, config): [] for name in NAMES for config in CONFIGS}
    with tempfile.TemporaryDirectory() as certs:
        cert, key = make_certificate(pathlib.Path(certs))
        os.environ["NODE_EXTRA_CA_CERTS"] = str(cert)
        for run in range(args.runs):
            order = NAMES[run % len(NAMES):] + NAMES[:run % len(NAMES)]
            print(f"run {run + 1}: load average {os.getloadavg()[0]:.2f}", flush=True)
            for name in order:
                with tempfile.TemporaryDirectory() as folder:
                    process, port = start(name, pathlib.Path(args.hub), pathlib.Path(folder),
                                          cert, key)
                    scheme = "wss" if name.endswith("wss") else "ws"
                    try:
                        for pairs, inflight in CONFIGS:
                            figures = measure(process, f"{scheme}://127.0.0.1:{port}", pairs,
                                              inflight, args.warmup, args.seconds)
                            results[(name, (pairs, inflight))].append(figures)
                            print(f"run {run + 1} {name:8} {pairs}x{inflight}: "
                                  + json.dumps({k: round(v, 3) for k, v in figures.items()}),
                                  flush=True)
                    finally:
                        stop(process)
    print(f"load average at the end {os.getloadavg()[0]:.2f}")

    print()
    print("| load | relay | messages/s | p50 round trip (µs) | p99 round trip (µs) "
          "| relay CPU per message (µs) |")
    print("|---|---|---|---|---|---|")
    for config in CONFIGS:
        for name in NAMES:
            rows = results[(name, config)]
            print(f"| {config[0]} pair × {config[1]} in flight | {name} | "
                  f"{spread([r['messages_per_s'] for r in rows])} | "
                  f"{spread([r['p50_us'] for r in rows])} | "
                  f"{spread([r['p99_us'] for r in rows])} | "
                  f"{spread([r['relay_cpu_us_per_msg'] for r in rows], 1)} |")
    print()
    for config in CONFIGS:
        for a, b in (("hub wss", "hub ws"), ("node wss", "node ws"), ("hub wss", "node wss")):
            first, second = results[(a, config)], results[(b, config)]
            rate = [x["messages_per_s"] / y["messages_per_s"] for x, y in zip(first, second)]
            cpu = [x["relay_cpu_us_per_msg"] / y["relay_cpu_us_per_msg"]
                   for x, y in zip(first, second)]
            print(f"{config[0]}x{config[1]}: {a} / {b}: messages/s {spread(rate, 2)}, "
                  f"CPU per message {spread(cpu, 2)}")


if __name__ == "__main__":
    main()
