"""Clients that vanish without closing are noticed; live ones never are.

The hub runs with a ping every second and drops a client silent for 3 s. A vanished client is
simulated without any FIN: a raw socket that never answers, or a client process stopped with
SIGSTOP. Waits only bound how long a test can hang; the only timing checked is that a client is
never dropped before the timeout, which load can only make later.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import rawws
from conftest import start_hub
from lslreader import stream_gone
from test_relay import Client, cmd, list_reply, notice, ok, register

INTERVAL, TIMEOUT = 1, 3
CLOSE_SILENT = 1011
WAIT = 20.0  # longest wait for anything the hub must do


@pytest.fixture
def hub(tmp_path):
    running = start_hub(tmp_path / "hub", args=["--ping-interval", str(INTERVAL),
                                               "--ping-timeout", str(TIMEOUT)])
    try:
        yield running
    finally:
        running.stop()


def raw_text(client, text):
    client.send_frame(rawws.TEXT, text.encode())


def raw_reply(client):
    """The next text frame, answering the hub's pings on the way."""
    while True:
        opcode, payload = client.recv_frame()
        if opcode == rawws.PING:
            client.send_frame(rawws.PONG, payload)
        elif opcode == rawws.TEXT:
            return payload.decode()


def next_notice(client, timeout=WAIT):
    """The next frame that is not a stream announcement, waiting at most timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        frame = client.ws.recv(timeout=max(0.1, deadline - time.monotonic()))
        if '"type": "LSL_Channel"' not in frame:
            return frame


def ask_past_notices(client, id_, value):
    """The reply to a server command, and the frames that arrived before it."""
    client.send(cmd(id_, value))
    before = []
    while True:
        frame = client.recv()
        if f'"id": "{id_}"' in frame:
            return frame, before
        before.append(frame)


def test_silent_client_is_dropped_and_its_group_hears_it(hub):
    controller = Client(hub.url)
    app_id = register(controller, "register_app/CTRL/MC/SC")
    silent = rawws.RawClient("127.0.0.1", hub.port)
    raw_text(silent, cmd("j", f"join_app/{app_id}/PHONE/MP/SP"))
    assert raw_reply(silent) == ok("j", app_id)
    last_frame = time.monotonic()  # before the hub can have answered the frame below
    raw_text(silent, cmd("l", "list_app_memebers"))
    assert controller.recv() == notice("member_online", "PHONE|MP|SP")

    # From here the raw client neither reads nor answers.
    assert next_notice(controller) == notice("member_offline", "PHONE|MP|SP")
    assert time.monotonic() - last_frame >= TIMEOUT
    assert hub.wait_for_log("dropped: no answer to pings for")
    assert controller.ask("m", "list_app_memebers") == list_reply("m", ["CTRL|MC|SC"])

    # What the silent client would have read: its reply, the unanswered pings, then the close.
    opcodes = []
    with pytest.raises(rawws.Closed) as closed:
        while True:
            opcodes.append(silent.recv_frame()[0])
    assert closed.value.code == CLOSE_SILENT
    assert opcodes[0] == rawws.TEXT
    assert opcodes.count(rawws.PING) >= TIMEOUT // INTERVAL - 1
    controller.close()
    silent.close()


DEVICE = textwrap.dedent("""
    import sys, time
    from websockets.sync.client import connect
    from test_native_data import rq_packet
    url, app_id, serial = sys.argv[1:4]
    ws = connect(url, open_timeout=5)
    ws.send('{"type":"cmd","id":"j","value":"join_app/%s/RQ/MS/%s"}' % (app_id, serial))
    ws.recv(timeout=5)
    ws.send('{"type":"cmd","id":"i","value":"native_data_info/RQ/16/10/8/250/24/1"}')
    ws.recv(timeout=5)
    ws.send('{"type":"native_data_start/"}')
    print("streaming", flush=True)
    sequence = 0
    while True:
        packet = rq_packet(sequence, [[sequence] * 8] * 10)
        ws.send('{"type":"native_data/","value":"%s"}' % packet)
        sequence = (sequence + 1) % 65536
        time.sleep(0.04)
""")


def test_stopped_process_is_dropped_and_its_outlets_close(hub):
    controller = Client(hub.url)
    app_id = register(controller, "register_app/CTRL/MC/SC")
    serial = f"STOP{os.getpid()}"
    device = subprocess.Popen([sys.executable, "-c", DEVICE, hub.url, app_id, serial],
                              cwd=os.path.dirname(__file__), stdout=subprocess.PIPE)
    try:
        assert device.stdout.readline() == b"streaming\n"
        assert controller.recv() == notice("member_online", f"RQ|MS|{serial}")
        name = f"EEG-{app_id}-MS-{serial}"
        announced = json.loads(controller.ws.recv(timeout=WAIT))
        assert announced == {"type": "LSL_Channel", "value": name}
        stopped_at = time.monotonic()
        device.send_signal(signal.SIGSTOP)

        assert next_notice(controller) == notice("member_offline", f"RQ|MS|{serial}")
        assert time.monotonic() - stopped_at >= TIMEOUT - INTERVAL
        assert stream_gone(name, timeout=WAIT)
        assert hub.wait_for_log("dropped: no answer to pings for")
    finally:
        device.send_signal(signal.SIGCONT)
        device.kill()
        device.wait()
        controller.close()


BACKLOG = 6 << 20  # below the hub's 8 MiB bound on a client's queue


class SlowReader(rawws.RawClient):
    """Reads at about 1 MiB/s, so a backlog of several MiB takes longer than the timeout, and
    keeps reading (and answering pings) until told to stop."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.stopping = threading.Event()
        self.sock.settimeout(0.2)

    def _read(self, count):
        while len(self.buffer) < count:
            try:
                chunk = self.sock.recv(16 * 1024)
            except socket.timeout:
                if self.stopping.is_set():
                    raise Stopped()
                continue
            if not chunk:
                raise rawws.Closed(None)
            self.buffer += chunk
            time.sleep(len(chunk) / (1 << 20))
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data


class Stopped(Exception):
    pass


def test_live_clients_are_never_dropped(hub):
    """For four timeouts: an idle library client, a raw client that never answers a ping but
    keeps sending frames, a raw client that answers pings but reads a 6 MiB backlog at 1 MiB/s
    (its pongs wait behind the backlog), and a streaming device. The hub's own drops measure
    the four timeouts: one after the other, four members that neither read nor answer join and
    are dropped, while the live ones stay."""
    controller = Client(hub.url)
    app_id = register(controller, "register_app/CTRL/MC/SC")
    idle = Client(hub.url)
    assert idle.ask("j", f"join_app/{app_id}/IDLE/MI/SI") == ok("j", app_id)
    # The device first: its process may take seconds to start on a loaded machine, and the raw
    # clients below are silent until their threads run.
    serial = f"LIVE{os.getpid()}"
    device = subprocess.Popen([sys.executable, "-c", DEVICE, hub.url, app_id, serial],
                              cwd=os.path.dirname(__file__), stdout=subprocess.PIPE)
    members = ["CTRL|MC|SC", "IDLE|MI|SI", f"RQ|MS|{serial}", "TALK|MT|ST", "SLOW|MS|SS"]
    silent = [f"GONE|MG|S{k}" for k in range(4)]
    stop = threading.Event()
    backlog_read = threading.Event()
    failures = []
    gaps = []

    def talk():
        # Frames only; the pings it is sent pile up unread.
        last = time.monotonic()
        try:
            while not stop.wait(0.5):
                raw_text(talker, '{"type":"hello"}')
                now = time.monotonic()
                gaps.append(now - last)
                last = now
        except OSError as error:
            # The last gap is the one that ended in the failed send: a test process starved of
            # the CPU for the timeout is silent to the hub, whatever it meant to send.
            failures.append(f"talker: {error}, longest gap between its frames "
                            f"{max(gaps, default=0):.1f} s, then {time.monotonic() - last:.1f} s "
                            f"to the failed one")

    def read_slowly():
        received = 0
        last = time.monotonic()
        try:
            while True:
                opcode, payload = slow.recv_frame()
                if opcode == rawws.PING:
                    slow.send_frame(rawws.PONG, payload)
                received += len(payload)
                last = time.monotonic()
                if received >= BACKLOG:
                    backlog_read.set()
        except Stopped:
            if received < BACKLOG:
                failures.append(f"slow reader: only {received} bytes read")
        except (rawws.Closed, OSError) as error:
            failures.append(f"slow reader: {error!r} after {received} bytes, "
                            f"{time.monotonic() - last:.1f} s after its last frame")

    def outlive(description):
        """A member that neither reads nor answers joins; returns, with the frames the
        controller got meanwhile, once the hub has dropped it: one timeout of its judging."""
        gone = rawws.RawClient("127.0.0.1", hub.port)
        try:
            raw_text(gone, cmd("j", f"join_app/{app_id}/{description.replace('|', '/')}"))
            assert raw_reply(gone) == ok("j", app_id)
            frames = []
            while notice("member_offline", description) not in frames:
                frames.append(controller.ws.recv(timeout=WAIT))
            return frames
        finally:
            gone.close()

    talker = slow = None
    try:
        assert device.stdout.readline() == b"streaming\n"
        talker = rawws.RawClient("127.0.0.1", hub.port)
        raw_text(talker, cmd("j", f"join_app/{app_id}/TALK/MT/ST"))
        assert raw_reply(talker) == ok("j", app_id)
        slow = SlowReader("127.0.0.1", hub.port, receive_buffer=32 * 1024)
        raw_text(slow, cmd("j", f"join_app/{app_id}/SLOW/MS/SS"))
        assert raw_reply(slow) == ok("j", app_id)
        threads = [threading.Thread(target=talk), threading.Thread(target=read_slowly)]
        for thread in threads:
            thread.start()
        blob = "x" * (512 * 1024)
        for _ in range(BACKLOG // len(blob)):
            controller.send(json.dumps({"type": "blob", "target": "SS", "target_type": "SLOW",
                                        "value": blob}))
        heard = []
        for description in silent:
            heard += outlive(description)
        assert backlog_read.wait(WAIT), failures
        stop.set()
        slow.stopping.set()
        for thread in threads:
            thread.join(timeout=WAIT)
        assert failures == []
        # Nobody heard any live member leave; every member is still there.
        assert [frame for frame in heard if "member_offline" in frame] == [
            notice("member_offline", description) for description in silent]
        for client in (controller, idle):
            reply, notices = ask_past_notices(client, "m", "list_app_memebers")
            assert reply == list_reply("m", members)
            assert [frame for frame in notices
                    if "member_offline" in frame and "GONE|" not in frame] == []
        # The hub dropped the four silent members and nobody else.
        log = hub.log_text()
        assert "does not read" not in log
        dropped = [line for line in log.splitlines() if "dropped" in line]
        assert all("no answer to pings" in line for line in dropped), dropped
        assert len([line for line in dropped if "Client dropped" not in line]) == len(silent), \
            dropped
    finally:
        stop.set()
        if slow is not None:
            slow.stopping.set()
        device.kill()
        device.wait()
        for client in (controller, idle, talker, slow):
            if client is not None:
                client.close()


def test_accepted_connections_have_tcp_keepalive(hub):
    """The second line: the kernel probes an idle connection after 30 s and gives up on one
    whose data stays unacknowledged for 60 s."""
    client = Client(hub.url)
    try:
        client.ask("l", "list_app")
        port = client.ws.socket.getsockname()[1]
        # The hub's side of this connection: local port the hub's, peer port the client's.
        # While a frame is unacknowledged ss shows the retransmission timer instead, so ask
        # until the connection is idle.
        deadline = time.monotonic() + WAIT
        while True:
            shown = subprocess.run(["ss", "-tno", "state", "established",
                                    f"( sport = :{hub.port} and dport = :{port} )"],
                                   capture_output=True, text=True, check=True).stdout
            if "timer:(keepalive," in shown or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert "timer:(keepalive," in shown, shown
        keepalive = shown.split("timer:(keepalive,", 1)[1].split(",", 1)[0]
        assert keepalive.endswith("sec") and 20 < float(keepalive[:-3]) <= 30, shown
    finally:
        client.close()
