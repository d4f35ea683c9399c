"""LabRecorder's command-line recorder records drifting devices; pyxdf reports the effective rate.

Simulated devices at 250 Hz nominal whose clocks run off by --clock-error (one device each,
+1 % and -1000 ppm by default) stream through two hubs side by side: one with the device-clock
time base (the default), one with --nominal-timestamps. A LabRecorderCLI process records every
EEG stream of both hubs into one XDF file while the devices send; pyxdf then loads the file
(clock synchronisation and dejittering on, as a lab would) and the script prints, per device
and time base, the effective rate pyxdf reports against the nominal and the real rate, and how
far pyxdf's time stamps lie from each sample's real acquisition time.

    .venv/bin/python bench/timebase/labrecorder_effective_rate.py --labrecorder PATH \
        [--seconds 60] [--clock-error 0.01 --clock-error -0.001]

PATH is a LabRecorderCLI binary built from LabRecorder's own sources (its command-line
recorder and the XDF writer) against liblsl's C++ header and the liblsl.so.2 the hub uses. This
script neither downloads nor builds it. pyxdf is a tool of this script only (pip install
pyxdf==1.17.5 into .venv). Loopback only (tests/lsl_api.cfg, for the hubs and the recorder).
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import pyxdf

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from run_bench import CONFIG, PER_PACKET, RATE, Device, Hub, percentile  # noqa: E402


def record(labrecorder, path, devices):
    """Records every stream of the devices with LabRecorderCLI while they send."""
    queries = [f'name="{name}"' for device in devices for name in device.streams]
    env = dict(os.environ, LSLAPICFG=str(CONFIG))
    recorder = subprocess.Popen([str(labrecorder), str(path), *queries], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
    output = []
    try:
        for line in recorder.stdout:
            output.append(line)
            if line.startswith("Starting the recording"):
                break
        else:
            raise RuntimeError("LabRecorderCLI did not start:\n" + "".join(output))
        time.sleep(2.0)  # its inlets connect before the first sample is sent
        for device in devices:
            device.start()
        for device in devices:
            device.join()
        time.sleep(1.0)
        recorder.stdin.write("\n")
        recorder.stdin.flush()
        output.append(recorder.communicate(timeout=30)[0])
    finally:
        if recorder.poll() is None:
            recorder.kill()
            recorder.wait()
    if recorder.returncode != 0:
        raise RuntimeError(f"LabRecorderCLI exited with {recorder.returncode}:\n"
                           + "".join(output))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--labrecorder", type=pathlib.Path, required=True,
                        help="path to a LabRecorderCLI binary")
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--clock-error", type=float, action="append",
                        help="clock error of one device (0.01 = 1 %% fast); repeatable")
    args = parser.parse_args()
    errors = args.clock_error or [0.01, -0.001]
    if not CONFIG.is_file():
        sys.exit(f"missing {CONFIG}: liblsl must stay on loopback")
    if not os.access(args.labrecorder, os.X_OK):
        sys.exit(f"{args.labrecorder} is not an executable LabRecorderCLI")
    labels = ("device clock", "nominal")
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        path = folder / "recording.xdf"
        hubs = [Hub("D", folder / "device", []),
                Hub("N", folder / "nominal", ["--nominal-timestamps"])]
        devices = []
        try:
            for index, error in enumerate(errors):
                devices.append(Device((f"{error * 1e6:+.0f} ppm", error, 0.0, 0.0), hubs,
                                      args.seconds, f"L{index}"))
            record(args.labrecorder, path, devices)
        finally:
            for device in devices:
                device.close()
            for hub in hubs:
                hub.stop()
        streams, _ = pyxdf.load_xdf(str(path), dejitter_timestamps=True,
                                    synchronize_clocks=True)
        by_name = {s["info"]["name"][0]: s for s in streams}
        print(f"LabRecorderCLI, {args.seconds:.0f} s per device, read with pyxdf "
              f"{pyxdf.__version__} (dejitter on); nominal rate {RATE} Hz")
        print(f"{'device':14} {'time base':13} {'real Hz':>9} {'pyxdf Hz':>10} "
              f"{'vs real ppm':>12} {'vs nominal ppm':>15} {'samples':>8} {'missing':>8} "
              f"{'|t - acq| p50 ms':>17} {'max ms':>9}")
        for device in devices:
            real = 1.0 / device.period
            for label, name in zip(labels, device.streams):
                stream = by_name[name]
                rate = float(stream["info"]["effective_srate"])
                values = stream["time_series"]
                stamps = stream["time_stamps"]
                # Each sample carries its index n, which gives its real acquisition time.
                offsets = [abs(t - device.acquisition((int(v[0]) << 15) | int(v[1])))
                           for v, t in zip(values, stamps)]
                expected = len(device.deliveries) * PER_PACKET
                print(f"{device.name_:14} {label:13} {real:9.3f} {rate:10.3f} "
                      f"{(rate / real - 1) * 1e6:+12.1f} {(rate / RATE - 1) * 1e6:+15.1f} "
                      f"{len(stamps):8d} {expected - len(stamps):8d} "
                      f"{1e3 * percentile(offsets, 0.5):17.3f} {1e3 * max(offsets):9.3f}")


if __name__ == "__main__":
    main()
