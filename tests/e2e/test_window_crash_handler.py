"""The hub starts its crash handler, found beside its own folder, with this run's log file."""
import os
import shutil
import stat
import time

from conftest import WINDOWS, native, start_hub

# Writes its arguments, one a line, beside itself, then ends.
STAND_IN = """#!/bin/sh
dir=$(dirname "$0")
printf '%s\\n' "$@" > "$dir/args.tmp" && mv "$dir/args.tmp" "$dir/args.txt"
"""


def wait_for_file(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not path.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    return path.exists()


def test_hub_starts_the_handler_with_its_folder_and_log_file(tmp_path):
    if WINDOWS:
        # ..\crashpad\crashpad_handler.exe, a Windows program of the test build.
        handler = tmp_path / "crashpad" / "crashpad_handler.exe"
        handler.parent.mkdir()
        shutil.copy2(os.environ["KZM_CRASHPAD_STANDIN"], handler)
    else:
        handler = tmp_path / "crashpad" / "crashpad_handler"
        handler.parent.mkdir()
        handler.write_text(STAND_IN)
        handler.chmod(handler.stat().st_mode | stat.S_IXUSR)

    hub = start_hub(tmp_path / "hub")
    try:
        args_file = handler.parent / "args.txt"
        assert wait_for_file(args_file)
        args = args_file.read_text().splitlines()
        folder = native(tmp_path / "hub")
        assert args[0] == f"--database={folder}"
        assert args[1] == f"--metrics-dir={folder}"
        assert args[2].startswith("--url=https://") and \
            args[2].endswith("/post/bp/crash/crashpad.php")
        assert [a.split("=", 2)[1] for a in args if a.startswith("--annotation=")] == \
            ["database", "format", "key", "list_annotations", "product", "user", "version"]
        assert "--annotation=product=KZM_BCI_TOOLS" in args
        assert "--annotation=version=1.0.16" in args
        assert args[-2] == f"--attachment={native(hub.log_files[0])}"
        assert args[-1] == "--no-rate-limit"
        assert (tmp_path / "hub" / "crash_settings.ini").read_text() == "uploads_enabled=1\n"
        assert hub.process.poll() is None
    finally:
        hub.stop()


def test_hub_runs_on_without_a_handler_and_says_nothing_of_it(hub):
    lines = [l for l in hub.log_text().splitlines() if l]
    assert lines[0].endswith("start application")
    # The line after the start line names the crash database folder; no other line speaks of
    # crash handling.
    assert lines[1].endswith(f"; crash database: {native(hub.folder)}"), lines[1]
    assert not any("crash" in l.lower() for l in lines[2:])
    assert hub.process.poll() is None
    assert (hub.folder / "crash_settings.ini").read_text() == "uploads_enabled=1\n"
