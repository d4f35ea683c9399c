"""A device that comes back on a new connection takes over its old member: the old connection is
closed, the group hears it leave and come back, there is never more than one outlet of the
device's stream name, and a recorder's inlet resumes on the new outlet by itself."""
import json
import os
import threading
import time

import pylsl
import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

from test_native_data import rq_packet
from test_relay import Client, notice, register

CLOSE_TAKEN_OVER = 4001
WAIT = 20.0  # longest wait for anything the hub must do


class Device:
    """A phone streaming an RQ device (8 channels, 250 Hz) whose samples all carry base plus a
    small counter, so a recorder can tell two connections' samples apart."""

    def __init__(self, url, app_id, serial, base):
        self.ws = connect(url, open_timeout=5)
        self.base = base
        self.close_code = None
        self.ws.send(json.dumps({"type": "cmd", "id": "j",
                                 "value": f"join_app/{app_id}/RQ/MT/{serial}"}))
        assert json.loads(self.ws.recv(timeout=5))["type"] == "result_ok"
        self.ws.send(json.dumps({"type": "cmd", "id": "i",
                                 "value": "native_data_info/RQ/16/10/8/250/24/1"}))
        assert json.loads(self.ws.recv(timeout=5))["type"] == "result_ok"
        self.ws.send(json.dumps({"type": "native_data_start/"}))
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._stream)
        self.thread.start()

    def _stream(self):
        sequence = 0
        try:
            while not self.stop.wait(0.04):
                value = self.base + sequence % 100
                self.ws.send(json.dumps({"type": "native_data/",
                                         "value": rq_packet(sequence, [[value] * 8] * 10)}))
                sequence = (sequence + 1) % 65536
        except ConnectionClosed:
            pass
        try:
            while True:
                self.ws.recv(timeout=WAIT)
        except ConnectionClosed as closed:
            self.close_code = closed.rcvd.code if closed.rcvd else None
        except TimeoutError:
            pass

    def close(self):
        self.stop.set()
        self.ws.close()
        self.thread.join(timeout=WAIT)


class Resolver(threading.Thread):
    """Resolves the stream name again and again. Once the newer outlet has been seen, an older
    one seen by a later resolve means the two were open at the same moment."""

    def __init__(self, name):
        super().__init__()
        self.name = name
        self.stop = threading.Event()
        self.rounds = []  # (start time, uids seen)
        self.changed = threading.Condition()

    def run(self):
        while not self.stop.is_set():
            started = time.monotonic()
            found = pylsl.resolve_byprop("name", self.name, 2, 0.3)
            with self.changed:
                self.rounds.append((started, {info.uid() for info in found}))
                self.changed.notify_all()

    def wait_rounds_seeing(self, uid, count, timeout=WAIT):
        """Returns once `count` rounds have seen the outlet `uid`."""
        with self.changed:
            return self.changed.wait_for(
                lambda: sum(uid in uids for _, uids in self.rounds) >= count, timeout)

    def overlaps(self, old, new):
        first_new = next((i for i, (_, uids) in enumerate(self.rounds) if new in uids), None)
        if first_new is None:
            return []
        return [uids for _, uids in self.rounds[first_new + 1:] if old in uids]


def next_frame(client):
    return client.ws.recv(timeout=WAIT)


def pull_until(inlet, condition, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sample, _ = inlet.pull_sample(timeout=0.2)
        if sample is not None and condition(sample[0]):
            return sample
    return None


def test_rejoin_takes_over_with_one_outlet_and_the_inlet_resumes(hub):
    controller = Client(hub.url)
    app_id = register(controller, "register_app/CTRL/MC/SC")
    serial = f"TAKE{os.getpid()}"
    name = f"EEG-{app_id}-MT-{serial}"
    description = f"RQ|MT|{serial}"
    old = Device(hub.url, app_id, serial, base=1000)
    new = None
    resolver = Resolver(name)
    try:
        assert next_frame(controller) == notice("member_online", description)
        assert json.loads(next_frame(controller)) == {"type": "LSL_Channel", "value": name}
        assert json.loads(next_frame(controller)) == {"type": "LSL_Channel",
                                                      "value": "MARK-" + name}
        found = pylsl.resolve_byprop("name", name, 1, WAIT)
        assert len(found) == 1
        old_uid = found[0].uid()
        inlet = pylsl.StreamInlet(found[0], max_buflen=60, recover=True)
        inlet.open_stream(WAIT)
        assert pull_until(inlet, lambda v: 1000 <= v < 1100) is not None
        resolver.start()
        assert resolver.wait_rounds_seeing(old_uid, 3)  # a few resolves before the takeover

        joined_at = time.monotonic()
        new = Device(hub.url, app_id, serial, base=5000)
        assert next_frame(controller) == notice("member_offline", description)
        assert next_frame(controller) == notice("member_online", description)
        assert json.loads(next_frame(controller)) == {"type": "LSL_Channel", "value": name}

        # The recorder's inlet finds the new outlet by itself.
        assert pull_until(inlet, lambda v: 5000 <= v < 5100) is not None
        resumed_after = time.monotonic() - joined_at
        final = pylsl.resolve_byprop("name", name, 2, 1.0)
        assert len(final) == 1
        new_uid = final[0].uid()
        assert resolver.wait_rounds_seeing(new_uid, 3)  # a few resolves after it
        resolver.stop.set()
        resolver.join(timeout=WAIT)

        assert new_uid != old_uid
        assert final[0].source_id() == serial
        assert resolver.overlaps(old_uid, new_uid) == []
        old.thread.join(timeout=WAIT)
        assert old.close_code == CLOSE_TAKEN_OVER
        assert hub.wait_for_log(f"App {app_id} member {description} taken over by a new "
                                "connection")
        print(f"inlet resumed {resumed_after:.2f} s after the new connection joined")
        inlet.close_stream()
    finally:
        resolver.stop.set()
        if resolver.is_alive():
            resolver.join(timeout=WAIT)
        old.close()
        if new:
            new.close()
        controller.close()
