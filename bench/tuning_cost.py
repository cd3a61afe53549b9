#!/usr/bin/env python3
"""What the tuning costs a rig: eight test-engine devices whose shapes run at
different rates, their counted rate over the first minute of work with the
tuning, against the same rig run at its best shape forced (MARLVANE_LAYOUT,
-B and -T naming it, so that there is nothing to time).

    bench/tuning_cost.py [SECONDS]   MARLVANE_TEST_MINER names the binary

The rate is read from the API's snapshots (hashes and uptime of one moment),
from the first snapshot after the first template to the first SECONDS (60)
later.
"""
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests"))
sys.path.insert(0, os.path.join(here, "..", "tests", "support"))

from chain import Chain  # noqa: E402
from mining_test import HARD_TARGET, Miner, api_get, free_port  # noqa: E402
from testnode import TestNode  # noqa: E402

DEVICES = 8
# The 32 KB image at 256 threads is the card's best; its rules-like grid on
# the test engine's one multiprocessor is 15 blocks.
RATES = "64:256=20000000,32:256=23000000,64:128=18000000,32:128=21000000"
BEST = ["-B", "15", "-T", "256"]


def first_minute(binary, seconds, args, env):
    node = TestNode(chain=Chain(target=HARD_TARGET)).start()
    port = free_port()
    miner = Miner(node.url, "-d", "all", "--api", "127.0.0.1:%d" % port, *args, binary=binary, grid=None,
                  env=dict(env, MARLVANE_TEST_DEVICES=str(DEVICES), MARLVANE_TEST_SKIM="64",
                           MARLVANE_TEST_SHAPE_RATES=RATES))

    def snapshot():
        doc = json.loads(api_get(port, "/summary")[2])
        return doc["uptime_s"], doc["hashes"]

    try:
        miner.wait_for(r"Mining height 1001 ", timeout=120)
        start = snapshot()
        while snapshot()[0] == start[0]:
            time.sleep(0.05)
        start = snapshot()
        time.sleep(seconds - 0.3)
        end = snapshot()
        while end[0] - start[0] < seconds:
            time.sleep(0.05)
            end = snapshot()
        tuned = miner.out.count(": tuned: ")
    finally:
        miner.stop()
        node.stop()
    return (end[1] - start[1]) / (end[0] - start[0]), tuned


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    binary = os.environ.get("MARLVANE_TEST_MINER", os.path.join(here, "..", "build", "tests",
                                                                 "marlvane-test-miner"))
    forced, _ = first_minute(binary, seconds, BEST, {"MARLVANE_LAYOUT": "32"})
    tuned, lines = first_minute(binary, seconds, [], {})
    print("%d devices, shape rates %s" % (DEVICES, RATES))
    print("best shape forced (32 KB image, 15 x 256): %.2f MH/s over the first %.0f s" % (forced / 1e6, seconds))
    print("tuned at start (%d tuned lines):            %.2f MH/s over the first %.0f s" % (lines, tuned / 1e6,
                                                                                          seconds))
    print("tuned / forced = %.4f (the tuning's slower windows cost %.2f s of the best rate)"
          % (tuned / forced, (1 - tuned / forced) * seconds))


if __name__ == "__main__":
    main()
