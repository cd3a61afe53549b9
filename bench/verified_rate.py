#!/usr/bin/env python3
"""The CPU engine's verified rate beside its counted rate: the miner against
the test node (a target no device meets, so that nothing but the results
counts) for SECONDS (default 180), its API read at the end.

    bench/verified_rate.py [SECONDS]      MARLVANE_CPU_MINER names the binary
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


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 180.0
    binary = os.environ.get("MARLVANE_CPU_MINER", os.path.join(here, "..", "build", "marlvane-cpu-miner"))
    node = TestNode(chain=Chain(target=HARD_TARGET)).start()
    port = free_port()
    miner = Miner(node.url, "--api", "127.0.0.1:%d" % port, binary=binary, grid=None)
    try:
        miner.wait_for(r"Mining height 1001 ", timeout=60)
        time.sleep(seconds)
        summary = json.loads(api_get(port, "/summary")[2])
    finally:
        miner.stop()
        node.stop()
    for d in summary["devices"]:
        print("device %d: counted %d hashes, verified %.0f (%.4f of counted) from %d results, "
              "%d hardware errors" % (d["id"], d["hashes"], d["verified_hashes"],
                                      d["verified_hashes"] / max(1, d["hashes"]), d["results"],
                                      d["hardware_errors"]))
    print("over %.0f s: verified / counted = %.4f; results %d (a share of 1/sqrt(results) = %.3f is chance)"
          % (summary["uptime_s"], summary["verified_hashes"] / max(1, summary["hashes"]),
             sum(d["results"] for d in summary["devices"]),
             1 / max(1, sum(d["results"] for d in summary["devices"])) ** 0.5))


if __name__ == "__main__":
    main()
