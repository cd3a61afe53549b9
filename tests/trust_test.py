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
from mining_test import (ACCEPTED, CPU, HARD_TARGET, PAYOUT, TEST_MINER, Base, Miner, api_get, free_port,
                         sped_clock)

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

    def rig(self, chain, faults, devices=2, grid=GRID):
        port = free_port()
        env = dict(PACED, MARLVANE_TEST_DEVICES=str(devices), **faults)
        m = self.miner(self.node(chain), "-d", "all", "--api", "127.0.0.1:%d" % port, binary=TEST_MINER,
                       grid=grid, env=env)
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

    def test_a_kernel_that_searches_a_fraction_of_what_it_counts_is_refused(self):
        # One that ignores its nonce base (every launch searches the same
        # nonces), one whose threads overlap (each result twice): both give
        # valid results at the usual rate, and both are refused at the start.
        for fault in ("MARLVANE_TEST_REPEAT", "MARLVANE_TEST_OVERLAP"):
            with self.subTest(fault):
                chain = Chain(payout_address=PAYOUT)
                m, port = self.rig(chain, {fault: "1"})
                m.wait_for(r"Error: GPU #1: self-test failed: \d+ results where the host finds \d+ "
                           r"\(\d+ missing, [1-9]\d* not the host's\): its results are not trusted\n", timeout=30)
                m.wait_for(ACCEPTED, count=2, timeout=60)
                status, out = m.stop()
                self.assertEqual(status, 0)
                self.assertRegex(out, r"  \[\*\] GPU #0: self-test passed: (\d+) of \1 results\n")
                self.assertNotIn("Found by: GPU #1", out)
                self.assertRegex(out, r"    GPU #1: 0 hashes  \([^)]*\), failed\n")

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
        # Within the results of a minute at the usual thirty a second.
        self.assertLess(expected, 1800)
        status, out = m.stop()
        self.assertEqual(status, 0)
        self.assertNotRegex(out, r"GPU #0: [^\n]*not trusted")

    def test_a_hanging_device_fails_stops_counting_and_a_stop_is_prompt(self):
        # Launches of 1 x 32 x 128 nonces (20 ms; under a sanitizer a few
        # times that), so that the limit is max(30 s, 100 launches) = 30 s;
        # launch 20 comes back after 45 s, when the device is long failed.
        HANG_S = 45
        m, port = self.rig(Chain(target=HARD_TARGET), {"MARLVANE_TEST_HANG": "1:20:%d" % HANG_S}, grid=("1", "32"))
        out = m.wait_for(r"\n  \[!\] GPU #1: no launch has ended for \d+ s \(one takes \d+\.\d\d s\): it stops\n",
                         timeout=120)
        said = re.search(r"no launch has ended for (\d+) s \(one takes (\d+\.\d\d) s\)", out)
        hung_for, usual = int(said.group(1)), float(said.group(2))
        limit = max(30.0, 100 * usual)
        self.assertGreaterEqual(hung_for, limit - 1)
        self.assertLessEqual(hung_for, limit + 4)
        self.assertLess(limit, HANG_S - 5, "the launch came back before the limit: no hang to see")
        summary = lambda: json.loads(api_get(port, "/summary")[2])
        failed = self.wait_until(lambda: summary()["devices"][1]["state"] == "failed" and summary(),
                                 timeout=10, what="device 1 failed in the API", miner=m)
        frozen = failed["devices"][1]["hashes"]
        # Its launch comes back (the engine's own clock: HANG_S after it
        # started, under HANG_S - limit + 4 s from now) and ends its thread:
        # nothing of it counts, while device 0 mines on.
        came_back = time.monotonic() + HANG_S - hung_for + 2
        after = self.wait_until(lambda: time.monotonic() > came_back and summary(), timeout=HANG_S,
                                what="the hung launch's return", miner=m)
        self.assertEqual(after["devices"][1]["hashes"], frozen)
        self.assertEqual(after["devices"][1]["hashrate"], 0)
        self.assertGreater(after["devices"][0]["hashes"], failed["devices"][0]["hashes"])
        self.assertEqual(after["hashes"], sum(d["hashes"] for d in after["devices"]))
        self.assertEqual([d["state"] for d in after["devices"]], ["mining", "failed"])
        stopped = time.monotonic()
        status, out = m.stop()
        self.assertLess(time.monotonic() - stopped, 5.0, "the stop waited on the hung device")
        self.assertEqual(status, 0)
        self.assertRegex(out, r"    GPU #1: %d hashes  \([^)]*\), failed\n" % frozen)

    def test_a_stop_while_a_device_hangs_is_prompt_and_says_its_summary(self):
        # Launch 20 of device 1 never comes back; the stop comes before the
        # session calls it hung. The stop waits 3 s for its thread, leaves it
        # behind and ends with its summary, never joining a thread that
        # never ends.
        m, port = self.rig(Chain(target=HARD_TARGET), {"MARLVANE_TEST_HANG": "1:20"}, grid=("1", "32"))
        m.wait_for(r"Mining height 1001 ", timeout=30)
        # Device 0, at the same pace, past its 40th launch: device 1 is
        # stuck in its 20th (the self-test's launch is its first).
        launch = 32 * 128
        summary = lambda: json.loads(api_get(port, "/summary")[2])
        devices = self.wait_until(lambda: summary()["devices"][0]["hashes"] >= 40 * launch and summary()["devices"],
                                  timeout=60, what="device 0 past its 40th launch", miner=m)
        self.assertLessEqual(devices[1]["hashes"], 19 * launch)
        stopped = time.monotonic()
        status, out = m.stop()
        self.assertLess(time.monotonic() - stopped, 5.0)
        self.assertEqual(status, 0)
        self.assertIn("  [*] Shutting down...\n", out)
        self.assertRegex(out, r"  Blocks found: 0\n")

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


# The results a second a device's check target is set for.
RESULTS_PER_SECOND = 30


def honest_rig(node_url, devices, minutes, minute=None, check_rate=None, faults=None):
    """Honest paced devices (but for `faults`) until each has the results of
    `minutes` minutes at the usual thirty a second and that many of the
    miner's minutes have passed, or one is taken out: (the status, the
    miner's output, the API's summary at the end)."""
    port = free_port()
    env = dict(PACED, MARLVANE_TEST_DEVICES=str(devices), **(faults or {}))
    if minute:
        env = sped_clock(minute, **env)
    if check_rate:
        env["MARLVANE_TEST_CHECK_RATE"] = str(check_rate)
    # Launches of 16 x 128 nonces: even at a sanitizer's pace and a check
    # rate twenty times the usual, a launch holds fewer results than the
    # 64 it keeps.
    m = Miner(node_url, "-d", "all", "--api", "127.0.0.1:%d" % port, binary=TEST_MINER, grid=("1", "16"),
              env=env)
    try:
        m.wait_for(r"Mining height 1001 ", timeout=60)
        wanted = RESULTS_PER_SECOND * 60 * minutes
        while True:
            summary = json.loads(api_get(port, "/summary")[2])
            if (all(d["results"] >= wanted for d in summary["devices"])
                    and summary["uptime_s"] >= minutes * (minute or 60)):
                break
            # A device taken out: the summary shows it failed.
            if m.proc.poll() is not None or any(d["state"] == "failed" for d in summary["devices"]):
                break
            time.sleep(0.5)
        status, out = m.stop()
    finally:
        m.kill()
    return status, out, summary


# Ten minutes of results in thirty seconds: a check rate twenty times the
# usual, on a clock twenty times as fast.
TEN_MINUTES = dict(minutes=10, minute=3, check_rate=20 * RESULTS_PER_SECOND)
TEN_MINUTES_OF_RESULTS = RESULTS_PER_SECOND * 600


class TrustClockTest(Base):
    def setUp(self):
        super().setUp()
        self.assertTrue(TEST_MINER, "MARLVANE_TEST_MINER is not set")

    def test_honest_devices_are_never_taken_out(self):
        # Eight honest devices for the results of ten minutes: no false
        # alarm, and each device's verified work within its noise of its
        # counted work. bench/false_alarms.py runs it for as long as one likes.
        node = self.node(Chain(target=HARD_TARGET))
        status, out, summary = honest_rig(node.url, 8, **TEN_MINUTES)
        self.assertEqual(status, 0)
        self.assertNotIn("not trusted", out)
        self.assertNotIn("failed", out)
        self.assertEqual(summary["hardware_errors"], 0)
        for d in summary["devices"]:
            self.assertEqual(d["state"], "mining")
            self.assertGreaterEqual(d["results"], TEN_MINUTES_OF_RESULTS)
            # 18,000 results: a standard deviation of 0.75 %.
            self.assertAlmostEqual(d["verified_hashes"] / d["hashes"], 1.0, delta=0.04, msg=d)

    def test_a_device_that_loses_a_tenth_of_its_results_is_taken_out(self):
        # Sound at its self-test, one result in ten lost from then on: taken
        # out before it has given the results of ten minutes.
        node = self.node(Chain(target=HARD_TARGET))
        status, out, summary = honest_rig(node.url, 2, faults={"MARLVANE_TEST_MISS": "1:0.1:2"}, **TEN_MINUTES)
        found = re.search(DISTRUSTED, out)
        self.assertIsNotNone(found, out[-3000:])
        observed, expected = int(found.group(1)), int(found.group(4))
        self.assertLess(expected, TEN_MINUTES_OF_RESULTS)
        self.assertAlmostEqual(observed / expected, 0.9, delta=0.06)
        self.assertLess(summary["devices"][1]["results"], TEN_MINUTES_OF_RESULTS)
        self.assertEqual([d["state"] for d in summary["devices"]], ["mining", "failed"])
        self.assertNotRegex(out, r"GPU #0: [^\n]*not trusted")
        self.assertEqual(status, 0)


class VerifiedWorkTest(Base):
    """An honest device's verified work is its counted work, within the
    noise of its results, from its first results on, on every engine."""

    def assertVerifiedTracksCounted(self, binary, env, grid=None, devices=1):
        self.assertTrue(binary, "the miner is not set")
        node = self.node(Chain(target=HARD_TARGET))
        port = free_port()
        # Ten times the usual results, so that a minute's worth come in six
        # seconds of the miner's minute.
        env = sped_clock(6, MARLVANE_TEST_CHECK_RATE=str(10 * RESULTS_PER_SECOND), **env)
        m = self.miner(node, "-d", "all", "--api", "127.0.0.1:%d" % port, binary=binary, grid=grid, env=env)
        m.wait_for(r"Mining height 1001 ", timeout=60)
        # Until each device has 6,400 results: a standard deviation of
        # 1.25 %, so that 5 % is four of them; on the way, five of them.
        samples = 0
        while True:
            summary = json.loads(api_get(port, "/summary")[2])
            self.assertEqual(len(summary["devices"]), devices)
            for d in summary["devices"]:
                self.assertNotEqual(d["state"], "failed", d)
                if d["results"] >= 100:
                    samples += 1
                    noise = 5 / d["results"] ** 0.5
                    self.assertAlmostEqual(d["verified_hashes"] / d["hashes"], 1.0, delta=noise, msg=d)
            if all(d["results"] >= 6400 for d in summary["devices"]):
                break
            self.assertIsNone(m.proc.poll(), m.out[-3000:])
            time.sleep(0.5)  # the snapshot is renewed twice a second
        for d in summary["devices"]:
            self.assertAlmostEqual(d["verified_hashes"] / d["hashes"], 1.0, delta=0.05, msg=d)
        self.assertGreater(samples, devices)
        self.assertEqual(summary["hardware_errors"], 0)
        self.assertEqual(summary["lost_results"], 0)
        status, _ = m.stop()
        self.assertEqual(status, 0)

    # Launches of 16 x 128 nonces: short enough even at a sanitizer's 30 kH/s
    # that the 16 results a launch may hold come at the check rate.
    def test_on_the_cpu_engine(self):
        self.assertVerifiedTracksCounted(CPU, {}, grid=("1", "16"))

    def test_on_two_devices_of_the_cpu_engine(self):
        self.assertVerifiedTracksCounted(CPU, {"MARLVANE_CPU_DEVICES": "2"}, grid=("1", "16"), devices=2)

    def test_on_the_test_engine_skimming_at_a_gpus_rate(self):
        # Two devices at 1 GH/s each that hash 64 nonces of each launch.
        env = {"MARLVANE_TEST_DEVICES": "2", "MARLVANE_TEST_SKIM": "64", "MARLVANE_TEST_RATE": "1000000000"}
        self.assertVerifiedTracksCounted(TEST_MINER, env, devices=2)

    def test_on_eight_devices_of_the_test_engine(self):
        self.assertVerifiedTracksCounted(TEST_MINER, dict(PACED, MARLVANE_TEST_DEVICES="8"), grid=("1", "16"),
                                         devices=8)


if __name__ == "__main__":
    unittest.main()
