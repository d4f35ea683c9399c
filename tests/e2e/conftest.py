"""Starts the real hub binary for end-to-end tests.

Each test gets its own copy of the binary in a temporary folder, so its log folder (written
beside the executable) belongs to that test alone. The hub always listens on port 13145.
"""
import fcntl
import os
import pathlib
import select
import shutil
import socket
import subprocess
import time

import pytest

PORT = 13145
URL = f"ws://127.0.0.1:{PORT}"


def _port_open():
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=0.2):
            return True
    except OSError:
        return False


def stop_process(process):
    """Terminates process if it still runs (SIGTERM, then SIGKILL after five seconds)."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class PortLock:
    """Serialises every user of port 13145 on this machine, across processes and test runs."""

    def __init__(self):
        self.file = open("/tmp/kzm-hub-port-13145.lock", "w")
        fcntl.flock(self.file, fcntl.LOCK_EX)

    def release(self):
        if self.file:
            fcntl.flock(self.file, fcntl.LOCK_UN)
            self.file.close()
            self.file = None


class Hub:
    def __init__(self, folder, process, lock):
        self.folder = folder
        self.process = process
        self.lock = lock

    @property
    def log_files(self):
        return sorted((self.folder / "log").glob("log_*.txt"))

    def log_text(self):
        files = self.log_files
        return files[0].read_text(encoding="utf-8", errors="replace") if files else ""

    def wait_for_log(self, text, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log_text():
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        stop_process(self.process)
        self.lock.release()


def start_hub(folder, with_lsl=True, timeout=15.0, display=None):
    """Copies the hub into folder and starts it headless, or on the X server display (":N")
    when one is given; returns once it listens."""
    config = os.environ.get("LSLAPICFG", "")
    if not os.path.isfile(config):
        pytest.fail(f"LSLAPICFG must name the loopback-only liblsl configuration, got {config!r}")
    source = pathlib.Path(os.environ["KZM_HUB"])
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    binary = folder / source.name
    shutil.copy2(source, binary)
    library = source.parent / "liblsl.so.2"
    if with_lsl and library.exists():
        shutil.copy2(library, folder / library.name)

    lock = PortLock()
    deadline = time.monotonic() + 10
    while _port_open():
        if time.monotonic() > deadline:
            lock.release()
            pytest.fail(f"port {PORT} is taken by another process")
        time.sleep(0.1)

    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    args = [str(binary), "-platform", "offscreen"]
    if display is not None:
        args = [str(binary)]
        env["DISPLAY"] = display
        env["QT_QPA_PLATFORM"] = "xcb"
    output = open(folder / "hub.out", "wb")
    process = subprocess.Popen(args, cwd=folder, env=env,
                               stdout=output, stderr=subprocess.STDOUT)
    hub = Hub(folder, process, lock)
    deadline = time.monotonic() + timeout
    while not _port_open():
        if process.poll() is not None:
            lock.release()
            pytest.fail(f"hub exited with {process.returncode}:\n{hub.log_text()}")
        if time.monotonic() > deadline:
            log = hub.log_text()
            hub.stop()
            if "found inf:" not in log:
                pytest.fail("hub found no usable network address, so it never started its "
                            f"server:\n{log}")
            pytest.fail(f"hub did not listen on port {PORT} within {timeout} s:\n{log}")
        time.sleep(0.05)
    return hub


@pytest.fixture
def hub(tmp_path):
    running = start_hub(tmp_path / "hub")
    try:
        yield running
    finally:
        running.stop()


@pytest.fixture
def xvfb():
    """A private virtual X server (1280x1024, 24 bits, no TCP); yields its display, ":N"."""
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                               "1280x1024x24", "-nolisten", "tcp"],
                              pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        number = b""
        deadline = time.monotonic() + 10
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.2)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            pytest.fail("Xvfb did not report its display")
        yield ":" + number.strip().decode()
    finally:
        os.close(read_end)
        stop_process(server)
