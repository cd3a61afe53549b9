#!/usr/bin/env python3
"""Fault injection end to end: the miner against a node that fails in the
ways real nodes and networks do. Every block found must reach the node and
be counted. Each test prints a line "fault run: ..." with its figures."""
import json
import os
import random
import re
import sys
import tempfile
import time
import unittest


# The harnesses: the test node, its chain model, the pool server.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))

from chain import Chain
from mining_test import (ACCEPTED, HARD_TARGET, PAYOUT, RIG_SUMMARY, TEST_MINER, TWO_DEVICES, Base,
                         Thermometer, api_get, free_port)
from testnode import Reply, TestNode, TipMover

SUBMITTING = re.compile(r"  \[\*\] Submitting block \(\d+ bytes\)\.\.\.\n")
HASHES = re.compile(r"\n  Hashes: (\d+) in ")
VERIFIED = re.compile(r"  \[\+\] CPU verified: hash meets target")
PRINTED = re.compile(r"  \[\*\] Send it yourself with submitblock:\n([0-9a-f]+)\n")
# A verified block that the chain moved past before it could be sent.
NOT_SENT = re.compile(r"  \[!\] Block at height \d+ (?:not sent|given up): the chain moved on")
KEPT = re.compile(r"  \[!\] No answer from the node \((.*)\): the block at height (\d+) is kept, and "
                  r"sent again every 30 s or as soon as the node answers again, while its parent is the "
                  r"tip\n")
# GPU speed: one header's 2^32 nonces last 0.86 s.
RATE = 5 * 10 ** 9
WINDOW = 10.0


def report(name, out, chain_or_chains):
    chains = chain_or_chains if isinstance(chain_or_chains, list) else [chain_or_chains]
    found = len(VERIFIED.findall(out))
    submitted = len({h for c in chains for _, h in c.verdicts})
    accepted = len(ACCEPTED.findall(out))
    node_accepted = len({h for c in chains for h in c.accepted})
    not_sent = len(NOT_SENT.findall(out))
    print("fault run: %s: found %d, distinct blocks the node received %d, accepted by the node %d, "
          "ACCEPTED lines %d, not sent as the chain moved on %d"
          % (name, found, submitted, node_accepted, accepted, not_sent), file=sys.stderr)
    return found, submitted, node_accepted, accepted, not_sent


class FaultTest(Base):
    def assertNothingLost(self, name, out, chains):
        found, submitted, node_accepted, accepted, not_sent = report(name, out, chains)
        self.assertEqual(found, submitted + not_sent,
                         "every verified block reached the node or was named as left behind")
        self.assertEqual(accepted, node_accepted, "every acceptance is counted")
        self.assertNotIn("Block NOT submitted", out)

    def assertFullDuty(self, name, node, devices, until):
        """Runs the test engine's devices at RATE each from the first work for
        WINDOW real seconds and until(), what the scenario needs the node to
        have seen (finds come at random), and checks that they hashed at
        least 97 % of that time whatever the node did meanwhile."""
        self.assertTrue(TEST_MINER, "MARLVANE_TEST_MINER is not set")
        # Launches of 2^27 nonces: 27 ms each, 32 to a header.
        m = self.miner(node, "-d", "all", binary=TEST_MINER, grid=("4096", "256"),
                       env={"MARLVANE_TEST_RATE": str(RATE), "MARLVANE_TEST_DEVICES": str(devices),
                            "MARLVANE_TEST_SKIM": "16"})
        m.wait_for(r"Mining height ")
        start = time.monotonic()
        time.sleep(WINDOW)  # the least span the duty is measured over
        self.wait_until(until, timeout=60, what="the scenario", miner=m)
        seconds = time.monotonic() - start
        status, out = m.stop()
        self.assertEqual(status, 0, out[-2000:])
        hashes = int(HASHES.search(out).group(1))
        duty = hashes / (RATE * devices * seconds)
        print("fault run: %s, %d device(s) at %.0f GH/s: %d hashes in %.1f s, duty %.1f %%, "
              "%d templates, %d submissions" % (name, devices, RATE / 1e9, hashes, seconds, 100 * duty,
                                                len(node.requests_for("getblocktemplate")),
                                                len(node.requests_for("submitblock"))), file=sys.stderr)
        self.assertGreaterEqual(duty, 0.97, "the devices waited on the node")
        return out

    def test_devices_never_wait_for_a_slow_template(self):
        # Every find is refused for the node's own reasons, and each refusal
        # brings a template that takes 500 ms; the headers run out every
        # 0.86 s meanwhile.
        for devices in (1, 8):
            with self.subTest(devices=devices):
                chain = Chain(payout_address=PAYOUT, target="%064x" % (2 ** 256 // (1200 * devices)))
                node = self.node(chain)
                node.slow("getblocktemplate", 0.5)
                node.script("submitblock", *[Reply.result("bad-txns-nonfinal")] * 1000)
                # The first template and two that refusals brought.
                self.assertFullDuty("slow template", node, devices,
                                    lambda: len(node.requests_for("getblocktemplate")) >= 3)

    def test_devices_never_wait_for_a_slow_submission(self):
        for devices in (1, 8):
            with self.subTest(devices=devices):
                chain = Chain(payout_address=PAYOUT, target="%064x" % (2 ** 256 // (1200 * devices)))
                node = self.node(chain)
                node.slow("submitblock", 8.0)
                # One 8-s submission within the span is enough.
                self.assertFullDuty("slow submission", node, devices,
                                    lambda: len(node.requests_for("submitblock")) >= 1)

    def test_the_session_keeps_its_duties_while_every_submission_takes_25_s(self):
        # Two devices at 1 GH/s find on every other launch; the node takes
        # 25 s over each submission. Meanwhile the API's figures move every
        # second, a hot card pauses within 2 s, and a new tip (announced over
        # ZMQ) is followed within 1 s.
        self.assertTrue(TEST_MINER, "MARLVANE_TEST_MINER is not set")
        card = Thermometer(60)
        self.cleanups.append(card.close)
        chain = Chain(payout_address=PAYOUT, target="%064x" % (2 ** 256 // 32))
        node = self.node(chain)
        node.slow("submitblock", 25.0)
        port = free_port()
        m = self.miner(node, "-d", "all", "--api", "127.0.0.1:%d" % port, "--temp-limit", "80",
                       "--zmq", node.publish_blocks(free_port()), binary=TEST_MINER,
                       grid=("4096", "256"),
                       env=dict(card.env, MARLVANE_TEST_RATE=str(10 ** 9), MARLVANE_TEST_DEVICES="2",
                                MARLVANE_TEST_SKIM="16"))
        m.wait_for(r"Submitting block")
        samples = []
        for _ in range(6):
            summary = json.loads(api_get(port, "/summary")[2])
            samples.append((summary["uptime_s"], summary["hashes"]))
            time.sleep(1.0)  # pacing: a sample a second
        heated = time.monotonic()
        card.set(85)
        m.wait_for(r"  \[!\] GPU #0 at 85 C: paused\n", timeout=5)
        paused_in = time.monotonic() - heated
        self.wait_until(lambda: node.zmq_subscriptions >= 1, timeout=10, what="subscription", miner=m)
        chain.advance()
        moved = time.monotonic()
        m.wait_for(r"Mining height 1002 ", timeout=5)
        followed_in = time.monotonic() - moved
        for _ in range(3):
            summary = json.loads(api_get(port, "/summary")[2])
            samples.append((summary["uptime_s"], summary["hashes"]))
            time.sleep(1.0)  # pacing: a sample a second
        pending = len(node.requests_for("submitblock"))
        status, out = m.stop()
        print("fault run: 25-s submissions (%d sent): /summary each second (uptime_s, hashes): %s; "
              "paused %.2f s after the heat, new tip followed in %.2f s"
              % (pending, samples, paused_in, followed_in), file=sys.stderr)
        self.assertEqual(status, 0)
        uptimes = [u for u, _ in samples]
        for earlier, later in zip(samples, samples[1:]):
            self.assertGreater(later[0], earlier[0], uptimes)
            self.assertGreater(later[1], earlier[1], "the hash count froze")
        self.assertLess(paused_in, 2.0)
        self.assertLess(followed_in, 1.0)
        self.assertGreaterEqual(pending, 1)

    def test_a_stop_while_a_submission_is_pending_leaves_no_find_unsaid(self):
        # Two devices keep finding blocks on the tip while the node takes a
        # minute to refuse the first (longer than the finds below take to
        # make, however slow the machine): at the stop each verified block
        # has been sent or is printed, and the finds not checked are counted.
        chain = Chain(payout_address=PAYOUT, target="0000ffff" + "f" * 56)
        node = self.node(chain)
        node.script("submitblock", Reply.result("refused", delay=60.0))
        port = free_port()
        m = self.miner(node, "-d", "all", "--api", "127.0.0.1:%d" % port, env=TWO_DEVICES)
        m.wait_for(r"Submitting block")
        # Finds held behind that block are said only at the stop; the hash
        # count shows them made: 32 finds' worth at one in 65,536 hashes.
        hashes = lambda: json.loads(api_get(port, "/summary")[2])["hashes"]
        before = hashes()
        self.wait_until(lambda: hashes() >= before + 32 * 65536, timeout=30,
                        what="hashes for more finds", miner=m)
        start = time.monotonic()
        status, out = m.stop()
        stopped_in = time.monotonic() - start
        self.assertEqual(status, 0)
        self.assertLess(stopped_in, 6.0)
        blocks = {r.params[0] for r in node.requests_for("submitblock")}
        printed = PRINTED.findall(out)
        verified = len(VERIFIED.findall(out))
        unsaid = [b for b in printed if b not in blocks]
        print("fault run: stop with a submission pending: verified %d, sent %d, printed %d "
              "(%d of them never sent), stop took %.1f s" % (verified, len(blocks), len(printed),
                                                             len(unsaid), stopped_in), file=sys.stderr)
        self.assertEqual(verified, len(blocks) + len(unsaid), out[-3000:])
        self.assertGreaterEqual(len(printed), 1, out[-3000:])
        self.assertRegex(out, r"  \[!\] Also not sent: \d+ more finds at height 1001")

    def test_the_summary_time_ends_at_the_halt_not_after_the_last_sending(self):
        # The node never answers the block in hand: the stop sends it for its
        # full limit, which is not mining time.
        chain = Chain(payout_address=PAYOUT, target="0000ffff" + "f" * 56)
        node = self.node(chain)
        node.slow("submitblock", 30.0)
        started = time.monotonic()
        m = self.miner(node)
        m.wait_for(r"Submitting block")
        self.wait_until(lambda: node.requests_for("submitblock"), timeout=10,
                        what="submission at the node", miner=m)
        asked = time.monotonic()
        status, out = m.stop()
        took = time.monotonic() - asked
        self.assertEqual(status, 0)
        seconds = float(re.search(r"\n  Hashes: \d+ in ([\d.]+) s", out).group(1))
        print("fault run: summary time %.1f s, stop asked %.1f s after the start, stop took %.1f s"
              % (seconds, asked - started, took), file=sys.stderr)
        self.assertGreater(took, 2.0, "the stop gave the block its limit")
        # The devices halt within a second of the signal; the sending after
        # it is no mining time.
        self.assertLess(seconds, asked - started + 1.0, "the summary's time runs to the halt")

    def test_a_hung_device_is_said_once_and_a_stop_does_not_wait_for_it(self):
        # Device 1's first launch never returns, as a GPU that fell off the
        # bus. The owner is told once, not at every second of the loop's
        # duties; and a stop leaves its thread behind at once rather than
        # wait the usual 3 s for it, which a rig restarted by its service
        # would pay at every stop.
        self.assertTrue(TEST_MINER, "MARLVANE_TEST_MINER is not set")
        m = self.miner(self.node(Chain(target=HARD_TARGET)), "-d", "all", binary=TEST_MINER, grid=("1", "256"),
                       env={"MARLVANE_TEST_RATE": "200000", "MARLVANE_TEST_DEVICES": "2",
                            "MARLVANE_TEST_HANG": "1:1"})
        hung = r"\n  \[!\] GPU #1: its first launch has not ended for \d+ s: it stops\n"
        m.wait_for(hung, timeout=90)
        m.wait_for(r"Mining height 1001 ", timeout=30)
        # What must not happen: the line again, at the duties of the next seconds.
        time.sleep(3.0)
        stopped = time.monotonic()
        status, out = m.stop()
        took = time.monotonic() - stopped
        print("fault run: a hung device: the stop took %.2f s" % took, file=sys.stderr)
        self.assertEqual(status, 0)
        self.assertEqual(len(re.findall(hung, out)), 1, out[-2000:])
        # Device 0's launch lasts 0.16 s; a thread that is waited for gets 3 s.
        self.assertLess(took, 2.0, "the stop waited on the hung device")

    def test_the_one_find_held_on_a_new_tip_at_a_stop_is_printed(self):
        # Every launch of 4 s finds exactly one block (its first nonce: the
        # engine hashes no other, and every value meets the target). The
        # node sits on the first block; the chain moves on; one find on the
        # new tip is all that is held when the stop comes, and it must be
        # checked and printed, not left behind unsaid.
        self.assertTrue(TEST_MINER, "MARLVANE_TEST_MINER is not set")
        chain = Chain(payout_address=PAYOUT, target="f" * 64)
        node = self.node(chain)
        node.slow("submitblock", 30.0)
        m = self.miner(node, "--no-tune", binary=TEST_MINER, grid=("1", "32"),
                       env={"MARLVANE_TEST_RATE": "1024", "MARLVANE_TEST_SKIM": "1", "MARLVANE_LAYOUT": "64"})
        m.wait_for(r"Submitting block", timeout=60)
        tip = chain.tip
        chain.advance()
        m.wait_for(r"Mining height 1002 ", timeout=20)
        # Pacing: the stop a second into the device's 4-s launch on the new
        # tip, whose start nothing outside the process shows.
        time.sleep(1.0)
        status, out = m.stop()
        self.assertEqual(status, 0)
        printed = PRINTED.findall(out)
        self.assertEqual(len(printed), 1, out[-3000:])
        # Its parent is the new tip (the header holds it in internal order).
        self.assertEqual(bytes.fromhex(printed[0][8:72])[::-1].hex(), chain.tip)
        self.assertNotEqual(chain.tip, tip)
        self.assertIn("  [!] Block NOT submitted: the miner was stopped before it could send it.\n", out)

    def test_sixty_four_finds_are_held_behind_a_block_and_each_gets_its_turn(self):
        # One block a launch of 10 ms until launch 80, which never returns:
        # 78 finds on one parent, the first submitted while the node takes
        # 3 s to refuse it. The sender holds 64 behind it and counts the
        # rest; once refused, each held find is checked and sent in turn.
        self.assertTrue(TEST_MINER, "MARLVANE_TEST_MINER is not set")
        chain = Chain(payout_address=PAYOUT, target="f" * 64)
        node = self.node(chain)
        node.script("submitblock", Reply.result("bad-txns-nonfinal", delay=3.0),
                    *[Reply.result("bad-txns-nonfinal")] * 200)
        m = self.miner(node, "--no-tune", binary=TEST_MINER, grid=("1", "32"),
                       env={"MARLVANE_TEST_RATE": "409600", "MARLVANE_TEST_SKIM": "1", "MARLVANE_LAYOUT": "64",
                            "MARLVANE_TEST_HANG": "0:80"})
        m.wait_for(r"Submitting block", timeout=60)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and len(node.requests_for("submitblock")) < 65:
            time.sleep(0.2)
        # What must not happen: a 66th, which the instant refusals would bring at once.
        time.sleep(2.0)
        sent = len(node.requests_for("submitblock"))
        m.kill()
        self.assertEqual(sent, 1 + 64, "the first block and the 64 held behind it")

    def test_a_node_that_fails_now_and_then_is_never_left_for_the_backup(self):
        # Two failed template requests, a good one, and two more failures
        # after the next tip: never three in a row, so the node is healthy
        # and the backup is never asked.
        primary = self.node(Chain(payout_address=PAYOUT, target=HARD_TARGET))
        backup = self.node(Chain(payout_address=PAYOUT, target=HARD_TARGET))
        trouble = Reply.error(-1, "template trouble")
        primary.script("getblocktemplate", trouble, trouble)
        m = self.miner(primary, "-o", backup.url)
        m.wait_for(r"Mining height 1001 ", timeout=30)
        primary.script("getblocktemplate", trouble, trouble)
        primary.chain.advance()
        m.wait_for(r"Mining height 1002 ", timeout=40)
        # What must not happen: another template request, or one to the backup.
        time.sleep(2.0)
        status, out = m.stop()
        self.assertEqual(status, 0)
        self.assertEqual(len(primary.requests_for("getblocktemplate")), 6, out[-2000:])
        self.assertEqual(backup.requests_for("getblocktemplate"), [], out[-2000:])

    def test_a_farm_on_a_busy_node(self):
        # Twelve sessions on one node whose work queue holds 4 requests, with
        # templates that take 200 ms: every start and every new tip brings a
        # crowd of requests, and the node answers the surplus with 503. Each
        # session must have its work within about 2 s of asking all the same.
        self.assertTrue(TEST_MINER, "MARLVANE_TEST_MINER is not set")
        chain = Chain(payout_address=PAYOUT, target=HARD_TARGET)
        node = self.node(chain)
        node.work_queue(4)
        node.slow("getblocktemplate", 0.2)
        env = {"MARLVANE_TEST_RATE": "1000000", "MARLVANE_TEST_SKIM": "0"}
        farm = [self.miner(node, binary=TEST_MINER, grid=("64", "256"), env=env) for _ in range(12)]
        # Each session proves its device before it asks for work: twelve
        # self-tests on this machine's cores, the slower under a sanitizer.
        for m in farm:
            m.wait_for(r"self-test passed", timeout=180)
        delays = []  # seconds from a session's request to its work

        def watch(height, asking):
            """Each session's seconds from its asking line (after its work at
            the height before) to its "Mining height" line for height."""
            seen, done = {}, {}
            deadline = time.monotonic() + 30
            while len(done) < len(farm) and time.monotonic() < deadline:
                now = time.monotonic()
                for i, m in enumerate(farm):
                    out = m.out
                    since = max(out.find("Mining height %d " % (height - 1)), 0)
                    if i not in seen and asking in out[since:]:
                        seen[i] = now
                    if i in seen and i not in done and "Mining height %d " % height in out:
                        done[i] = now - seen[i]
                time.sleep(0.02)
            self.assertEqual(len(done), len(farm), "sessions without work at height %d" % height)
            return list(done.values())

        delays += watch(1001, "Requesting block template")
        for height in (1002, 1003, 1004):
            chain.advance()
            delays += watch(height, "New block on chain")
        outs = [m.stop()[1] for m in farm]
        quiet = sum(o.count("Invalid template") for o in outs)
        print("fault run: farm of 12 on a node with a work queue of 4: %d busy replies; seconds "
              "from asking to work: max %.2f, mean %.2f over %d refreshes; %d failed-template "
              "lines" % (node.busy_replies, max(delays), sum(delays) / len(delays), len(delays),
                         quiet), file=sys.stderr)
        self.assertGreater(node.busy_replies, 0, "the node was never busy")
        # Random waits of 0.2-1 s make the worst case a matter of luck; a 503
        # that waited the full 5 s would be far over both bounds.
        self.assertLess(sum(delays) / len(delays), 1.0)
        self.assertLess(max(delays), 3.0)
        self.assertEqual(quiet, 0, "a busy node is no failure within 5 s")

    def test_node_killed_and_started_again(self):
        chain = Chain(payout_address=PAYOUT)
        port = free_port()
        first = TestNode(chain=chain, port=port).start()
        m = self.miner(first.url)
        m.wait_for(ACCEPTED, count=2)
        first.stop()
        time.sleep(3)  # pacing: the node away for 3 s
        before = len(ACCEPTED.findall(m.out))
        self.node(chain, port=port)
        m.wait_for(ACCEPTED, count=before + 3, timeout=40)
        status, out = m.stop()
        self.assertOrderlyEnd(status, out, len(ACCEPTED.findall(out)))
        self.assertNothingLost("node killed and restarted", out, chain)

    def test_slow_node_past_the_timeout_then_recovering(self):
        chain = Chain(payout_address=PAYOUT)
        node = self.node(chain)
        node.script("getblocktemplate", Reply.result(chain.template(), delay=40.0))
        m = self.miner(node)
        out = m.wait_for(ACCEPTED, timeout=60)
        self.assertIn("  [!] Invalid template, retrying...\n"
                      "  [!] Reason: RPC: Timeout was reached\n", out)
        status, out = m.stop()
        self.assertOrderlyEnd(status, out, len(ACCEPTED.findall(out)))
        self.assertNothingLost("slow node", out, chain)

    def test_bad_replies_are_survived_and_explained(self):
        chain = Chain(payout_address=PAYOUT)
        node = self.node(chain)
        html = "<html><head><title>%d</title></head><body>Service Unavailable</body></html>"
        junk = random.Random(1).randbytes(24 << 20)
        node.script("getblocktemplate",
                    Reply(""),
                    Reply('{"result":{"previousblockhash":"ab'),
                    Reply("not json at all", content_type="text/plain"),
                    Reply(html % 500, status=500, content_type="text/html"),
                    Reply(html % 503, status=503, content_type="text/html"),
                    Reply(b'{"result":{"transactions":[{"data":"' + junk.hex().encode()[:40 << 20]))
        m = self.miner(node)
        out = m.wait_for(ACCEPTED, timeout=60)
        reasons = re.findall(r"  \[!\] Invalid template, retrying\.\.\.\n  \[!\] Reason: (.*)\n", out)
        self.assertEqual(reasons, [
            "empty reply from the node (HTTP 200)",
            "the template lacks previousblockhash or bits",
            "the node's reply has no result (HTTP 200)",
            "the node's reply has no result (HTTP 500)",
            # A 503 is a busy node: asked again at once, without a word.
            "the template lacks previousblockhash or bits",
        ])
        status, out = m.stop()
        self.assertOrderlyEnd(status, out, len(ACCEPTED.findall(out)))
        self.assertNothingLost("bad replies", out, chain)

    def test_tip_moving_every_second_through_ten_new_tips(self):
        chain = Chain(payout_address=PAYOUT, target="00000080" + "0" * 56)
        node = self.node(chain)
        m = self.miner(node, grid=None)
        # From the first work on: the device's self-test comes before it.
        m.wait_for(r"Mining height ", timeout=60)
        mover = TipMover(chain, 1.0).start()
        self.cleanups.append(mover.stop)
        # The miner learns of a new tip from its poll or from the template it
        # asks for after a find, whichever comes first.
        m.wait_for(r"  \[\+\] New block at height", count=10, timeout=120)
        status, out = m.stop()
        self.assertOrderlyEnd(status, out, len(ACCEPTED.findall(out)))
        stale = [v for v, _ in chain.verdicts if v is not None]
        self.assertEqual(set(stale) - {"bad-prevblk"}, set(), "only stale blocks are refused")
        self.assertEqual(len(SUBMITTING.findall(out)), len(chain.verdicts))
        self.assertNothingLost("tip moving every second", out, chain)

    def test_a_rig_through_a_moving_tip_and_a_node_restart(self):
        # Two devices, the tip moving every second, and the node away for
        # three seconds in the middle: every find either reaches the node or
        # is dropped as stale before it is verified; nothing is sent twice.
        chain = Chain(payout_address=PAYOUT, target="000000ff" + "f" * 56)
        port = free_port()
        first = TestNode(chain=chain, port=port).start()
        m = self.miner(first.url, "-d", "all", env=TWO_DEVICES, grid=None)
        # From the first work on: the devices' self-tests come before it.
        m.wait_for(r"Mining height ", timeout=60)
        mover = TipMover(chain, 1.0).start()
        self.cleanups.append(mover.stop)
        # Three new tips followed before the node goes away, three after it is back.
        new_tip = r"  \[\+\] New block at height"
        m.wait_for(new_tip, count=1 + 3, timeout=60)
        first.stop()
        time.sleep(3)  # pacing: the node away for 3 s
        second = self.node(chain, port=port)
        m.wait_for(new_tip, count=len(re.findall(new_tip, m.out)) + 3, timeout=60)
        status, out = m.stop()
        self.assertEqual(status, 0)
        self.assertIsNotNone(RIG_SUMMARY.search(out), out[-1500:])
        self.assertGreaterEqual(out.count("  [+] New block at height"), 6)
        stale = [v for v, _ in chain.verdicts if v is not None]
        self.assertEqual(set(stale) - {"bad-prevblk"}, set(), "only stale blocks are refused")
        blocks = [r.params[0] for n in (first, second) for r in n.requests_for("submitblock")]
        self.assertEqual(len(blocks), len(set(blocks)), "a block sent twice")
        self.assertNothingLost("rig through a moving tip and a node restart", out, chain)

    def test_submission_dropped_several_times_in_a_row(self):
        chain = Chain(payout_address=PAYOUT)
        node = self.node(chain)
        node.script("submitblock", *[Reply.dropped()] * 4)
        m = self.miner(node)
        out = m.wait_for(ACCEPTED, timeout=40)
        self.assertGreaterEqual(out.count("No answer from the node"), 2)
        status, out = m.stop()
        self.assertNothingLost("submission dropped 4 times", out, chain)

    def assertKeptUntilTheNodeAnswers(self, name, method, reply, reason):
        """The node gives no verdict for 20 s from the first submission: the
        block goes through its retries, is kept, and is accepted on the same
        tip once the node answers again. Returns the seconds from the end of
        the outage to the acceptance."""
        chain = Chain(payout_address=PAYOUT)
        node = self.node(chain)
        outage = node.outage(method, 20.0, reply, after="submitblock")
        m = self.miner(node)
        out = m.wait_for(KEPT, timeout=40)
        self.assertEqual(KEPT.search(out).groups(), (reason, "1001"))
        self.assertEqual(out.count("  [!] No answer from the node (%s); sending the block again" % reason), 5)
        m.wait_for(ACCEPTED, timeout=60)
        status, out = m.stop()
        self.assertOrderlyEnd(status, out, len(ACCEPTED.findall(out)))
        sends = node.requests_for("submitblock")
        first = sends[0].params[0]
        self.assertEqual(chain.verdicts[0], (None, first), "the first block, accepted")
        answered = [r.at for r in sends if r.params[0] == first][-1]
        self.assertGreaterEqual(answered, outage.until)
        self.assertEqual(len({r.params[0][:160] for r in sends if r.at < outage.until}), 1,
                         "one block at a time while the node gives no answer")
        self.assertNothingLost(name, out, chain)
        print("fault run: %s: accepted %.1f s after the node answered again"
              % (name, answered - outage.until), file=sys.stderr)
        return answered - outage.until

    def test_a_block_the_node_does_not_answer_for_20_s_is_kept_and_accepted(self):
        # Only the submissions go unanswered: the kept block goes again after 30 s.
        late = self.assertKeptUntilTheNodeAnswers("submissions dropped for 20 s", "submitblock",
                                                   Reply.dropped(),
                                                   "RPC: Server returned nothing (no headers, no data)")
        self.assertLess(late, 27.0)

    def test_a_block_a_warming_node_answers_minus_28_for_20_s_is_kept_and_accepted(self):
        # A restarted node answers every call -28 while it loads: the first
        # call it answers again sends the kept block at once.
        late = self.assertKeptUntilTheNodeAnswers("a node warming up for 20 s", "*",
                                                   Reply.error(-28, "Loading block index..."),
                                                   "RPC error: Loading block index...")
        self.assertLess(late, 7.0)

    def test_a_kept_block_is_given_up_when_the_chain_moves_past_its_parent(self):
        chain = Chain(payout_address=PAYOUT)
        node = self.node(chain)
        outage = node.outage("submitblock", 20.0, Reply.dropped(), after="submitblock")
        m = self.miner(node)
        m.wait_for(KEPT, timeout=40)
        chain.advance()
        moved = time.monotonic()
        out = m.wait_for(r"  \[!\] Block at height 1001 given up: the chain moved on before the node "
                         r"answered\n", timeout=10)
        self.assertLess(time.monotonic() - moved, 6.0)
        m.wait_for(ACCEPTED, timeout=60)
        status, out = m.stop()
        self.assertOrderlyEnd(status, out, len(ACCEPTED.findall(out)))
        sends = node.requests_for("submitblock")
        first = sends[0].params[0]
        self.assertEqual([r.at for r in sends if r.params[0] == first and r.at > moved], [],
                         "sent after the chain moved on")
        self.assertNotIn(first, [h for _, h in chain.verdicts])
        self.assertGreater(outage.until, moved)
        self.assertNothingLost("a kept block given up", out, chain)

    def test_configuration_files_of_random_bytes_missing_or_a_directory(self):
        node = self.node()
        rng = random.Random(7)
        for i in range(5):
            with tempfile.NamedTemporaryFile("wb", suffix=".conf", delete=False) as f:
                f.write(rng.randbytes(4096).replace(b"\n", b"\r\n", 3))
            self.cleanups.append(lambda path=f.name: os.unlink(path))
            m = self.miner(node, "-c", f.name)
            m.wait_for(r"Loaded config|Error|Mining height", timeout=20)
            status, out = m.stop()
            self.assertIn(status, (0, 1), out[-500:])
            self.assertIn("  [+] Loaded config: %s (" % f.name, out)
        for path in (os.path.join(tempfile.gettempdir(), "no-such-dir", "x.conf"), tempfile.gettempdir()):
            m = self.miner(node, "-c", path)
            out = m.wait_for(r"Mining height")
            self.assertTrue(out.startswith("  [!] Cannot open config: %s\n" % path), out[:200])
            self.assertOrderlyEnd(*m.stop(), blocks=len(ACCEPTED.findall(m.out)))


if __name__ == "__main__":
    unittest.main()
