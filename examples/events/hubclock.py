"""The hub's clock seen from an app: offset and drift from clock_sync exchanges.

Each exchange bounds the offset (hub clock minus app clock): the hub received the request after
the app sent it, so offset <= t2 - t1; the app received the answer after the hub sent it, so
offset >= t3 - t4. Many exchanges together squeeze the offset between the tightest bounds, and a
slow drift of the app's clock (a cheap crystal is off by up to about 100 ppm) is taken out by a
line through the bounds' midpoints of the last two minutes.
"""
import threading

WINDOW = 30.0    # s: the exchanges whose bounds set the offset
HISTORY = 120.0  # s: the exchanges the drift is measured over
BUCKET = 5.0     # s: one midpoint of the bounds per bucket for the drift line


class HubClock:
    def __init__(self):
        self._exchanges = []  # (t1, t2, t3, t4): app send, hub receive, hub send, app receive
        self._lock = threading.Lock()

    def add(self, t1, t2, t3, t4):
        """One clock_sync exchange: t1 and t4 on the app's clock, t2 and t3 from the reply."""
        with self._lock:
            self._exchanges.append((t1, t2, t3, t4))
            self._exchanges = [e for e in self._exchanges if e[3] >= t4 - HISTORY]

    @property
    def synced(self):
        return bool(self._exchanges)

    def drift(self):
        """Hub seconds gained per app second (0.0 until 10 s of exchanges are in)."""
        with self._lock:
            exchanges = list(self._exchanges)
        buckets = {}
        for t1, t2, t3, t4 in exchanges:
            buckets.setdefault(int(t1 // BUCKET), []).append((t1, t2, t3, t4))
        points = []
        for group in buckets.values():
            upper = min(t2 - t1 for t1, t2, _, _ in group)
            lower = max(t3 - t4 for _, _, t3, t4 in group)
            at = sum((t1 + t4) / 2 for t1, _, _, t4 in group) / len(group)
            points.append((at, (upper + lower) / 2))
        if len(points) < 3 or points[-1][0] - points[0][0] < 10.0:
            return 0.0
        mean_t = sum(t for t, _ in points) / len(points)
        mean_o = sum(o for _, o in points) / len(points)
        num = sum((t - mean_t) * (o - mean_o) for t, o in points)
        den = sum((t - mean_t) ** 2 for t, _ in points)
        return num / den if den > 0 else 0.0

    def offset(self, at):
        """Hub clock minus app clock at app time `at`."""
        rate = self.drift()
        with self._lock:
            recent = [e for e in self._exchanges if e[3] >= at - WINDOW] or self._exchanges[-1:]
        if not recent:
            raise RuntimeError("no clock_sync exchange yet")
        upper = min(t2 - t1 + rate * (at - t1) for t1, t2, _, _ in recent)
        lower = max(t3 - t4 + rate * (at - t4) for _, _, t3, t4 in recent)
        return (upper + lower) / 2

    def to_hub(self, app_time):
        """An app time on the hub's LSL clock."""
        return app_time + self.offset(app_time)
