"""The Debian package: built with CPack, unpacked into a scratch root with dpkg-deb, checked
file by file, and its hub run from there."""
import configparser
import os
import pathlib
import resource
import shutil
import signal
import subprocess
import time

import pytest

from conftest import free_port, hub_environment, listens, stop_process

PACKAGE = "kzm-bci-tools"
BINARY = "usr/bin/KZM_BCI_TOOLS"
LIBLSL = f"usr/lib/{PACKAGE}/liblsl.so.2"
RUNTIME_PACKAGES = ["libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6network6",
                    "libqt6websockets6", "libqrencode4"]


def build_has_liblsl():
    return (pathlib.Path(os.environ["KZM_HUB"]).parent / "liblsl.so.2").exists()


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("package")
    built = subprocess.run([os.environ["KZM_CPACK"], "--config", os.environ["KZM_CPACK_CONFIG"],
                            "-B", str(out)], capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr
    debs = list(out.glob("*.deb"))
    assert [d.name for d in debs] == [f"{PACKAGE}_1.0.16_amd64.deb"]
    return debs[0]


@pytest.fixture
def root(deb, tmp_path):
    unpacked = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(unpacked)], check=True)
    return unpacked


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], check=True, capture_output=True,
                          text=True).stdout.strip()


def test_package_holds_the_hub_and_nothing_else(root):
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())
    expected = [BINARY, f"usr/lib/systemd/system/{PACKAGE}.service",
                f"usr/share/applications/{PACKAGE}.desktop",
                f"usr/share/doc/{PACKAGE}/copyright",
                f"usr/share/icons/hicolor/256x256/apps/{PACKAGE}.png",
                f"usr/share/icons/hicolor/scalable/apps/{PACKAGE}.svg"]
    if build_has_liblsl():
        expected.append(LIBLSL)
    assert files == sorted(expected)
    assert os.access(root / BINARY, os.X_OK)
    assert (root / f"usr/share/doc/{PACKAGE}/copyright").read_text().startswith("MIT License")


@pytest.mark.parametrize("name", RUNTIME_PACKAGES)
def test_package_depends_on_the_runtime_package(deb, name):
    clauses = [clause.strip() for clause in field(deb, "Depends").split(",")]
    alternatives = [alt.split()[0] for clause in clauses for alt in clause.split("|")]
    assert name in alternatives, clauses


def test_package_identity(deb):
    assert (field(deb, "Package"), field(deb, "Version"), field(deb, "Architecture")) == \
        (PACKAGE, "1.0.16", "amd64")


def test_desktop_entry_starts_the_installed_hub_with_its_icon(root):
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(root / f"usr/share/applications/{PACKAGE}.desktop")
    desktop = entry["Desktop Entry"]
    assert desktop["Type"] == "Application"
    assert (root / "usr/bin" / desktop["Exec"].split()[0]) == root / BINARY
    assert desktop["Icon"] == PACKAGE
    assert "Science" in desktop["Categories"].split(";")
    if shutil.which("desktop-file-validate"):
        subprocess.run(["desktop-file-validate",
                        str(root / f"usr/share/applications/{PACKAGE}.desktop")], check=True)


def test_systemd_unit_runs_the_installed_hub_headless(root, tmp_path):
    path = root / f"usr/lib/systemd/system/{PACKAGE}.service"
    unit = configparser.ConfigParser(interpolation=None, strict=False)
    unit.optionxform = str
    unit.read(path)
    command = unit["Service"]["ExecStart"].split()
    assert command[0] == "/" + BINARY
    assert "--headless" in command
    log_dir = command[command.index("--log-dir") + 1]
    assert log_dir == "/var/log/" + unit["Service"]["LogsDirectory"]
    assert unit["Install"]["WantedBy"] == "multi-user.target"
    if shutil.which("systemd-analyze"):
        # systemd's own reading: every key known, the executable there (in the scratch root).
        copy = tmp_path / path.name
        copy.write_text(path.read_text().replace("ExecStart=/", f"ExecStart={root}/"))
        verified = subprocess.run(["systemd-analyze", "verify", str(copy)],
                                  capture_output=True, text=True)
        assert (verified.returncode, verified.stdout + verified.stderr) == (0, "")


def files_below(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def run_installed_hub_until(root, done, timeout=15.0, args=()):
    """Starts the unpacked hub with a user data folder of its own beside the scratch root;
    returns (process, log text) once done(process, log text) holds. The hub runs as whoever
    runs the tests (root on a lab box), with the unpacked usr/bin writable to it."""
    data = root.parent / "data"
    env = hub_environment(XDG_DATA_HOME=str(data))
    process = subprocess.Popen([str(root / BINARY), *args], cwd=root, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + timeout
        while True:
            logs = sorted((data / "KZM_BCI_TOOLS" / "log").glob("log_*.txt"))
            text = logs[0].read_text(encoding="utf-8") if logs else ""
            if done(process, text):
                return process, text
            assert time.monotonic() < deadline, text
            time.sleep(0.05)
    finally:
        stop_process(process)


def test_installed_hub_writes_nothing_beside_itself(root):
    """An installed copy, run by the folder's owner (even root) in a folder that takes writes,
    keeps its log and crash database in the user's data folder."""
    assert os.access(root / "usr/bin", os.W_OK)
    before = files_below(root)
    port = free_port()
    process, text = run_installed_hub_until(root, lambda p, text: listens(p, port),
                                            args=["--headless", "--port", str(port)])
    assert files_below(root) == before
    own = os.path.realpath(root.parent / "data" / "KZM_BCI_TOOLS")
    assert f"; log folder: {own}/log; crash database: {own}/crash-reports" in text, text
    assert (root.parent / "data" / "KZM_BCI_TOOLS" / "crash-reports" /
            "crash_settings.ini").is_file()


def test_installed_hub_names_its_functions_in_a_crash(root):
    """The package's binary is stripped, yet a crash's backtrace names the hub's functions; the
    evidence lands in the user's data folder, none of it beside the binary."""
    data = root.parent / "data"
    before = files_below(root)
    port = free_port()
    process = subprocess.Popen([str(root / BINARY), "--headless", "--port", str(port)], cwd=root,
                               env=hub_environment(XDG_DATA_HOME=str(data)),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
    try:
        deadline = time.monotonic() + 15
        while not listens(process, port):
            assert process.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
        os.kill(process.pid, signal.SIGSEGV)
        _, stderr = process.communicate(timeout=30)
    finally:
        stop_process(process)
    assert process.returncode == -signal.SIGSEGV
    own = root.parent / "data" / "KZM_BCI_TOOLS"
    text = next((own / "log").glob("log_*.txt")).read_text(encoding="utf-8")
    assert "[Fatal]  <0>: Crash: SIGSEGV (signal 11) in thread " in text
    assert f"{root / BINARY}(main+0x" in text, text
    assert f"{root / BINARY}(main+0x" in stderr
    assert "signal=11\n" in (own / "crash-reports" / "crash-record.txt").read_text()
    assert files_below(root) == before


def test_package_holds_no_crash_probe(root):
    # The tests' way to crash the hub on purpose lives in another executable only.
    assert b"KZM_CRASH_PROBE" not in (root / BINARY).read_bytes()


def test_package_maintainer_is_the_build_setting(deb):
    # Whoever builds the package names the maintainer; the default is a reserved name that
    # resolves nowhere.
    assert field(deb, "Maintainer") == os.environ["KZM_PACKAGE_MAINTAINER"]


@pytest.mark.skipif(not build_has_liblsl(), reason="the build has no liblsl to package")
def test_installed_hub_loads_its_private_liblsl(root):
    # As the service runs it: headless, here on a port of its own.
    _, text = run_installed_hub_until(root, lambda p, text: "LSL streaming is" in text,
                                      args=["--headless", "--port", str(free_port())])
    assert f"LSL streaming is on: liblsl {root / LIBLSL} (version 1." in text


def test_installed_hub_prints_its_version(root):
    # Done when it exits, or when it serves clients instead (it did not take --version).
    port = free_port()
    process, text = run_installed_hub_until(
        root, lambda p, text: p.poll() is not None or listens(p, port),
        args=["--version", "--port", str(port)])
    assert process.poll() == 0
    assert process.stdout.read() == "KZM_BCI_TOOLS 1.0.16\n"
    assert text == ""  # printing the version writes no log
