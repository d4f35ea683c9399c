"""What an open status page costs the real hub, in the same run:

1. Hub CPU: devices stream (from native_loadgen); phases with the page closed (the browser on
   about:blank) and open (the page in a real headless Chromium: its tables every 2 s, the live
   trace of the first device 5 times a second, the history every 10 s) alternate. Prints the
   hub's CPU (% of one core) per phase, median and range over the runs, and the difference
   run by run; and what the page fetched (requests and bytes per second, from the browser).
2. Round trip: a WebSocket client's command round trip ("list_app") with the page closed and
   open; p50 and p99 per phase.

The hub is pinned to core 0; the load generator, the browser and the round-trip client to
core 1, the browser at nice 19 so that its drawing does not slow the measuring client on
their shared core.

    LSLAPICFG=tests/lsl_api.cfg .venv/bin/python bench/signals/page_cost.py [--runs 3]
"""
import argparse
import json
import os
import pathlib
import shutil
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from benchlib import (cpu_seconds, finish, go, http_get, require_loopback,  # noqa: E402
                      round_trips, spread, start_hub, start_loadgen, stop)
from test_events_page import Browser  # noqa: E402  (the e2e tests' DevTools driver)

PORT, STATUS_PORT = 13145, 13146
PAGE = f"http://127.0.0.1:{STATUS_PORT}/"


def get(path):
    return http_get(STATUS_PORT, path)


def page_fetches(browser):
    """Requests and bytes the page has fetched from the hub so far."""
    return browser.evaluate("""(() => { let n = 0, bytes = 0;
      for (const e of performance.getEntriesByType('resource'))
        if (e.name.startsWith(location.origin)) { n += 1; bytes += e.encodedBodySize; }
      return [n, bytes]; })()""")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--devices", type=int, default=16)
    parser.add_argument("--channels", type=int, default=8)
    parser.add_argument("--rate", type=int, default=250)
    parser.add_argument("--measure", type=float, default=10.0)
    parser.add_argument("--trips", type=int, default=2000)
    args = parser.parse_args()
    require_loopback()
    if shutil.which("chromium") is None:
        sys.exit("needs chromium")
    os.sched_setaffinity(0, {1})

    folder = pathlib.Path(tempfile.mkdtemp(prefix="kzm-page-"))
    hub = start_hub(folder, PORT)
    gen = browser = None
    try:
        seconds = 2 * args.runs * (args.measure + 2) * 2 + 60
        gen, _ = start_loadgen(PORT, args.devices, args.channels, args.rate, seconds, folder)
        go(gen)
        time.sleep(2.0)
        devices = len(json.loads(get("/status"))["devices"])
        print(f"{devices} devices x {args.channels} channels x {args.rate} Hz streaming; "
              f"{args.runs} runs of {args.measure:g} s per phase; hub on core 0", flush=True)
        # The e2e driver starts "chromium" from PATH: here, one that runs at nice 19.
        wrapper = folder / "niced" / "chromium"
        wrapper.parent.mkdir()
        wrapper.write_text(f"#!/bin/sh\nexec nice -n 19 {shutil.which('chromium')} \"$@\"\n")
        wrapper.chmod(0o755)
        os.environ["PATH"] = f"{wrapper.parent}:{os.environ['PATH']}"
        browser = Browser("about:blank", folder / "profile")
        browser.call("Emulation.setDeviceMetricsOverride", width=1400, height=1200,
                     deviceScaleFactor=1, mobile=False)

        def show(page):
            browser.call("Page.navigate", url=page)
            if page != "about:blank":
                assert browser.wait_for("Number(document.getElementById('trace').dataset.draws)"
                                        " > 2", timeout=20), "the page draws no trace"

        cpu = {"page closed": [], "page open": []}
        trips = {"page closed": [], "page open": []}
        fetched = []
        for run in range(args.runs):
            for phase in cpu:
                show(PAGE if phase == "page open" else "about:blank")
                before_fetch = page_fetches(browser) if phase == "page open" else None
                before, start = cpu_seconds(hub.pid), time.monotonic()
                time.sleep(args.measure)
                wall = time.monotonic() - start
                cpu[phase].append(100 * (cpu_seconds(hub.pid) - before) / wall)
                if before_fetch is not None:
                    after = page_fetches(browser)
                    fetched.append(((after[0] - before_fetch[0]) / wall,
                                    (after[1] - before_fetch[1]) / wall))
                trips[phase].append(round_trips(PORT, args.trips))
                p50, p99 = trips[phase][-1]
                print(f"  run {run + 1} {phase:11s} hub {cpu[phase][-1]:6.2f} %   round trip "
                      f"p50 {p50:7.1f} us p99 {p99:7.1f} us", flush=True)
        for phase, values in cpu.items():
            print(f"hub CPU, {phase:11s}: {spread(values)} of a core")
        differences = [o - c for o, c in zip(cpu["page open"], cpu["page closed"])]
        print(f"an open page adds {spread(differences)} of a core (goal: at most 1 %)")
        print(f"the page fetched {spread([f[0] for f in fetched], 'requests/s')}, "
              f"{spread([f[1] / 1024 for f in fetched], 'KiB/s')}")
        for phase, values in trips.items():
            print(f"round trip, {phase:11s}: p50 {spread([v[0] for v in values], 'us')}, "
                  f"p99 {spread([v[1] for v in values], 'us')}")
        ratios = [o[1] / c[1] for c, o in zip(trips["page closed"], trips["page open"])]
        print(f"p99 with the page open / p99 closed: {spread(ratios, 'x')}")
        if hub.poll() is not None:
            sys.exit("the hub ended during the run")
    finally:
        if browser is not None:
            browser.close()
        if gen is not None:
            finish(gen)
        stop(hub)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
