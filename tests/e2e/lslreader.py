"""A recorder's side of the hub's LSL streams, for the end-to-end tests: find a stream by name,
read samples, wait for a stream to go."""
import time

import pylsl


def inlet(name, timeout=10.0):
    found = pylsl.resolve_byprop("name", name, 1, timeout)
    assert found, f"stream {name} not found"
    stream = pylsl.StreamInlet(found[0], max_buflen=60)
    stream.open_stream(10.0)
    return stream


def pull(stream, count, timeout=10.0):
    samples, stamps = [], []
    deadline = time.monotonic() + timeout
    while len(samples) < count and time.monotonic() < deadline:
        sample, stamp = stream.pull_sample(timeout=0.5)
        if sample is not None:
            samples.append(sample)
            stamps.append(stamp)
    return samples, stamps


def stream_gone(name, timeout=10.0):
    """True once no stream of that name can be resolved any more."""
    deadline = time.monotonic() + timeout
    while pylsl.resolve_byprop("name", name, 1, 0.5):
        if time.monotonic() > deadline:
            return False
    return True


def consumer_reported(log, name):
    """True when the hub's log says stream `name` has a consumer now: a stream that opens again
    under its name counts from its latest opening."""
    return (log.count(f" stream {name} consumer connected")
            > log.count(f" stream {name} consumer disconnected"))


def wait_consumers(hub, *names, timeout=10.0):
    """Returns once the hub reports a consumer on each named stream. A device stream drops its
    samples until its push thread has seen the recorder's inlet, and says so in the log file
    when it does."""
    deadline = time.monotonic() + timeout
    while not all(consumer_reported(hub.log_text(), name) for name in names):
        assert time.monotonic() < deadline, \
            f"the hub never reported a consumer on {names}:\n{hub.log_text()}"
        time.sleep(0.05)
