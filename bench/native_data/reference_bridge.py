"""A minimal bridge of the kind a competent lab engineer would write instead of the hub.

One asyncio websockets server; per client it accepts register_app, native_data_info (RQ),
native_data_start / native_data_stop and native_data packets, decodes each packet with numpy
like the hub (24/16/8-bit values, sequence gaps filled with zeros) and pushes it to a pylsl
outlet as one chunk, each sample with its own time stamp base + time / 1000. No groups, no
command relay, no buffering thread.
"""
import argparse
import asyncio
import base64
import json
import time

import numpy as np
import pylsl
from websockets.asyncio.server import serve


def reply(id_, value, ok=True):
    return json.dumps({"id": id_, "type": "result_ok" if ok else "result_fail", "value": value},
                      indent=4) + "\n"


class Device:
    def __init__(self, serial):
        self.serial = serial
        self.app_id = "RQ_" + time.strftime("%Y%m%d%H%M%S") + serial
        self.config = None
        self.outlet = None
        self.markers = None
        self.packet_count = 0
        self.last_sequence = 0
        self.base = 0.0

    def configure(self, parts):
        spp, channels, rate, bits = (int(p) for p in parts[3:7])
        self.config = (spp, channels, rate, bits, float(parts[7]))

    def start(self):
        spp, channels, rate, bits, scale = self.config
        name = f"EEG-{self.app_id}-ref-{self.serial}"
        info = pylsl.StreamInfo(name, "EEG", channels, rate, "float32", self.serial)
        self.outlet = pylsl.StreamOutlet(info, 0, 360)
        mark = pylsl.StreamInfo("MARK-" + name, "Markers", 1, 0, "string", self.serial)
        self.markers = pylsl.StreamOutlet(mark, 0, 360)
        self.packet_count = 0
        self.last_sequence = 0
        return [name, "MARK-" + name]

    def _emit(self, values, first_index):
        """Pushes a (samples x channels) float32 array as one chunk."""
        spp, channels, rate, bits, scale = self.config
        times = (first_index + np.arange(len(values))) * (1000 // rate)
        if len(times) and times[0] == 0:
            self.base = pylsl.local_clock()
        if self.outlet.have_consumers():
            self.outlet.push_chunk(values, (self.base + times / 1000.0).tolist(), True)

    def packet(self, data):
        if not self.config or not data or data[0] != 0x10 or self.outlet is None:
            return
        spp, channels, rate, bits, scale = self.config
        width = bits // 8
        count = spp * channels
        if len(data) < 3 + count * width:
            return
        seq = data[1] | data[2] << 8
        if seq == self.last_sequence:
            return
        gap = seq - self.last_sequence if seq >= self.last_sequence else seq + 65536 - self.last_sequence
        if gap > 1:
            lost = (gap - 1) * spp
            t0 = self.packet_count * spp * (1000 // rate)
            self.markers.push_sample(["data lost"], self.base + t0 / 1000.0)
            self._emit(np.zeros((lost, channels), np.float32), self.packet_count * spp)
            self.packet_count += gap - 1
        if width == 3:
            b = np.frombuffer(data, np.uint8, count * 3, 3).reshape(-1, 3).astype(np.int32)
            raw = (b[:, 0] << 16 | b[:, 1] << 8 | b[:, 2]) - 0x800000
        else:
            raw = np.frombuffer(data, "<i2" if width == 2 else "i1", count, 3)
        values = (raw * scale).astype(np.float32).reshape(spp, channels)
        self._emit(values, self.packet_count * spp)
        self.last_sequence = seq
        self.packet_count += 1


async def handle(websocket):
    device = None
    async for text in websocket:
        message = json.loads(text)
        kind = message.get("type", "")
        value = message.get("value", "")
        if kind == "cmd":
            parts = value.split("/")
            if parts[0] == "register_app":
                device = Device(parts[3])
                await websocket.send(reply(message.get("id", ""), device.app_id))
            elif parts[0] == "native_data_info" and device:
                device.configure(parts)
                await websocket.send(reply(message.get("id", ""), ""))
        elif device and kind.startswith("native_data_start/"):
            for name in device.start():
                await websocket.send(json.dumps({"type": "LSL_Channel", "value": name}, indent=4) + "\n")
        elif device and kind.startswith("native_data/"):
            device.packet(base64.b64decode(value))
        elif device and kind.startswith("native_data_stop/"):
            device.outlet = None


async def main(port):
    async with serve(handle, "127.0.0.1", port, max_size=None):
        print("listening", flush=True)
        await asyncio.get_running_loop().create_future()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=13146)
    asyncio.run(main(parser.parse_args().port))
