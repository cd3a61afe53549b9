#!/usr/bin/env python3
"""The alert rules and scrape example the package ships, judged by Debian's
own promtool and loaded by a real Prometheus that scrapes a running miner."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))

from chain import Chain
from mining_test import HARD_TARGET, PAYOUT, Base, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGING = os.path.join(HERE, "..", "packaging")
RULES = os.path.join(PACKAGING, "marlvane.rules.yml")
INSTALLED_RULES = "/usr/share/doc/marlvane-miner/examples/marlvane.rules.yml"


def need(tool):
    if not shutil.which(tool):
        raise unittest.SkipTest("%s is not installed (scripts/install-deps.sh installs it)" % tool)


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


class PromtoolTest(unittest.TestCase):
    def test_the_rules_and_the_scrape_example_check_out(self):
        need("promtool")
        checked = run("promtool", "check", "rules", RULES)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("SUCCESS: 6 rules found", checked.stdout)
        # The example names the rules where the package puts them.
        with open(os.path.join(PACKAGING, "prometheus.yml")) as f:
            example = f.read()
        self.assertIn(INSTALLED_RULES, example)
        with tempfile.TemporaryDirectory() as folder:
            config = os.path.join(folder, "prometheus.yml")
            with open(config, "w") as f:
                f.write(example.replace(INSTALLED_RULES, os.path.abspath(RULES)))
            checked = run("promtool", "check", "config", config)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_each_alert_fires_when_it_should_and_not_before(self):
        need("promtool")
        tested = run("promtool", "test", "rules", "alert_rules_test.yml", cwd=HERE)
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)


class PrometheusTest(Base):
    def query(self, port, path, **params):
        url = "http://127.0.0.1:%d%s?%s" % (port, path, urllib.parse.urlencode(params))
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.load(r)["data"]

    def test_prometheus_scrapes_a_running_miner_with_the_rules_loaded(self):
        need("prometheus")
        api = free_port()
        m = self.miner(self.node(Chain(payout_address=PAYOUT, target=HARD_TARGET)),
                       "--api", "127.0.0.1:%d" % api)
        m.wait_for(r"Mining height 1001 ")
        folder = tempfile.mkdtemp()
        self.cleanups.append(lambda: shutil.rmtree(folder, ignore_errors=True))
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "rule_files:\n  - %s\n"
                    "scrape_configs:\n  - job_name: marlvane\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % (os.path.abspath(RULES), api))
        web = free_port()
        log_file = open(os.path.join(folder, "log"), "w")
        prometheus = subprocess.Popen(
            ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(folder, "data"),
             "--web.listen-address=127.0.0.1:%d" % web],
            stdout=subprocess.DEVNULL, stderr=log_file)
        self.cleanups.append(lambda: (prometheus.terminate(), prometheus.wait(30), log_file.close()))
        hashes = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not hashes:
            time.sleep(1)
            try:
                result = self.query(web, "/api/v1/query", query='marlvane_hashes_total{device="0"}')["result"]
            except OSError:
                continue
            hashes = result and float(result[0]["value"][1])
        with open(os.path.join(folder, "log")) as f:
            log = f.read()
        self.assertTrue(hashes, "no sample read back:\n" + log[-2000:])
        self.assertEqual(result[0]["metric"]["job"], "marlvane")
        groups = self.query(web, "/api/v1/rules")["groups"]
        self.assertEqual([g["name"] for g in groups], ["marlvane-miner"])
        self.assertEqual(len(groups[0]["rules"]), 6)
        self.assertTrue(all(r["health"] in ("ok", "unknown") for r in groups[0]["rules"]), groups)
        status, out = m.stop()
        self.assertEqual(status, 0)


if __name__ == "__main__":
    unittest.main()
