#!/usr/bin/env python3
"""A short app that marks events in the hub's recording.

    python3 events_client.py ws://127.0.0.1:13145 [APP_ID]

Registers a new application (or joins APP_ID), syncs its clock with the hub, then marks an
event each time you press Enter (type a text first to name it; an empty line marks "key").
The event carries the moment Enter was read, mapped to the hub's LSL clock, so a recorder
gets it stamped when it happened, not when it arrived. Needs `pip install websockets`.
"""
import json
import sys
import threading
import time

from websockets.sync.client import connect

from hubclock import HubClock

SYNC_EVERY = 2.0  # s between sync rounds
SYNC_BURST = 8    # exchanges per round; the one that travelled fastest bounds the offset best


def now():
    return time.monotonic()  # the app's own clock: any steady clock will do


class Hub:
    def __init__(self, url):
        self.ws = connect(url)
        self.lock = threading.Lock()  # one request at a time on this connection
        self.clock = HubClock()
        self.serial = 0

    def command(self, value):
        with self.lock:
            self.serial += 1
            ident = str(self.serial)
            self.ws.send(json.dumps({"type": "cmd", "id": ident, "value": value}))
            while True:
                reply = json.loads(self.ws.recv())
                if reply.get("id") == ident:
                    return reply
                # notices (member_online, LSL_Channel, ...) arrive in between
                print("hub:", reply.get("type"), reply.get("value"))

    def sync_once(self):
        t1 = now()
        reply = self.command(f"clock_sync/{t1!r}")
        t4 = now()
        if reply["type"] != "result_ok":
            raise RuntimeError(reply["value"])
        _, t2, t3 = reply["value"].split("/")
        self.clock.add(t1, float(t2), float(t3), t4)

    def keep_synced(self):
        while True:
            for _ in range(SYNC_BURST):
                self.sync_once()
            time.sleep(SYNC_EVERY)

    def event(self, text, happened):
        """Marks `text` at app time `happened`; returns the stamp the hub used."""
        reply = self.command(f"event/{self.clock.to_hub(happened):.6f}/{text}")
        if reply["type"] != "result_ok":
            raise RuntimeError(reply["value"])
        return float(reply["value"])


def main():
    url = sys.argv[1] if len(sys.argv) > 1 else "ws://127.0.0.1:13145"
    hub = Hub(url)
    if len(sys.argv) > 2:
        reply = hub.command(f"join_app/{sys.argv[2]}/PY/events-client/{int(time.time())}")
    else:
        reply = hub.command("register_app/PY/events-client/1")
    if reply["type"] != "result_ok":
        sys.exit(f"hub refused: {reply['value']}")
    print("application", reply["value"])
    for _ in range(SYNC_BURST):
        hub.sync_once()
    threading.Thread(target=hub.keep_synced, daemon=True).start()
    # The group's events stream opens at its first event: mark the start, so a recorder can
    # find the stream before the first real event.
    hub.event("session start", now())
    print("press Enter to mark an event, Ctrl+D to stop")
    for line in sys.stdin:
        happened = now()
        stamp = hub.event(line.strip() or "key", happened)
        print(f"marked at {stamp:.6f} (offset {hub.clock.offset(happened):+.6f} s)")


if __name__ == "__main__":
    main()
