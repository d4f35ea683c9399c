#!/usr/bin/env python3
"""Reliability suite: abusive clients against the real hub binary, one case per subcommand.

Each case starts a fresh hub in a temporary folder, drives one kind of load from this process,
and prints its figures: peak RSS of the hub, bytes queued in the kernel towards clients, the
worst round trip a bystander client saw for list_app, how long the hub took to end after
SIGTERM and which close codes its clients got. A watchdog kills the hub when its RSS passes
the ceiling and says so. --scale shrinks every count and size for a short run.

    LSLAPICFG=tests/lsl_api.cfg .venv/bin/python bench/reliability/run_reliability.py all
    ... run_reliability.py --scale 0.0625 slow-reader
"""
import argparse
import asyncio
import base64
import json
import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import rawws  # noqa: E402
import websockets  # noqa: E402
from websockets.sync.client import connect  # noqa: E402

PORT = 13145
URL = f"ws://127.0.0.1:{PORT}"
MiB = 1 << 20


def rss_kib(pid, key="VmRSS"):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def kernel_queued_bytes():
    """Bytes sitting in send queues of sockets on the hub's port (this namespace holds only the
    hub and this suite, so the server side is the one with the local port)."""
    total = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(name).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            if local_port == PORT:
                total += int(fields[4].split(":")[0], 16)
    return total


class Hub:
    """One hub process with an RSS watchdog and a bystander that measures list_app round
    trips."""

    def __init__(self, args):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="kzm-rel-"))
        binary = pathlib.Path(args.hub)
        shutil.copy2(binary, self.folder / binary.name)
        library = binary.parent / "liblsl.so.2"
        if library.exists():
            shutil.copy2(library, self.folder / library.name)
        env = dict(os.environ)
        env.pop("LD_LIBRARY_PATH", None)
        self.process = subprocess.Popen([str(self.folder / binary.name), "-platform", "offscreen"],
                                        cwd=self.folder, env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.ceiling_kib = args.ceiling * 1024
        self.peak_kib = 0
        self.peak_queued = 0
        self.killed_at_ceiling = False
        self.worst_rtt = 0.0
        self.unanswered = 0
        self.done = threading.Event()
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", PORT), 0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise SystemExit("hub did not start listening")
                time.sleep(0.05)
        self.start_kib = rss_kib(self.process.pid)
        threading.Thread(target=self._watch, daemon=True).start()
        threading.Thread(target=self._probe, daemon=True).start()

    def _watch(self):
        while not self.done.is_set() and self.process.poll() is None:
            rss = rss_kib(self.process.pid)
            self.peak_kib = max(self.peak_kib, rss)
            self.peak_queued = max(self.peak_queued, kernel_queued_bytes())
            if rss > self.ceiling_kib:
                self.killed_at_ceiling = True
                self.process.kill()
                return
            time.sleep(0.05)

    def _probe(self):
        try:
            bystander = connect(URL, open_timeout=10)
        except Exception:
            self.unanswered += 1
            return
        number = 0
        while not self.done.is_set() and self.process.poll() is None:
            number += 1
            started = time.monotonic()
            try:
                bystander.send(json.dumps({"type": "cmd", "id": str(number), "value": "list_app"}))
                while f'"id": "{number}"' not in bystander.recv(timeout=60):
                    pass
            except Exception:
                self.unanswered += 1
                return
            self.worst_rtt = max(self.worst_rtt, time.monotonic() - started)
            self.done.wait(0.1)

    def alive(self):
        return self.process.poll() is None

    def rss_mib(self):
        return rss_kib(self.process.pid) / 1024

    def stop(self, wait):
        """SIGTERM; returns seconds until the process ended, or None when it had to be killed
        after wait seconds."""
        self.done.set()
        if not self.alive():
            return 0.0
        started = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=wait)
            took = time.monotonic() - started
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            took = None
        return took

    def figures(self, stop_time, **extra):
        out = {"peak RSS MiB": round(self.peak_kib / 1024, 1),
               "start RSS MiB": round(self.start_kib / 1024, 1),
               "peak kernel queue MiB": round(self.peak_queued / MiB, 2),
               "bystander worst list_app s": round(self.worst_rtt, 3),
               "bystander gave up": self.unanswered > 0,
               "stop s": "killed (no exit)" if stop_time is None else round(stop_time, 2),
               "killed at RSS ceiling": self.killed_at_ceiling}
        out.update(extra)
        shutil.rmtree(self.folder, ignore_errors=True)
        return out


def command_text(id, value):
    return json.dumps({"type": "cmd", "id": id, "value": value})


def register(ws, value):
    ws.send(command_text("r", value))
    return json.loads(ws.recv(timeout=30))["value"]


def typed(target, size):
    return ('{"type":"data","target":"' + target + '","target_type":"T","value":"'
            + "v" * size + '"}')


def raw_join(app_id, serial, receive_buffer=4096):
    client = rawws.RawClient("127.0.0.1", PORT, receive_buffer=receive_buffer, timeout=30)
    client.send_frame(rawws.TEXT, command_text("j", f"join_app/{app_id}/T/M/{serial}").encode())
    return client


def close_code(ws, wait):
    try:
        while True:
            ws.recv(timeout=wait)
    except TimeoutError:
        return "none"
    except Exception:
        pass
    return ws.close_code if ws.close_code is not None else "none"


# --- cases ------------------------------------------------------------------------------------

def case_fragments(args):
    hub = Hub(args)
    limit = int(1024 * MiB * args.scale)
    bad = rawws.RawClient("127.0.0.1", PORT, timeout=30)
    fragment = b"x" * MiB
    sent = 0
    code = "open"
    try:
        bad.send_frame(rawws.TEXT, fragment, fin=False)
        sent += len(fragment)
        while sent < limit and hub.alive():
            bad.send_frame(rawws.CONTINUATION, fragment, fin=False)
            sent += len(fragment)
    except OSError:
        code = "closed while sending"
    if hub.alive():
        bad.sock.settimeout(10)
        try:
            code = bad.drain_until_closed()[0]
        except OSError:
            code = "still open"
    crashed = not hub.alive() and not hub.killed_at_ceiling
    took = hub.stop(args.stop_wait)
    return hub.figures(took, **{"fragments sent MiB": sent // MiB, "close code": code,
                                "hub crashed": crashed})


def one_frame(args, opcode, size, then_stop):
    hub = Hub(args)
    watcher = connect(URL, open_timeout=10)
    bad = rawws.RawClient("127.0.0.1", PORT, timeout=30)
    started = time.monotonic()
    taken = bad.send_large(opcode, size)
    bad.sock.settimeout(5)
    try:
        code = bad.drain_until_closed()[0]
    except OSError:
        code = "still open"
    handled = time.monotonic() - started
    if not then_stop:
        time.sleep(2)
    took = hub.stop(args.stop_wait)
    return hub.figures(took, **{"frame MiB": round(size / MiB, 1),
                                "bytes taken MiB": round(taken / MiB, 1),
                                "close code": code, "send+5s wait s": round(handled, 2),
                                "watcher close code": close_code(watcher, 1)})


def case_big_text(args):
    return one_frame(args, rawws.TEXT, int(64 * MiB * args.scale), False)


def case_frame_then_stop(args):
    return {f"{m} MiB": one_frame(args, rawws.TEXT, int(m * MiB * args.scale) or 1, True)
            for m in (1, 16)}


def case_binary(args):
    return one_frame(args, rawws.BINARY, int(512 * MiB * args.scale), False)


def group():
    owner = connect(URL, open_timeout=10, max_size=None)
    app_id = register(owner, "register_app/T/MA/SA")
    return owner, app_id


def group_with_member(type_, serial):
    """A group of a registered owner and one member that joined; the owner's member_online
    notice is taken."""
    owner, app_id = group()
    member = connect(URL, open_timeout=10, max_size=None)
    member.send(command_text("j", f"join_app/{app_id}/{type_}/M/{serial}"))
    member.recv(timeout=30)
    owner.recv(timeout=30)
    return owner, app_id, member


def case_slow_reader(args):
    hub = Hub(args)
    sender, app_id = group()
    stuck = raw_join(app_id, "SS")
    sender.recv(timeout=30)  # member_online
    count = int(50000 * args.scale)
    message = typed("SS", 4000)
    for _ in range(count):
        sender.send(message)
    sender.send(command_text("p", "list_app"))
    while '"id": "p"' not in sender.recv(timeout=120):
        pass
    queued = kernel_queued_bytes()
    rss_full = hub.rss_mib()
    stuck.close()
    sender.close()
    time.sleep(3)
    rss_after = hub.rss_mib()
    took = hub.stop(args.stop_wait)
    return hub.figures(took, **{"messages": count, "MiB relayed": round(count * 4 / 1024, 1),
                                "kernel queue at end MiB": round(queued / MiB, 2),
                                "RSS with reader stuck MiB": round(rss_full, 1),
                                "RSS 3 s after both left MiB": round(rss_after, 1)})


def native_info(ws):
    ws.send(command_text("i", "native_data_info/RQ/16/10/8/250/24/1.0"))
    ws.recv(timeout=30)


def case_typed(args):
    hub = Hub(args)
    sender, app_id, reader = group_with_member("T", "SR")
    device = connect(URL, open_timeout=10)
    device.send(command_text("j", f"join_app/{app_id}/RQ/MD/SD"))
    device.recv(timeout=30)
    native_info(device)
    count = int(100000 * args.scale)
    message = typed("SR", 20)
    got = []
    drain = threading.Thread(target=lambda: got.extend(reader.recv(timeout=120)
                                                       for _ in range(count)))
    drain.start()
    started = time.monotonic()
    for _ in range(count):
        sender.send(message)
    drain.join()
    relayed = time.monotonic() - started
    rss_relayed = hub.rss_mib()
    started = time.monotonic()
    device.send('{"type":"native_data_start/"}')
    latency = None
    try:
        while '"LSL_Channel"' not in device.recv(timeout=120):
            pass
        latency = time.monotonic() - started
    except TimeoutError:
        pass
    took = hub.stop(args.stop_wait)
    return hub.figures(took, **{"messages": count, "relayed in s": round(relayed, 2),
                                "RSS after relay MiB": round(rss_relayed, 1),
                                "LSL_Channel notice after s":
                                    "none in 120 s" if latency is None else round(latency, 2)})


def case_churn(args):
    hub = Hub(args)
    duration = 150 * args.scale
    clients = max(1, int(500 * args.scale))
    connections = [0]

    async def one(number):
        deadline = time.monotonic() + duration
        round_ = 0
        while time.monotonic() < deadline:
            round_ += 1
            try:
                async with websockets.connect(URL, open_timeout=30) as ws:
                    connections[0] += 1
                    if round_ % 2:
                        await ws.send(command_text("r", f"register_app/C{number}x{round_}/M/S"))
                        await asyncio.wait_for(ws.recv(), 30)
            except Exception:
                await asyncio.sleep(0.1)

    async def all_():
        await asyncio.gather(*(one(n) for n in range(clients)))
    rss_before = hub.rss_mib()
    asyncio.run(all_())
    time.sleep(2)
    rss_after = hub.rss_mib()
    took = hub.stop(args.stop_wait)
    return hub.figures(took, **{"clients": clients, "seconds": round(duration),
                                "connections": connections[0],
                                "RSS before MiB": round(rss_before, 1),
                                "RSS 2 s after churn MiB": round(rss_after, 1)})


def case_pending(args):
    hub = Hub(args)
    sender, app_id, receiver = group_with_member("T", "SB")
    count = int(20000 * args.scale)
    for number in range(count):
        sender.send(json.dumps({"type": "cmd", "id": f"c{number}", "target": "SB",
                                "target_type": "T"}))
    sender.send(command_text("p", "list_app"))
    refused = 0
    while True:
        reply = sender.recv(timeout=120)
        if '"id": "p"' in reply:
            break
        refused += '"result_fail"' in reply
    forwarded = 0
    receiver.send(command_text("p", "list_app"))
    while '"id": "p"' not in receiver.recv(timeout=120):
        forwarded += 1
    took = hub.stop(args.stop_wait)
    return hub.figures(took, **{"commands": count, "forwarded (kept pending)": forwarded,
                                "refused": refused})


def rq_packet(sequence):
    body = bytes(3 * 8 * 10)
    return base64.b64encode(bytes([0x10]) + struct.pack("<H", sequence & 0xFFFF) + body).decode()


def case_stop_under_load(args):
    hub = Hub(args)
    owner, app_id = group()
    stuck = raw_join(app_id, "SS")
    owner.recv(timeout=30)
    total, flooders_n, devices_n = 55, 10, 4
    flooders = []
    for number in range(flooders_n):
        ws = connect(URL, open_timeout=10)
        ws.send(command_text("j", f"join_app/{app_id}/T/MF/SF{number}"))
        ws.recv(timeout=30)
        flooders.append(ws)
    devices = []
    for number in range(devices_n):
        ws = connect(URL, open_timeout=10)
        register(ws, f"register_app/RQ/MD/SD{number}")
        native_info(ws)
        ws.send('{"type":"native_data_start/"}')
        devices.append(ws)
    idle = [connect(URL, open_timeout=10)
            for _ in range(total - flooders_n - devices_n - 2)]
    stop_flood = threading.Event()
    message = typed("SS", 4000)
    flood_s = 20 * args.scale + 2

    def flood(ws):
        while not stop_flood.is_set():
            try:
                ws.send(message)
            except Exception:
                return

    def stream(ws):
        sequence = 0
        while not stop_flood.is_set():
            sequence += 1
            try:
                ws.send(json.dumps({"type": "native_data/", "value": rq_packet(sequence)}))
            except Exception:
                return
            time.sleep(0.04)
    threads = [threading.Thread(target=flood, args=(ws,), daemon=True) for ws in flooders]
    threads += [threading.Thread(target=stream, args=(ws,), daemon=True) for ws in devices]
    for thread in threads:
        thread.start()
    # Stop after the flood time, or earlier once the hub holds half the ceiling, so the stop
    # itself is measured rather than the watchdog.
    deadline = time.monotonic() + flood_s
    while time.monotonic() < deadline and hub.rss_mib() < args.ceiling / 2:
        time.sleep(0.1)
    rss_at_stop = hub.rss_mib()
    took = hub.stop(args.stop_wait)
    stop_flood.set()
    codes = {}
    for ws in idle + devices + [owner]:
        code = close_code(ws, 1)
        codes[code] = codes.get(code, 0) + 1
    return hub.figures(took, **{"clients": total, "flooding s": round(flood_s, 1),
                                "RSS at SIGTERM MiB": round(rss_at_stop, 1),
                                "close codes (idle, devices, owner)": codes})


def case_foreign_result(args):
    hub = Hub(args)
    a, app_id = group()
    b = connect(URL, open_timeout=10)
    c = connect(URL, open_timeout=10)
    for ws, serial in ((b, "SB"), (c, "SC")):
        ws.send(command_text("j", f"join_app/{app_id}/T/M/{serial}"))
        ws.recv(timeout=30)
    a.send(json.dumps({"type": "cmd", "id": "c1", "target": "SB", "target_type": "T"}))
    while '"c1"' not in b.recv(timeout=30):
        pass
    c.send('{"type":"result_ok","id":"c1","value":"forged"}')
    outcome = "refused"
    try:
        while True:
            if "forged" in a.recv(timeout=3):
                outcome = "delivered to the sender as the answer"
                break
    except TimeoutError:
        pass
    took = hub.stop(args.stop_wait)
    return hub.figures(took, **{"answer from a non-target member": outcome})


CASES = {
    "fragments": case_fragments,
    "big-text": case_big_text,
    "frame-then-stop": case_frame_then_stop,
    "binary": case_binary,
    "slow-reader": case_slow_reader,
    "typed": case_typed,
    "churn": case_churn,
    "pending": case_pending,
    "stop-under-load": case_stop_under_load,
    "foreign-result": case_foreign_result,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case", choices=list(CASES) + ["all"])
    parser.add_argument("--scale", type=float, default=1.0,
                        help="factor on every count, size and duration (default 1)")
    parser.add_argument("--ceiling", type=int, default=3072,
                        help="RSS in MiB past which the hub is killed (default 3072)")
    parser.add_argument("--stop-wait", type=float, default=60.0,
                        help="seconds to wait for the hub to end after SIGTERM (default 60)")
    parser.add_argument("--hub", default=str(ROOT / "build" / "bin" / "KZM_BCI_TOOLS"))
    args = parser.parse_args()
    if not os.path.isfile(os.environ.get("LSLAPICFG", "")):
        raise SystemExit("set LSLAPICFG to the loopback-only liblsl configuration "
                         "(tests/lsl_api.cfg)")
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    names = list(CASES) if args.case == "all" else [args.case]
    for name in names:
        started = time.monotonic()
        figures = CASES[name](args)
        print(json.dumps({"case": name, "scale": args.scale, "figures": figures,
                          "case s": round(time.monotonic() - started, 1)}), flush=True)


if __name__ == "__main__":
    main()
