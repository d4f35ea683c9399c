"""Apps of one group send events over the relay and sync their clocks with the hub; a recorder
(a pylsl inlet) reads the group's events stream: a stamped event carries the given time, an
unstamped one its arrival time, a refused one never arrives, two members share one stream, the
stream keeps its name and source id when its group empties and comes back, and every event
answered before the hub stops or the group empties reaches an inlet that is connected."""
import json
import time

import pylsl
import pytest
from websockets.sync.client import connect

from conftest import ask_to_stop
from lslreader import inlet, pull, stream_gone, wait_consumers

# Device types below are used by no other test file: a stream name holds the application id,
# which is the device type and the registration's second.


class App:
    def __init__(self, hub):
        self.hub = hub
        self.ws = connect(hub.url, open_timeout=5)

    def command(self, id_, value):
        self.ws.send(json.dumps({"type": "cmd", "id": id_, "value": value}))
        return json.loads(self.ws.recv(timeout=5))

    def recv(self, timeout=10.0):
        return json.loads(self.ws.recv(timeout=timeout))

    def close(self):
        self.ws.close()


@pytest.fixture
def apps(hub):
    made = []

    def make():
        made.append(App(hub))
        return made[-1]
    yield make
    for app in made:
        app.close()


def open_group(apps, device_type):
    """A registered app and a second that joined; the stream opened by a first event and
    announced to both; an inlet connected to it. Returns (first, second, app id, inlet)."""
    first = apps()
    reply = first.command("r", f"register_app/{device_type}/M/A")
    assert reply["type"] == "result_ok", reply
    app_id = reply["value"]
    second = apps()
    assert second.command("j", f"join_app/{app_id}/{device_type}/M/B")["type"] == "result_ok"
    assert first.recv() == {"type": "member_online", "value": f"{device_type}|M|B"}
    # The stream opens at the group's first event; no recorder can read that one.
    assert first.command("e0", "event//opening")["type"] == "result_ok"
    name = f"EVENTS-{app_id}"
    assert first.recv() == {"type": "LSL_Channel", "value": name}
    assert second.recv() == {"type": "LSL_Channel", "value": name}
    stream = inlet(name)
    wait_consumers(first.hub, name)
    return first, second, app_id, stream


def test_stream_description_and_log(hub, apps):
    first, _, app_id, stream = open_group(apps, "EVD")
    info = stream.info(5.0)
    assert (info.name(), info.type(), info.source_id()) == (
        f"EVENTS-{app_id}", "Markers", f"{app_id}-events")
    assert (info.channel_count(), info.channel_format(), info.nominal_srate()) == (
        2, pylsl.cf_string, 0.0)
    channels = info.desc().child("channels")
    labels = []
    channel = channels.child("channel")
    while not channel.empty():
        labels.append(channel.child_value("label"))
        channel = channel.next_sibling()
    assert labels == ["event", "sender"]
    assert info.desc().child_value("application") == app_id
    # The log names the stream and its recorder, as for a device's streams.
    assert hub.wait_for_log(f"App {app_id} events stream EVENTS-{app_id} opened")
    assert first.command("e1", "event//seen")["type"] == "result_ok"
    assert hub.wait_for_log(f"App {app_id} stream EVENTS-{app_id} consumer connected")


def test_clock_sync_gives_the_offset_to_the_hub_clock(hub, apps):
    app = apps()
    # An app whose clock runs 12.345 s behind the LSL clock of this machine.
    t1 = pylsl.local_clock() - 12.345
    reply = app.command("s", f"clock_sync/{t1!r}")
    t4 = pylsl.local_clock() - 12.345
    assert reply["type"] == "result_ok", reply
    echoed, t2, t3 = reply["value"].split("/")
    assert echoed == repr(t1)
    t2, t3 = float(t2), float(t3)
    assert t1 + 12.345 <= t2 + 1e-6 and t2 <= t3 and t3 <= t4 + 12.345 + 1e-6
    offset = ((t2 - t1) + (t3 - t4)) / 2
    round_trip = (t4 - t1) - (t3 - t2)
    assert abs(offset - 12.345) <= round_trip / 2 + 1e-5
    assert app.command("s2", "clock_sync/now") == {
        "id": "s2", "type": "result_fail", "value": "invalid clock_sync: time is not a number"}


def test_stamped_unstamped_and_refused_events(apps):
    first, _, _, stream = open_group(apps, "EVS")
    happened = pylsl.local_clock() - 0.25
    stamped = first.command("e1", f"event/{happened:.6f}/stimulus shown")
    assert stamped == {"id": "e1", "type": "result_ok", "value": f"{happened:.6f}"}
    refused = first.command("e2", "event/nan/never")
    assert refused == {"id": "e2", "type": "result_fail",
                       "value": "invalid event: time is not a number"}
    too_old = first.command("e3", f"event/{happened - 61:.6f}/never")
    assert too_old == {"id": "e3", "type": "result_fail",
                       "value": "invalid event: time more than 60 s in the past"}
    before = pylsl.local_clock()
    unstamped = first.command("e4", "event//button/left")
    after = pylsl.local_clock()
    assert unstamped["type"] == "result_ok", unstamped

    samples, stamps = pull(stream, 2)
    assert samples == [["stimulus shown", "EVS|M|A"], ["button/left", "EVS|M|A"]]
    assert stamps[0] == pytest.approx(float(f"{happened:.6f}"), abs=1e-9)
    assert before <= stamps[1] <= after
    assert stamps[1] == pytest.approx(float(unstamped["value"]), abs=1e-6)
    extra, _ = pull(stream, 1, timeout=1.0)
    assert extra == []


def test_two_members_share_one_stream(apps):
    first, second, _, stream = open_group(apps, "EVT")
    for i in range(5):
        assert first.command(f"a{i}", f"event//A{i}")["type"] == "result_ok"
        assert second.command(f"b{i}", f"event//B{i}")["type"] == "result_ok"
    samples, stamps = pull(stream, 10)
    assert samples == [s for i in range(5)
                       for s in (["A%d" % i, "EVT|M|A"], ["B%d" % i, "EVT|M|B"])]
    assert stamps == sorted(stamps)


def test_name_and_source_id_survive_the_group_emptying(hub, apps):
    first, second, app_id, stream = open_group(apps, "EVR")
    name = f"EVENTS-{app_id}"
    assert first.command("e1", "event//before")["type"] == "result_ok"
    assert pull(stream, 1)[0] == [["before", "EVR|M|A"]]
    first.close()
    second.close()
    # Its last member gone, the group's stream closes.
    assert hub.wait_for_log(f"App {app_id} events stream {name} closed")
    assert stream_gone(name)

    back = apps()
    assert back.command("j", f"join_app/{app_id}/EVR/M/C")["type"] == "result_ok"
    assert back.command("e2", "event//after")["type"] == "result_ok"
    assert back.recv() == {"type": "LSL_Channel", "value": name}
    found = pylsl.resolve_byprop("name", name, 1, 10.0)
    assert found and (found[0].name(), found[0].source_id()) == (name, f"{app_id}-events")
    # The recorder's inlet finds the stream again by itself; the first event that reaches it
    # is one the new member sent.
    deadline = time.monotonic() + 15
    got = []
    while not got and time.monotonic() < deadline:
        assert back.command("e3", "event//again")["type"] == "result_ok"
        got, _ = pull(stream, 1, timeout=1.0)
    assert got and got[0] in (["after", "EVR|M|C"], ["again", "EVR|M|C"])


def send_burst(app, count):
    """Sends count events without waiting between them, then reads their answers; the last
    one is answered result_ok before this returns."""
    for i in range(count):
        app.ws.send(json.dumps({"type": "cmd", "id": f"burst{i}", "value": f"event//burst {i}"}))
    replies = [app.recv() for _ in range(count)]
    assert [(r["id"], r["type"]) for r in replies] == [
        (f"burst{i}", "result_ok") for i in range(count)]


@pytest.mark.parametrize("stop, device_type", [("hub terminated", "EVQ"),
                                               ("last member leaves", "EVL")])
def test_events_answered_before_a_stop_reach_a_connected_inlet(hub, apps, stop, device_type):
    # One member, so that its leaving empties the group and closes the stream.
    app = apps()
    reply = app.command("r", f"register_app/{device_type}/M/A")
    assert reply["type"] == "result_ok", reply
    app_id = reply["value"]
    assert app.command("e0", "event//opening")["type"] == "result_ok"
    name = f"EVENTS-{app_id}"
    assert app.recv() == {"type": "LSL_Channel", "value": name}
    stream = inlet(name)
    wait_consumers(hub, name)

    count = 21
    send_burst(app, count)
    if stop == "hub terminated":
        ask_to_stop(hub.process)
        assert hub.process.wait(timeout=15) == 0
    else:
        app.close()
        assert hub.wait_for_log(f"App {app_id} events stream {name} closed")
    samples, _ = pull(stream, count)
    assert samples == [[f"burst {i}", f"{device_type}|M|A"] for i in range(count)]
