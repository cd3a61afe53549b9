#!/usr/bin/env python3
"""Devices that compute wrong, against the test node: the test engine's
faults (a device that reports wrong nonces, one that drops results, one whose
launch never returns) and honest devices that must never be taken out."""
import json
import os
import re
import sys
import time
import unittest

# The harnesses: the test node, its chain model, the pool server.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))

from chain import Chain
from mining_test import ACCEPTED, HARD_TARGET, PAYOUT, TEST_MINER, Base, Miner, api_get, free_port, sped_clock

# Paced devices that really hash every nonce, so that their results are
# honest: a launch of 1 x 256 x 128 nonces lasts 0.16 s.
PACED = {"MARLVANE_TEST_RATE": "200000"}
GRID = ("1", "256")
DISTRUSTED = r"\n  \[!\] GPU #1: (\d+) results in (\d+) s (where (\d+) were expected|that the host rejects): " \
             r"its results are not trusted; it stops\n"


def metrics(port):
    samples = {}
    for line in api_get(port, "/metrics")[2].splitlines():
        if not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            samples[name] = float(value)
    return samples


class TrustTest(Base):
    def setUp(self):
        super().setUp()
        self.assertTrue(TEST_MINER, "MARLVANE_TEST_MINER is not set")

    def rig(self, chain, faults, devices=2):
        port = free_port()
        env = dict(PACED, MARLVANE_TEST_DEVICES=str(devices), **faults)
        m = self.miner(self.node(chain), "-d", "all", "--api", "127.0.0.1:%d" % port, binary=TEST_MINER,
                       grid=GRID, env=env)
        return m, port

    def test_a_corrupting_device_is_refused_and_the_rig_mines_on(self):
        chain = Chain(payout_address=PAYOUT)
        m, port = self.rig(chain, {"MARLVANE_TEST_CORRUPT": "1:0.5"})
        out = m.wait_for(r"Error: GPU #1: self-test failed: \d+ results where the host finds \d+ "
                         r"\(\d+ missing, \d+ not the host's\): its results are not trusted\n", timeout=30)
        m.wait_for(r"  \[\*\] GPU #0: self-test passed: (\d+) of \1 results\n", timeout=30)
        m.wait_for(ACCEPTED, count=2, timeout=60)

        # The API's snapshot (renewed twice a second) with device 1 refused.
        def refused():
            samples = metrics(port)
            return samples.get('marlvane_device_up{device="1"}') == 0 and samples
        samples = self.wait_until(refused, timeout=10, what="snapshot with device 1 down", miner=m)
        self.assertGreater(samples['marlvane_hardware_errors_total{device="1"}'], 0)
        self.assertEqual(samples['marlvane_hardware_errors_total{device="0"}'], 0)
        self.assertEqual(samples['marlvane_device_up{device="1"}'], 0)
        # Device 0 waits for the next template after each block it finds:
        # it is seen mining between them.
        deadline = time.monotonic() + 10
        states = []
        while states != ["mining", "failed"] and time.monotonic() < deadline:
            states = [d["state"] for d in json.loads(api_get(port, "/summary")[2])["devices"]]
        self.assertEqual(states, ["mining", "failed"])
        status, out = m.stop()
        self.assertEqual(status, 0)
        self.assertEqual([v for v, _ in chain.verdicts if v is not None], [], "a block of device 1 sent")
        self.assertNotIn("Found by: GPU #1", out)

    def test_a_device_that_goes_wrong_while_mining_is_taken_out(self):
        # Sound at the self-test, one result in twenty wrong from then on.
        start = time.monotonic()
        m, port = self.rig(Chain(target=HARD_TARGET), {"MARLVANE_TEST_CORRUPT": "1:0.05:2"})
        out = m.wait_for(DISTRUSTED, timeout=90)
        self.assertLess(time.monotonic() - start, 75)
        self.assertRegex(out, r"GPU #1: 3 results in \d+ s that the host rejects")
        # The statistics line counts them (it is redrawn every 2 s, maybe
        # only after the line above).
        m.wait_for(r" \| hw=\d+", timeout=10)
        # The snapshot the API serves is renewed twice a second.
        errors = lambda: metrics(port)['marlvane_hardware_errors_total{device="1"}']
        self.wait_until(lambda: errors() >= 3, timeout=10, what="3 hardware errors in the API", miner=m)
        self.assertGreaterEqual(errors(), 3)
        # What must not happen: a hardware error of device 0 as the rig mines on.
        time.sleep(3)
        status, out = m.stop()
        self.assertEqual(status, 0)
        self.assertRegex(out, r"  Verified: \d+ hashes \([^)]*\), [3-9]\d* hardware errors\n")
        self.assertRegex(out, r"    GPU #0: \d+ verified  \([^)]*\), 0 hardware errors\n")

    def test_a_device_that_misses_half_its_results_is_taken_out(self):
        start = time.monotonic()
        m, port = self.rig(Chain(target=HARD_TARGET), {"MARLVANE_TEST_MISS": "1:0.5:2"})
        # While it mines, the API shows about half its rate verified: the
        # last sample before it is taken out holds the most results.
        m.wait_for(r"Mining height 1001 ", timeout=30)
        last = None
        while time.monotonic() - start < 180:
            devices = json.loads(api_get(port, "/summary")[2])["devices"]
            if devices[1]["state"] == "failed":
                break
            if devices[1]["state"] == "mining" and devices[1]["hashrate"] > 0:
                last = devices
            time.sleep(0.5)
        self.assertIsNotNone(last, "taken out before the first sample")
        ratio = last[1]["verified_hashrate"] / last[1]["hashrate"]
        self.assertGreater(ratio, 0.2)
        self.assertLess(ratio, 0.8)
        honest = last[0]["verified_hashrate"] / last[0]["hashrate"]
        self.assertGreater(honest, 0.6)
        self.assertLess(honest, 1.4)
        out = m.wait_for(DISTRUSTED, timeout=180)
        self.assertLess(time.monotonic() - start, 180)
        found = re.search(DISTRUSTED, out)
        self.assertIsNotNone(found.group(4), out[-2000:])
        observed, expected = int(found.group(1)), int(found.group(4))
        self.assertLess(observed, 0.75 * expected)
        self.assertGreater(observed, 0.3 * expected)
        status, out = m.stop()
        self.assertEqual(status, 0)
        self.assertNotRegex(out, r"GPU #0: [^\n]*not trusted")

    def test_a_hanging_device_fails_and_a_stop_is_prompt(self):
        start = time.monotonic()
        m, port = self.rig(Chain(target=HARD_TARGET), {"MARLVANE_TEST_HANG": "1:20"})
        # Said within a few seconds of the limit, max(30 s, 100 launches):
        # 30 s at this rate, more under a sanitizer on a loaded machine,
        # whose hashing is slow (launches of 0.7 s: a limit of 70 s).
        out = m.wait_for(r"\n  \[!\] GPU #1: no launch has ended for \d+ s \(one takes \d+\.\d\d s\): it stops\n",
                         timeout=200)
        said = re.search(r"no launch has ended for (\d+) s \(one takes (\d+\.\d\d) s\)", out)
        hung_for, usual = int(said.group(1)), float(said.group(2))
        limit = max(30.0, 100 * usual)
        self.assertGreaterEqual(hung_for, limit - 1)
        self.assertLessEqual(hung_for, limit + 4)
        self.assertLess(time.monotonic() - start, 230)
        # The rig mines on with the other device: the API's snapshot, renewed
        # twice a second, shows it.
        before = json.loads(api_get(port, "/summary")[2])["devices"]

        def mining_on():
            devices = json.loads(api_get(port, "/summary")[2])["devices"]
            return ([d["state"] for d in devices] == ["mining", "failed"]
                    and devices[0]["hashes"] > before[0]["hashes"] and devices)
        after = self.wait_until(mining_on, timeout=10, what="device 0 mining on", miner=m)
        self.assertEqual([d["state"] for d in after], ["mining", "failed"])
        self.assertGreater(after[0]["hashes"], before[0]["hashes"])
        stopped = time.monotonic()
        status, out = m.stop()
        self.assertLess(time.monotonic() - stopped, 5.0, "the stop waited on the hung device")
        self.assertEqual(status, 0)
        self.assertIn("  [*] Shutting down...\n", out)

    def test_a_device_that_hangs_in_its_self_test_fails_and_the_rig_mines_on(self):
        m, _ = self.rig(Chain(target=HARD_TARGET), {"MARLVANE_TEST_HANG": "1:1"})
        hung = r"\n  \[!\] GPU #1: its first launch has not ended for 3\d s: it stops\n"
        out = m.wait_for(hung, timeout=90)
        # What came before that line (the request may follow it in the same read).
        self.assertNotIn("Requesting block template", out[:re.search(hung, out).start()],
                         "work was asked for before every device settled")
        m.wait_for(r"Mining height 1001 ", timeout=30)
        stopped = time.monotonic()
        status, out = m.stop()
        self.assertLess(time.monotonic() - stopped, 5.0, "the stop waited on the hung device")
        self.assertEqual(status, 0)
        self.assertIn("  [*] GPU #0: self-test passed", out)


def honest_rig(node_url, devices, minutes, minute=None, check_rate=None):
    """Honest paced devices until each has the results of `minutes` minutes
    at the usual ten a second and that many of the miner's minutes have
    passed, or one is taken out: (the status, the miner's output, the API's
    summary at the end)."""
    port = free_port()
    env = dict(PACED, MARLVANE_TEST_DEVICES=str(devices))
    if minute:
        env = sped_clock(minute, **env)
    if check_rate:
        env["MARLVANE_TEST_CHECK_RATE"] = str(check_rate)
    # Launches of 64 x 128 nonces: even at a sanitizer's pace a launch
    # holds fewer results than the 64 it keeps.
    m = Miner(node_url, "-d", "all", "--api", "127.0.0.1:%d" % port, binary=TEST_MINER, grid=("1", "64"),
              env=env)
    try:
        m.wait_for(r"Mining height 1001 ", timeout=60)
        # What the usual ten results a second give in that many minutes.
        wanted = 10 * 60 * minutes
        while True:
            summary = json.loads(api_get(port, "/summary")[2])
            if (all(d["results"] >= wanted for d in summary["devices"])
                    and summary["uptime_s"] >= minutes * (minute or 60)):
                break
            if m.proc.poll() is not None or any(d["state"] == "failed" for d in summary["devices"]):
                break
            time.sleep(0.5)
        status, out = m.stop()
    finally:
        m.kill()
    return status, out, summary


class TrustClockTest(Base):
    def test_honest_devices_are_never_taken_out(self):
        # Eight honest devices for the results of ten minutes, gathered
        # twenty times as fast on a clock thirty times as fast, so that the
        # missing-results count starts afresh (every 10 minutes) on the way:
        # no false alarm, and each device's verified rate close to its
        # counted rate. bench/false_alarms.py runs it for as long as one likes.
        self.assertTrue(TEST_MINER, "MARLVANE_TEST_MINER is not set")
        node = self.node(Chain(target=HARD_TARGET))
        status, out, summary = honest_rig(node.url, 8, 10, minute=2, check_rate=100)
        self.assertEqual(status, 0)
        self.assertNotIn("not trusted", out)
        self.assertNotIn("failed", out)
        self.assertEqual(summary["hardware_errors"], 0)
        for d in summary["devices"]:
            self.assertEqual(d["state"], "mining")
            self.assertGreaterEqual(d["results"], 6000)
            self.assertGreater(d["verified_hashes"] / d["hashes"], 0.85, d)
            self.assertLess(d["verified_hashes"] / d["hashes"], 1.15, d)


if __name__ == "__main__":
    unittest.main()
