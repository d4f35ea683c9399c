"""The relay protocol against the real hub, with independent websockets clients.

Every reply, notice and relayed frame is compared byte for byte. A client that must have
received nothing sends a probe command: frames are handled one at a time in arrival order, so
whatever an earlier frame caused has reached the client before the probe's reply.
"""
import re
import time

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect


ID_PATTERN = re.compile(r"\d{14}")


def escaped(text):
    """A received frame as it appears quoted inside a reply's "value"."""
    return text.replace("\\", "\\\\").replace('"', '\\"')


def reply(id, type, value):
    return ('{\n    "id": "' + id + '",\n    "type": "' + type + '",\n'
            '    "value": "' + escaped(value) + '"\n}\n')


def ok(id, value):
    return reply(id, "result_ok", value)


def fail(id, value):
    return reply(id, "result_fail", value)


def list_reply(id, values):
    if not values:
        return '{\n    "id": "' + id + '",\n    "type": "result_ok",\n    "value": [\n    ]\n}\n'
    lines = ",\n".join('        "' + value + '"' for value in values)
    return ('{\n    "id": "' + id + '",\n    "type": "result_ok",\n    "value": [\n'
            + lines + '\n    ]\n}\n')


def notice(type, value):
    return '{\n    "type": "' + type + '",\n    "value": "' + value + '"\n}\n'


def cmd(id, value):
    return '{"type":"cmd","id":"' + id + '","value":"' + value + '"}'


def command(id, target, target_type, extra=""):
    return ('{"type":"cmd","id":"' + id + '","target":"' + target + '","target_type":"'
            + target_type + '"' + extra + '}')


def result(type, id):
    return '{"type":"' + type + '","id":"' + id + '","value":"done"}'


PROBE_REPLY = '{\n    "id": "probe",\n    "type": "result_ok",\n    "value": [\n    ]\n}\n'


class Client:
    def __init__(self, url):
        self.ws = connect(url, open_timeout=5)

    def send(self, text):
        self.ws.send(text)

    def recv(self):
        # RQ and KZRT members own an LSL bridge; one that leaves before streaming still opens
        # and announces its streams as it closes. Those announcements arrive whenever the push
        # thread gets to them and are not what these tests are about.
        while True:
            frame = self.ws.recv(timeout=5)
            if '"type": "LSL_Channel"' not in frame:
                return frame

    def ask(self, id, value):
        self.send(cmd(id, value))
        return self.recv()

    def assert_quiet(self):
        self.send(cmd("probe", "list_app_memebers/"))
        assert self.recv() == PROBE_REPLY

    def close(self):
        self.ws.close()


@pytest.fixture
def clients(hub):
    opened = []

    def open_client():
        client = Client(hub.url)
        opened.append(client)
        return client

    yield open_client
    for client in opened:
        client.close()


def register(client, value):
    answer = client.ask("r", value)
    match = re.fullmatch(r'\{\n    "id": "r",\n    "type": "result_ok",\n    "value": "(.*)"\n\}\n',
                         answer)
    assert match, answer
    return match.group(1)


@pytest.fixture
def group(clients):
    """A registered RQ member a (serial SA) and a KZRT member b (serial SB) of one group."""
    a, b = clients(), clients()
    app_id = register(a, "register_app/RQ/MA/SA")
    assert b.ask("j", "join_app/" + app_id + "/KZRT/MB/SB") == ok("j", app_id)
    assert a.recv() == notice("member_online", "KZRT|MB|SB")
    return app_id, a, b


@pytest.fixture
def trio(group, clients):
    """The group with a third member c (KZRT, serial SC), and command c1 pending from a to b."""
    app_id, a, b = group
    c = clients()
    assert c.ask("j", "join_app/" + app_id + "/KZRT/MC/SC") == ok("j", app_id)
    assert a.recv() == b.recv() == notice("member_online", "KZRT|MC|SC")
    c1 = command("c1", "SB", "KZRT")
    a.send(c1)
    assert b.recv() == c1
    return app_id, a, b, c


# --- server commands ------------------------------------------------------------------------

def test_server_commands_before_any_registration(clients):
    client = clients()
    assert client.ask("1", "list_app") == (
        '{\n    "id": "1",\n    "type": "result_ok",\n    "value": [\n    ]\n}\n')
    client.send('{"type":"cmd","id":7,"value":"list_app"}')
    assert client.recv() == '{\n    "id": "",\n    "type": "result_ok",\n    "value": [\n    ]\n}\n'
    assert client.ask("2", "list_app_memebers") == (
        '{\n    "id": "2",\n    "type": "result_fail",\n    "value": "Please register or join"\n}\n')
    assert client.ask("3", "list_app_memebers/") == list_reply("3", [])
    assert client.ask("4", "register_app/RQ/M1") == fail("4", "unknown cmd")
    assert client.ask("5", "join_app/RQ_20261214170509/KZRT/M2") == fail("5", "unknown cmd")
    assert client.ask("6", "join_app/RQ_20261214170509/KZRT/M2/S2") == (
        fail("6", "invalid join appid"))
    assert client.ask("7", "list_app ") == fail("7", "unknown cmd")
    assert client.ask("8", "List_app") == fail("8", "unknown cmd")
    assert client.ask("9", "native_data_info/XYZ/1/2/3/4/5/6") == fail("9", "unknown cmd")
    assert client.ask("10", "native_data_info/RQ/16/10/8/250/24") == fail("10", "unknown cmd")
    client.send('{"type":"cmd","id":"11","value":42}')
    assert client.recv() == fail("11", "unknown cmd")
    client.send('{"type":"cmd","id":"12","value":"list_app","target":{},"target_type":false}')
    assert client.recv() == list_reply("12", [])


@pytest.mark.parametrize("text", [
    "hello", "", "42", '"list_app"', "null", "[1, 2", '{"type":"cmd"} {}',
    "[" * 2000 + "]" * 2000,
    '[{"type":"cmd","id":"1","value":"list_app"}]',
    '{"type":"hello"}', '{"type":"native_data/x","value":"AAAA"}',
])
def test_frames_that_are_never_answered(clients, text):
    stranger = clients()
    member = clients()
    register(member, "register_app/QUIET/M/S")
    stranger.send(text)
    stranger.assert_quiet()
    member.send(text)
    member.assert_quiet()


def test_invalid_utf8_is_refused_by_the_transport(clients):
    bad = clients()
    bad.ws.send(b'{"type":"cmd","id":"1","value":"list_app\xff"}', text=True)
    with pytest.raises(ConnectionClosed):
        bad.recv()
    assert bad.ws.close_code == 1007
    assert clients().ask("1", "list_app") == list_reply("1", [])


def test_register_join_and_list(clients):
    first, second, stranger = clients(), clients(), clients()
    app_id = register(first, "register_app/RQ/M1/S1")
    assert app_id.startswith("RQ_") and ID_PATTERN.fullmatch(app_id[3:])
    assert first.ask("2", "register_app/RQ/M1/S1") == ok("2", app_id)
    assert first.ask("3", "register_app/KZRT/M9/S9") == ok("3", app_id)

    join = "join_app/" + app_id + "/KZRT/M2/S2"
    assert second.ask("4", join) == ok("4", app_id)
    assert first.recv() == notice("member_online", "KZRT|M2|S2")
    assert second.ask("5", join) == ok("5", app_id)

    members = ["RQ|M1|S1", "KZRT|M2|S2"]
    assert first.ask("6", "list_app_memebers") == list_reply("6", members)
    assert second.ask("7", "list_app_memebers") == list_reply("7", members)
    assert stranger.ask("8", "list_app_memebers/" + app_id) == list_reply("8", members)
    assert stranger.ask("9", "list_app_memebers/" + app_id + "/extra/") == (
        list_reply("9", members))
    assert stranger.ask("10", "list_app") == list_reply("10", [app_id])

    other = clients()
    other_id = register(other, "register_app/DEV/M3/S3")
    assert stranger.ask("11", "list_app") == list_reply("11", [app_id, other_id])
    assert first.ask("12", "join_app/" + other_id + "/RQ/M1/S1") == (
        fail("12", "invalid join, old appid is: " + app_id))
    for client in (first, second, stranger, other):
        client.assert_quiet()


def test_leaving_members_are_announced_and_the_app_stays(clients):
    first, second, third = clients(), clients(), clients()
    app_id = register(first, "register_app/RQ/M1/S1")
    assert second.ask("j", "join_app/" + app_id + "/KZRT/M2/S2") == ok("j", app_id)
    assert third.ask("j", "join_app/" + app_id + "/KZRT/M3/S3") == ok("j", app_id)
    assert first.recv() == notice("member_online", "KZRT|M2|S2")
    assert first.recv() == notice("member_online", "KZRT|M3|S3")
    assert second.recv() == notice("member_online", "KZRT|M3|S3")

    second.close()
    assert first.recv() == notice("member_offline", "KZRT|M2|S2")
    assert third.recv() == notice("member_offline", "KZRT|M2|S2")
    first.close()
    assert third.recv() == notice("member_offline", "RQ|M1|S1")
    third.close()

    later = clients()
    assert later.ask("1", "list_app") == list_reply("1", [app_id])
    assert later.ask("2", "list_app_memebers/" + app_id) == list_reply("2", [])
    assert later.ask("3", "join_app/" + app_id + "/KZRT/M4/S4") == ok("3", app_id)
    assert later.ask("4", "list_app_memebers") == list_reply("4", ["KZRT|M4|S4"])


def test_typed_messages_are_forwarded_verbatim_and_never_answered(clients):
    first, second, third, stranger = clients(), clients(), clients(), clients()
    app_id = register(first, "register_app/RQ/M1/S1")
    assert second.ask("j", "join_app/" + app_id + "/KZRT/M2/S2") == ok("j", app_id)
    assert third.ask("j", "join_app/" + app_id + "/KZRT/M3/S3") == ok("j", app_id)
    first.recv(), first.recv(), second.recv()

    to_third = '{ "value" : "é\\n", "type":"ping", "target":"S3","target_type":"KZRT" }'
    first.send(to_third)
    assert third.recv() == to_third
    any_kzrt = '{"type":"ping","target_type":"KZRT"}'
    third.send(any_kzrt)
    assert second.recv() == any_kzrt
    first.send('{"type":"ping","target":"S9","target_type":"KZRT"}')
    stranger.send('{"type":"ping","target":"S2","target_type":"KZRT"}')
    for client in (first, second, third, stranger):
        client.assert_quiet()


def test_registration_key_reattaches_without_membership(clients):
    owner, other, again = clients(), clients(), clients()
    app_id = register(owner, "register_app/RQ/M1/S1")
    other_id = register(other, "register_app/DEV/M2/S2")
    stamp = app_id[len("RQ_"):]

    assert again.ask("1", "register_app/RQ/M/" + stamp) == ok("1", app_id)
    assert again.ask("2", "list_app_memebers") == fail("2", "Please register or join")
    assert again.ask("3", "join_app/" + app_id + "/RQ/X/" + stamp) == ok("3", app_id)
    assert again.ask("4", "join_app/" + other_id + "/RQ/X/" + stamp) == (
        fail("4", "invalid join, old appid is: " + app_id))
    assert again.ask("5", "list_app_memebers") == fail("5", "Please register or join")
    owner.assert_quiet()
    assert owner.ask("6", "list_app_memebers") == list_reply("6", ["RQ|M1|S1"])


def test_two_registrations_in_one_second_share_a_group(clients):
    for _ in range(5):
        # Start just after a second boundary, so both land in the same second.
        time.sleep(1.02 - time.time() % 1.0)
        first, second = clients(), clients()
        # The second registers only once the first is answered: whichever frame the hub
        # reads first creates the group, so sending both at once would race.
        first.send(cmd("1", "register_app/SAME/M1/S1"))
        first_reply = first.recv()
        second.send(cmd("2", "register_app/SAME/M2/S2"))
        second_reply = second.recv()
        first_id = first_reply.split('"value": "')[1].split('"')[0]
        if second_reply != ok("2", first_id):
            continue  # the clock turned over between the two; try again
        assert first_reply == ok("1", first_id)
        assert first.recv() == notice("member_online", "SAME|M2|S2")
        assert second.ask("3", "list_app_memebers") == list_reply("3", ["SAME|M1|S1", "SAME|M2|S2"])
        assert first.ask("4", "list_app").count(first_id) == 1
        return
    pytest.fail("no two registrations landed in the same second")


# --- command relay --------------------------------------------------------------------------

@pytest.mark.parametrize("timeout", ['', ',"timeout":3000', ',"timeout":-1', ',"timeout":0',
                                     ',"timeout":70000', ',"timeout":"3000"', ',"timeout":2.5'])
def test_command_round_trip(group, timeout):
    app_id, a, b = group
    c1 = command("c1", "SB", "KZRT", timeout + ',"value":"beep"')
    a.send(c1)
    assert b.recv() == c1
    done = result("result_ok", "c1")
    b.send(done)
    assert a.recv() == done

    a.send(c1)  # the id is free again
    assert b.recv() == c1
    refused = result("result_fail", "c1")
    b.send(refused)
    assert a.recv() == refused
    a.assert_quiet()
    b.assert_quiet()


def test_duplicate_id_is_refused_within_the_group_only(group, clients):
    app_id, a, b = group
    c1 = command("c1", "SB", "KZRT")
    a.send(c1)
    assert b.recv() == c1
    again = command("c1", "SA", "")
    b.send(again)
    assert b.recv() == fail("c1", "duplicated cmd id => " + again)
    a.assert_quiet()

    c, d = clients(), clients()
    other_id = register(c, "register_app/DEV/MC/SC")
    assert d.ask("j", "join_app/" + other_id + "/DEV/MD/SD") == ok("j", other_id)
    assert c.recv() == notice("member_online", "DEV|MD|SD")
    theirs = command("c1", "SD", "DEV")
    c.send(theirs)
    assert d.recv() == theirs


def test_result_that_is_not_pending(group):
    app_id, a, b = group
    a.send(command("c9", "S9", "KZRT"))  # no member qualifies: nothing is pending
    a.send(command("c8", "SA", "RQ"))    # only the sender itself qualifies
    a.assert_quiet()
    b.assert_quiet()
    late = result("result_ok", "c9")
    b.send(late)
    assert b.recv() == fail("c9", "Invalid cmd id => " + late)


def test_sender_offline_ends_its_commands(trio):
    app_id, a, b, c = trio
    a.close()
    assert b.recv() == notice("member_offline", "RQ|MA|SA")
    assert c.recv() == notice("member_offline", "RQ|MA|SA")
    late = result("result_ok", "c1")
    b.send(late)
    assert b.recv() == fail("c1", "Invalid cmd id => " + late)
    reuse = command("c1", "SB", "")
    c.send(reuse)
    assert b.recv() == reuse


def test_receiver_offline_keeps_the_command_pending(trio):
    app_id, a, b, c = trio
    b.close()
    assert a.recv() == notice("member_offline", "KZRT|MB|SB")
    assert c.recv() == notice("member_offline", "KZRT|MB|SB")
    to_c = command("c1", "SC", "KZRT")
    a.send(to_c)
    assert a.recv() == fail("c1", "duplicated cmd id => " + to_c)
    c.assert_quiet()
    from_c = result("result_ok", "c1")  # only b, which has gone, could answer c1
    c.send(from_c)
    assert c.recv() == fail("c1", "Invalid cmd id => " + from_c)
    a.assert_quiet()

    to_c = command("c2", "SC", "")
    a.send(to_c)
    assert c.recv() == to_c
    own = result("result_fail", "c2")  # nor may the sender answer its own command
    a.send(own)
    assert a.recv() == fail("c2", "Invalid cmd id => " + own)
    c.send(own)
    assert a.recv() == own


@pytest.mark.parametrize("text,id", [
    (command("c1", "SB", "KZRT"), "c1"),
    (command("c2", "", "KZRT"), "c2"),
    (result("result_ok", "c1"), "c1"),
    ('{"type":"result_fail","id":3}', ""),
])
def test_non_member_commands_and_results_are_refused(group, clients, text, id):
    app_id, a, b = group
    stranger = clients()
    stranger.send(text)
    assert stranger.recv() == fail(id, "Please register or join")
    a.assert_quiet()
    b.assert_quiet()


def test_result_from_another_group_with_a_colliding_key(group, clients):
    # A device type spelling "<id>|X" gives a group whose command keys can equal the first
    # group's: the result is refused and the command stays pending.
    app_id, a, b = group
    c = clients()
    crafted = register(c, "register_app/" + app_id + "|X/MC/SC")
    assert crafted.startswith(app_id + "|X_")
    colliding = crafted[len(app_id) + 1:] + "|c1"

    to_b = command(colliding, "SB", "KZRT")
    a.send(to_b)
    assert b.recv() == to_b
    intruder = result("result_ok", "c1")
    c.send(intruder)
    assert c.recv() == fail("c1", "Invalid responser => " + intruder)
    a.assert_quiet()
    genuine = result("result_ok", colliding)
    b.send(genuine)
    assert a.recv() == genuine
