"""What the benchmark scripts share: where the build is, the cores, a process's CPU time, the
median-and-range line, percentiles, a hub started from a private copy of the binary, the load
generator's devices, a status page fetch and a command round trip."""
import json
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import time

from websockets.sync.client import connect

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = ROOT / "build" / "bin"
CONFIG = ROOT / "tests" / "lsl_api.cfg"
# The measured program on core 0; load generators, clients and references on core 1.
HUB_CORE = ["taskset", "-c", "0"]
CLIENT_CORE = ["taskset", "-c", "1"]


def cpu_seconds(pid):
    """User and system CPU time of a process, all its threads, in seconds."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def spread(values, unit="%"):
    return (f"{statistics.median(values):8.3f} {unit} "
            f"(range {min(values):.3f} .. {max(values):.3f})")


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else float("nan")


def loopback_environment():
    """The environment for every process of a benchmark: liblsl stays on loopback."""
    if not CONFIG.is_file():
        sys.exit(f"missing {CONFIG}: liblsl must stay on loopback")
    return dict(os.environ, LSLAPICFG=str(CONFIG), QT_QPA_PLATFORM="offscreen")


def require_loopback():
    """Exits unless this process's LSLAPICFG is the loopback-only configuration."""
    if pathlib.Path(os.environ.get("LSLAPICFG", "")).resolve() != CONFIG.resolve():
        sys.exit(f"set LSLAPICFG={CONFIG} (loopback only)")


def listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def start_hub(folder, port, args=(), binary=BIN / "KZM_BCI_TOOLS", core=HUB_CORE):
    """Copies the hub (and its liblsl) into folder and starts it headless on port, pinned to
    core; returns the process once the hub listens."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    binary = pathlib.Path(binary)
    shutil.copy2(binary, folder / binary.name)
    if (binary.parent / "liblsl.so.2").exists():
        shutil.copy2(binary.parent / "liblsl.so.2", folder / "liblsl.so.2")
    if listening(port):
        sys.exit(f"port {port} is in use")
    hub = subprocess.Popen(core + [str(folder / binary.name), "--headless", "--port", str(port),
                                   *args],
                           cwd=folder, env=loopback_environment(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 15
    while not listening(port):
        if hub.poll() is not None or time.monotonic() > deadline:
            hub.kill()
            sys.exit(f"the hub did not listen on port {port}")
        time.sleep(0.05)
    return hub


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def start_loadgen(port, devices, channels, rate, seconds, folder, serial_prefix=None, env=None):
    """native_loadgen on the client core: devices RQ devices that register, declare packets of
    10 samples at rate and start; returns (process, EEG stream names) once every stream is
    announced. go(process) starts the sending for seconds; finish(process) ends it."""
    command = CLIENT_CORE + [
        str(BIN / "native_loadgen"), "--url", f"ws://127.0.0.1:{port}",
        "--devices", str(devices), "--channels", str(channels), "--rate", str(rate),
        "--spp", "10", "--pps", str(rate / 10), "--seconds", str(seconds),
        "--sendlog", str(pathlib.Path(folder) / "sendlog.txt")]
    if serial_prefix:
        command += ["--serial-prefix", serial_prefix]
    gen = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                           env=env)
    ready = gen.stdout.readline().split()
    if not ready or ready[0] != "ready":
        finish(gen)
        sys.exit("the load generator did not get its streams")
    return gen, ready[1:]


def go(gen):
    gen.stdin.write("go\n")
    gen.stdin.flush()


def wait_sent(gen):
    """Waits until the load generator has sent every packet; returns packets per device."""
    done = gen.stdout.readline().split()
    assert done and done[0] == "done", done
    return int(done[1])


def finish(gen):
    if gen.poll() is None:
        gen.stdin.write("quit\n")
        gen.stdin.flush()
    try:
        gen.wait(timeout=10)
    except subprocess.TimeoutExpired:
        gen.kill()
        gen.wait()


def http_get(port, path):
    """The body of a GET answered 200 by the hub's status server."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(f"GET {path} HTTP/1.1\r\nHost: hub\r\n\r\n".encode())
        received = b""
        while chunk := connection.recv(65536):
            received += chunk
    assert received.startswith(b"HTTP/1.1 200 "), received[:80]
    return received.partition(b"\r\n\r\n")[2]


def round_trips(port, count):
    """(p50, p99) in microseconds of count "list_app" commands, one after the other."""
    times = []
    with connect(f"ws://127.0.0.1:{port}", open_timeout=5) as ws:
        for i in range(count):
            start = time.perf_counter()
            ws.send(json.dumps({"type": "cmd", "id": str(i), "value": "list_app"}))
            ws.recv(timeout=10)
            times.append((time.perf_counter() - start) * 1e6)
    times.sort()
    return times[len(times) // 2], times[int(len(times) * 0.99)]
