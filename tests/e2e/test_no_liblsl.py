"""The hub without liblsl beside it (and none on the system) still starts and relays, and its log
says once, plainly, that LSL streaming is off."""
import json

from websockets.sync.client import connect

from conftest import LIBLSL, native, start_hub


def command(client, id_, value):
    client.send(json.dumps({"type": "cmd", "id": id_, "value": value}))
    return json.loads(client.recv(timeout=5))


def test_hub_without_liblsl_starts_relays_and_says_lsl_is_off(tmp_path):
    hub = start_hub(tmp_path / "hub", with_lsl=False)
    try:
        assert not (hub.folder / LIBLSL).exists()
        # Device members of both families: each gets a data controller with its LSL bridge.
        with connect(hub.url, open_timeout=5) as device, \
                connect(hub.url, open_timeout=5) as other:
            registered = command(device, "r", "register_app/RQ/M1/S1")
            assert registered["type"] == "result_ok", registered
            app_id = registered["value"]
            joined = command(other, "j", f"join_app/{app_id}/KZRT/M2/S2")
            assert joined == {"id": "j", "type": "result_ok", "value": app_id}
            notice = json.loads(device.recv(timeout=5))
            assert (notice["type"], notice["value"]) == ("member_online", "KZRT|M2|S2")

        assert hub.wait_for_log("LSL streaming is off: no liblsl found as ")
        log = hub.log_text()
        assert log.count("LSL streaming is off") == 1
        assert "LSL streaming is on" not in log
        assert hub.process.poll() is None
    finally:
        hub.stop()
    assert hub.process.returncode in (0, -15)  # ended by the stop, not by a crash


def test_hub_with_liblsl_says_which_library(hub):
    with connect(hub.url, open_timeout=5) as client:
        client.ping().wait(5)
    assert hub.wait_for_log(
        f"LSL streaming is on: liblsl {native(hub.folder, LIBLSL)} (version 1.18)")
    assert "LSL streaming is off" not in hub.log_text()
