"""The Windows package as a lab gets it (Windows lane only, under Wine): the zip holds one folder
with the executable (its version and icon in its resources), Qt's DLLs and plugins, the MinGW
runtime, lsl.dll, a README and the licence, and nothing of the tests; unpacked into a folder
whose path has spaces and non-ASCII characters, it starts and streams a device to a Linux pylsl
inlet with the exact values. The installer (where makensis made one) installs silently with a
Start-menu entry, and its uninstaller removes what it installed."""
import json
import os
import pathlib
import shutil
import subprocess
import time
import zipfile

import pytest
from websockets.sync.client import connect

from conftest import WINDOWS, WINE, hub_environment, launch, native
from lslreader import inlet, pull, stream_gone, wait_consumers
from rqdevice import rq16_packet, start_rq16

pytestmark = pytest.mark.skipif(not WINDOWS, reason="the Windows package")

FOLDER = "KZM_BCI_TOOLS-1.0.16-windows-x64"
RUNTIME = ["KZM_BCI_TOOLS.exe", "Qt6Core.dll", "Qt6Gui.dll", "Qt6Widgets.dll", "Qt6Network.dll",
           "Qt6WebSockets.dll", "libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll",
           "lsl.dll", "platforms/qwindows.dll", "platforms/qoffscreen.dll",
           "styles/qwindowsvistastyle.dll", "tls/qschannelbackend.dll", "README.txt",
           "LICENSE.txt"]


def build_packages(folder, generator):
    folder.mkdir(parents=True, exist_ok=True)
    done = subprocess.run([os.environ["KZM_CPACK"], "--config", os.environ["KZM_CPACK_CONFIG"],
                           "-G", generator, "-B", str(folder)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert done.returncode == 0, done.stdout
    return done.stdout


@pytest.fixture(scope="module")
def zip_file(tmp_path_factory):
    folder = tmp_path_factory.mktemp("packages")
    build_packages(folder, "ZIP")
    return folder / f"{FOLDER}.zip"


def test_zip_holds_one_folder_that_runs_on_its_own(zip_file):
    with zipfile.ZipFile(zip_file) as archive:
        names = [n for n in archive.namelist() if not n.endswith("/")]
        exe = archive.read(f"{FOLDER}/KZM_BCI_TOOLS.exe")
    assert all(n.startswith(FOLDER + "/") for n in names), names
    inside = sorted(n[len(FOLDER) + 1:] for n in names)
    assert set(RUNTIME) <= set(inside), sorted(set(RUNTIME) - set(inside))
    # Nothing of the test build: no test runners, no Qt Test, no crash probe.
    assert not [n for n in inside if "test" in n.lower() or "crashprobe" in n], inside
    # The version resource (UTF-16 strings) and the icon (its 256-pixel image is a PNG).
    assert "ProductVersion".encode("utf-16-le") in exe
    assert "1.0.16".encode("utf-16-le") in exe
    assert b"\x89PNG\r\n\x1a\n" in exe


def test_unpacked_in_a_folder_with_spaces_and_non_ascii_it_streams_a_device(zip_file, tmp_path):
    place = tmp_path / "Labor Prüfung ü ß" / "EEG Ωmega"
    with zipfile.ZipFile(zip_file) as archive:
        archive.extractall(place)
    folder = place / FOLDER
    exe = folder / "KZM_BCI_TOOLS.exe"
    output = open(tmp_path / "hub.out", "wb")
    hub = launch(lambda port: [WINE, str(exe), "--headless", "--port", str(port)], None, folder,
                 cwd=tmp_path, env=hub_environment(), stdout=output, stderr=subprocess.STDOUT)
    try:
        with connect(hub.url, open_timeout=5) as phone:
            # 4 samples of 3 channels per packet, 250 Hz.
            _, name = start_rq16(phone, "Z1", "ZS1", 4, 3, 250)
            eeg = inlet(name)
            info = eeg.info(5.0)
            assert (info.channel_count(), info.nominal_srate(), info.source_id()) == \
                (3, 250.0, "ZS1")
            wait_consumers(hub, name)

            def samples_of(packet):
                return [[packet * 1000 + k, -(packet * 1000 + k), 32767 - k] for k in range(4)]
            for sequence in range(1, 6):
                phone.send(json.dumps({"type": "native_data/",
                                       "value": rq16_packet(sequence, samples_of(sequence))}))
            values, _ = pull(eeg, 20)
            assert values == [[float(v) for v in s] for p in range(1, 6) for s in samples_of(p)]
            phone.send(json.dumps({"type": "native_data_stop/"}))
            assert stream_gone(name)
    finally:
        hub.stop()
    # It logged beside itself, and says where, by the folder's own (non-ASCII) name.
    lines = hub.log_text().splitlines()
    assert lines[1].endswith(f"; log folder: {native(folder, 'log')}; "
                             f"crash database: {native(folder)}"), lines[1]
    assert lines[2].endswith(f"LSL streaming is on: liblsl {native(folder, 'lsl.dll')} "
                             "(version 1.18)"), lines[2]


def windows_folder(path):
    """The Linux path of a C:\\ path in the Wine prefix."""
    return pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c" / path


def test_installer_adds_a_start_menu_entry_and_its_uninstaller_removes_it(tmp_path):
    if shutil.which("makensis") is None:
        pytest.skip("no makensis: no installer is built")
    output = build_packages(tmp_path / "packages", "NSIS")
    installer = tmp_path / "packages" / f"{FOLDER}.exe"
    assert installer.is_file(), output
    # A 64-bit installer: the 64-bit program folder, and it runs without a 32-bit Wine.
    assert installer.read_bytes()[:2] == b"MZ"
    installed = windows_folder("Program Files/KZM_BCI_TOOLS")
    env = hub_environment()
    # Silent install into its default folder; the installer's process ends when it is done.
    subprocess.run([WINE, str(installer), "/S"], env=env, check=True, timeout=300)
    menu_folder = windows_folder("ProgramData/Microsoft/Windows/Start Menu/Programs")
    try:
        files = {str(p.relative_to(installed)) for p in installed.rglob("*")}
        assert set(RUNTIME) <= files, sorted(set(RUNTIME) - files)
        assert "Uninstall.exe" in files
        entries = sorted(str(p.relative_to(menu_folder)) for p in menu_folder.rglob("*.lnk")
                         if p.parent.name.startswith("KZM_BCI_TOOLS"))
        assert entries == ["KZM_BCI_TOOLS 1.0.16/KZM_BCI_TOOLS.lnk",
                           "KZM_BCI_TOOLS 1.0.16/Uninstall.lnk"], entries
    finally:
        # The uninstaller hands over to a copy of itself in %TEMP% and returns at once; the
        # files going is what says it finished.
        subprocess.run([WINE, str(installed / "Uninstall.exe"), "/S"], env=env, timeout=300)
        deadline = time.monotonic() + 120
        while installed.exists() and time.monotonic() < deadline:
            time.sleep(0.2)
    assert not installed.exists()
    assert not [p for p in menu_folder.rglob("*.lnk") if p.parent.name.startswith("KZM_BCI")]
