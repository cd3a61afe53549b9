#!/usr/bin/env python3
"""Each device times its shapes on real work and mines with the fastest: the
test engine's per-shape rates against the miner's choice, the settings that
fix a shape, a card that throttles, a stop in the middle of it all, and the
benchmark's table."""
import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))

from chain import Chain
from mining_test import ACCEPTED, HARD_TARGET, PAYOUT, TEST_MINER, Base, api_get, free_port, sped_clock

# Rates a skimming test engine keeps with little of a core: a launch of the
# rules' 16 x 256 x 128 nonces lasts about 26 ms.
SKIM = {"MARLVANE_TEST_SKIM": "64", "MARLVANE_TEST_RATE": "15000000"}
MINING = r"  \[\*\] Mining height \d+"
# The test engine's card has one multiprocessor holding one block of the
# 64 KB image or three of the 32 KB one: the grids of half, once and twice
# the rules' waves.
GRIDS = {"64": ("16", "8", "32"), "32": ("15", "6", "30")}
TUNED = r"  \[\*\] GPU #0: tuned: (\d+) KB image, (\d+) x (\d+) \(([\d.]+) MH/s(; [^)]*)?\)\n"


def shape_rates(**rates):
    """MARLVANE_TEST_SHAPE_RATES from s64_256=2e7 and the like."""
    return ",".join("%s:%s=%d" % (key[1:].split("_")[0], key.split("_")[1], rate)
                    for key, rate in rates.items())


class TuningBase(Base):
    def setUp(self):
        super().setUp()
        self.assertTrue(TEST_MINER, "MARLVANE_TEST_MINER is not set")

    def tuned(self, rates, *args, chain=None, env=None, api=False):
        """A miner whose device is tuned, with its tuned line's figures."""
        port = free_port()
        extra = ["--api", "127.0.0.1:%d" % port] if api else []
        m = self.miner(self.node(chain or Chain(payout_address=PAYOUT, target=HARD_TARGET)), *args, *extra,
                       binary=TEST_MINER, grid=None,
                       env=dict(SKIM, MARLVANE_TEST_SHAPE_RATES=shape_rates(**rates), **(env or {})))
        out = m.wait_for(TUNED, timeout=180)
        return m, re.search(TUNED, out), port


class TuningTest(TuningBase):
    def test_the_fastest_shape_is_chosen(self):
        # The grids of one layout and block size run at one rate here: which
        # of them wins is noise, so the grid is only one of the layout's.
        # Shapes within 1 % of the best, where the rules' shape wins, are the
        # tuner's unit test: a loaded machine's 0.1 s window of the paced
        # engine reads up to about 1 % off, which decides a tie here.
        slow = dict(s64_128=12e6, s32_128=12e6)
        cases = [
            ("32 KB faster", dict(slow, s64_256=20e6, s32_256=25e6), (), ("32", "256"), GRIDS["32"]),
            ("64 KB faster", dict(slow, s64_256=25e6, s32_256=20e6), (), ("64", "256"), GRIDS["64"]),
            ("128 threads faster", dict(s64_256=20e6, s32_256=20e6, s64_128=22e6, s32_128=12e6), (),
             ("64", "128"), GRIDS["64"]),
            ("32 KB faster, the grid and block size fixed", dict(slow, s64_256=20e6, s32_256=25e6),
             ("-B", "16", "-T", "256"), ("32", "256"), ("16",)),
        ]
        for name, rates, args, (layout, threads), grids in cases:
            with self.subTest(name):
                m, line, port = self.tuned(rates, *args, api=True)
                self.assertEqual((line.group(1), line.group(3)), (layout, threads), line.group(0))
                self.assertIn(line.group(2), grids, line.group(0))
                shape = (layout, line.group(2), threads)
                # The API shows the shape it mines with, from its next launch on.
                expected = {"layout": shape[0] + " KB", "blocks": int(shape[1]), "threads": int(shape[2])}
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline:
                    device = json.loads(api_get(port, "/summary")[2])["devices"][0]
                    if device["shape"] == expected and device["tuned_rate"] is not None:
                        break
                    time.sleep(0.1)
                self.assertEqual(device["shape"], expected)
                # The chosen shape's rate as timed: near the fastest, well above the next.
                self.assertGreater(device["tuned_rate"], 0.93 * max(rates.values()))
                metrics = api_get(port, "/metrics")[2]
                self.assertRegex(metrics, r'\nmarlvane_device_tuned_rate\{device="0"\} \d+\.\d\n')
                m.stop()

    def test_the_tunings_launches_count_and_their_finds_reach_the_node(self):
        # A find in about a thousand of the nonces the engine hashes: a few
        # blocks while the device is tuned, not a pause after every launch.
        chain = Chain(payout_address=PAYOUT, target="0040" + "0" * 60)
        rates = dict(s64_256=20e6, s32_256=25e6, s64_128=12e6, s32_128=12e6)
        m = self.miner(self.node(chain), binary=TEST_MINER, grid=None,
                       env=dict(SKIM, MARLVANE_TEST_SHAPE_RATES=shape_rates(**rates)))
        m.wait_for(MINING, timeout=180)
        mining_from = time.monotonic()
        m.wait_for(TUNED, timeout=180)
        tuning_s = time.monotonic() - mining_from
        status, out = m.stop()
        before_tuned = out[:re.search(TUNED, out).start()]
        self.assertRegex(before_tuned, ACCEPTED, "no block sent while the device was tuned")
        accepted_before = len(ACCEPTED.findall(before_tuned))
        self.assertGreaterEqual(len([v for v, _ in chain.verdicts if v is None]), accepted_before)
        hashes = int(re.search(r"\n  Hashes: (\d+) in ", out).group(1))
        # Every tuning launch counted: at least the slowest shape's rate
        # over the time the tuning took, less what waiting for templates took.
        self.assertGreater(hashes, 0.5 * 12e6 * tuning_s)

    def test_settings_limit_the_tuning_to_the_rest(self):
        rates = dict(s64_256=20e6, s32_256=20e6, s64_128=20e6, s32_128=25e6)
        _, line, _ = self.tuned(rates, "-T", "128")
        self.assertEqual(line.groups()[:3], ("32", "15", "128"))
        self.assertRegex(line.group(5), r"^; 64 KB [\d.]+$", "only the layout left to try")

        m, line, _ = self.tuned(rates, env={"MARLVANE_LAYOUT": "32"})
        self.assertEqual(line.groups()[:3], ("32", "15", "128"))
        self.assertRegex(line.group(5), r"^; 256 threads [\d.]+$", "only the block size left to try")
        self.assertNotIn("64 KB image", m.out)

        port = free_port()
        m = self.miner(self.node(Chain(payout_address=PAYOUT, target=HARD_TARGET)), "--no-tune",
                       "--api", "127.0.0.1:%d" % port, binary=TEST_MINER, grid=None,
                       env=dict(SKIM, MARLVANE_TEST_SHAPE_RATES=shape_rates(**rates)))
        m.wait_for(MINING, timeout=180)
        # What must not happen: a tuning, which would begin with the first work.
        time.sleep(3)
        self.assertNotIn("tuned:", m.out)
        self.assertNotIn("self-test of the", m.out)
        self.assertIn("  Grid:    16 blocks x 256 threads\n", m.out)
        device = json.loads(api_get(port, "/summary")[2])["devices"][0]
        self.assertEqual(device["shape"], {"layout": "64 KB", "blocks": 16, "threads": 256})
        self.assertIsNone(device["tuned_rate"])

    def test_a_stop_while_tuning_is_prompt(self):
        # Launches of a quarter second: the tuning would last seconds.
        port = free_port()
        m = self.miner(self.node(Chain(payout_address=PAYOUT, target=HARD_TARGET)), "--api",
                       "127.0.0.1:%d" % port, binary=TEST_MINER,
                       grid=None, env={"MARLVANE_TEST_SKIM": "64", "MARLVANE_TEST_RATE": "2000000",
                                       "MARLVANE_TEST_SHAPE_RATES": shape_rates(s64_256=2e6)})
        m.wait_for(MINING, timeout=180)
        # The stop once a tuning launch has counted its hashes.
        self.wait_until(lambda: json.loads(api_get(port, "/summary")[2])["hashes"] > 0, timeout=10,
                        what="hashes of a tuning launch", miner=m)
        asked = time.monotonic()
        status, out = m.stop(timeout=10)
        self.assertLess(time.monotonic() - asked, 2.0)
        self.assertEqual(status, 0)
        self.assertNotIn("tuned:", out)
        self.assertRegex(out, r"\n  \[\*\] Shutting down\.\.\.\n  Hashes: [1-9]\d* in ")

    def test_the_benchmark_shows_the_shape_and_the_table(self):
        rates = dict(s64_256=20e6, s32_256=25e6, s64_128=12e6, s32_128=12e6)
        m = self.miner(self.node(), "--benchmark", binary=TEST_MINER, grid=None, address=None,
                       env=dict(SKIM, MARLVANE_TEST_SHAPE_RATES=shape_rates(**rates)))
        m.wait_for(r"Running 30s benchmark", timeout=180)
        time.sleep(1)  # pacing: a second of the benchmark's run before the stop
        status, out = m.stop()
        self.assertEqual(status, 0)
        rows = re.findall(r"\n  \|    (\d\d) KB +(\d+) x (\d+) +([\d.]+) MH/s  (chosen|dropped|)\s*\|", out)
        self.assertEqual(len(rows), 12, out)
        chosen = [r[:3] for r in rows if r[4] == "chosen"]
        self.assertEqual(len(chosen), 1, out)
        layout, blocks, threads = chosen[0]
        self.assertEqual((layout, threads), ("32", "256"))
        self.assertIn(blocks, GRIDS["32"])
        # The original lines give the shape the timed launches ran.
        self.assertIn("  |  Hashes/launch:  %d                          |\n"
                      "  |  Shared mem/blk: 32 KB (16 lane copies)       |\n" % (int(blocks) * 256 * 128), out)
        self.assertRegex(out, r"\n  \|  Shape:        32 KB image, %s x 256, tuned +\|\n" % blocks)
        # Each as paced, less what the host's work between launches costs a
        # short launch (much, under a sanitizer), and a few per cent above
        # where a loaded machine woke a launch late and the next made up for
        # it; never a neighbour's rate.
        for layout, _, threads, rate, _ in rows:
            expected = rates["s%s_%s" % (layout, threads)] / 1e6
            self.assertLessEqual(float(rate), 1.1 * expected)
            self.assertGreater(float(rate), 0.5 * expected)


class TuningClockTest(TuningBase):
    MINUTE = 12.0

    def test_a_card_that_throttles_tunes_again_once(self):
        # 20 % slower once tuned (never at a clock time: a loaded machine's
        # start-up may outlast it, and the tuning would time a hot card): a
        # minute of it later, one more tuning, and none in the minutes after.
        rates = dict(s64_256=20e6, s32_256=18e6, s64_128=12e6, s32_128=12e6)
        hot = os.path.join(tempfile.mkdtemp(), "hot")
        self.addCleanup(shutil.rmtree, os.path.dirname(hot))
        m, line, port = self.tuned(rates, api=True, env=sped_clock(
            self.MINUTE, MARLVANE_TEST_THROTTLE="0:0.8:0", MARLVANE_TEST_HOT_FILE=hot))
        open(hot, "w").close()
        self.assertEqual((line.group(1), line.group(3)), ("64", "256"))
        self.assertIn(line.group(2), GRIDS["64"])
        tuned_rate = float(line.group(4))
        again = r"  \[\*\] GPU #0: its rate at 64 KB image, %s x 256 fell from ([\d.]+) MH/s to ([\d.]+) MH/s " \
                r"for a minute: tuning again\n" % line.group(2)
        out = m.wait_for(again, timeout=10 * self.MINUTE)
        before, after = (float(g) for g in re.search(again, out).groups())
        self.assertEqual(before, tuned_rate)
        self.assertAlmostEqual(after / before, 0.8, delta=0.05)
        out = m.wait_for(TUNED, count=2, timeout=30)
        second = list(re.finditer(TUNED, out))[1]
        self.assertEqual((second.group(1), second.group(3)), ("64", "256"))
        self.assertAlmostEqual(float(second.group(4)) / tuned_rate, 0.8, delta=0.05)
        # Two more of the miner's minutes at the new rate: no tuning again.
        self.wait_minutes(port, 2, self.MINUTE, m)
        status, out = m.stop()
        self.assertEqual(len(re.findall(again, out)), 1)


if __name__ == "__main__":
    unittest.main()
