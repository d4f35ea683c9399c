"""What a crash leaves behind: the real hub (headless) sent SIGSEGV or SIGABRT from outside, and
the test build's crash probe crashing its relay thread, each end with the signal's exit status
and leave in the run's log file (and on stderr) one line naming the signal, the time and the
thread, then a backtrace with the hub's own functions; the next start says so once."""
import datetime
import os
import pathlib
import re
import resource
import shutil
import signal
import subprocess
import time

import pytest

from conftest import copy_hub, free_port, hub_environment, launch

CRASH_LINE = re.compile(
    r"^(?P<time>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[Fatal\]  <0>: Crash: "
    r"(?P<signal>\w+ \(signal \d+(, [^)]*)?\)) in thread (?P<tid>\d+) \((?P<name>[^)]*)\); "
    r"backtrace follows$")
TIME = "%Y-%m-%d %H:%M:%S.%f"


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def start(folder, binary, env_changes=None, wait_listening=True):
    """Starts binary (copied into folder) headless on a free port; returns the Hub, once it
    listens when asked to wait."""
    env = hub_environment(**(env_changes or {}))
    if wait_listening:
        return launch(lambda port: [str(binary), "--headless", "--port", str(port)], None,
                      folder, cwd=folder, env=env, stdout=subprocess.DEVNULL,
                      stderr=open(folder / "stderr.txt", "ab"), preexec_fn=no_core_dumps)
    process = subprocess.Popen([str(binary), "--headless", "--port", str(free_port())],
                               cwd=folder, env=env,
                               stdout=subprocess.DEVNULL,
                               stderr=open(folder / "stderr.txt", "ab"),
                               preexec_fn=no_core_dumps)
    return process


def probe_binary(folder):
    """The test build of the hub with its crash probe, copied into folder with the liblsl."""
    copy_hub(folder)  # the folder as the real hub's: its liblsl beside it
    source = pathlib.Path(os.environ["KZM_CRASH_PROBE_HUB"])
    binary = folder / source.name
    shutil.copy2(source, binary)
    return binary


def crash_evidence(text):
    """The crash line's match and the backtrace lines after it, up to its end."""
    lines = text.splitlines()
    for index, line in enumerate(lines):
        match = CRASH_LINE.match(line)
        if match:
            rest = lines[index + 1:]
            assert "End of backtrace" in rest, text
            return match, rest[:rest.index("End of backtrace")]
    pytest.fail(f"no crash line in:\n{text}")


CASES = {
    # id: (how: "hub" sent the signal, else the probe's KZM_CRASH_PROBE; expected signal; its
    #      text with the reason; name of the crashed thread, None when any; a function of the
    #      hub's own the backtrace must name: the thread's entry, or the overflowing function
    #      whose frames fill the backtrace)
    "SIGSEGV sent": ("hub", signal.SIGSEGV, "SIGSEGV (signal 11)", None, "main"),
    "SIGABRT sent": ("hub", signal.SIGABRT, "SIGABRT (signal 6)", None, "main"),
    "relay thread: null write": ("relay", signal.SIGSEGV, "SIGSEGV (signal 11)", "relay",
                                 "_ZN11RelayThread3runEv"),
    "relay thread: uncaught exception": (
        "relay-abort", signal.SIGABRT,
        "SIGABRT (signal 6, std::terminate, uncaught exception of type St13runtime_error)",
        "relay", "_ZN11RelayThread3runEv"),
    "relay thread: stack overflow": ("relay-overflow", signal.SIGSEGV, "SIGSEGV (signal 11)",
                                     "relay", "_Z17crashProbeRecursei"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_crash_leaves_its_evidence_and_the_next_start_says_so(tmp_path, case):
    kind, sig, signal_text, thread_name, own_function = CASES[case]
    folder = tmp_path / "hub"
    folder.mkdir()
    before = datetime.datetime.now()
    if kind == "hub":
        binary = copy_hub(folder)
        hub = start(folder, binary)
        process = hub.process
        pid = process.pid
        os.kill(pid, sig)
    else:
        binary = probe_binary(folder)
        process = start(folder, binary, {"KZM_CRASH_PROBE": kind}, wait_listening=False)
        pid = process.pid
    try:
        status = process.wait(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    after = datetime.datetime.now()
    # The exit status is the signal's: the default action ended the process.
    assert status == -sig

    logs = sorted((folder / "log").glob("log_*.txt"))
    assert len(logs) == 1
    log_text = logs[0].read_text(encoding="utf-8", errors="replace")
    match, backtrace = crash_evidence(log_text)
    assert match["signal"] == signal_text
    crashed_at = datetime.datetime.strptime(match["time"], TIME)
    assert before - datetime.timedelta(seconds=1) <= crashed_at <= after, (before, crashed_at)
    if thread_name is not None:
        # A worker thread: its own id and name.
        assert (match["name"], int(match["tid"]) != pid) == (thread_name, True)
    assert int(match["tid"]) > 0
    # The hub's own frames, named: "<binary>(<function>+0x..) [0x..]".
    own = [line for line in backtrace if line.startswith(f"{binary}(")]
    assert any(line.startswith(f"{binary}({own_function}+0x") for line in own), backtrace
    # The same on stderr, for a service's journal.
    stderr = (folder / "stderr.txt").read_text(encoding="utf-8", errors="replace")
    assert match.group(0) in stderr.splitlines()
    # The crash record in the data folder (for this self-contained copy, beside the binary).
    record = (folder / "crash-record.txt").read_text()
    assert f"time={match['time']}\n" in record
    assert f"signal={int(sig)}\n" in record
    assert f"log={os.path.realpath(logs[0])}\n" in record

    # The next start (the real hub, same folder) says once what happened, with the log's path.
    # It may share the crashed run's log file when it starts within the same second.
    hub = start(folder, copy_hub(folder))
    try:
        expected = (" [Warning] ", "The previous run crashed at "
                    f"{match['time']}: {signal_text} in thread {match['tid']} ({match['name']}); "
                    f"its log file: {os.path.realpath(logs[0])}")
        lines = [line for line in all_logs(folder).splitlines() if expected[1] in line]
        assert len(lines) == 1 and expected[0] in lines[0], all_logs(folder)
    finally:
        hub.stop()
    assert not (folder / "crash-record.txt").exists()
    assert (folder / "last-crash.txt").read_text() == record
    assert all_logs(folder).count("The previous run crashed") == 1


def all_logs(folder):
    return "".join(p.read_text(encoding="utf-8", errors="replace")
                   for p in sorted((folder / "log").glob("log_*.txt")))
