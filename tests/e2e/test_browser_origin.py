"""Browser pages against the hub in a real headless Chromium: a page from another site cannot
join, a page from this computer or from an origin allowed by name can."""
import http.server
import os
import queue
import shutil
import signal
import subprocess
import threading
import urllib.parse

import pytest

from conftest import start_hub

pytestmark = pytest.mark.skipif(shutil.which("chromium") is None, reason="needs chromium")

# Opens the hub's socket, asks for the application list and reports what happened to the
# server it came from.
PAGE = b"""<!doctype html><html><body><p id="state">loading</p><script>
const hub = new URLSearchParams(location.search).get("hub");
const state = document.getElementById("state");
function report(result) {
  state.textContent = result;
  fetch("/report?result=" + encodeURIComponent(result));
}
let opened = false;
const ws = new WebSocket("ws://127.0.0.1:" + hub + "/?app=NewApp");
ws.onopen = () => {
  opened = true;
  ws.send(JSON.stringify({type: "cmd", id: "p", value: "list_app"}));
};
ws.onmessage = (event) => report("joined " + JSON.parse(event.data).type);
ws.onclose = () => { if (!opened) report("refused"); };
</script></body></html>"""


class PageServer:
    """Serves PAGE on 127.0.0.1 and collects the pages' reports."""

    def __init__(self):
        reports = self.reports = queue.Queue()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                parsed = urllib.parse.urlparse(self.path)
                if parsed.path == "/report":
                    reports.put(urllib.parse.parse_qs(parsed.query)["result"][0])
                    body = b""
                elif parsed.path == "/page.html":
                    body = PAGE
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def pages():
    server = PageServer()
    try:
        yield server
    finally:
        server.close()


def open_page(tmp_path, pages, host, hub_port):
    """Loads the page from http://host:port in Chromium (host resolves to 127.0.0.1) and
    returns the page's report."""
    url = f"http://{host}:{pages.port}/page.html?hub={hub_port}"
    browser = subprocess.Popen(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         f"--user-data-dir={tmp_path / ('chromium-' + host)}",
         f"--host-resolver-rules=MAP {host} 127.0.0.1", url],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        return pages.reports.get(timeout=60)
    except queue.Empty:
        pytest.fail(f"the page at {url} reported nothing")
    finally:
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()


def test_a_page_from_another_site_cannot_join(tmp_path, pages):
    hub = start_hub(tmp_path / "hub", args=["--headless"])
    try:
        assert open_page(tmp_path, pages, "foreign.example", hub.port) == "refused"
        assert hub.wait_for_log("Connection refused from 127.0.0.1: origin not allowed")
        # This computer's own pages join.
        assert open_page(tmp_path, pages, "localhost", hub.port) == "joined result_ok"
    finally:
        hub.stop()


def test_a_page_from_an_allowed_origin_joins(tmp_path, pages):
    origin = f"http://foreign.example:{pages.port}"
    hub = start_hub(tmp_path / "hub", args=["--headless", "--allow-origin", origin])
    try:
        assert open_page(tmp_path, pages, "foreign.example", hub.port) == "joined result_ok"
        assert open_page(tmp_path, pages, "other.example", hub.port) == "refused"
        assert "Connection refused from 127.0.0.1: origin not allowed" in hub.log_text()
    finally:
        hub.stop()
