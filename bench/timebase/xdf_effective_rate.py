"""A recording of a drifting device, read back with pyxdf: the effective rate it reports.

One simulated device at 250 Hz nominal whose clock runs --clock-error fast streams through two
hubs side by side (device-clock time base, and --nominal-timestamps); a small recorder writes
each hub's EEG stream to an XDF file as LabRecorder would (file header, stream header, sample
chunks with their time stamps, stream footer), and pyxdf loads the files (with its own
dejittering) and prints the effective rate it finds against the device's real one.

    .venv/bin/python bench/timebase/xdf_effective_rate.py [--seconds 60] [--clock-error 0.01]

pyxdf is a tool of this script only (pip install pyxdf==1.17.5 into .venv).
"""
import argparse
import pathlib
import struct
import sys
import tempfile
import time

import pylsl
import pyxdf

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from run_bench import CONFIG, RATE, Device, Hub, Reader  # noqa: E402


def chunk(tag, content):
    body = struct.pack("<H", tag) + content
    return struct.pack("<BI", 4, len(body)) + body


def varlen(value):
    return struct.pack("<BI", 4, value)


def write_xdf(path, name, stamps_by_index):
    """One float32 stream of 2 channels, its samples in index order with their stamps."""
    indices = sorted(stamps_by_index)
    header = (f"<?xml version=\"1.0\"?><info><name>{name}</name><type>EEG</type>"
              f"<channel_count>2</channel_count><nominal_srate>{RATE}</nominal_srate>"
              f"<channel_format>float32</channel_format><created_at>0</created_at></info>")
    out = bytearray(b"XDF:")
    out += chunk(1, b"<?xml version=\"1.0\"?><info><version>1.0</version></info>")
    out += chunk(2, struct.pack("<I", 1) + header.encode())
    for start in range(0, len(indices), 500):
        part = indices[start:start + 500]
        samples = bytearray(struct.pack("<I", 1) + varlen(len(part)))
        for n in part:
            samples += struct.pack("<Bd", 8, stamps_by_index[n])
            samples += struct.pack("<ff", n >> 15, n & 0x7FFF)
        out += chunk(3, bytes(samples))
    footer = (f"<?xml version=\"1.0\"?><info><first_timestamp>{stamps_by_index[indices[0]]}"
              f"</first_timestamp><last_timestamp>{stamps_by_index[indices[-1]]}"
              f"</last_timestamp><sample_count>{len(indices)}</sample_count></info>")
    out += chunk(6, struct.pack("<I", 1) + footer.encode())
    pathlib.Path(path).write_bytes(bytes(out))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--clock-error", type=float, default=0.01)
    args = parser.parse_args()
    if not CONFIG.is_file():
        sys.exit(f"missing {CONFIG}: liblsl must stay on loopback")
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        hubs = [Hub("D", folder / "device", []),
                Hub("N", folder / "nominal", ["--nominal-timestamps"])]
        try:
            device = Device(("drifting", args.clock_error, 0.0, 0.0), hubs, args.seconds, "X")
            readers = [Reader(name) for name in device.streams]
            for reader in readers:
                reader.start()
            time.sleep(1.0)
            device.start()
            device.join()
            time.sleep(1.0)
            for reader in readers:
                reader.stop = True
                reader.join()
                reader.inlet.close_stream()
            device.close()
        finally:
            for hub in hubs:
                hub.stop()
        real = RATE * (1 + args.clock_error)
        print(f"device: {RATE} Hz nominal, {real:.3f} Hz real ({args.clock_error * 1e6:+.0f} ppm), "
              f"{args.seconds:.0f} s recorded")
        for label, reader in zip(("device clock", "nominal"), readers):
            path = folder / f"{label.replace(' ', '_')}.xdf"
            write_xdf(path, label, reader.stamps)
            streams, _ = pyxdf.load_xdf(str(path))
            rate = float(streams[0]["info"]["effective_srate"])
            print(f"  {label:13} pyxdf effective_srate {rate:9.3f} Hz "
                  f"({(rate / real - 1) * 1e6:+8.1f} ppm from the real rate)")


if __name__ == "__main__":
    main()
