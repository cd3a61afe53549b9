#!/usr/bin/env python3
"""Honest devices must never be taken out: a rig of paced test-engine
devices that hash every nonce, against the test node, until each has the
results of MINUTES minutes at the usual thirty a second. Prints the devices,
the minutes, the results (check candidates) the host confirmed, the alarms
(devices taken out, hardware errors) and each device's verified/counted.

    bench/false_alarms.py [DEVICES] [MINUTES] [MINUTE_SECONDS] [CHECK_RATE]

Default 8 devices for 5 real minutes. MINUTE_SECONDS and CHECK_RATE run it
on the sped clock (MARLVANE_TEST_MINUTE, MARLVANE_TEST_CHECK_RATE), as the
trust test does. MARLVANE_TEST_MINER names the test miner (else
build/tests/marlvane-test-miner).
"""
import os
import re
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests"))
sys.path.insert(0, os.path.join(here, "..", "tests", "support"))
os.environ.setdefault("MARLVANE_TEST_MINER", os.path.join(here, "..", "build", "tests", "marlvane-test-miner"))

from chain import Chain  # noqa: E402
from mining_test import HARD_TARGET  # noqa: E402
from testnode import TestNode  # noqa: E402
from trust_test import honest_rig  # noqa: E402


def main():
    args = sys.argv[1:]
    devices = int(args[0]) if len(args) > 0 else 8
    minutes = float(args[1]) if len(args) > 1 else 5.0
    minute = float(args[2]) if len(args) > 2 else None
    check_rate = float(args[3]) if len(args) > 3 else None
    node = TestNode(chain=Chain(target=HARD_TARGET)).start()
    start = time.monotonic()
    try:
        status, out, summary = honest_rig(node.url, devices, minutes, minute, check_rate)
    finally:
        node.stop()
    alarms = len(re.findall(r"not trusted|: it stops\n|failed", out))
    results = sum(d["results"] for d in summary["devices"])
    print("devices %d, minutes %g (a minute %g s, check rate %s), wall %.0f s, uptime %.0f s"
          % (devices, minutes, minute or 60, check_rate or 30, time.monotonic() - start, summary["uptime_s"]))
    print("candidates %d confirmed, hardware errors %d, alarms %d, exit status %d"
          % (results, summary["hardware_errors"], alarms, status))
    for d in summary["devices"]:
        print("  GPU #%d: %d results, verified/counted %.3f, %s"
              % (d["id"], d["results"], d["verified_hashes"] / max(1, d["hashes"]), d["state"]))
    return 0 if alarms == 0 and summary["hardware_errors"] == 0 and status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
