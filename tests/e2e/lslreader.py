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


def wait_consumers():
    time.sleep(0.5)  # the outlet's have_consumers turns true once the inlet's link is up
