"""The hub without a window, as a lab box or the service runs it (--headless --port N
--log-dir DIR): no display at all, the relay and a device's LSL streams work as with the window,
and the log has the same lines, in the folder asked for. A port it cannot listen on ends it."""
import json
import re
import socket
import subprocess

import pytest
from websockets.sync.client import connect

from conftest import (DEFAULT_PORT, LIBLSL, WINDOWS, Hub, ask_to_stop, copy_hub, hub_environment,
                      launch, listens, native)
from lslreader import inlet, pull, stream_gone, wait_consumers
from rqdevice import rq16_packet, start_rq16


def test_headless_hub_streams_a_device_and_logs_where_asked(tmp_path):
    folder = tmp_path / "hub"
    logs = tmp_path / "logs"
    binary = copy_hub(folder)
    # No display of any kind: a hub that built a window would abort.
    env = hub_environment()
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    output = open(tmp_path / "hub.out", "wb")
    hub = launch(lambda port: [str(binary), "--headless", "--port", str(port),
                               "--log-dir", native(logs)],
                 None, folder, logs, cwd=tmp_path, env=env, stdout=output,
                 stderr=subprocess.STDOUT)
    try:
        # (Under Wine a socket cannot be told from another Wine program's: all are the
        # wineserver's, and another test's hub may hold the default port.)
        assert WINDOWS or not listens(hub.process, DEFAULT_PORT)
        # Where it is, on stdout, a line each: the first usable address's connection URL (no
        # token asked for), the status page beside it and the log file.
        printed = [line for line in (tmp_path / "hub.out").read_text().splitlines()
                   if line.startswith(("Connection URL: ", "Status page: ", "Log file: "))]
        assert len(printed) == 3, printed
        found = re.fullmatch(rf"Connection URL: ws://([0-9.]+):{hub.port}\?app=NewApp",
                             printed[0])
        assert found, printed
        assert printed[1:] == [f"Status page: http://{found.group(1)}:{hub.port + 1}/",
                               f"Log file: {native(hub.log_files[0])}"]
        with connect(hub.url, open_timeout=5) as phone:
            # 5 samples of 2 channels per packet, 500 Hz.
            app_id, name = start_rq16(phone, "H1", "HS1", 5, 2, 500)

            eeg = inlet(name)
            info = eeg.info(5.0)
            assert (info.type(), info.channel_count(), info.nominal_srate(), info.source_id()) \
                == ("EEG", 2, 500.0, "HS1")
            wait_consumers(hub, name)

            def samples_of(packet):
                return [[packet * 100 + k, -(packet * 100 + k)] for k in range(5)]
            for sequence in (1, 2, 3, 4):
                phone.send(json.dumps({"type": "native_data/",
                                       "value": rq16_packet(sequence, samples_of(sequence))}))
            values, stamps = pull(eeg, 20)
            assert values == [[float(v) for v in s] for p in (1, 2, 3, 4) for s in samples_of(p)]
            # Sent at once, far faster than the device could take them: the stamps follow the
            # line under the arrivals, in order, never more than a period apart.
            steps = [b - a for a, b in zip(stamps, stamps[1:])]
            assert all(0 < step <= 0.002 + 1e-9 for step in steps), steps

            phone.send(json.dumps({"type": "native_data_stop/"}))
            assert stream_gone(name)

        ask_to_stop(hub.process)
        assert hub.process.wait(timeout=10) == 0
    finally:
        hub.stop()

    assert not (folder / "log").exists()  # the log went where it was asked to go
    assert len(hub.log_files) == 1
    lines = hub.log_text().splitlines()
    assert lines[0].endswith("start application")
    assert lines[1].endswith(f"KZM_BCI_TOOLS 1.0.16, liblsl 1.18; log folder: {native(logs)}; "
                             f"crash database: {native(folder)}"), lines[1]
    assert lines[2].endswith(
        f"LSL streaming is on: liblsl {native(folder, LIBLSL)} (version 1.18)")
    # The same address scan as the window's, the recorder coming and going, and the relay
    # thread's teardown.
    assert any("found inf: " in line for line in lines)
    assert any(line.endswith(f"App {app_id} stream {name} consumer connected") for line in lines)
    assert any(line.endswith("WebSocketThread delete") for line in lines)


@pytest.mark.parametrize("args, exit_code", [
    (["--headless"], 1),             # nobody would see it: the hub ends, a service manager sees it
    (["-platform", "offscreen"], None),  # the window's log shows it; the hub runs on
], ids=["headless", "window"])
def test_a_port_in_use(tmp_path, args, exit_code):
    binary = copy_hub(tmp_path / "hub")
    with socket.socket() as taken:
        taken.bind(("", 0))
        taken.listen()
        port = taken.getsockname()[1]
        # No status pages: their port (this one + 1) may be held by a test running beside,
        # and their own refusal line would join the one this test reads.
        process = subprocess.Popen([str(binary), "--port", str(port), "--no-status", *args],
                                   cwd=tmp_path,
                                   env=hub_environment(), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        hub = Hub(tmp_path / "hub", process, port)
        try:
            assert hub.wait_for_log(f"relay server cannot listen on port {port} :", timeout=15)
            if exit_code is None:
                assert process.poll() is None
            else:
                # The timeout only ends a hub that did not exit on its own.
                assert process.wait(timeout=15) == exit_code
                assert process.stderr.read() == \
                    f"KZM_BCI_TOOLS: cannot listen on port {port}; the log file says why.\n"
        finally:
            hub.stop()
