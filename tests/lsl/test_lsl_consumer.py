"""A real LSL consumer (pylsl) against the bridge, driven through lsl_driver (line commands).

Samples pushed while an outlet has no consumer are dropped by design, so every test that reads
data first opens its inlets and then sends probe samples until one arrives.
"""
import json
import os
import queue
import subprocess
import threading
import time
import uuid
import xml.etree.ElementTree as ET

import pylsl
import pytest

PROBE = [-1.0, -1.0]


class Driver:
    def __init__(self, folder):
        config = os.environ.get("LSLAPICFG", "")
        if not os.path.isfile(config):
            pytest.fail(f"LSLAPICFG must name the loopback-only liblsl configuration, got {config!r}")
        self.errors = open(folder / "driver.err", "wb")
        # A Windows build runs under Wine, through the launcher named in KZM_WINE.
        wine = [os.environ["KZM_WINE"]] if os.environ.get("KZM_WINE") else []
        self.process = subprocess.Popen(wine + [os.environ["KZM_LSL_DRIVER"]], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.errors, text=True,
                                        bufsize=1)
        self.replies = queue.Queue()
        self.announced = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.reply(timeout=10) == "ready 1"

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            if line.startswith("announce "):
                with self.lock:
                    self.announced.append(tuple(line[len("announce "):].split("\t")))
            else:
                self.replies.put(line)

    def reply(self, timeout=10):
        try:
            return self.replies.get(timeout=timeout)
        except queue.Empty:
            pytest.fail("the driver did not answer")

    def send(self, command, timeout=10):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.reply(timeout)

    def start(self, device):
        assert self.send("start " + device.json()) == "started 1"

    def sample(self, stamp, *values):
        """Hands the bridge one EEG sample with its LSL time stamp (seconds)."""
        assert self.send(f"sample {stamp!r} " + " ".join(map(str, values))) == "sample"

    def announcements(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.announced) >= count:
                    return list(self.announced)
            time.sleep(0.01)
        pytest.fail(f"expected {count} announcements, got {self.announced}")

    def stop(self):
        try:
            if self.process.poll() is None:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
                self.process.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        finally:
            self.errors.close()


class Device:
    def __init__(self, **fields):
        self.fields = {"appId": "RQ_P", "model": "m",
                       "serial": f"pytest-{uuid.uuid4().hex[:12]}", "dataType": 2,
                       "eegChannelCount": 2, "eegSampleRate": 250, "channels": []}
        self.fields.update(fields)

    def __getattr__(self, name):
        return self.fields[name]

    def json(self):
        return json.dumps(self.fields)

    def stem(self, type_text="EEG"):
        return f"{type_text}-{self.appId}-{self.model}-{self.serial}"


def channel(kind, label, unit, notch=-1.0, highpass=-1.0, lowpass=-1.0):
    return {"type": kind, "label": label, "unit": unit, "sampleRate": 250, "notch": notch,
            "highpass": highpass, "lowpass": lowpass}


@pytest.fixture
def driver(tmp_path):
    running = Driver(tmp_path)
    try:
        yield running
    finally:
        running.stop()


def resolve(prop, value, count):
    found = pylsl.resolve_byprop(prop, value, minimum=count, timeout=10)
    assert len(found) >= count, f"found {[i.name() for i in found]} for {prop}={value!r}"
    return {info.name(): info for info in found}


def tree(element):
    """An element as (tag, text) when it has no children, else (tag, [children])."""
    children = list(element)
    if not children:
        return (element.tag, element.text or "")
    return (element.tag, [tree(child) for child in children])


def desc_of(info):
    inlet = pylsl.StreamInlet(info)
    try:
        full = inlet.info(timeout=10)
        return tree(ET.fromstring(full.as_xml()).find("desc"))[1]
    finally:
        inlet.close_stream()


def open_inlet(info):
    inlet = pylsl.StreamInlet(info, processing_flags=0)
    inlet.open_stream(timeout=10)
    return inlet


def wait_for_consumer(inlet, send_probe, is_probe, timeout=10):
    """Sends probes until one arrives; returns every other sample that arrived before it."""
    others = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        send_probe()
        sample, _ = inlet.pull_sample(timeout=0.1)
        while sample is not None:
            if is_probe(sample):
                return others
            others.append(sample)
            sample, _ = inlet.pull_sample(timeout=0.0)
    pytest.fail("the bridge never pushed to the new consumer")


def pull(inlet, is_probe):
    """The next sample that is not a late probe."""
    while True:
        sample, stamp = inlet.pull_sample(timeout=10)
        assert sample is not None, "no sample arrived"
        if not is_probe(sample):
            return sample, stamp


def device_entries(device):
    return [("manufacturer", "Kazmira"), ("model", device.model), ("serial", device.serial),
            ("version", device.appId),
            ("acquisition", [("manufacturer", "Kazmira"), ("model", device.model),
                             ("serial_number", device.serial),
                             ("software", [("name", "KZM_BCI_TOOLS"), ("version", "1.0.16")])])]


def test_two_streams_with_full_metadata(driver):
    device = Device(eegChannelCount=4, channels=[
        channel(2, " Fp1 ", " uV ", 50.0, 0.1, -1.0),
        channel(5, "C3", "uV", -1.0, 1.0, 0.5),
        channel(3, " ax ", "g "),
        channel(2, "C4", "uV", -1.0, -1.0, -0.9),
        channel(7, "other", "x", 50.0, 0.1, 30.0),
        channel(4, "gx", "dps"),
        channel(2, "O1", "uV", -1.0, -1.0, -1.0),
    ])
    driver.start(device)
    eeg, mark = device.stem(), "MARK-" + device.stem()
    # The Markers stream is opened last, so two announcements are all there will be.
    assert driver.announcements(2) == [("RQ_P", "LSL_Channel", eeg), ("RQ_P", "LSL_Channel", mark)]

    streams = resolve("source_id", device.serial, 2)
    assert sorted(streams) == sorted([eeg, mark])
    expected = {eeg: ("EEG", 4, 250.0, pylsl.cf_float32),
                mark: ("Markers", 1, 0.0, pylsl.cf_string)}
    for name, info in streams.items():
        assert (info.type(), info.channel_count(), info.nominal_srate(),
                info.channel_format()) == expected[name], name
        assert info.source_id() == device.serial

    def eeg_channel(label, filtering):
        return ("channel", [("label", label), ("unit", "uV"), ("type", "EEG"),
                            ("filtering", filtering)])

    # Only the EEG and EMG channels are described, each with the stream's type.
    assert desc_of(streams[eeg]) == device_entries(device) + [("channels", [
        eeg_channel("Fp1", [("notch", [("center", "50Hz")]), ("highpass", [("center", "0.1Hz")])]),
        eeg_channel("C3", [("highpass", [("center", "1Hz")]), ("lowpass", [("center", "0.5Hz")])]),
        eeg_channel("C4", [("lowpass", [("center", "-0.9Hz")])]),
        eeg_channel("O1", ""),
    ]), ("synchronization", [("can_drop_samples", "false"), ("time_base", "device_clock")])]
    assert desc_of(streams[mark]) == device_entries(device)


@pytest.mark.parametrize("data_type, type_text", [(5, "EMG"), (9, "UNKNOWN")])
def test_data_type_names_the_stream_and_its_channels(driver, data_type, type_text):
    device = Device(dataType=data_type, channels=[
        channel(2, "Fp1", "uV"), channel(5, "C3", "mV"), channel(3, "ax", "g")])
    driver.start(device)
    eeg, mark = device.stem(type_text), "MARK-" + device.stem(type_text)
    # The Markers stream is opened last, so two announcements are all there will be.
    assert [name for _, _, name in driver.announcements(2)] == [eeg, mark]

    streams = resolve("source_id", device.serial, 2)
    assert sorted(streams) == sorted([eeg, mark])
    assert streams[eeg].type() == type_text
    channels = dict(desc_of(streams[eeg]))["channels"]
    assert [dict(entries)["type"] for _, entries in channels] == [type_text, type_text]
    assert [dict(entries)["label"] for _, entries in channels] == ["Fp1", "C3"]


def test_empty_texts_give_bare_names(driver):
    driver.start(Device(appId="", model="", serial="", eegChannelCount=1))
    assert driver.announcements(2) == [("", "LSL_Channel", "EEG---"),
                                       ("", "LSL_Channel", "MARK-EEG---")]
    for name, type_text in [("EEG---", "EEG"), ("MARK-EEG---", "Markers")]:
        info = resolve("name", name, 1)[name]
        assert info.type() == type_text
        assert info.source_id() == ""


def test_samples_and_markers_keep_their_own_stamps(driver):
    """The bridge pushes the stamps its blocks carry, whatever their order, and never its own."""
    device = Device()
    driver.start(device)
    driver.announcements(2)
    streams = resolve("source_id", device.serial, 2)
    eeg = open_inlet(streams[device.stem()])
    mark = open_inlet(streams["MARK-" + device.stem()])

    def eeg_probe(sample):
        return sample == PROBE

    def mark_probe(sample):
        return sample == ["probe"]

    now = pylsl.local_clock()
    wait_for_consumer(eeg, lambda: driver.sample(now, *PROBE), eeg_probe)
    wait_for_consumer(mark, lambda: driver.send(f"event {now!r} probe"), mark_probe)

    base = pylsl.local_clock() + 0.123456789
    driver.sample(base, 1.0, 2.0)
    driver.sample(base + 0.004, 3.0, 4.0)
    driver.sample(base - 2.5, 5.0, 6.0)  # behind the last: pushed as it is
    assert driver.send(f"event {base + 1.0!r} hello world") == "event"
    for values, stamp in [([1.0, 2.0], base), ([3.0, 4.0], base + 0.004),
                          ([5.0, 6.0], base - 2.5)]:
        sample, pushed = pull(eeg, eeg_probe)
        assert sample == values
        assert pushed == pytest.approx(stamp, abs=1e-9)
    marker, marker_stamp = pull(mark, mark_probe)
    assert marker == ["hello world"]
    assert marker_stamp == pytest.approx(base + 1.0, abs=1e-9)

    for inlet in (eeg, mark):
        inlet.close_stream()


def test_samples_without_a_consumer_are_dropped(driver):
    device = Device()
    driver.start(device)
    driver.announcements(2)
    for i in range(50):
        driver.sample(i * 4.0, 9, 9)
    assert driver.send("event 10.0 unseen") == "event"
    assert driver.send("drain") == "drained"

    streams = resolve("source_id", device.serial, 2)
    eeg = open_inlet(streams[device.stem()])
    mark = open_inlet(streams["MARK-" + device.stem()])
    # Neither the early samples nor the zero sample and "start" marker of the stream's opening
    # reach a consumer that connected later.
    assert wait_for_consumer(eeg, lambda: driver.sample(300.0, *PROBE),
                             lambda s: s == PROBE) == []
    assert wait_for_consumer(mark, lambda: driver.send("event 300.0 probe"),
                             lambda s: s == ["probe"]) == []
    eeg.close_stream()
    mark.close_stream()
