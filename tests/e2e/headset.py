"""A phone streaming an RQ headset in real time, for the tests of what the status page and the
window show: channels whose signals are known, and packets that never arrive."""
import json
import random
import threading
import time

from websockets.sync.client import connect

from test_native_data import rq_packet


class Headset(threading.Thread):
    """Registers an RQ headset (24-bit values at `scale` uV a step), then sends a packet of
    `per_packet` samples whenever its last sample is due, until stopped. signal(channel, t,
    noise) gives a channel's value in uV at t seconds; a packet whose sequence number `drops`
    names never arrives, and lose_one() drops the next one."""

    def __init__(self, url, model, serial, names, signal, rate, per_packet, scale,
                 drops=lambda sequence: False):
        super().__init__(daemon=True)
        self.ws = connect(url, open_timeout=5)
        self.signal = signal
        self.channels = len(names)
        self.rate, self.per_packet, self.scale = rate, per_packet, scale
        self.drops = drops
        self.stopping = threading.Event()
        self.losing = threading.Event()
        self.lost = threading.Event()
        self.reply("r", f"register_app/RQ/{model}/{serial}")
        self.reply("i", f"native_data_info/RQ/16/{per_packet}/{self.channels}/{rate}/24/{scale}/"
                   + "|".join(names))
        self.ws.send(json.dumps({"type": "native_data_start/"}))

    def reply(self, id_, value):
        self.ws.send(json.dumps({"type": "cmd", "id": id_, "value": value}))
        while (message := json.loads(self.ws.recv(timeout=10))).get("id") != id_:
            pass
        assert message["type"] == "result_ok", message

    def raw(self, value):
        """The 24-bit value the converter reports for value uV, held at its limits."""
        full = 1 << 23
        return max(-full, min(full - 1, round(value / self.scale)))

    def lose_one(self):
        """Drops the next packet; returns once it has been left out."""
        self.losing.set()
        assert self.lost.wait(10)

    def run(self):
        noise = random.Random(7)
        start = time.monotonic()
        sequence = 1
        while not self.stopping.is_set():
            samples = []
            for k in range(self.per_packet):
                t = ((sequence - 1) * self.per_packet + k) / self.rate
                samples.append([self.raw(self.signal(c, t, noise)) for c in range(self.channels)])
            if self.losing.is_set() and not self.lost.is_set():
                self.lost.set()
            elif not self.drops(sequence):
                self.ws.send(json.dumps({"type": "native_data/",
                                         "value": rq_packet(sequence & 0xFFFF, samples)}))
            sequence += 1
            # A device sends in real time: the next packet when its last sample is due.
            self.stopping.wait(max(0.0, start + sequence * self.per_packet / self.rate
                                   - time.monotonic()))

    def stop(self):
        self.stopping.set()
        self.join(timeout=10)
        self.ws.close()
