"""The Windows hub under Wine reads the liblsl configuration the tests give it (LSLAPICFG, handed
over as its Z:\\ path), so its LSL traffic stays on loopback like every Linux process of the
tests. Shown with a copy of the loopback-only configuration that also names a session of its
own: a Linux inlet in that session finds the hub's stream, one in the default session does not,
which could not be if the hub had fallen back to liblsl's built-in defaults."""
import json
import os
import subprocess
import sys

import pytest
from websockets.sync.client import connect

from conftest import WINDOWS, launch, copy_hub, hub_environment

pytestmark = pytest.mark.skipif(not WINDOWS, reason="the Windows hub under Wine")

SESSION = "kzm-wine-config-check"
RESOLVE = """
import sys, pylsl
found = pylsl.resolve_byprop("name", sys.argv[1], 1, float(sys.argv[2]))
print(len(found))
"""


def session_config(folder):
    """The tests' loopback-only configuration with SessionID set in its [lab] section."""
    lines = open(os.environ["LSLAPICFG"]).read().splitlines()
    at = lines.index("[lab]") + 1
    lines.insert(at, f"SessionID = {SESSION}")
    config = folder / "lsl_api_session.cfg"
    config.write_text("\n".join(lines) + "\n")
    return config


def found_by(config, name, timeout):
    done = subprocess.run([sys.executable, "-c", RESOLVE, name, str(timeout)],
                          env=dict(os.environ, LSLAPICFG=str(config)),
                          stdout=subprocess.PIPE, text=True, timeout=60, check=True)
    return int(done.stdout.split()[-1]) > 0


def test_the_wine_hub_reads_the_configuration_it_is_given(tmp_path):
    config = session_config(tmp_path)
    binary = copy_hub(tmp_path / "hub")
    hub = launch(lambda port: [str(binary), "--headless", "--port", str(port)], None,
                 tmp_path / "hub", cwd=tmp_path / "hub", env=hub_environment(LSLAPICFG=str(config)),
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        with connect(hub.url, open_timeout=5) as phone:
            phone.send(json.dumps({"type": "cmd", "id": "r", "value": "register_app/RQ/C1/CS1"}))
            registered = json.loads(phone.recv(timeout=5))
            assert registered["type"] == "result_ok", registered
            assert phone.send(json.dumps({"type": "cmd", "id": "i", "value":
                                          "native_data_info/RQ/16/5/2/500/16/1"})) is None
            assert json.loads(phone.recv(timeout=5))["type"] == "result_ok"
            phone.send(json.dumps({"type": "native_data_start/"}))
            name = json.loads(phone.recv(timeout=10))["value"]
            assert name == f"EEG-{registered['value']}-C1-CS1"
            assert found_by(config, name, 10.0)
            # The default session, the same loopback configuration otherwise: not found.
            assert not found_by(os.environ["LSLAPICFG"], name, 3.0)
    finally:
        hub.stop()
