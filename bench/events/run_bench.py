"""Events through the hub: how close a synced app's stamps come to the truth, and how many
events per second the hub takes while a device streams beside them.

Accuracy. An app process whose clock reads the LSL clock + 12.345 s and runs 100 ppm fast, and
whose link delays every message by a random 0-50 ms each way (the app holds each outgoing
message and each incoming reply that long, so the delays are on the wire as far as both ends
can tell), keeps its clock synced with the hub (clock_sync rounds) and marks events whose true
time it knows. For every true time it sends three events, all in the same run:
  - synced:   stamped with hubclock.py (the examples' rule: a drift line through the widest
              room between the exchanges' bounds);
  - min-RTT:  stamped with the classic NTP-style rule a competent engineer writes first: the
              offset of the exchange with the smallest round trip of the last 30 s;
  - arrival:  no time, stamped by the hub when it arrives (what a hub without sync gives).
A pylsl inlet reads the stream; errors are stamp - true time.

Throughput. A device member streams an 8-channel RQ device at 250 Hz (read by an inlet) while
an app sends events as fast as the hub answers (a window of outstanding requests); an inlet
counts what arrives; the hub's and the sender's CPU over the flood say which one was the limit.
Floor: a bare liblsl outlet (bench_event_floor, C++) pushing the same two-string samples one
by one to the same kind of inlet: what liblsl itself takes.

The hub runs on core 0, the app, device and readers on core 1 (taskset). Shortened for a shared
machine: 30 s warm-up and 20 s of events per accuracy run, 20000 events per throughput run
(about 8 minutes in all).

    .venv/bin/python bench/events/run_bench.py [--runs 3] [--warmup 15] [--seconds 20]
"""
import argparse
import asyncio
import json
import os
import pathlib
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
HUB = ROOT / "build" / "bin" / "KZM_BCI_TOOLS"
FLOOR = ROOT / "build" / "bin" / "bench_event_floor"
CONFIG = ROOT / "tests" / "lsl_api.cfg"
sys.path.insert(0, str(ROOT / "examples" / "events"))

SKEW = 100e-6
OFFSET = 12.345
MAX_DELAY = 0.050
SERVER_CORE = ["taskset", "-c", "0"]
CLIENT_CORE = ["taskset", "-c", "1"]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_hub(folder):
    port = free_port()
    env = dict(os.environ, LSLAPICFG=str(CONFIG))
    hub = subprocess.Popen(SERVER_CORE + [str(HUB), "--headless", "--port", str(port),
                                          "--log-dir", str(folder)],
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 15
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return hub, f"ws://127.0.0.1:{port}"
        except OSError:
            if time.monotonic() > deadline or hub.poll() is not None:
                raise RuntimeError("hub did not start")
            time.sleep(0.05)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def child(mode, *args):
    # liblsl's own notices (an inlet reconnecting when its stream closes) go nowhere
    command = ([str(FLOOR), *map(str, args)] if mode == "floor"
               else [sys.executable, __file__, mode, *map(str, args)])
    return subprocess.Popen(CLIENT_CORE + command, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env=dict(os.environ, LSLAPICFG=str(CONFIG)))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def expect(process, word):
    line = process.stdout.readline().strip()
    if not line.startswith(word):
        raise RuntimeError(f"expected {word!r}, got {line!r}")
    return line[len(word):].strip()


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


# --- the app with an offset, drifting clock behind a slow link ---------------------------------

def app_main(url, warmup, seconds, burst, interval, out):
    import pylsl
    import websockets
    from hubclock import HubClock

    t0 = pylsl.local_clock()

    def app_clock(lsl_time):
        return lsl_time + OFFSET + SKEW * (lsl_time - t0)

    clock = HubClock()
    exchanges = []  # (t4, offset, round trip) for the min-RTT rule

    def min_rtt_offset(at):
        recent = [e for e in exchanges if e[0] >= at - 30.0] or exchanges[-1:]
        return min(recent, key=lambda e: e[2])[1]

    async def run():
        rng = random.Random()
        async with websockets.connect(url, max_size=None) as ws:
            waiting = {}
            serial = 0

            async def reader():
                async for text in ws:
                    message = json.loads(text)
                    future = waiting.pop(message.get("id"), None)
                    if future is None:
                        continue
                    # the way back: the reply reaches the app only after its link delay, and
                    # the app notes its receive time there, as a page does in onmessage
                    loop.call_later(rng.uniform(0, MAX_DELAY),
                                    lambda f=future, m=message: f.set_result(
                                        (m, app_clock(pylsl.local_clock()))))

            def send(value):
                nonlocal serial
                serial += 1
                ident = str(serial)
                future = loop.create_future()
                waiting[ident] = future
                text = json.dumps({"type": "cmd", "id": ident, "value": value})
                # the way there
                loop.call_later(rng.uniform(0, MAX_DELAY),
                                lambda: asyncio.ensure_future(ws.send(text)))
                return future

            loop = asyncio.get_running_loop()
            reading = asyncio.ensure_future(reader())
            app_id = (await send("register_app/BENCH/app/1"))[0]["value"]

            async def sync_once():
                t1 = app_clock(pylsl.local_clock())
                reply, t4 = await send(f"clock_sync/{t1!r}")
                _, t2, t3 = reply["value"].split("/")
                t2, t3 = float(t2), float(t3)
                clock.add(t1, t2, t3, t4)
                exchanges.append((t4, ((t2 - t1) + (t3 - t4)) / 2, (t4 - t1) - (t3 - t2)))

            async def keep_synced():
                while True:
                    for _ in range(burst):
                        await sync_once()
                    await asyncio.sleep(interval)

            for _ in range(burst):
                await sync_once()
            syncing = asyncio.ensure_future(keep_synced())
            await send("event//bench open")
            print(f"open EVENTS-{app_id}", flush=True)
            await loop.run_in_executor(None, sys.stdin.readline)  # the reader is connected
            await asyncio.sleep(warmup)

            truths = []
            pending = []
            start = pylsl.local_clock()
            index = 0
            while pylsl.local_clock() - start < seconds:
                truth = pylsl.local_clock()
                at = app_clock(truth)
                synced = clock.to_hub(at)
                classic = at + min_rtt_offset(at)
                pending += [send(f"event/{synced:.6f}/s {index}"),
                            send(f"event/{classic:.6f}/m {index}"),
                            send(f"event//a {index}")]
                truths.append(truth)
                index += 1
                await asyncio.sleep(0.05)
            replies = await asyncio.gather(*pending)
            refused = [r for r, _ in replies if r["type"] != "result_ok"]
            syncing.cancel()
            reading.cancel()
            at = app_clock(pylsl.local_clock())
            lowest, highest = clock.bounds(at)
            pathlib.Path(out).write_text(json.dumps({
                "truths": truths, "refused": len(refused), "exchanges": len(exchanges),
                "room": highest - lowest, "drift": clock.drift(),
            }))
            print(f"done {index}", flush=True)

    asyncio.run(run())


def reader_main(name, out, expected):
    import pylsl
    streams = pylsl.resolve_byprop("name", name, 1, 10.0)
    inlet = pylsl.StreamInlet(streams[0], max_buflen=360)
    inlet.open_stream(10.0)
    time.sleep(0.5)  # let the outlet see its consumer
    print("ready", flush=True)
    got = []
    first = last = None
    deadline = None
    while len(got) < expected:
        # chunks, so the reader stays light and never limits the flood
        samples, stamps = inlet.pull_chunk(timeout=0.5, max_samples=4096)
        now = time.monotonic()
        if not samples:
            if deadline is not None and now > deadline:
                break
            continue
        for sample, stamp in zip(samples, stamps):
            if sample[0] == "go":
                deadline = now + 60
                continue
            first = first or now
            last = now
            got.append((sample[0], stamp))
        deadline = now + 5
    pathlib.Path(out).write_text(json.dumps({"got": got, "first": first, "last": last}))
    print("done", flush=True)


def accuracy_run(folder, warmup, seconds, burst, interval):
    hub, url = start_hub(folder / "log")
    try:
        app = child("app", url, warmup, seconds, burst, interval, folder / "app.json")
        name = expect(app, "open")
        events = int(seconds / 0.05 + 5) * 3
        reader = child("read", name, folder / "read.json", events)
        expect(reader, "ready")
        app.stdin.write("\n")
        app.stdin.flush()
        expect(app, "done")
        app_result = json.loads((folder / "app.json").read_text())
        truths = app_result["truths"]
        stop_reader(reader)
        got = json.loads((folder / "read.json").read_text())["got"]
    finally:
        stop(hub)
    errors = {"s": [], "m": [], "a": []}
    for value, stamp in got:
        kind, index = value.split(" ")
        if kind in errors and index.isdigit():
            errors[kind].append(stamp - truths[int(index)])
    return errors, len(truths), app_result["room"], app_result["drift"]


def stop_reader(reader):
    # The reader ends by itself 5 s after its last event.
    try:
        reader.wait(timeout=30)
    except subprocess.TimeoutExpired:
        stop(reader)


# --- throughput ---------------------------------------------------------------------------------

def device_main(url):
    """An RQ device, 8 channels at 250 Hz, 10 samples per packet."""
    import base64
    import struct
    from websockets.sync.client import connect
    ws = connect(url)
    ws.send(json.dumps({"type": "cmd", "id": "r", "value": "register_app/RQ/benchdev/EVB1"}))
    app_id = json.loads(ws.recv())["value"]
    ws.send(json.dumps({"type": "cmd", "id": "i", "value": "native_data_info/RQ/16/10/8/250/24/1"}))
    ws.recv()
    ws.send(json.dumps({"type": "native_data_start/"}))
    print(f"device {app_id}", flush=True)
    body = b"\x00" * (10 * 8 * 3)
    sequence = 0
    start = time.monotonic()
    while True:
        due = start + sequence * 0.04
        time.sleep(max(0.0, due - time.monotonic()))
        packet = bytes([0x10]) + struct.pack("<H", sequence & 0xFFFF) + body
        ws.send(json.dumps({"type": "native_data/", "value": base64.b64encode(packet).decode()}))
        sequence += 1


def device_reader_main(name):
    import pylsl
    streams = pylsl.resolve_byprop("name", name, 1, 20.0)
    inlet = pylsl.StreamInlet(streams[0], max_buflen=360)
    inlet.open_stream(10.0)
    print("ready", flush=True)
    while True:
        inlet.pull_chunk(timeout=1.0)


def flood_main(url, count, window):
    """Sends `count` events with at most `window` unanswered; prints the seconds it took. A
    plain socket with the frames built beforehand and the replies counted, not parsed, so the
    sender stays light next to the hub."""
    import base64
    import struct
    from websockets.sync.client import connect

    host, port = url.rsplit("/", 1)[-1].split(":")
    with connect(url) as ws:
        ws.send(json.dumps({"type": "cmd", "id": "r", "value": "register_app/FLOOD/app/1"}))
        app_id = json.loads(ws.recv())["value"]
        sock = socket.create_connection((host, int(port)))
    # a second connection of its own, joined to the group, carries the flood
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(4096)
    leftover = head.split(b"\r\n\r\n", 1)[1]

    def frame(text):
        payload = text.encode()
        header = (struct.pack("!BB", 0x81, 0x80 | len(payload)) if len(payload) < 126
                  else struct.pack("!BBH", 0x81, 0x80 | 126, len(payload)))
        return header + b"\0\0\0\0" + payload  # an all-zero mask

    def command(ident, value):
        return frame(json.dumps({"type": "cmd", "id": ident, "value": value}))

    pattern = b'"type": "result_'
    tail = leftover

    def read_replies():
        nonlocal tail
        data = tail + sock.recv(1 << 20)
        ok = data.count(pattern + b'ok"')
        failed = data.count(pattern + b'fail"')
        tail = data[-(len(pattern) + 5):]
        return ok, failed

    sock.sendall(command("j", f"join_app/{app_id}/FLOOD/app/2") + command("o", "event//open"))
    answered = 0
    while answered < 2:
        ok, failed = read_replies()
        answered += ok + failed
    print(f"open EVENTS-{app_id}", flush=True)
    sys.stdin.readline()
    frames = [command(f"f{index}", f"event//e {index}") for index in range(count)]
    sock.sendall(command("g", "event//go"))  # its reply is counted with the flood's
    batch = max(1, window // 4)
    sent = answered = refused = 0
    start = time.monotonic()
    while answered < count + 1:
        while sent < count and sent - (answered - 1) + batch <= window + 1:
            sock.sendall(b"".join(frames[sent:sent + batch]))
            sent += len(frames[sent:sent + batch])
        ok, failed = read_replies()
        answered += ok + failed
        refused += failed
    elapsed = time.monotonic() - start
    print(f"done {elapsed!r} {refused}", flush=True)
    sys.stdin.readline()
    sock.close()


def throughput_run(folder, count, window, floor):
    processes = []
    hub = None
    try:
        if floor:
            sender = child("floor", count)
        else:
            hub, url = start_hub(folder / "log")
            device = child("device", url)
            processes.append(device)
            app_id = expect(device, "device")
            device_reader = child("device-read", f"EEG-{app_id}-benchdev-EVB1")
            processes.append(device_reader)
            expect(device_reader, "ready")
            sender = child("flood", url, count, window)
        processes.append(sender)
        name = expect(sender, "open")
        reader = child("read", name, folder / "flood.json", count)
        processes.append(reader)
        expect(reader, "ready")
        hub_cpu = cpu_seconds(hub.pid) if hub else 0.0
        sender_cpu = cpu_seconds(sender.pid)
        sender.stdin.write("\n")
        sender.stdin.flush()
        seconds, refused = expect(sender, "done").split()
        hub_share = (cpu_seconds(hub.pid) - hub_cpu) / float(seconds) if hub else 0.0
        sender_share = (cpu_seconds(sender.pid) - sender_cpu) / float(seconds)
        stop_reader(reader)
        sender.stdin.write("\n")
        sender.stdin.flush()
        result = json.loads((folder / "flood.json").read_text())
        received = len(result["got"])
        seconds = float(seconds)
        return count / seconds, count - received, int(refused), hub_share, sender_share
    finally:
        for process in processes:
            stop(process)
        if hub:
            stop(hub)


def summary(values):
    return f"{statistics.median(values):8.2f} [{min(values):.2f} .. {max(values):.2f}]"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--warmup", type=float, default=30.0)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--events", type=int, default=20000)
    parser.add_argument("--window", type=int, default=1024)
    parser.add_argument("--skip-throughput", action="store_true")
    parser.add_argument("--skip-accuracy", action="store_true")
    args = parser.parse_args()
    if not HUB.exists():
        sys.exit(f"build the hub first: {HUB}")

    configs = [("8 exchanges every 2 s", 8, 2.0), ("1 exchange every 2 s", 1, 2.0)]
    if not args.skip_accuracy:
        print(f"accuracy: app clock = LSL clock + {OFFSET} s, {SKEW * 1e6:.0f} ppm fast; "
              f"0-{MAX_DELAY * 1000:.0f} ms random delay each way; {args.warmup:.0f} s warm-up, "
              f"{args.seconds:.0f} s of events at 20/s; {args.runs} runs")
        for label, burst, interval in configs:
            table = {k: {"p50": [], "p99": [], "max": []} for k in "sma"}
            lost, rooms, drifts = [], [], []
            for run in range(args.runs):
                with tempfile.TemporaryDirectory() as tmp:
                    errors, sent, room, drift = accuracy_run(pathlib.Path(tmp), args.warmup,
                                                             args.seconds, burst, interval)
                lost.append(sum(sent - len(errors[k]) for k in errors))
                rooms.append(room * 1000)
                drifts.append(drift * 1e6)
                for kind, values in errors.items():
                    magnitudes = [abs(v) * 1000 for v in values]
                    table[kind]["p50"].append(percentile(magnitudes, 0.5))
                    table[kind]["p99"].append(percentile(magnitudes, 0.99))
                    table[kind]["max"].append(max(magnitudes))
            print(f"\n  sync: {label}; |stamp - true time| in ms, median [range] of runs; "
                  f"events missing at the inlet per run: {lost}")
            names = {"s": "synced (hubclock.py)", "m": "min-RTT reference", "a": "arrival stamp"}
            for kind in "sma":
                row = table[kind]
                print(f"  {names[kind]:22} p50 {summary(row['p50'])}  p99 {summary(row['p99'])}"
                      f"  max {summary(row['max'])}")
            ratio = [a / s for a, s in zip(table["a"]["p99"], table["s"]["p99"])]
            print(f"  arrival p99 / synced p99: {summary(ratio)}")
            print(f"  at the end: room between the bounds (ms) {summary(rooms)}; fitted drift "
                  f"(ppm, truth {SKEW * 1e6:.0f}) {summary(drifts)}")

    if not args.skip_throughput:
        print(f"\nthroughput: {args.events} events, at most {args.window} unanswered, "
              f"an 8-channel 250 Hz device streaming to an inlet beside them; {args.runs} runs")
        rows = {}
        floor_label = "bare liblsl outlet (floor)"
        for label, floor in (("hub", False), (floor_label, True)):
            rates, missing, refused, hub_cpu, sender_cpu = [], [], [], [], []
            for run in range(args.runs):
                with tempfile.TemporaryDirectory() as tmp:
                    rate, lost, ref, hub_share, sender_share = throughput_run(
                        pathlib.Path(tmp), args.events, args.window, floor)
                rates.append(rate)
                missing.append(lost)
                refused.append(ref)
                hub_cpu.append(hub_share * 100)
                sender_cpu.append(sender_share * 100)
            rows[label] = rates
            print(f"  {label:26} events/s {summary(rates)}  missing at inlet {missing}"
                  f"  refused {refused}")
            if not floor:
                print(f"  {'':26} hub CPU % {summary(hub_cpu)}  sender CPU % "
                      f"{summary(sender_cpu)}")
        ratio = [h / f for h, f in zip(rows["hub"], rows[floor_label])]
        print(f"  hub / floor: {summary(ratio)}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in ("app", "read", "device", "device-read", "flood"):
        mode, rest = sys.argv[1], sys.argv[2:]
        if mode == "app":
            app_main(rest[0], float(rest[1]), float(rest[2]), int(rest[3]), float(rest[4]),
                     rest[5])
        elif mode == "read":
            reader_main(rest[0], rest[1], int(rest[2]))
        elif mode == "device":
            device_main(rest[0])
        elif mode == "device-read":
            device_reader_main(rest[0])
        else:
            flood_main(rest[0], int(rest[1]), int(rest[2]))
    else:
        main()
