"""Soak: the hub under a lab's day for N minutes, with figures over time.

Eight devices stream the whole time (four 64-channel 1 kHz, four 8-channel 250 Hz, two per
group of four groups), each group's recorder reads their EEG streams, apps join and leave every
few seconds, and some apps vanish without closing (a device process stopped with SIGSTOP, or a
raw socket that stops reading and answering) and come back on a new connection, which takes
their device over. Every --every seconds a row is printed:

  RSS, threads, file descriptors of the hub; open outlets (resolved on the network) against the
  outlets of the devices the hub should hold; the relay round trip p99 of a member-to-member
  echo (a typed message relayed to a member that sends it back) over the row's period; samples
  the steady devices sent and their recorder is behind by (in flight), and the clients the hub
  dropped as silent and the takeovers so far (from its log).

At the end the steady devices stop, the recorders drain, and the samples they lost are printed
with the ratios of the last row to the first row after warm-up (flat curves: ratio near 1).
The hub runs on core 0, every client on core 1 (taskset). Not run by ctest.

    .venv/bin/python bench/soak/soak.py [--minutes 30] [--every 30] [--warmup 60]
"""
import argparse
import base64
import json
import multiprocessing as mp
import os
import pathlib
import random
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
HUB = ROOT / "build" / "bin" / "KZM_BCI_TOOLS"
CONFIG = ROOT / "tests" / "lsl_api.cfg"
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

BIN = ROOT / "build" / "bin"
SAMPLES_PER_PACKET = 10
# The steady devices: four 64-channel 1 kHz and four 8-channel 250 Hz, each kind played by one
# process of the C++ load generator (bench/native_data/native_loadgen), so Python never limits
# their rate. Serial prefixes keep them apart should both register within the same second.
STEADY = [("K", 64, 1000), ("E", 8, 250)]
DEVICES_PER_KIND = 4
GROUPS = 4  # groups of apps that join and leave


def free_port():
    with socket.socket() as probe:
        probe.bind(("", 0))
        return probe.getsockname()[1]


def rq_packet(sequence, channels, value):
    sample = struct.pack(">I", (value + 0x800000) & 0xFFFFFF)[1:] * channels
    return base64.b64encode(bytes([0x10]) + struct.pack("<H", sequence)
                            + sample * SAMPLES_PER_PACKET).decode()


def connect(url):
    from websockets.sync.client import connect as ws_connect
    return ws_connect(url, open_timeout=10, max_size=None)


def ask(ws, id_, value):
    ws.send(json.dumps({"type": "cmd", "id": id_, "value": value}))
    while True:
        reply = json.loads(ws.recv(timeout=10))
        if reply.get("id") == id_:
            return reply


def recorder_main(names, received, ready, stop):
    """A recorder: one inlet per steady EEG stream, counting samples."""
    import numpy as np
    import pylsl
    inlets = []
    for name in names:
        found = pylsl.resolve_byprop("name", name, 1, 30)
        inlet = pylsl.StreamInlet(found[0], max_buflen=60)
        inlet.open_stream(30)
        inlets.append(inlet)
    time.sleep(1.0)  # the outlets see their consumer
    ready.set()
    buffers = [np.empty((4096, inlet.channel_count), dtype=np.float32) for inlet in inlets]
    idle_rounds = 0
    while True:
        got = 0
        for index, inlet in enumerate(inlets):
            _, stamps = inlet.pull_chunk(timeout=0.0, max_samples=4096, dest_obj=buffers[index])
            count = len(stamps)
            got += count
            with received[index].get_lock():
                received[index].value += count
        if got == 0:
            if stop.is_set():
                idle_rounds += 1
                if idle_rounds > 20:  # drained: 2 s with nothing
                    return
            time.sleep(0.1)
        else:
            idle_rounds = 0


def vanishing_device_main(url, app_id, serial):
    """A device app that streams 8 channels at 250 Hz until it is stopped or killed."""
    ws = connect(url)
    ask(ws, "j", f"join_app/{app_id}/RQ/GONE/{serial}")
    ask(ws, "i", f"native_data_info/RQ/16/{SAMPLES_PER_PACKET}/8/250/24/1")
    ws.send(json.dumps({"type": "native_data_start/"}))
    sequence = 0
    while True:
        ws.send(json.dumps({"type": "native_data/", "value": rq_packet(sequence % 65536, 8, 1)}))
        sequence += 1
        time.sleep(0.04)


def churn_main(url, app_ids, seed, stop):
    """Apps that join and leave every few seconds; every third vanishes and comes back."""
    import rawws
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    rng = random.Random(seed)
    stopped = []   # (process, kill after)
    silent = []    # (raw socket, close after)
    round_ = 0
    try:
        while not stop.is_set():
            round_ += 1
            app_id = rng.choice(app_ids)
            kind = round_ % 3
            if kind == 0:
                # A phone app that joins, asks something and leaves.
                ws = connect(url)
                ask(ws, "j", f"join_app/{app_id}/APP/PHONE/P{seed}-{round_}")
                ask(ws, "l", "list_app_memebers")
                ws.close()
            elif kind == 1:
                # A device process that streams, is stopped (no FIN), and comes back at once on a
                # new connection: the new one takes over; the stopped one is killed much later.
                serial = f"V{seed}-{round_ % 4}"
                first = mp.Process(target=vanishing_device_main, args=(url, app_id, serial))
                first.start()
                time.sleep(2.0)
                os.kill(first.pid, signal.SIGSTOP)
                time.sleep(1.0)
                second = mp.Process(target=vanishing_device_main, args=(url, app_id, serial))
                second.start()
                stopped.append((first, time.monotonic() + 40))
                stopped.append((second, time.monotonic() + 6))  # leaves normally later
            else:
                # A raw client that joins and then neither reads nor answers: dropped as silent.
                try:
                    client = rawws.RawClient(url.split("//")[1].split(":")[0],
                                             int(url.rsplit(":", 1)[1]))
                    client.send_frame(rawws.TEXT, json.dumps({
                        "type": "cmd", "id": "j",
                        "value": f"join_app/{app_id}/APP/RAW/R{seed}-{round_}"}).encode())
                    silent.append((client, time.monotonic() + 40))
                except OSError:
                    pass
            now = time.monotonic()
            for entry in [e for e in stopped if e[1] <= now]:
                stopped.remove(entry)
                process = entry[0]
                # Killing a stopped process now closes nothing the hub still holds.
                process.kill()
                process.join()
            for entry in [e for e in silent if e[1] <= now]:
                silent.remove(entry)
                entry[0].close()
            stop.wait(rng.uniform(2.0, 4.0))
    finally:
        finish(stopped, silent)


def finish(stopped, silent):
    for process, _ in stopped:
        process.kill()
        process.join()
    for client, _ in silent:
        client.close()


def echo_main(url, app_id, stop):
    """A member that sends every typed message it gets back to its sender's device type."""
    ws = connect(url)
    ask(ws, "j", f"join_app/{app_id}/ECHO/E/ECHO1")
    while not stop.is_set():
        try:
            text = ws.recv(timeout=0.5)
        except TimeoutError:
            continue
        message = json.loads(text)
        if message.get("type") == "probe":
            ws.send(json.dumps({"type": "probe_back", "target": "PROBE1",
                                "target_type": "PROBER", "value": message["value"]}))
    ws.close()


def drain(ws):
    """Reads and drops every frame until the connection closes."""
    try:
        for _ in ws:
            pass
    except Exception:  # noqa: BLE001 - the row loop reports a closed controller
        pass


class Prober(threading.Thread):
    """Measures relay round trips: prober -> hub -> echo member -> hub -> prober."""

    def __init__(self, url, app_id):
        super().__init__(daemon=True)
        self.ws = connect(url)
        ask(self.ws, "j", f"join_app/{app_id}/PROBER/P/PROBE1")
        self.lock = threading.Lock()
        self.times = []
        self.stop = threading.Event()

    def take(self):
        with self.lock:
            taken, self.times = self.times, []
        return taken

    def run(self):
        number = 0
        while not self.stop.wait(0.1):
            number += 1
            sent = time.perf_counter()
            self.ws.send(json.dumps({"type": "probe", "target": "ECHO1", "target_type": "ECHO",
                                     "value": str(number)}))
            while True:
                try:
                    message = json.loads(self.ws.recv(timeout=5))
                except TimeoutError:
                    break
                if message.get("type") == "probe_back" and message.get("value") == str(number):
                    with self.lock:
                        self.times.append(time.perf_counter() - sent)
                    break


def hub_figures(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    rss_mib = int(fields["VmRSS"].split()[0]) / 1024
    threads = int(fields["Threads"])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss_mib, threads, fds


def open_outlets():
    import pylsl
    return len(pylsl.resolve_streams(1.0))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--every", type=float, default=30, help="seconds between rows")
    parser.add_argument("--warmup", type=float, default=60, help="seconds before the baseline")
    parser.add_argument("--churners", type=int, default=2)
    parser.add_argument("--hub", default=str(HUB))
    parser.add_argument("--log-dir", help="folder for the hub's log and the send logs")
    args = parser.parse_args()

    os.environ["LSLAPICFG"] = str(CONFIG)
    os.environ.pop("LD_LIBRARY_PATH", None)
    # Every client on core 1; the hub on core 0.
    os.sched_setaffinity(0, {1})
    port = free_port()
    url = f"ws://127.0.0.1:{port}"
    logs = args.log_dir or tempfile.mkdtemp(prefix="soak-log-")
    os.makedirs(logs, exist_ok=True)
    hub = subprocess.Popen(["taskset", "-c", "0", args.hub, "--headless", "--port", str(port),
                            "--log-dir", logs], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    stop = mp.Event()
    processes = []
    cleanup = []  # every client process, killed on any way out
    loadgens = []
    # SIGTERM (and timeout(1)) end the run through the cleanup below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        base_figures = hub_figures(hub.pid)

        # Each group's controller app keeps reading (a WebSocket library stops reading, and so
        # stops answering pings, once its application leaves enough messages unread); the
        # figures are asked by a client that belongs to no group and so gets only replies.
        controllers, app_ids = [], []
        for group in range(GROUPS):
            ws = connect(url)
            app_ids.append(ask(ws, "r", f"register_app/LAB{group}/CTRL/C{group}")["value"])
            reader = threading.Thread(target=drain, args=(ws,), daemon=True)
            reader.start()
            controllers.append(ws)
        query = connect(url)
        loadgens, names = [], []
        for prefix, channels, rate in STEADY:
            loadgen = subprocess.Popen(
                ["taskset", "-c", "1", str(BIN / "native_loadgen"), "--url", url,
                 "--devices", str(DEVICES_PER_KIND), "--channels", str(channels),
                 "--rate", str(rate), "--spp", str(SAMPLES_PER_PACKET),
                 "--pps", str(rate / SAMPLES_PER_PACKET), "--seconds", str(args.minutes * 60),
                 "--sendlog", os.path.join(logs, f"sends-{prefix}.txt"),
                 "--serial-prefix", prefix],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            ready_line = loadgen.stdout.readline().split()
            if not ready_line or ready_line[0] != "ready":
                raise SystemExit(f"load generator {prefix} did not get ready")
            names.extend(ready_line[1:])
            loadgens.append((loadgen, rate))
        rates = [rate for _, _, rate in STEADY for _ in range(DEVICES_PER_KIND)]
        # The steady devices' groups: their EEG streams are "EEG-<application id>-...".
        app_ids += sorted({name.split("-")[1] for name in names})
        received = [mp.Value("q", 0) for _ in names]
        recorder_stop = mp.Event()
        recorders = []
        for kind in range(len(STEADY)):
            ready = mp.Event()
            part = range(kind * DEVICES_PER_KIND, (kind + 1) * DEVICES_PER_KIND)
            process = mp.Process(target=recorder_main, args=(
                [names[i] for i in part], [received[i] for i in part], ready, recorder_stop),
                daemon=True)
            process.start()
            recorders.append((process, ready))
            cleanup.append(process)
        for _, ready in recorders:
            if not ready.wait(60):
                raise SystemExit("a recorder found no stream")
        echo = mp.Process(target=echo_main, args=(url, app_ids[0], stop))
        echo.start()
        processes.append(echo)
        time.sleep(1.0)
        prober = Prober(url, app_ids[0])
        prober.start()
        churners = [mp.Process(target=churn_main, args=(url, app_ids, seed, stop))
                    for seed in range(args.churners)]
        for churner in churners:
            churner.start()
        processes.extend(churners)
        for loadgen, _ in loadgens:
            loadgen.stdin.write("go\n")
            loadgen.stdin.flush()
        started = time.monotonic()

        print(f"hub before any client: RSS {base_figures[0]:.1f} MiB, {base_figures[1]} threads, "
              f"{base_figures[2]} fds")
        header = (f"{'t/s':>6} {'RSS MiB':>8} {'threads':>7} {'fds':>5} {'outlets':>7} "
                  f"{'expected':>8} {'rtt p99 ms':>10} {'rtt n':>6} {'sent':>10} "
                  f"{'behind':>7} {'dropped':>7} {'takeovers':>9}")
        print(header, flush=True)
        rows = []
        end = started + args.minutes * 60
        while time.monotonic() < end:
            time.sleep(max(0.0, min(args.every, end - time.monotonic())))
            rss, threads, fds = hub_figures(hub.pid)
            outlets = open_outlets()
            log = "".join(p.read_text(errors="replace")
                          for p in pathlib.Path(logs).glob("log_*.txt"))
            # Device members the hub should hold now: the steady ones and each vanishing
            # serial that currently has a live member (from the stream announcements in the
            # log it cannot be told; the relay's own member lists are asked instead).
            members = 0
            for app_id in app_ids:
                answer = ask(query, "m", f"list_app_memebers/{app_id}")
                members += sum(1 for m in answer["value"] if m.startswith("RQ|"))
            times = sorted(prober.take())
            p99 = times[min(len(times) - 1, int(len(times) * 0.99))] * 1000 if times else float("nan")
            elapsed = time.monotonic() - started
            total_sent = int(sum(rate * min(elapsed, args.minutes * 60) for rate in rates))
            behind = total_sent - sum(v.value for v in received)
            dropped = log.count("dropped: no answer to pings")
            takeovers = log.count("taken over by a new connection")
            row = (time.monotonic() - started, rss, threads, fds, outlets, 2 * members, p99,
                   len(times), total_sent, behind, dropped, takeovers)
            rows.append(row)
            print(f"{row[0]:6.0f} {rss:8.1f} {threads:7d} {fds:5d} {outlets:7d} {2 * members:8d} "
                  f"{p99:10.2f} {len(times):6d} {total_sent:10d} {behind:7d} {dropped:7d} "
                  f"{takeovers:9d}", flush=True)
            lost_controllers = sum(1 for ws in controllers if ws.close_code is not None)
            if lost_controllers:
                print(f"       {lost_controllers} controller connection(s) closed", flush=True)

        stop.set()
        prober.stop.set()
        for process in processes:
            process.join(timeout=30)
        packets = []
        for loadgen, rate in loadgens:
            done = loadgen.stdout.readline().split()  # "done <packets per device>"
            packets += [int(done[1]) if done and done[0] == "done" else -1] * DEVICES_PER_KIND
            loadgen.stdin.write("quit\n")
            loadgen.stdin.flush()
            loadgen.wait(timeout=30)
        recorder_stop.set()
        for process, _ in recorders:
            process.join(timeout=60)
        sent = [p * SAMPLES_PER_PACKET for p in packets]
        lost = [s - r.value for s, r in zip(sent, received)]
        print(f"steady devices: samples sent {sent}")
        print(f"samples lost per steady device: {lost}")
        baseline = next((r for r in rows if r[0] >= args.warmup), rows[0] if rows else None)
        if rows and baseline:
            last = rows[-1]
            print(f"last row / first row after {args.warmup:.0f} s warm-up: "
                  f"RSS {last[1] / baseline[1]:.3f}, threads {last[2] / baseline[2]:.3f}, "
                  f"fds {last[3] / baseline[3]:.3f}, rtt p99 {last[6] / baseline[6]:.2f}")
        time.sleep(3.0)
        print(f"outlets left after every device stopped: {open_outlets()}")
    finally:
        stop.set()
        for process in processes + cleanup:
            if process.is_alive():
                process.kill()
        for loadgen, _ in loadgens:
            if loadgen.poll() is None:
                loadgen.kill()
        hub.terminate()
        try:
            hub.wait(timeout=15)
        except subprocess.TimeoutExpired:
            hub.kill()
        print(f"hub log folder: {logs}")


if __name__ == "__main__":
    main()
