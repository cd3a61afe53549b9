#!/usr/bin/env python3
"""The dashboard in a real browser: headless Chromium loads the page from a
rig mining against the test node, and the test reads what it rendered."""
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The harnesses: the test node, its chain model, the pool server.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))

from chain import Chain
from mining_test import HARD_TARGET, PAYOUT, TEST_MINER, TWO_DEVICES, Base, api_get, free_port, sped_clock

CHART_JS = "/usr/share/javascript/chart.js/chart.min.js"
DOCS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs")
# A block in a second or so of a device's search.
EASY_TARGET = "00000fff" + "f" * 56
WAITING = "Waiting for the miner's first reading"
# The clock at midnight of 1970: what a time axis drawn over no data shows.
EPOCH_TICK = "12:00:00 AM"

# The test's eyes in the page, added by Front before </body>: what the page
# shows (visible text only; the figures' cards apart), the time ticks of the
# curve if it is drawn, and how many lines the "Last block" label takes,
# written on <html> whenever the page changes, so that Chromium's dump of the
# DOM carries them.
PROBE = """<script>
(() => {
  const root = document.documentElement;
  function look() {
    const canvas = document.getElementById("chart");
    const drawn = window.Chart && Chart.getChart(canvas);
    const label = document.getElementById("last-block").previousElementSibling;
    root.dataset.probe = JSON.stringify({
      text: document.body.innerText,
      figures: [...document.querySelectorAll("main > section:not(.wide)")].map(s => s.innerText).join("\\n"),
      chart: canvas.parentElement.innerText,
      ticks: drawn && canvas.checkVisibility() ? drawn.scales.x.ticks.map(t => t.label) : [],
      lastBlock: document.getElementById("last-block").textContent,
      labelLines: label.getBoundingClientRect().height / parseFloat(getComputedStyle(label).lineHeight),
    });
  }
  look();
  new MutationObserver(look).observe(document.body,
    { subtree: true, childList: true, characterData: true, attributes: true });
})();
</script>
"""


class OneBlockChain(Chain):
    """A chain whose first block comes soon and whose next never does: once
    it took one, its templates carry a target no test meets."""

    def template(self):
        t = super().template()
        if self.accepted:
            t["target"] = HARD_TARGET
        return t


def chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


def browse(url, *args, budget=8000, timeout=90):
    """What Chromium prints for url: with a budget, after the page's scripts
    ran for that many milliseconds of its virtual clock (which stands still
    while a request is unanswered); without, as soon as the page has loaded."""
    profile = tempfile.mkdtemp()
    # Times as the test reads them, whatever the machine's zone and language.
    env = dict(os.environ, TZ="UTC", LANG="en_US.UTF-8")
    try:
        run = subprocess.run([chromium(), "--headless", "--no-sandbox", "--disable-gpu",
                              "--no-first-run", "--disable-background-networking",
                              "--disable-component-update", "--disable-sync", "--lang=en-US",
                              "--hide-scrollbars", "--user-data-dir=" + profile,
                              *(["--virtual-time-budget=%d" % budget] if budget else []), *args, url],
                             capture_output=True, timeout=timeout, env=env)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    return run.stdout.decode("utf-8", "replace"), run.stderr.decode("utf-8", "replace")


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A browser that closed its connection first is no news.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


class Front:
    """The rig's page and documents through a server of the test's own, which
    adds PROBE to the page and can hold the documents back (a page before its
    first reading) or refuse them (a miner that cannot answer yet)."""

    DOCUMENTS = ("/summary", "/history")

    def __init__(self, api_port):
        self.answer = threading.Event()
        self.answer.set()
        self.refuse = False
        front = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path in front.DOCUMENTS:
                    front.answer.wait(120)
                if self.path in front.DOCUMENTS and front.refuse:
                    status, kind, body = 503, "text/plain", "not yet\n"
                else:
                    status, kind, body = api_get(api_port, self.path)
                if self.path == "/":
                    body = body.replace("</body>", PROBE + "</body>")
                data = body.encode()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", kind or "text/plain")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:  # the browser left without it
                    pass

            def log_message(self, *args):
                pass

        self.server = QuietServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.answer.set()
        self.server.shutdown()
        self.server.server_close()


class DashboardTest(Base):
    def setUp(self):
        super().setUp()
        if not chromium():
            self.skipTest("Chromium is not installed (scripts/install-deps.sh installs Debian's chromium)")

    def rig(self, binary=None, env=TWO_DEVICES, block=False):
        """A miner of two devices and the port of its API, once /summary
        shows both mining (and, with block, a block the node took)."""
        # Without a block to find, both keep mining; with one, they mine on
        # with it behind.
        chain = (OneBlockChain(payout_address=PAYOUT, target=EASY_TARGET) if block
                 else Chain(payout_address=PAYOUT, target=HARD_TARGET))
        node = self.node(chain)
        port = free_port()
        m = self.miner(node, "-d", "all", "--api", "127.0.0.1:%d" % port, binary=binary, env=env)

        def ready():
            try:
                status, _, body = api_get(port, "/summary")
            except OSError:  # not listening yet
                return False
            if status != 200:
                return False
            summary = json.loads(body)
            devices = summary["devices"]
            return (len(devices) == 2 and all(d["hashrate"] > 0 or d["state"] == "failed" for d in devices)
                    and (not block or bool(summary["blocks"]["last_height"])))
        self.wait_until(ready, timeout=60, what="both devices" + (" and a block" if block else "") +
                        " in the API", miner=m)
        return m, port

    def front(self, port):
        front = Front(port)
        self.addCleanup(front.close)
        return front

    def look(self, url, *args, budget=8000):
        """What the probe saw when Chromium dumped the page."""
        dom, log = browse(url, "--dump-dom", *args, budget=budget)
        self.assertNotIn("data-js-errors", dom, log[-2000:])
        self.assertNotIn("Uncaught", log)
        probe = re.search(r'<html[^>]* data-probe="([^"]*)"', dom)
        self.assertTrue(probe, dom[:2000] + log[-2000:])
        return json.loads(html.unescape(probe.group(1)))

    def test_the_page_shows_each_device_and_the_curve_without_a_script_error(self):
        m, port = self.rig()
        base = "http://127.0.0.1:%d" % port
        # A miner up for less than a minute has no sample yet: the chart
        # says when the first comes, and draws no axes over nothing.
        seen = self.look(self.front(port).url)
        self.assertEqual(json.loads(api_get(port, "/history")[2])["samples"], [],
                         "a sample already: the rig took a minute to show the page")
        self.assertNotIn(WAITING, seen["text"])
        self.assertIn("No sample yet: the first comes a minute after the start.", seen["chart"])
        self.assertEqual(seen["ticks"], [])

        status, kind, page = api_get(port, "/")
        self.assertEqual((status, kind), (200, "text/html; charset=utf-8"))
        # Everything from the rig itself: no address outside it.
        self.assertEqual(re.findall(r"""(?:src|href)=["'](?!/)""", page), [])
        self.assertNotIn("//cdn", page)
        status, kind, script = api_get(port, "/chart.js")
        self.assertEqual((status, kind), (200, "application/javascript"))
        if os.path.exists(CHART_JS):
            with open(CHART_JS, encoding="utf-8") as f:
                self.assertEqual(script, f.read(), "Debian's Chart.js, as it is")

        dom, log = browse(base + "/", "--dump-dom")
        self.assertIn("<tbody id=\"devices\">", dom, dom[-2000:])
        self.assertNotIn("data-js-errors", dom, log[-2000:])
        self.assertNotIn("Uncaught", log)
        rows = re.findall(r'<tr class="state-(\w+)" data-device="(\d)">(.*?)</tr>', dom)
        self.assertEqual([(state, device) for state, device, _ in rows], [("mining", "0"), ("mining", "1")])
        for _, _, cells in rows:
            self.assertRegex(cells, r"<td>\d+\.\d\d [KMG]?H/s</td>")
            # The share of it that the device's results verify.
            self.assertRegex(cells, r"<td>(\d+ %|\u2013)</td>")
        self.assertRegex(dom, r'<span id="hashrate-verified">\d+\.\d\d [KMG]?H/s</span>')
        self.assertRegex(dom, r'<canvas id="chart" hidden="" data-points="0">')
        self.assertRegex(dom, r'<span id="version">v1\.1</span>')
        self.assertIn('<span id="source-url">%s</span>' % m.proc.args[2], dom)

        # The curves' samples: one a minute, none yet in the first.
        history = json.loads(api_get(port, "/history")[2])
        self.assertEqual((history["interval_s"], history["devices"], history["samples"]), (60, [0, 1], []))
        status, _ = m.stop()
        self.assertEqual(status, 0)

    def test_before_its_first_reading_the_page_says_it_is_waiting(self):
        _, port = self.rig()
        front = self.front(port)
        # The documents held until Chromium has gone: it prints the page as
        # it loaded, with its first requests unanswered.
        front.answer.clear()
        seen = self.look(front.url, budget=None)
        front.answer.set()
        self.assertIn(WAITING, seen["figures"], "in place of the figures")
        self.assertIn(WAITING, seen["chart"], "over the empty chart")
        self.assertNotIn(EPOCH_TICK, seen["ticks"])
        self.assertEqual(seen["ticks"], [], "axes over no reading")
        # A miner that cannot answer yet: still waiting, and saying why.
        front.refuse = True
        seen = self.look(front.url)
        self.assertIn("the miner does not answer", seen["text"])
        self.assertIn(WAITING, seen["figures"])
        self.assertIn(WAITING, seen["chart"])
        self.assertEqual(seen["ticks"], [])

    def test_the_last_block_label_keeps_to_one_line(self):
        _, port = self.rig(block=True)
        url = self.front(port).url
        for width, height in ((1280, 800), (390, 844)):
            with self.subTest(width=width):
                seen = self.look(url, "--window-size=%d,%d" % (width, height))
                self.assertRegex(seen["lastBlock"], r"^\d+ at \S", "a block, with its time")
                self.assertEqual(round(seen["labelLines"]), 1, seen)

    def test_the_curve_of_the_samples(self):
        # The test engine's two devices at a rate a loaded machine keeps, on
        # a clock whose minute lasts two seconds: samples enough for a curve
        # in seconds, the results the host checks enough for a steady
        # verified rate. With MARLVANE_WRITE_SCREENSHOTS=1 the pictures are
        # the ones in docs/.
        if not TEST_MINER:
            self.skipTest("MARLVANE_TEST_MINER is not set")
        m, port = self.rig(TEST_MINER, sped_clock(2, MARLVANE_TEST_DEVICES="2", MARLVANE_TEST_RATE="100000",
                                                  MARLVANE_TEST_CHECK_RATE="200"), block=True)
        self.wait_minutes(port, 8, 2, m)
        seen = self.look(self.front(port).url, "--window-size=1280,800")
        self.assertNotIn(WAITING, seen["text"])
        self.assertNotIn("No sample yet", seen["chart"])
        self.assertGreaterEqual(len(seen["ticks"]), 2, seen)
        self.assertNotIn(EPOCH_TICK, seen["ticks"])
        self.assertRegex(seen["text"], r"Verified on the host\s+\d+\.\d\d [KM]?H/s")

        write = os.environ.get("MARLVANE_WRITE_SCREENSHOTS") == "1"
        shots = DOCS if write else tempfile.mkdtemp()
        if not write:
            self.addCleanup(shutil.rmtree, shots, ignore_errors=True)
        for width, height in ((1280, 800), (390, 844)):
            path = os.path.join(shots, "dashboard-%dx%d.png" % (width, height))
            browse("http://127.0.0.1:%d/" % port, "--screenshot=" + path,
                   "--window-size=%d,%d" % (width, height))
            with open(path, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        status, _ = m.stop()
        self.assertEqual(status, 0)

    def test_a_failed_device_stands_out(self):
        if not TEST_MINER:
            self.skipTest("MARLVANE_TEST_MINER is not set")
        m, port = self.rig(TEST_MINER, {"MARLVANE_TEST_DEVICES": "2", "MARLVANE_TEST_LAUNCH_ERROR": "1",
                                        "MARLVANE_TEST_RATE": "1000000"})
        dom, log = browse("http://127.0.0.1:%d/" % port, "--dump-dom")
        rows = re.findall(r'<tr class="state-(\w+)" data-device="(\d)">', dom)
        self.assertEqual(rows, [("mining", "0"), ("failed", "1")], log[-2000:])
        self.assertRegex(dom, r'<td class="state state-failed">failed</td>')
        m.stop()


if __name__ == "__main__":
    unittest.main()
