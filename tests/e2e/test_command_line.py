"""The real binary's own options: what it prints, where, and its exit code. Asking for help or
the version, or giving a value the hub cannot use, starts nothing: no log, no server."""
import subprocess

import pytest

from conftest import WINDOWS, copy_hub, hub_environment

HELP = """Usage: KZM_BCI_TOOLS [options]
Relays BCI device apps over WebSocket and publishes their data as LSL streams.

Options:
  -h, --help                  Show this help and exit.
  -v, --version               Show the version and exit.
  --port <N>                  Listen for clients on port N, 1 to 65535 (default 13145).
  --log-dir <DIR>             Write the log file into folder DIR instead of the usual place.
  --headless                  Run without a window: relay, devices and LSL streams only.
  --max-message-size <BYTES>  Close a client whose frame or message is larger than BYTES, \
1024 to 268435456 (default 1048576).
  --max-connections <N>       Serve at most N clients at once, 1 to 65536 (default 1024).
  --nominal-timestamps        Stamp samples at the nominal rate from the first packet's arrival, as earlier versions did, instead of following the device's own clock.
  --ping-interval <SECONDS>   Ping a client that was quiet for SECONDS, 1 to 3600 (default 5).
  --ping-timeout <SECONDS>    Drop a client that answered nothing for SECONDS, 2 to 86400 (default 20).
  --token                     Admit only clients whose URL carries the pairing token; a new \
random token at each start, shown in the URL and QR code.
  --token-file <FILE>         As --token, with the token read from FILE (22 to 256 letters, \
digits and - . _ ~).
  --allow-origin <ORIGIN>     Also admit browser pages from ORIGIN, such as \
https://lab.example.org or null; repeatable. Pages from this computer are always admitted.
  --tls-cert <FILE>           Serve wss:// with the PEM certificate (chain) in FILE; needs \
--tls-key.
  --tls-key <FILE>            The PEM private key of --tls-cert, without a pass phrase.
  --status-port <N>           Serve the status page, /status and /metrics over HTTP on port \
N, 1 to 65535 (default: the hub's port + 1).
  --no-status                 Serve no HTTP status pages at all.
  --record-dir <DIR>          Write recordings below folder DIR (default: the user's data folder's recordings).
  --no-recording              Refuse record_start: members cannot record.
  --record-min-free <MB>      Start no recording, and end one, while the disk has less than MB mebibytes free, 1 to 1048576 (default 256).
  --record-boundary <N>       Put a boundary into a recording, and flush it to the disk, every N seconds, 1 to 10 (default 10).
  --record-streams <PRED>     Record the LSL streams PRED selects (liblsl's XPath form, e.g. type='Markers') in every recording whose start names none; may be repeated.
  --rcs-port <N>              Accept LabRecorder's remote-control lines on TCP port N, 1 to 65535 (LabRecorder's is 22345); no login: anyone who reaches the port can start and stop recording.
  --rcs-address <ADDR>        Listen for the remote control on ADDR instead of loopback only.
  --rcs-root <DIR>            Let the remote control's {root:} name folders below DIR too, besides the recordings folder; may be repeated.
  --signal-checks <LIST>      Thresholds of the channels' signal checks as key=value,...: \
window (seconds, 1 to 60), flat (peak-to-peak at or below), saturated (share of the \
converter's limit), mains-share, mains-floor (default \
window=4,flat=1,saturated=0.999,mains-share=0.5,mains-floor=1).

Qt's own options, such as -platform offscreen, are passed on to Qt.
"""
VERSION = "KZM_BCI_TOOLS 1.0.16\n"


def refused(reason):
    return f"KZM_BCI_TOOLS: {reason}\nTry 'KZM_BCI_TOOLS --help' for the options.\n"


# {file} stands for a regular file, where no folder can be made.
CASES = [
    ("help", ["--help"], 0, HELP, ""),
    ("help, short", ["-h"], 0, HELP, ""),
    ("help with Qt's options", ["-platform", "offscreen", "--help"], 0, HELP, ""),
    ("help wins over a bad value", ["--help", "--port", "0"], 0, HELP, ""),
    ("version", ["--version"], 0, VERSION, ""),
    ("version, short", ["-v"], 0, VERSION, ""),
    ("version, one dash", ["-version"], 0, VERSION, ""),
    ("version headless", ["--headless", "--version"], 0, VERSION, ""),
    ("port 0", ["--port", "0"], 2, "", refused("--port needs a number from 1 to 65535, not '0'.")),
    ("port above 65535", ["--port", "65536"], 2, "",
     refused("--port needs a number from 1 to 65535, not '65536'.")),
    ("negative port", ["--port", "-1"], 2, "",
     refused("--port needs a number from 1 to 65535, not '-1'.")),
    ("port that is no number", ["--port=abc"], 2, "",
     refused("--port needs a number from 1 to 65535, not 'abc'.")),
    ("port without a value", ["--port"], 2, "", refused("Missing value after '--port'.")),
    ("signal check setting unknown", ["--signal-checks", "hum=1"], 2, "",
     refused("--signal-checks: unknown check setting 'hum' (window, flat, saturated, "
             "mains-share, mains-floor).")),
    ("status port 0", ["--status-port", "0"], 2, "",
     refused("--status-port needs a number from 1 to 65535, not '0'.")),
    ("unknown option", ["--bogus"], 2, "", refused("Unknown option 'bogus'.")),
    ("stray argument", ["-platform", "offscreen", "stray"], 2, "",
     refused("Unexpected argument 'stray'.")),
    ("message size too small", ["--max-message-size", "1023"], 2, "",
     refused("--max-message-size needs a number of bytes from 1024 to 268435456, not '1023'.")),
    ("message size too large", ["--max-message-size=268435457"], 2, "",
     refused("--max-message-size needs a number of bytes from 1024 to 268435456, "
             "not '268435457'.")),
    ("no connections", ["--max-connections", "0"], 2, "",
     refused("--max-connections needs a number from 1 to 65536, not '0'.")),
    ("connections that are no number", ["--max-connections", "lots"], 2, "",
     refused("--max-connections needs a number from 1 to 65536, not 'lots'.")),
    ("ping timeout not past the interval", ["--ping-interval", "8", "--ping-timeout", "8"], 2,
     "", refused("--ping-timeout (8 s) must be longer than --ping-interval (8 s).")),
    ("ping interval past the default timeout", ["--ping-interval", "25"], 2, "",
     refused("--ping-timeout (20 s) must be longer than --ping-interval (25 s).")),
    ("empty log folder", ["--log-dir", ""], 2, "", refused("--log-dir needs a folder.")),
    ("log folder below a file", ["--log-dir", "{file}/log"], 2, "",
     refused("cannot write into the --log-dir folder '{file}/log'.")),
    ("token and token file", ["--token", "--token-file", "{file}"], 2, "",
     refused("--token and --token-file exclude each other.")),
    ("origin with a path", ["--allow-origin", "https://lab.example.org/page"], 2, "",
     refused("--allow-origin needs an origin such as https://lab.example.org or null, "
             "not 'https://lab.example.org/page'.")),
    ("origin without a scheme", ["--allow-origin", "lab.example.org"], 2, "",
     refused("--allow-origin needs an origin such as https://lab.example.org or null, "
             "not 'lab.example.org'.")),
    ("certificate without key", ["--tls-cert", "{file}"], 2, "",
     refused("--tls-cert and --tls-key go together.")),
    ("key without certificate", ["--tls-key", "{file}"], 2, "",
     refused("--tls-cert and --tls-key go together.")),
]


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """One copy of the hub, and a regular file beside it."""
    folder = tmp_path_factory.mktemp("hub")
    binary = copy_hub(folder)
    (folder / "file.txt").write_text("not a folder")
    return binary


@pytest.mark.parametrize("args, code, out, err", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_exit_code_and_output(installed, args, code, out, err):
    folder = installed.parent
    file = str(folder / "file.txt")
    before = sorted(p.name for p in folder.iterdir())
    # The timeout only stops a hub that did not exit on its own.
    result = subprocess.run([str(installed), *[a.replace("{file}", file) for a in args]],
                            cwd=folder, env=hub_environment(), capture_output=True, text=True,
                            timeout=30)
    err = err.replace("{file}", file)
    if WINDOWS:
        # The Windows hub names itself by its file name, as Windows programs do.
        out, err = (text.replace("KZM_BCI_TOOLS [options]", "KZM_BCI_TOOLS.exe [options]")
                    .replace("KZM_BCI_TOOLS: ", "KZM_BCI_TOOLS.exe: ")
                    .replace("'KZM_BCI_TOOLS --help'", "'KZM_BCI_TOOLS.exe --help'")
                    for text in (out, err))
    assert (result.returncode, result.stdout, result.stderr) == (code, out, err)
    assert sorted(p.name for p in folder.iterdir()) == before  # no log folder, no database
