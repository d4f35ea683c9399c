"""The real hub's CPU while devices stream, with its window (and so the device monitor) shown
and minimised, in the same run.

The hub runs on a private virtual X server, pinned to core 0; the load generator
(native_loadgen: 8 devices x 64 channels x 1 kHz by default, packets of 10 samples) and the X
server run on core 1. While the devices stream, the window is shown and minimised in turn
(phases of --settle seconds to settle, then --measure seconds measured), --runs times each; the
first device is selected, so the trace draws 64 channels at 1 kHz while shown. Minimising is
done as a window manager does it: the window's WM_STATE becomes Iconic and the window is
unmapped; showing sets it back to Normal and maps it. Prints per state the hub's CPU (in % of
one core: median and range over the runs), the X server's CPU, and the difference shown minus
minimised. Nothing reads the LSL streams, so the bridge's pushes are skipped in both states.

    LSLAPICFG=tests/lsl_api.cfg .venv/bin/python bench/monitor/hub_monitor_cpu.py [--runs 3]
"""
import argparse
import ctypes
import pathlib
import shutil
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "scripts"))
from benchlib import (BIN, CLIENT_CORE, HUB_CORE, cpu_seconds, finish, go,  # noqa: E402
                      require_loopback, spread, start_loadgen)
from xhub import PORT, main_window, shoot, start_hub, start_xvfb, stop  # noqa: E402


class Window:
    """The hub's main window on the X server, minimised and shown as a window manager would."""

    NORMAL, ICONIC = 1, 3

    def __init__(self, display):
        self.id = int(main_window(display), 16)
        self.x = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                           ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                           ctypes.c_void_p, ctypes.c_int]
        for name in ("XMapWindow", "XUnmapWindow"):
            getattr(self.x, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(display.encode())
        if not self.display:
            sys.exit(f"cannot open display {display}")
        self.wm_state = self.x.XInternAtom(self.display, b"WM_STATE", 0)

    def _state(self, state):
        data = (ctypes.c_long * 2)(state, 0)
        self.x.XChangeProperty(self.display, self.id, self.wm_state, self.wm_state, 32, 0,
                               ctypes.cast(data, ctypes.c_void_p), 2)

    def minimise(self):
        self._state(self.ICONIC)
        self.x.XUnmapWindow(self.display, self.id)
        self.x.XFlush(self.display)

    def show(self):
        self._state(self.NORMAL)
        self.x.XMapWindow(self.display, self.id)
        self.x.XFlush(self.display)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--devices", type=int, default=8)
    parser.add_argument("--channels", type=int, default=64)
    parser.add_argument("--rate", type=int, default=1000)
    parser.add_argument("--settle", type=float, default=2.0)
    parser.add_argument("--measure", type=float, default=5.0)
    parser.add_argument("--shot", help="PNG of the window after the first shown phase")
    args = parser.parse_args()
    require_loopback()

    xvfb, display = start_xvfb(CLIENT_CORE)
    hub, folder = start_hub(BIN / "KZM_BCI_TOOLS", display, HUB_CORE)
    gen = None
    try:
        window = Window(display)
        phase = args.settle + args.measure
        seconds = 2 * args.runs * phase + 5
        gen, _ = start_loadgen(PORT, args.devices, args.channels, args.rate, seconds, folder)
        go(gen)
        print(f"{args.devices} devices x {args.channels} channels x {args.rate} Hz, "
              f"{args.runs} runs of {args.measure:g} s per state; hub on core 0", flush=True)

        results = {"shown": [], "minimised": []}
        xserver = {"shown": [], "minimised": []}
        for run in range(args.runs):
            for state in ("shown", "minimised"):
                window.show() if state == "shown" else window.minimise()
                time.sleep(args.settle)
                hub_before, x_before = cpu_seconds(hub.pid), cpu_seconds(xvfb.pid)
                start = time.monotonic()
                time.sleep(args.measure)
                wall = time.monotonic() - start
                results[state].append(100 * (cpu_seconds(hub.pid) - hub_before) / wall)
                xserver[state].append(100 * (cpu_seconds(xvfb.pid) - x_before) / wall)
                if args.shot and run == 0 and state == "shown":
                    shoot(display, args.shot)
                print(f"  run {run + 1} {state:9s} hub {results[state][-1]:5.1f} %  "
                      f"X server {xserver[state][-1]:5.1f} %", flush=True)
        if hub.poll() is not None:
            sys.exit("the hub ended during the run")
        for state in ("shown", "minimised"):
            print(f"hub, window {state:9s}: {spread(results[state])}; "
                  f"X server {spread(xserver[state])}")
        differences = [s - m for s, m in zip(results["shown"], results["minimised"])]
        print(f"monitor shown costs the hub {spread(differences)} of a core "
              f"(shown minus minimised, run by run)")
    finally:
        if gen is not None:
            finish(gen)
        stop(hub, xvfb)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
