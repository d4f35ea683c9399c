"""The hub's clock seen from an app: offset and drift from clock_sync exchanges.

Each exchange bounds the offset (hub clock minus app clock): the hub received the request after
the app sent it, so offset <= t2 - t1 at app time t1; the app received the answer after the hub
sent it, so offset >= t3 - t4 at app time t4. The offset drifts slowly (an app's crystal is off
by up to about 100 ppm), so it is a line: of all lines with a slope within MAX_DRIFT, take the
one that leaves the widest room between the upper and the lower bounds of the last HISTORY
seconds, and run it through the middle of that room. The exchanges that travelled fastest
either way set the bounds, so random network delays wash out as exchanges accumulate.
"""
import threading

HISTORY = 120.0    # s of exchanges used
MIN_SPAN = 10.0    # s of exchanges before a drift is fitted; until then the line is flat
MAX_DRIFT = 1e-3   # the steepest drift considered: 1000 ppm, ten times a poor crystal


class HubClock:
    def __init__(self):
        self._exchanges = []  # (t1, t2, t3, t4): app send, hub receive, hub send, app receive
        self._line = None     # (reference app time, drift, lowest, highest offset there)
        self._lock = threading.Lock()

    def add(self, t1, t2, t3, t4):
        """One clock_sync exchange: t1 and t4 on the app's clock, t2 and t3 from the reply."""
        with self._lock:
            self._exchanges.append((t1, t2, t3, t4))
            self._exchanges = [e for e in self._exchanges if e[3] >= t4 - HISTORY]
            self._line = fit(self._exchanges)

    @property
    def synced(self):
        return self._line is not None

    def bounds(self, at):
        """The lowest and highest offset the exchanges allow at app time `at`."""
        with self._lock:
            if self._line is None:
                raise RuntimeError("no clock_sync exchange yet")
            reference, drift, lowest, highest = self._line
        shift = drift * (at - reference)
        return lowest + shift, highest + shift

    def offset(self, at):
        """Hub clock minus app clock at app time `at`."""
        lowest, highest = self.bounds(at)
        return (lowest + highest) / 2

    def drift(self):
        """Hub seconds gained per app second."""
        return self._line[1] if self._line else 0.0

    def to_hub(self, app_time):
        """An app time on the hub's LSL clock."""
        return app_time + self.offset(app_time)


def fit(exchanges):
    """(reference time, drift, lowest, highest offset at the reference) for the exchanges."""
    reference = exchanges[-1][3]
    uppers = [(t1 - reference, t2 - t1) for t1, t2, _, _ in exchanges]
    lowers = [(t4 - reference, t3 - t4) for _, _, t3, t4 in exchanges]

    def room(drift):
        highest = min(bound - drift * at for at, bound in uppers)
        lowest = max(bound - drift * at for at, bound in lowers)
        return lowest, highest

    drift = 0.0
    if exchanges[-1][3] - exchanges[0][0] >= MIN_SPAN:
        # The room's width is concave in the drift (a minimum of lines minus a maximum of
        # lines), so a ternary search finds its widest point.
        low, high = -MAX_DRIFT, MAX_DRIFT
        for _ in range(60):
            a, b = low + (high - low) / 3, high - (high - low) / 3
            width_a = room(a)[1] - room(a)[0]
            width_b = room(b)[1] - room(b)[0]
            if width_a < width_b:
                low = a
            else:
                high = b
        drift = (low + high) / 2
    lowest, highest = room(drift)
    return reference, drift, lowest, highest
