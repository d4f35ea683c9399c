"""What the benchmark scripts share: where the build is, the cores, a process's CPU time, the
median-and-range line, percentiles, and a hub started from a private copy of the binary."""
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import time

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
