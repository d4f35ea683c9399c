"""A minimal WebSocket client over a plain socket, for frames a well-behaved library would not
send: fragments without end, frames far past any sensible size, clients that never read."""
import base64
import os
import socket
import struct

TEXT, BINARY, CLOSE, PING, PONG, CONTINUATION = 0x1, 0x2, 0x8, 0x9, 0xA, 0x0


class Closed(Exception):
    """The server closed the connection; code is its close code, or None without a close
    frame."""

    def __init__(self, code):
        super().__init__(f"closed with {code}")
        self.code = code


def frame_header(opcode, length, fin=True):
    """The header of one masked client frame (RFC 6455 section 5.2), mask key included."""
    first = (0x80 if fin else 0) | opcode
    if length < 126:
        header = struct.pack("!BB", first, 0x80 | length)
    elif length < 1 << 16:
        header = struct.pack("!BBH", first, 0x80 | 126, length)
    else:
        header = struct.pack("!BBQ", first, 0x80 | 127, length)
    return header + b"\0\0\0\0"  # an all-zero mask leaves the payload as it is


class RawClient:
    def __init__(self, host, port, receive_buffer=None, timeout=5.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer is not None:
            # Set before connecting, so the advertised window stays small.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Closed(None)
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise Closed(None)

    def send_frame(self, opcode, payload, fin=True):
        self.sock.sendall(frame_header(opcode, len(payload), fin) + payload)

    def send_large(self, opcode, length, fin=True, fill=b"x", chunk=1 << 20):
        """Sends one frame of length bytes of fill without holding it in memory; returns the
        number of bytes the server took before it closed or stopped reading."""
        self.sock.sendall(frame_header(opcode, length, fin))
        block = fill * (chunk // len(fill))
        sent = 0
        try:
            while sent < length:
                part = block[:min(chunk, length - sent)]
                self.sock.sendall(part)
                sent += len(part)
        except OSError:
            pass
        return sent

    def _read(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise Closed(None)
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def recv_frame(self):
        """The next frame from the server as (opcode, payload); raises Closed on a close frame
        or when the connection ends."""
        try:
            first, second = self._read(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._read(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._read(8))[0]
            payload = self._read(length)
        except (ConnectionResetError, BrokenPipeError):
            raise Closed(None)
        opcode = first & 0x0F
        if opcode == CLOSE:
            raise Closed(struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None)
        return opcode, payload

    def recv_text(self):
        while True:
            opcode, payload = self.recv_frame()
            if opcode in (TEXT, BINARY):
                return payload.decode("utf-8", errors="replace")

    def drain_until_closed(self):
        """Reads and drops frames until the server closes; returns (close code, bytes read).
        Raises socket.timeout when the server neither sends nor closes within the timeout."""
        total = 0
        while True:
            try:
                _, payload = self.recv_frame()
            except Closed as closed:
                return closed.code, total
            total += len(payload)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
