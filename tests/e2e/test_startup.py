import re

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

from conftest import DEFAULT_PORT, LIBLSL, ask_to_stop, native, start_hub

LINE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[Debug\]  \S+<\d+>: "


def test_hub_listens_on_13145_by_default_and_logs_beside_itself(tmp_path):
    # The only test on the default port: every other one takes a free port of its own.
    hub = start_hub(tmp_path / "hub", port=DEFAULT_PORT)
    try:
        with connect(f"ws://127.0.0.1:{DEFAULT_PORT}", open_timeout=5) as client:
            client.ping().wait(5)
        assert hub.wait_for_log("found inf:")
    finally:
        hub.stop()

    files = hub.log_files
    assert len(files) == 1
    assert re.fullmatch(r"log_\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.txt", files[0].name)
    lines = files[0].read_bytes().decode().split("\r\n")
    # The start line, then what runs and where it writes, then whether LSL streaming is on.
    assert re.fullmatch(LINE + "start application", lines[0]), lines[0]
    assert re.fullmatch(LINE + re.escape(f"KZM_BCI_TOOLS 1.0.16, liblsl 1.18; log folder: "
                                         f"{native(hub.folder, 'log')}; crash database: "
                                         f"{native(hub.folder)}"),
                        lines[1]), lines[1]
    assert re.fullmatch(LINE + re.escape(f"LSL streaming is on: liblsl {native(hub.folder, LIBLSL)} "
                                         "(version 1.18)"), lines[2]), lines[2]


def test_termination_signal_closes_clients_going_away(hub):
    with connect(hub.url, open_timeout=5) as client:
        client.send('{"type":"cmd","id":"r","value":"register_app/RQ/M1/S1"}')
        assert '"result_ok"' in client.recv(timeout=5)
        ask_to_stop(hub.process)
        with pytest.raises(ConnectionClosed) as closed:
            while True:
                client.recv(timeout=10)
        assert closed.value.rcvd is not None and closed.value.rcvd.code == 1001
    assert hub.process.wait(timeout=10) == 0
    assert hub.wait_for_log("WebSocketThread delete")
