"""A wss:// client that reads and writes its TLS socket from the calling thread only.

The websockets library's synchronous client reads on a thread of its own while the caller
writes, both on one ssl.SSLSocket. Python's ssl module does not serialise the two, and with
TLS 1.3 the server's session tickets arrive just as the client writes its opening request:
now and then that request never reaches the wire and the client waits for a 101 that cannot
come (seen in a packet capture: the client acknowledges the tickets, then sends nothing until
its timeout). This client drives websockets' own protocol object over a blocking TLS socket
in one thread, so the hub is tested with the exact bytes a well-behaved client sends."""
import socket
import time
import urllib.parse

from websockets.client import ClientProtocol
from websockets.frames import Opcode
from websockets.uri import parse_uri


class WssClient:
    """A connected client: send(text), recv(timeout) -> text, close()."""

    def __init__(self, url, context, timeout=5):
        parsed = urllib.parse.urlsplit(url)
        plain = socket.create_connection((parsed.hostname, parsed.port), timeout=timeout)
        self._sock = context.wrap_socket(plain, server_hostname=parsed.hostname)
        self._protocol = ClientProtocol(parse_uri(url))
        self._protocol.send_request(self._protocol.connect())
        self._flush()
        deadline = time.monotonic() + timeout
        while self._protocol.handshake_exc is None and not self._protocol_open():
            self._read(deadline)
        if self._protocol.handshake_exc is not None:
            self._sock.close()
            raise self._protocol.handshake_exc
        self._texts = []
        self._take_events()

    def _protocol_open(self):
        return self._protocol.state.name == "OPEN"

    def _flush(self):
        for data in self._protocol.data_to_send():
            if data:
                self._sock.sendall(data)

    def _read(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no answer from the hub in time")
        self._sock.settimeout(left)
        data = self._sock.recv(65536)
        if data:
            self._protocol.receive_data(data)
        else:
            self._protocol.receive_eof()
        self._flush()  # pongs and close answers go out at once

    def _take_events(self):
        for event in self._protocol.events_received():
            if hasattr(event, "opcode") and event.opcode == Opcode.TEXT:
                self._texts.append(event.data.decode())

    def send(self, text):
        self._protocol.send_text(text.encode())
        self._flush()

    def recv(self, timeout=5):
        deadline = time.monotonic() + timeout
        while not self._texts:
            if self._protocol.state.name == "CLOSED":
                raise self._protocol.close_exc
            self._read(deadline)
            self._take_events()
        return self._texts.pop(0)

    def close(self):
        try:
            self._protocol.send_close()
            self._flush()
        except Exception:
            pass  # already closed by the hub
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
