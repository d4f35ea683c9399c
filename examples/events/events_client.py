#!/usr/bin/env python3
"""A short app that marks events in the hub's recording, and starts and stops it.

    python3 events_client.py ws://127.0.0.1:13145 [APP_ID]

Registers a new application (or joins APP_ID), syncs its clock with the hub, then marks an
event each time you press Enter (type a text first to name it; an empty line marks "key").
The event carries the moment Enter was read, mapped to the hub's LSL clock, so a recorder
gets it stamped when it happened, not when it arrived.

Lines that start with "/" are recording commands instead: the hub writes the group's streams
into one XDF file on its own disk.

    /start P01 S1 rest 1 [ACQ]   record_start: participant, session, task, run (and acquisition)
    /status                      record_status
    /stop                        record_stop

Needs `pip install websockets`.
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

    def record(self, line):
        """Runs a recording command line ("/start P01 S1 rest 1", "/status", "/stop")."""
        words = line[1:].split()
        if words[:1] == ["start"] and len(words) in (5, 6):
            value = "record_start/" + "/".join(words[1:])
        elif words in (["status"], ["stop"]):
            value = f"record_{words[0]}/"
        else:
            return "usage: /start P S TASK RUN [ACQ] | /status | /stop"
        reply = self.command(value)
        return ("" if reply["type"] == "result_ok" else "refused: ") + reply["value"]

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
    print("press Enter to mark an event, /start P S TASK RUN, /status or /stop to record, "
          "Ctrl+D to end")
    for line in sys.stdin:
        happened = now()
        if line.startswith("/"):
            print(hub.record(line.strip()))
            continue
        stamp = hub.event(line.strip() or "key", happened)
        print(f"marked at {stamp:.6f} (offset {hub.clock.offset(happened):+.6f} s)")


if __name__ == "__main__":
    main()
