"""Where the hub writes: beside itself when its folder takes writes (an unpacked copy), else in
the user's data folder (an installed copy in a read-only place). The folder is made read-only
for real: a read-only bind mount when running as root (who writes through permission bits),
else permission bits."""
import os
import pathlib
import shutil
import subprocess
import time

import pytest
from websockets.sync.client import connect

from conftest import URL, PortLock, _port_open, stop_process

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]


def launch(app, data, read_only):
    source = pathlib.Path(os.environ["KZM_HUB"])
    app.mkdir()
    binary = app / source.name
    shutil.copy2(source, binary)
    library = source.parent / "liblsl.so.2"
    if library.exists():
        shutil.copy2(library, app / library.name)
    env = dict(os.environ, XDG_DATA_HOME=str(data))
    env.pop("LD_LIBRARY_PATH", None)
    args = [str(binary), "-platform", "offscreen"]
    if read_only and os.geteuid() == 0:
        args = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount --bind -o ro "$0" "$0" && exec "$@"', str(app)] + args
    elif read_only:
        app.chmod(0o555)
    return subprocess.Popen(args, cwd=data.parent, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def wait_for_port(process, timeout=15.0):
    deadline = time.monotonic() + timeout
    while not _port_open():
        assert process.poll() is None, f"hub exited with {process.returncode}"
        assert time.monotonic() < deadline, "hub did not listen"
        time.sleep(0.05)


def files_below(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


@pytest.mark.parametrize("read_only", [False, True], ids=["writable folder", "read-only folder"])
def test_log_and_crash_database_go_where_the_hub_can_write(tmp_path, read_only):
    app = tmp_path / "app"
    data = tmp_path / "data"
    lock = PortLock()
    process = launch(app, data, read_only)
    try:
        wait_for_port(process)
        with connect(URL, open_timeout=5) as client:
            client.ping().wait(5)
    finally:
        stop_process(process)
        lock.release()
        app.chmod(0o755)

    own = data / "KZM_BCI_TOOLS"
    if read_only:
        assert files_below(app) == sorted(f for f in ["KZM_BCI_TOOLS", "liblsl.so.2"]
                                          if (app / f).exists())
        log_folder = own / "log"
        assert (own / "crash-reports" / "crash_settings.ini").is_file()
    else:
        assert not data.exists()
        log_folder = app / "log"
        assert (app / "crash_settings.ini").is_file()

    logs = sorted(log_folder.glob("log_*.txt"))
    assert len(logs) == 1, files_below(tmp_path)
    text = logs[0].read_text(encoding="utf-8")
    assert " [Debug]  " in text and "start application" in text.splitlines()[0]
    # Source files are named as in the source tree, not by the build machine's folders.
    assert str(SOURCE_ROOT) not in text
    assert "src/app/main.cpp<" in text
