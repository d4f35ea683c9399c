"""What one client can make the hub hold, and how it stops, against the real binary.

Each test drives one kind of abuse with fixed counts and checks the hub's answer: a close code,
a refusal, or that everyone else is still served. Waits only bound how long a test can hang;
no figure is compared with the clock.
"""
import asyncio
import json
import resource
import socket
import subprocess
import threading
import time

import pytest
import websockets
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

import rawws
from bounds import (CLOSE_FULL, CLOSE_GOING_AWAY, CLOSE_SLOW_READER, CLOSE_TOO_BIG,
                    MAX_APPS, MAX_CONNECTIONS, MAX_FRAME_BYTES, MAX_MEMBERS_PER_GROUP,
                    MAX_MESSAGE_BYTES, MAX_PENDING_PER_SENDER, MAX_QUEUED_BYTES,
                    REFUSED_MEMBERS, REFUSED_PENDING)
from conftest import ask_to_stop, start_hub
from test_relay import (PROBE_REPLY, Client, clients, cmd, command, fail, group,  # noqa: F401
                        notice, ok, register, result, trio)

STOP_WAIT = 15.0  # longest wait for the hub to end after SIGTERM before the test gives up
LONGEST_TIMEOUT = ',"timeout":60000'  # a command's longest deadline, in its message's form


def raw_client(hub, **options):
    return rawws.RawClient("127.0.0.1", hub.port, **options)


def still_served(hub):
    """A fresh client gets its list_app answer."""
    probe = Client(hub.url)
    try:
        answer = probe.ask("alive", "list_app")
        assert answer.startswith('{\n    "id": "alive",\n    "type": "result_ok"'), answer
    finally:
        probe.close()


def until_closed(client):
    """The close code a raw client gets once the hub closes it; None when the connection ends
    without a close frame, "open" when the hub neither sends nor closes within the wait."""
    try:
        return client.drain_until_closed()[0]
    except socket.timeout:
        return "open"
    except OSError:
        return None


def pair(first, second):
    """Two clients in one group of device type T: first registers, second joins."""
    owner, member = first(), second()
    app_id = register(owner, "register_app/T/MA/SA")
    assert member.ask("j", "join_app/" + app_id + "/T/MB/SB") == ok("j", app_id)
    assert owner.recv() == notice("member_online", "T|MB|SB")
    return app_id, owner, member


def typed(target, size):
    return ('{"type":"data","target":"' + target + '","target_type":"T","value":"'
            + "v" * size + '"}')


def close_code_seen(client):
    """The close code a websockets client received, once its connection has ended."""
    try:
        while True:
            client.ws.recv(timeout=STOP_WAIT)
    except ConnectionClosed:
        pass
    except TimeoutError:
        return None
    return client.ws.close_code


def terminate(hub):
    """Sends SIGTERM; returns the exit code, or None when the hub is still running after the
    wait (it is then killed by the fixture)."""
    ask_to_stop(hub.process)
    try:
        return hub.process.wait(timeout=STOP_WAIT)
    except subprocess.TimeoutExpired:
        return None


@pytest.fixture(autouse=True)
def enough_descriptors():
    """The connection tests hold more sockets than the usual soft limit; the hub inherits it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, max(soft, 4 * MAX_CONNECTIONS + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


# --- incoming size ---------------------------------------------------------------------------

def test_endless_fragmented_message_is_closed_with_1009(hub):
    # Fragments keep coming until the hub closes or twice the limit has been sent.
    bad = raw_client(hub, timeout=STOP_WAIT)
    fragment = b"x" * (64 << 10)
    bad.send_frame(rawws.TEXT, fragment, fin=False)
    try:
        for _ in range(2 * MAX_MESSAGE_BYTES // len(fragment)):
            bad.send_frame(rawws.CONTINUATION, fragment, fin=False)
    except OSError:
        pass  # the hub closed while fragments were still on their way
    assert until_closed(bad) == CLOSE_TOO_BIG
    still_served(hub)


@pytest.mark.parametrize("opcode", [rawws.TEXT, rawws.BINARY], ids=["text", "binary"])
def test_frame_past_the_limit_is_closed_with_1009(hub, opcode):
    bad = raw_client(hub, timeout=STOP_WAIT)
    bad.send_large(opcode, 2 * MAX_FRAME_BYTES)
    assert until_closed(bad) == CLOSE_TOO_BIG
    still_served(hub)


def padded_command(command_id, size):
    """A list_app command of exactly size bytes, padded with a field the hub ignores."""
    head = '{"type":"cmd","id":"' + command_id + '","value":"list_app","pad":"'
    return (head + "p" * (size - len(head) - 2) + '"}').encode()


def test_max_message_size_from_the_command_line(tmp_path):
    hub = start_hub(tmp_path / "hub", args=["--max-message-size", "4096"])
    try:
        inside = raw_client(hub)
        inside.send_frame(rawws.TEXT, padded_command("inside", 4000))
        assert '"id": "inside"' in inside.recv_text()
        past = raw_client(hub, timeout=STOP_WAIT)
        past.send_frame(rawws.TEXT, padded_command("past", 5000))
        assert until_closed(past) == CLOSE_TOO_BIG
        still_served(hub)
    finally:
        hub.stop()


def test_stop_after_a_frame_just_inside_the_limit(hub):
    # Such a frame is logged; neither the log file nor the window may take it whole.
    watcher = Client(hub.url)
    sender = raw_client(hub)
    sender.send_large(rawws.TEXT, MAX_FRAME_BYTES - 4096)
    sender.send_frame(rawws.TEXT, b'{"type":"cmd","id":"after","value":"list_app"}')
    assert '"id": "after"' in sender.recv_text()
    assert terminate(hub) == 0
    assert close_code_seen(watcher) == CLOSE_GOING_AWAY
    longest = max((len(line) for line in hub.log_text().splitlines()), default=0)
    assert longest < 4096


# --- slow readers and backlogs ----------------------------------------------------------------

def test_member_that_never_reads_is_closed_and_the_group_keeps_going(hub, clients):
    app_id, sender, reader = pair(clients, clients)
    stuck = raw_client(hub, receive_buffer=4096, timeout=STOP_WAIT)
    stuck.send_frame(rawws.TEXT, ('{"type":"cmd","id":"j","value":"join_app/' + app_id
                                  + '/T/MS/SS"}').encode())
    assert sender.recv() == reader.recv() == notice("member_online", "T|MS|SS")

    message = typed("SS", 4000)
    for _ in range(4 * MAX_QUEUED_BYTES // len(message)):
        sender.send(message)
    to_reader = typed("SB", 10)
    sender.send(to_reader)
    # The stuck member is dropped while the flood is still on its way.
    assert reader.recv() == notice("member_offline", "T|MS|SS")
    assert reader.recv() == to_reader
    # The hub may also drop the connection outright when not even its close frame fits.
    assert until_closed(stuck) in (CLOSE_SLOW_READER, None)
    assert sender.recv() == notice("member_offline", "T|MS|SS")


def test_stop_right_after_many_relayed_messages(hub):
    # Each relayed message writes a window-log line; the window must not fall behind so far
    # that the process cannot stop.
    app_id, sender, reader = pair(lambda: Client(hub.url), lambda: Client(hub.url))
    count = 50000
    message = typed("SB", 20)
    received = []
    drain = threading.Thread(target=lambda: received.extend(reader.ws.recv(timeout=30)
                                                            for _ in range(count)))
    drain.start()
    for _ in range(count):
        sender.send(message)
    drain.join()
    assert len(received) == count
    assert terminate(hub) == 0
    assert close_code_seen(sender) == CLOSE_GOING_AWAY


# --- what one client can make the hub keep ----------------------------------------------------

def test_pending_commands_per_sender_are_bounded(clients):
    app_id, sender, receiver = pair(clients, clients)
    for number in range(MAX_PENDING_PER_SENDER):
        # The longest timeout: none of these may expire and give way while the test runs.
        sent = command(f"c{number}", "SB", "T", LONGEST_TIMEOUT)
        sender.send(sent)
        assert receiver.recv() == sent
    over = command("over", "SB", "T")
    sender.send(over)
    assert sender.recv() == fail("over", REFUSED_PENDING)
    receiver.assert_quiet()
    done = result("result_ok", "c0")  # an answered command frees its place
    receiver.send(done)
    assert sender.recv() == done
    sender.send(over)
    assert receiver.recv() == over


def test_a_member_whose_receiver_never_answers_is_not_locked_out(clients):
    app_id, sender, receiver = pair(clients, clients)
    count = MAX_PENDING_PER_SENDER + 76
    sent = [command(f"c{number}", "SB", "T", ',"timeout":100') for number in range(count)]
    for text in sent:
        sender.send(text)
    # Past the bound a command is refused, or forwarded when an expired one gives way; which
    # depends on how fast they went. The probe's answer comes after every refusal, and after
    # the hub has forwarded every command that was not refused.
    sender.send(cmd("probe", "list_app_memebers/"))
    refused = []
    while (frame := sender.recv()) != PROBE_REPLY:
        refused.append(frame)
    refused_ids = [json.loads(frame)["id"] for frame in refused]
    assert refused == [fail(id, REFUSED_PENDING) for id in refused_ids]
    passed_on = [receiver.recv() for _ in range(count - len(refused))]
    assert passed_on == [text for number, text in enumerate(sent)
                         if f"c{number}" not in refused_ids]
    assert passed_on[:MAX_PENDING_PER_SENDER] == sent[:MAX_PENDING_PER_SENDER]
    receiver.assert_quiet()

    time.sleep(0.1)  # every deadline has come: each was set before the probe was answered
    last = command("last", "SB", "T", ',"timeout":100')
    sender.send(last)
    assert receiver.recv() == last
    sender.assert_quiet()


def run_async(coroutine):
    return asyncio.run(coroutine)


async def ask_async(ws, id, value):
    await ws.send(json.dumps({"type": "cmd", "id": id, "value": value}))
    while True:
        answer = await asyncio.wait_for(ws.recv(), 10)
        if '"id": "' + id + '"' in answer:
            return answer


def test_members_per_group_are_bounded(hub):
    async def scenario():
        owner = await websockets.connect(hub.url, max_queue=None)
        app_id = json.loads(await ask_async(owner, "r", "register_app/T/M0/S0"))["value"]
        members = [owner]
        for number in range(1, MAX_MEMBERS_PER_GROUP):
            member = await websockets.connect(hub.url, max_queue=None)
            members.append(member)
            await ask_async(member, "j", f"join_app/{app_id}/T/M{number}/S{number}")
        extra = await websockets.connect(hub.url)
        answer = await ask_async(extra, "x", f"join_app/{app_id}/T/MX/SX")
        listed = await ask_async(owner, "l", "list_app_memebers")
        for ws in members + [extra]:
            await ws.close()
        return answer, listed
    answer, listed = run_async(scenario())
    assert json.loads(answer) == {"id": "x", "type": "result_fail", "value": REFUSED_MEMBERS}
    assert len(json.loads(listed)["value"]) == MAX_MEMBERS_PER_GROUP


def test_application_entries_are_bounded(hub):
    # Each client registers its own device type, so each makes a new entry; the entries stay
    # after their clients leave. Past the bound the oldest entry without members makes room.
    async def register_one(number, limiter):
        async with limiter:
            async with websockets.connect(hub.url) as ws:
                return json.loads(await ask_async(ws, "r", f"register_app/T{number}/M/S"))

    async def scenario():
        limiter = asyncio.Semaphore(32)
        answers = await asyncio.gather(*(register_one(n, limiter) for n in range(MAX_APPS)))
        async with websockets.connect(hub.url) as ws:
            before = json.loads(await ask_async(ws, "b", "list_app"))["value"]
            extra = json.loads(await ask_async(ws, "x", "register_app/EXTRA/M/S"))
            after = json.loads(await ask_async(ws, "l", "list_app"))["value"]
            rejoin = json.loads(await ask_async(ws, "j", f"join_app/{before[0]}/T/M/S"))
        return answers, before, extra, after, rejoin
    answers, before, extra, after, rejoin = run_async(scenario())
    assert all(answer["type"] == "result_ok" for answer in answers)
    assert sorted(before) == sorted(answer["value"] for answer in answers)
    assert extra["type"] == "result_ok"
    assert after == before[1:] + [extra["value"]]
    assert rejoin == {"id": "j", "type": "result_fail", "value": "invalid join appid"}
    # Thousands of list changes must not have queued up for the window.
    assert terminate(hub) == 0


def test_connections_are_bounded(hub):
    sockets = []
    try:
        for _ in range(MAX_CONNECTIONS):
            sockets.append(raw_client(hub))
        refused = None
        try:
            extra = raw_client(hub)
            sockets.append(extra)
            extra.send_frame(rawws.TEXT, b'{"type":"cmd","id":"1","value":"list_app"}')
            extra.recv_text()
        except rawws.Closed as closed:
            refused = closed.code
        assert refused == CLOSE_FULL
        for client in sockets[:16]:
            client.close()
        sockets = sockets[16:]
        still_served(hub)
    finally:
        for client in sockets:
            client.close()


# --- stopping ---------------------------------------------------------------------------------

def test_stop_under_load_closes_every_client_with_1001(hub):
    idle = [Client(hub.url) for _ in range(6)]
    sender = Client(hub.url)
    app_id = register(sender, "register_app/T/MA/SA")
    stuck = raw_client(hub, receive_buffer=4096)
    stuck.send_frame(rawws.TEXT, ('{"type":"cmd","id":"j","value":"join_app/' + app_id
                                  + '/T/MS/SS"}').encode())
    assert sender.recv() == notice("member_online", "T|MS|SS")
    devices = [Client(hub.url) for _ in range(2)]
    for number, device in enumerate(devices):
        register(device, f"register_app/RQ/MD/SD{number}")
        device.send('{"type":"cmd","id":"i","value":"native_data_info/RQ/16/10/8/250/24/1.0"}')
        device.recv()
        device.send('{"type":"native_data_start/"}')
    message = typed("SS", 4000)
    for _ in range(MAX_QUEUED_BYTES // len(message)):
        sender.send(message)
    assert terminate(hub) == 0
    for client in idle + devices:
        assert close_code_seen(client) == CLOSE_GOING_AWAY


# --- command results --------------------------------------------------------------------------

def test_only_the_chosen_member_may_answer(trio):
    app_id, a, b, c = trio  # c1 is pending from a, forwarded to b
    foreign = result("result_ok", "c1")
    c.send(foreign)
    assert c.recv() == fail("c1", "Invalid cmd id => " + foreign)
    a.assert_quiet()
    answer = result("result_ok", "c1")
    b.send(answer)
    assert a.recv() == answer
