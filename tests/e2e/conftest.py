"""Starts the real hub binary for end-to-end tests.

Each test gets its own copy of the binary in a temporary folder, so its log folder (written
beside the executable) belongs to that test alone, and its own free port (--port), so test files
run in parallel. One test keeps the default port 13145.

The same tests run against the Windows hub under Wine (the Windows lane, scripts/test-windows):
KZM_HUB then names KZM_BCI_TOOLS.exe and KZM_WINE the launcher (scripts/wine-run). The copy of
the hub is then the .exe with its DLLs and plugin folders beside it, started by a small launcher
script of the same name without ".exe" that execs Wine, so the tests' processes are the hub's.
Tests that cannot apply to Windows are skipped there with the reason (WINDOWS_SKIPS).
"""
import os
import pathlib
import select
import shutil
import signal
import socket
import subprocess
import time

import pytest

DEFAULT_PORT = 13145
WINE = os.environ.get("KZM_WINE") or None
WINDOWS = WINE is not None
LIBLSL = "lsl.dll" if WINDOWS else "liblsl.so.2"
# Qt's platform for a window on the X server: Wine draws the Windows program's windows there.
WINDOW_PLATFORM = "windows" if WINDOWS else "xcb"

# Tests that cannot apply to the Windows hub, by file or by test, with the reason.
WINDOWS_SKIPS = {
    "test_package.py": "builds, installs and runs the Debian package (dpkg, systemd unit); the "
                       "Windows package (zip, installer) has test_windows_package.py",
    "test_crash_evidence.py": "crashes the hub with POSIX signals (SIGSEGV, SIGABRT sent from "
                              "outside); the Windows counterpart, an unhandled exception, is "
                              "tested by the crash-evidence unit test under Wine",
    "test_read_only_install.py": "makes the hub's folder read-only with a bind mount or POSIX "
                                 "permission bits, which Wine's wineserver (it opens the files) "
                                 "does not see; the data folder under %LOCALAPPDATA% is tested "
                                 "by the hub-folders unit test",
}


def native(path, *more):
    """A path as the hub takes and writes it: the real path; for the Windows hub under Wine,
    the same file through Wine's Z: drive, with backslashes."""
    real = os.path.realpath(os.path.join(str(path), *map(str, more)))
    return "Z:" + real.replace("/", "\\") if WINDOWS else real


def ask_to_stop(process):
    """The clean stop a user asks for: SIGTERM on Linux; for the Windows hub under Wine, SIGINT,
    which Wine hands the program as Ctrl+C. Only the headless hub has a console on Windows, so
    a test that stops the windowed hub this way is skipped there (its user closes the window)."""
    if not WINDOWS:
        process.send_signal(signal.SIGTERM)
        return
    if "--headless" not in [str(arg) for arg in process.args]:
        pytest.skip("stops the windowed hub with SIGTERM; on Windows a windowed program has no "
                    "console for Ctrl+C (its user closes the window); the Ctrl+C stop is tested "
                    "with the headless hub")
    process.send_signal(signal.SIGINT)


def pytest_collection_modifyitems(config, items):
    if not WINDOWS:
        return
    for item in items:
        reason = WINDOWS_SKIPS.get(item.nodeid.split("::")[0].rsplit("/", 1)[-1]) \
            or WINDOWS_SKIPS.get(item.name) or WINDOWS_SKIPS.get(item.originalname)
        if reason:
            item.add_marker(pytest.mark.skip(reason="not on Windows: " + reason))


def free_port():
    """A port nobody listens on right now, as the system hands out free ones."""
    with socket.socket() as probe:
        probe.bind(("", 0))
        return probe.getsockname()[1]


def _listening_inodes(port):
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as rows:
                next(rows)
                for row in rows:
                    fields = row.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
        except OSError:
            pass
    return inodes


def _socket_owners(inodes):
    """The names of the processes that hold any of these socket inodes."""
    names = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            links = {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
            if any(f"socket:[{inode}]" in links for inode in inodes):
                names.append(pathlib.Path(f"/proc/{pid}/comm").read_text().strip())
        except OSError:
            continue
    return names


def listens(process, port):
    """True when process itself listens on port; a connection could reach another process
    that happens to hold the same port."""
    inodes = _listening_inodes(port)
    if not inodes:
        return False
    if WINDOWS:
        # A Wine program's sockets are held by the prefix's wineserver, not by its own process:
        # the port is the hub's when a wineserver listens on it while the hub runs.
        return process.poll() is None and any(
            comm.startswith("wineserver") for comm in _socket_owners(inodes))
    try:
        for fd in os.listdir(f"/proc/{process.pid}/fd"):
            try:
                link = os.readlink(f"/proc/{process.pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:[") and link[8:-1] in inodes:
                return True
    except OSError:
        return False
    return False


def stop_process(process):
    """Terminates process if it still runs (SIGTERM, then SIGKILL after five seconds; Wine ends
    a Windows program at once on SIGTERM)."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def hub_environment(**changes):
    """The tests' environment for a hub: liblsl only from beside the binary, loopback only."""
    config = os.environ.get("LSLAPICFG", "")
    if not os.path.isfile(config):
        pytest.fail(f"LSLAPICFG must name the loopback-only liblsl configuration, got {config!r}")
    env = dict(os.environ, **changes)
    env.pop("LD_LIBRARY_PATH", None)
    return env


def copy_hub(folder, with_lsl=True):
    """Copies the built hub (and its liblsl, if wanted) into folder; returns the copy's path."""
    source = pathlib.Path(os.environ["KZM_HUB"])
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    binary = folder / source.name
    shutil.copy2(source, binary)
    library = source.parent / LIBLSL
    if with_lsl and library.exists():
        shutil.copy2(library, folder / library.name)
    if WINDOWS:
        return windows_launcher(binary)
    return binary


def windows_launcher(exe):
    """Puts the Windows runtime (Qt's DLLs and plugins, the MinGW runtime: links to the build's)
    beside exe, and a launcher script beside it that runs exe under Wine; returns the script."""
    built = pathlib.Path(os.environ["KZM_HUB"]).parent
    for name in (built / "windows-runtime.txt").read_text().split():
        target = exe.parent / name
        target.parent.mkdir(parents=True, exist_ok=True)
        if not target.exists():
            target.symlink_to(built / name)
    launcher = exe.with_suffix("")
    launcher.write_text(f'#!/bin/sh\nexec "{WINE}" "{exe}" "$@"\n')
    launcher.chmod(0o755)
    return launcher


class Hub:
    def __init__(self, folder, process, port, log_folder=None):
        self.folder = pathlib.Path(folder)
        self.process = process
        self.port = port
        self.url = f"ws://127.0.0.1:{port}"
        self.log_folder = pathlib.Path(log_folder) if log_folder else self.folder / "log"
        self.killed = False

    @property
    def log_files(self):
        return sorted(self.log_folder.glob("log_*.txt"))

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

    def wait_listening(self, timeout=15.0):
        """Returns once the hub listens on its port; fails the test when it exits first or
        never listens. False when the port was taken, so the hub could not listen on it."""
        deadline = time.monotonic() + timeout
        while not listens(self.process, self.port):
            if f"cannot listen on port {self.port}" in self.log_text():
                return False
            if self.process.poll() is not None:
                pytest.fail(f"hub exited with {self.process.returncode}:\n{self.log_text()}")
            if time.monotonic() > deadline:
                log = self.log_text()
                self.stop()
                if "found inf:" not in log:
                    pytest.fail("hub found no usable network address, so it never started "
                                f"its server:\n{log}")
                pytest.fail(f"hub did not listen on port {self.port} within {timeout} s:\n{log}")
            time.sleep(0.05)
        return True

    def kill(self):
        """SIGKILL, as a power cut would end the hub: an end of the test's making."""
        self.killed = True
        self.process.kill()
        self.process.wait()

    def stop(self):
        """Stops the hub; fails the test when the hub had already died of a signal it was not
        sent (a crash), which its clients would only see as closed connections."""
        ended = self.process.poll()
        stop_process(self.process)
        if ended is not None and ended < 0 and not self.killed:
            tail = "\n".join(self.log_text().splitlines()[-60:])
            pytest.fail(f"the hub died of signal {-ended} during the test; its log ends:\n{tail}")


def launch(command, port, folder, log_folder=None, attempts=3, **popen):
    """Runs command(port) until the hub it starts listens on its port; port None takes a free
    port for each attempt (a port taken meanwhile by another test's hub is tried again with a
    new one). Returns the Hub."""
    for _ in range(attempts):
        chosen = port if port is not None else free_port()
        hub = Hub(folder, subprocess.Popen(command(chosen), **popen), chosen, log_folder)
        if hub.wait_listening():
            return hub
        hub.stop()
        if port is not None:
            break
        for file in hub.log_files:
            file.unlink()
    pytest.fail(f"hub could not listen on port {chosen}:\n{hub.log_text()}")


def start_hub(folder, with_lsl=True, display=None, port=None, args=()):
    """Copies the hub into folder and starts it with -platform offscreen (or with its window on
    the X server display ":N" when one is given) and args; returns once it listens. The hub
    gets a free port with --port, or runs on the default port when port is DEFAULT_PORT."""
    binary = copy_hub(folder, with_lsl)
    env = hub_environment()
    platform = ["-platform", "offscreen"]
    if display is not None:
        platform = []
        env.update(DISPLAY=display, QT_QPA_PLATFORM=WINDOW_PLATFORM)

    def command(chosen):
        own = [] if port == DEFAULT_PORT else ["--port", str(chosen)]
        return [str(binary), *own, *platform, *args]

    output = open(pathlib.Path(folder) / "hub.out", "wb")
    return launch(command, port, folder, cwd=folder, env=env, stdout=output,
                  stderr=subprocess.STDOUT)


@pytest.fixture
def hub(tmp_path):
    running = start_hub(tmp_path / "hub")
    try:
        yield running
    finally:
        running.stop()


@pytest.fixture
def xvfb():
    """A private virtual X server (1280x1024, 24 bits, no TCP); yields its display, ":N".
    Under Wine the lane's own display (DISPLAY): Wine draws a program's windows on the display
    its desktop process started with, which is the prefix's first program's."""
    if WINDOWS:
        if not os.environ.get("DISPLAY"):
            pytest.skip("the Windows lane (scripts/test-windows) gives Wine its display")
        yield os.environ["DISPLAY"]
        return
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


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test's report ends with the last lines of every hub log it left (a crash's
    evidence is among them): what the hub saw is in the output CI keeps."""
    outcome = yield
    report = outcome.get_result()
    folder = item.funcargs.get("tmp_path") if hasattr(item, "funcargs") else None
    if report.when != "call" or not report.failed or folder is None:
        return
    for log in sorted(pathlib.Path(folder).rglob("log_*.txt")):
        lines = log.read_text(encoding="utf-8", errors="replace").splitlines()
        report.sections.append((f"hub log {log.relative_to(folder)} (last 60 lines)",
                                "\n".join(lines[-60:])))
