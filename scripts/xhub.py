"""The real hub on a private virtual X server, for the screenshot script and the monitor
benchmark: the X server, a private copy of the hub started on it, and its main window."""
import os
import pathlib
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PORT = 13145


def start_xvfb(prefix=()):
    """Starts Xvfb (1280x1024, 24 bits, no TCP) behind the command prefix (e.g. taskset);
    returns the process and its display, ":N"."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(list(prefix) + ["Xvfb", "-displayfd", str(write_end), "-screen",
                                              "0", "1280x1024x24", "-nolisten", "tcp"],
                              pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 10
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        if select.select([read_end], [], [], 0.2)[0]:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    if not number.strip().isdigit():
        server.kill()
        sys.exit("Xvfb did not report its display")
    return server, ":" + number.strip().decode()


def start_hub(binary, display, prefix=(), args=()):
    """Copies the hub (and the liblsl beside it) into a fresh folder, so its log folder is its
    own, and starts it on display behind the command prefix with args; returns the process and
    the folder once it listens."""
    binary = pathlib.Path(binary).resolve()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="kzm-hub-"))
    shutil.copy2(binary, folder / binary.name)
    windows = binary.suffix == ".exe"
    for library in ("lsl.dll",) if windows else ("liblsl.so.2",):
        if (binary.parent / library).exists():
            shutil.copy2(binary.parent / library, folder / library)
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
    env.pop("LD_LIBRARY_PATH", None)
    if windows:
        # The Windows hub of build-windows/ under Wine (WINEPREFIX from the environment): its
        # DLLs and plugins beside it, its window drawn by Wine on the same X server.
        for name in (binary.parent / "windows-runtime.txt").read_text().split():
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            (folder / name).symlink_to(binary.parent / name)
        prefix = list(prefix) + [str(pathlib.Path(__file__).resolve().parent / "wine-run")]
        env["QT_QPA_PLATFORM"] = "windows"
    hub = subprocess.Popen(list(prefix) + [str(folder / binary.name), *args], cwd=folder, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if hub.poll() is not None:
            sys.exit(f"the hub exited with {hub.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=0.2):
                return hub, folder
        except OSError:
            time.sleep(0.1)
    hub.kill()
    sys.exit(f"the hub did not listen on port {PORT}")


def main_window(display, timeout=30.0):
    """The X id of the hub's main window: the top-level one whose title carries the version
    (waits for it to be mapped: a hub under Wine listens before its window shows)."""
    deadline = time.monotonic() + timeout
    while True:
        tree = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"],
                              capture_output=True, text=True, check=True).stdout
        found = [line.split()[0] for line in tree.splitlines()
                 if line.strip().startswith("0x") and '"KZM_BCI_TOOLS ' in line
                 and "Selection" not in line]
        found = [window for window in found if "IsViewable" in subprocess.run(
            ["xwininfo", "-display", display, "-id", window], capture_output=True,
            text=True).stdout]
        if found or time.monotonic() > deadline:
            return found[0] if found else sys.exit("the hub's window never showed")
        time.sleep(0.2)


def shoot(display, path):
    """Writes the hub's main window as a PNG (ImageMagick's import)."""
    subprocess.run(["import", "-display", display, "-window", main_window(display), str(path)],
                   check=True)
    print("wrote", path, flush=True)


def stop(*processes):
    for process in processes:
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
