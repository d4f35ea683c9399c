"""Where the hub writes: beside itself when its folder takes writes (an unpacked copy), else in
the user's data folder (an installed copy in a read-only place). The folder is made read-only
for real: a read-only bind mount when running as root (who writes through permission bits),
else permission bits."""
import os
import pathlib
import subprocess

import pytest
from websockets.sync.client import connect

from conftest import copy_hub, hub_environment, launch

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]


def start(app, data, read_only):
    """Starts a copy of the hub in app, with data as the user's data folder; app is made
    read-only first when asked. Returns once the hub listens."""
    binary = copy_hub(app)
    env = hub_environment(XDG_DATA_HOME=str(data))
    wrapper = []
    if read_only and os.geteuid() == 0:
        wrapper = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount --bind -o ro "$0" "$0" && exec "$@"', str(app)]
    elif read_only:
        app.chmod(0o555)
    log_folder = data / "KZM_BCI_TOOLS" / "log" if read_only else app / "log"
    return launch(lambda port: wrapper + [str(binary), "--port", str(port), "-platform",
                                          "offscreen"],
                  None, app, log_folder, cwd=data.parent, env=env,
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def files_below(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


@pytest.mark.parametrize("read_only", [False, True], ids=["writable folder", "read-only folder"])
def test_log_and_crash_database_go_where_the_hub_can_write(tmp_path, read_only):
    app = tmp_path / "app"
    data = tmp_path / "data"
    try:
        hub = start(app, data, read_only)
        try:
            with connect(hub.url, open_timeout=5) as client:
                client.ping().wait(5)
        finally:
            hub.stop()
    finally:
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
    lines = text.splitlines()
    assert " [Debug]  " in text and "start application" in lines[0]
    crash_folder = own / "crash-reports" if read_only else app
    assert lines[1].endswith(f"; log folder: {os.path.realpath(log_folder)}; crash database: "
                             f"{os.path.realpath(crash_folder)}"), lines[1]
    # Source files are named as in the source tree, not by the build machine's folders.
    assert str(SOURCE_ROOT) not in text
    assert "src/app/main.cpp<" in text
