#!/usr/bin/env python3
"""Takes the README's screenshots of the real hub window on a private virtual X server.

    LSLAPICFG=tests/lsl_api.cfg .venv/bin/python scripts/screenshots.py build/bin/KZM_BCI_TOOLS OUT

writes OUT/idle.png (no device yet), OUT/streaming.png (two devices streaming, one of them
after a lost packet and with a channel 6 mV off zero, a recorder on one stream, the first
device's group recording, and a recording of the remote control) and
OUT/one-left.png (one device has left).
Needs Xvfb and ImageMagick's import; talks to the hub on loopback only.
"""
import base64
import json
import math
import os
import pathlib
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

import pylsl
from websockets.sync.client import connect

from xhub import PORT, shoot, start_hub, start_xvfb, stop


class Device(threading.Thread):
    """One phone streaming a device in real time: registers, describes its packets, starts
    and sends a packet every period (sines per channel); skips the sequence numbers in
    `skip`."""

    def __init__(self, family, model, serial, channels, rate, per_packet, skip=(), names="",
                 offset=0):
        super().__init__(daemon=True)
        self.offset = offset
        self.family, self.model, self.serial = family, model, serial
        self.channels, self.rate, self.per_packet = channels, rate, per_packet
        self.skip = set(skip)
        self.stop = threading.Event()
        self.ws = connect(f"ws://127.0.0.1:{PORT}", open_timeout=5)
        self.ws.send(json.dumps({"type": "cmd", "id": "r",
                                 "value": f"register_app/{family}/{model}/{serial}"}))
        self.app_id = json.loads(self.ws.recv(timeout=5))["value"]
        if family == "RQ":
            info = f"native_data_info/RQ/16/{per_packet}/{channels}/{rate}/24/0.1/{names}"
        else:
            # This family packs 64 values a packet: per_packet is 64 / channels.
            info = f"native_data_info/KZRT/136/{channels}/{rate}"
        self.ws.send(json.dumps({"type": "cmd", "id": "i", "value": info}))
        self.ws.recv(timeout=5)
        self.ws.send(json.dumps({"type": "native_data_start/"}))

    def packet(self, sequence):
        values = []
        for k in range(self.per_packet):
            t = (sequence * self.per_packet + k) / self.rate
            for c in range(self.channels):
                wave = math.sin(2 * math.pi * (1.5 + 0.7 * c) * t + c)
                # The first channel sits `offset` steps off zero (6 mV for the first headset),
                # as an electrode with a DC offset does; its lane is drawn about its mean.
                offset = self.offset if c == 0 else 0
                values.append(int(800 * (c + 1) * wave + 200 * math.sin(2 * math.pi * 9 * t))
                              + offset)
        if self.family == "RQ":
            body = b"".join(struct.pack(">I", (v + 0x800000) & 0xFFFFFF)[1:] for v in values)
            code = 0x10
        else:
            body = b"".join(struct.pack("<h", max(-32768, min(32767, v))) for v in values)
            code = 0x88
        return base64.b64encode(bytes([code]) + struct.pack("<H", sequence & 0xFFFF)
                                + body).decode()

    def run(self):
        period = self.per_packet / self.rate
        start = time.monotonic()
        sequence = 1
        while not self.stop.is_set():
            if sequence not in self.skip:
                self.ws.send(json.dumps({"type": "native_data/", "value": self.packet(sequence)}))
            sequence += 1
            delay = start + (sequence - 1) * period - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def leave(self):
        self.stop.set()
        self.join()
        self.ws.close()


def main():
    if len(sys.argv) != 3 or not os.path.isfile(os.environ.get("LSLAPICFG", "")):
        sys.exit(__doc__)
    out = pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    xvfb, display = start_xvfb()
    records = pathlib.Path(tempfile.mkdtemp(prefix="kzm-records-"))
    with socket.socket() as free:
        free.bind(("127.0.0.1", 0))
        rcs_port = free.getsockname()[1]
    hub, folder = start_hub(sys.argv[1], display, args=("--record-dir", str(records),
                                                        "--rcs-port", str(rcs_port)))
    devices = []
    try:
        time.sleep(1.5)
        shoot(display, out / "idle.png")

        devices = [Device("RQ", "RQ8", "A1042", 8, 250, 10, skip={40},
                          names="Fp1-offset|Fp2|C3|C4|P3|P4|O1|O2", offset=60000),
                   Device("KZRT", "KZ16", "B0917", 16, 1000, 64 // 16)]
        for device in devices:
            device.start()
        time.sleep(1.0)
        # A recorder on the first device's EEG stream.
        name = f"EEG-{devices[0].app_id}-RQ8-A1042"
        found = pylsl.resolve_byprop("name", name, 1, 5.0)
        recorder = pylsl.StreamInlet(found[0]) if found else None
        if recorder:
            recorder.open_stream(5.0)
        # The task app of the first device's group records it.
        task = connect(f"ws://127.0.0.1:{PORT}", open_timeout=5)
        task.send(json.dumps({"type": "cmd", "id": "j",
                              "value": f"join_app/{devices[0].app_id}/PY/task/1"}))
        task.send(json.dumps({"type": "cmd", "id": "s",
                              "value": "record_start/P01/S1/rest/1"}))
        # A script starts a recording through the remote control, as it would LabRecorder.
        control = socket.create_connection(("127.0.0.1", rcs_port), timeout=10)
        for line in ("select none", "filename {participant:P02} {task:oddball}", "start"):
            control.sendall(line.encode() + b"\n")
            control.recv(1024)
        time.sleep(5.0)
        shoot(display, out / "streaming.png")

        devices.pop().leave()
        time.sleep(1.5)
        shoot(display, out / "one-left.png")
    finally:
        for device in devices:
            device.leave()
        stop(hub, xvfb)
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(records, ignore_errors=True)


if __name__ == "__main__":
    main()
