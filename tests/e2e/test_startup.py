import re
import signal

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

from conftest import URL


def test_hub_accepts_a_client_and_logs_beside_itself(hub):
    with connect(URL, open_timeout=5) as client:
        client.ping().wait(5)
    assert hub.wait_for_log("found inf:")

    files = hub.log_files
    assert len(files) == 1
    assert re.fullmatch(r"log_\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.txt", files[0].name)
    raw = files[0].read_bytes()
    first = raw.split(b"\r\n", 1)[0].decode()
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[Debug\]  .*<\d+>: start application",
                        first), first


def test_termination_signal_closes_clients_going_away(hub):
    with connect(URL, open_timeout=5) as client:
        client.send('{"type":"cmd","id":"r","value":"register_app/RQ/M1/S1"}')
        assert '"result_ok"' in client.recv(timeout=5)
        hub.process.send_signal(signal.SIGTERM)
        with pytest.raises(ConnectionClosed) as closed:
            while True:
                client.recv(timeout=10)
        assert closed.value.rcvd is not None and closed.value.rcvd.code == 1001
    assert hub.process.wait(timeout=10) == 0
    assert hub.wait_for_log("WebSocketThread delete")
