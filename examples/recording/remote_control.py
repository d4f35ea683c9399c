"""Starts and stops a recording through the hub's remote control, as a lab's script does with
LabRecorder's: the same lines on the same kind of socket, plus `status`.

    KZM_BCI_TOOLS --rcs-port 22345 --record-streams "type='Markers'" ...
    python3 examples/recording/remote_control.py [--port 22345] [--seconds 10]

The file goes below the hub's recordings folder as
sub-P003/ses-S01/eeg/sub-P003_ses-S01_task-MemoryGuided_run-002_eeg.xdf, with every stream of
the hub's own and every LSL stream on the network ("select all"). Standard library only.
"""
import argparse
import socket
import time


def send(connection, line):
    """One line, and its answer: LabRecorder's "OK" (no line end), or a line of text."""
    connection.sendall(line.encode() + b"\n")
    answer = b""
    while not (answer == b"OK" or answer.endswith(b"\n")):
        data = connection.recv(1024)
        if not data:
            raise ConnectionError(f"the hub closed the connection after {line!r}")
        answer += data
    return answer.decode().rstrip("\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=22345)
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    with socket.create_connection(("127.0.0.1", args.port), timeout=30) as connection:
        for line in ("update", "select all",
                     "filename {participant:P003} {session:S01} {task:MemoryGuided} {run:2}",
                     "start"):
            answer = send(connection, line)
            print(f"{line} -> {answer}")
            if answer != "OK":
                raise SystemExit(1)
        time.sleep(args.seconds)
        print("status ->", send(connection, "status"))
        print("stop ->", send(connection, "stop"))


if __name__ == "__main__":
    main()
