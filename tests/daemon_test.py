#!/usr/bin/env python3
"""The miner as a service that runs for months: its log file beside the real
logrotate, a disk that refuses every write, SIGHUP, and the systemd journal."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest


# The harnesses: the test node, its chain model, the pool server.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))

from chain import Chain
from mining_test import ACCEPTED, HARD_TARGET, PAYOUT, TEST_MINER, Base, Thermometer, free_port
from testnode import Reply, TcpProxy

STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d ")
STATS = re.compile(r"^  \[[\d.]+ [KMGT]?H/s\] h=\d+ \| n=\d+/4G \| blk=\d+$")
# A block every few hundred thousand nonces: a steady flow of lines.
STEADY = "00003fff" + "f" * 56


class LogTest(Base):
    def log_dir(self):
        path = tempfile.mkdtemp()  # private: logrotate refuses a world-writable folder
        self.cleanups.append(lambda: shutil.rmtree(path))
        return path

    def logged(self, *paths):
        """The lines of the log files in order, each without its time."""
        lines = []
        for path in paths:
            with open(path) as f:
                text = f.read()
            # A file the miner wrote nothing to between two rotations is empty.
            if not text:
                continue
            self.assertTrue(text.endswith("\n"), path)
            for line in text[:-1].split("\n"):
                self.assertRegex(line, STAMP, "a line without its time in %s" % path)
                self.assertNotIn("\r", line)
                lines.append(STAMP.sub("", line))
        return lines

    def assertLogHoldsTheScreen(self, out, lines):
        """Every line the screen showed, in order and once, redraws aside;
        the log's own lines (block hex, statistics) aside too."""
        screen = [l for l in out.split("\n") if l.strip() and "\r" not in l]
        logged = [l for l in lines if not l.startswith("Block ") and not STATS.match(l)]
        self.assertEqual(logged, screen)

    def test_the_log_holds_every_line_with_its_time_and_each_block_with_its_verdict(self):
        chain = Chain(payout_address=PAYOUT)
        node = self.node(chain)
        node.script("submitblock", Reply.result("bad-txns-nonfinal"))
        path = os.path.join(self.log_dir(), "miner.log")
        with open(path, "w") as f:
            f.write("an earlier run's line\n")
        m = self.miner(node, "--log", path)
        m.wait_for(ACCEPTED, count=2)
        # A statistics line: the log takes the first redraw's text, right after it.
        m.wait_for(r"\r  \[[\d.]+ [KMGT]?H/s\] h=\d+ \| n=\d+/4G \| blk=\d+", timeout=15)
        status, out = m.stop()
        self.assertOrderlyEnd(status, out, len(ACCEPTED.findall(out)))
        with open(path) as f:
            self.assertEqual(f.readline(), "an earlier run's line\n", "appended")
        with open(path) as f, open(path + ".new", "w") as new:
            new.write(f.read().split("\n", 1)[1])
        lines = self.logged(path + ".new")
        blocks = [r.params[0] for r in node.requests_for("submitblock")]
        self.assertIn("Block %s: rejected (bad-txns-nonfinal)" % blocks[0], lines)
        # Exactly the word: the node gave no reason for an acceptance.
        self.assertIn("Block %s: accepted" % blocks[1], lines)
        self.assertLogHoldsTheScreen(out, lines)
        self.assertEqual(len([l for l in lines if STATS.match(l)]), 1, "the statistics once a minute")

    def rotate(self, hup):
        """Three rotations by logrotate under a running miner, with `create`,
        and with or without a postrotate that sends SIGHUP: every line lands
        in one of the files, none twice, in order."""
        self.assertTrue(shutil.which("logrotate"), "logrotate is not installed "
                        "(scripts/install-deps.sh installs it)")
        folder = self.log_dir()
        path = os.path.join(folder, "miner.log")
        node = self.node(Chain(payout_address=PAYOUT, target="0000ffff" + "f" * 56))
        m = self.miner(node, "--log", path)
        m.wait_for(ACCEPTED)
        config = os.path.join(folder, "rotate.conf")
        with open(config, "w") as f:
            f.write("%s {\n    create 0640\n    rotate 10\n" % path)
            if hup:
                f.write("    postrotate\n        kill -HUP %d\n    endscript\n" % m.proc.pid)
            f.write("}\n")
        for _ in range(3):
            time.sleep(1.5)  # pacing: lines come between the rotations
            subprocess.run(["logrotate", "-f", "-s", os.path.join(folder, "state"), config],
                           check=True, timeout=30)
        # What must not happen: the miner ending after the last rotation.
        time.sleep(1.5)
        self.assertIsNone(m.proc.poll(), "the miner ended at the rotation")
        status, out = m.stop()
        self.assertOrderlyEnd(status, out, len(ACCEPTED.findall(out)))
        files = [path + ".3", path + ".2", path + ".1", path]
        sizes = []
        for name in files:
            with open(name) as f:
                sizes.append(sum(1 for _ in f))
        print("log rotation %s SIGHUP: lines per file, oldest first: %s; %d lines on the screen"
              % ("with" if hup else "without", sizes,
                 len([l for l in out.split("\n") if l.strip() and "\r" not in l])), file=sys.stderr)
        # The lines after the last rotation are in the new file: the miner
        # followed it. (A slow machine may write nothing between two.)
        self.assertGreater(sizes[-1], 0, "the miner did not follow the rotation")
        self.assertLogHoldsTheScreen(out, self.logged(*files))

    def test_a_rotation_with_sighup_loses_no_line_and_doubles_none(self):
        self.rotate(hup=True)

    def test_a_rotation_without_sighup_is_followed_all_the_same(self):
        self.rotate(hup=False)

    def test_sighup_without_a_log_is_harmless(self):
        m = self.miner(self.node(Chain(payout_address=PAYOUT)))
        m.wait_for(ACCEPTED)
        m.proc.send_signal(signal.SIGHUP)
        before = len(ACCEPTED.findall(m.out))
        m.wait_for(ACCEPTED, count=before + 1)
        status, out = m.stop()
        self.assertOrderlyEnd(status, out, len(ACCEPTED.findall(out)))

    def test_a_log_that_cannot_be_written_is_said_once_and_mining_goes_on(self):
        m = self.miner(self.node(Chain(payout_address=PAYOUT)), "--log", "/dev/full")
        m.wait_for(ACCEPTED, count=5)
        status, out = m.stop()
        self.assertOrderlyEnd(status, out, len(ACCEPTED.findall(out)))
        self.assertEqual(out.count("  [!] Cannot write the log file /dev/full: No space left on device; "
                                   "its lines are kept and written when it works again\n"), 1)


class JournalTest(Base):
    def test_under_the_journal_the_statistics_are_whole_lines(self):
        m = self.miner(self.node(Chain(payout_address=PAYOUT, target=STEADY)), journal=True)
        m.wait_for(r"\n  \[[\d.]+ [KMGT]?H/s\] h=\d+ \| n=\d+/4G \| blk=\d+\n", timeout=15)
        # What must not happen: a redraw (one would come every 2 s), or a
        # second line within the minute.
        time.sleep(3.0)
        status, out = m.stop()
        self.assertOrderlyEnd(status, out, len(ACCEPTED.findall(out)))
        self.assertNotIn("\r", out)
        stats = [l for l in out.split("\n") if STATS.match(l)]
        self.assertEqual(len(stats), 1, "one line a minute, the first at once")

    def test_a_journal_stream_of_another_file_changes_nothing(self):
        # Another file altogether, and files that share only the device or
        # only the inode with standard output: all of them are not the journal.
        for name, journal in [("another file", lambda dev, ino: "1:1"),
                              ("same device", lambda dev, ino: "%d:%d" % (dev, ino + 1)),
                              ("same inode", lambda dev, ino: "%d:%d" % (dev + 1, ino))]:
            with self.subTest(name):
                m = self.miner(self.node(Chain(payout_address=PAYOUT, target=STEADY)), journal=journal)
                m.wait_for(r"\r  \[[\d.]+ [KMGT]?H/s\] h=\d+ \| n=\d+/4G \| blk=\d+   ", timeout=15)
                status, out = m.stop()
                self.assertOrderlyEnd(status, out, len(ACCEPTED.findall(out)))


class NotifyTest(Base):
    """The miner as systemd's notify service, a datagram socket of the test
    standing in for systemd's."""

    def listen(self):
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        sock.settimeout(0.1)
        self.cleanups.append(lambda: (sock.close(), shutil.rmtree(folder)))
        return sock, path

    def heard(self, sock, seconds, until=None):
        """(time, message) of every datagram within the seconds, or until
        until(what was heard) is true."""
        out = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not (until and until(out)):
            try:
                out.append((time.monotonic(), sock.recv(4096).decode()))
            except socket.timeout:
                pass
        return out

    def test_ready_once_the_loop_runs_then_status_and_the_watchdog(self):
        # A node that answers, and one that is not there yet: either way the
        # session runs, and systemd must not call the start failed. A rig
        # whose card is held at the temperature limit does not count it
        # mining: the owner reading systemctl status must see it is not.
        self.assertTrue(TEST_MINER, "MARLVANE_TEST_MINER is not set")
        dead_url = "http://127.0.0.1:%d" % free_port()
        hot = Thermometer(85)
        self.cleanups.append(hot.close)
        hot_rig = dict(binary=TEST_MINER, args=["-d", "all", "--temp-limit", "80"],
                       env=dict(hot.env, MARLVANE_TEST_DEVICES="2", MARLVANE_TEST_RATE="1000000"))
        for name, url, rig, status in [
                ("node", None, {}, r"^height 1001, [\d.]+ [KMGT]?H/s \(average\), 1 of 1 devices mining, "
                                   r"\d+ blocks accepted$"),
                ("no node yet", dead_url, {}, r"^waiting for work from %s$" % re.escape(dead_url)),
                ("a hot card", None, hot_rig, r"^height 1001, [\d.]+ [KMGT]?H/s \(average\), 1 of 2 devices "
                                              r"mining, \d+ blocks accepted$")]:
            with self.subTest(name):
                sock, path = self.listen()
                target = url or self.node(Chain(payout_address=PAYOUT, target=HARD_TARGET))
                m = self.miner(target, *rig.get("args", []), binary=rig.get("binary"),
                               env=dict(rig.get("env", {}), NOTIFY_SOCKET=path, WATCHDOG_USEC="1000000"))

                # Heard: ready, at least one status after it, the last one
                # the running session's, and 15 pings.
                def enough(got):
                    statuses = [t.split("STATUS=", 1)[1] for _, t in got if "STATUS=" in t]
                    return (len(statuses) >= 2 and re.search(status, statuses[-1])
                            and len([t for _, t in got if t == "WATCHDOG=1"]) >= 15)
                got = self.heard(sock, 60, until=enough)
                status_code, out = m.stop()
                got += self.heard(sock, 0.5)
                texts = [t for _, t in got]
                self.assertTrue(texts and texts[0].startswith("READY=1\nSTATUS="), texts[:3])
                statuses = [t.split("STATUS=", 1)[1] for t in texts if "STATUS=" in t]
                self.assertGreaterEqual(len(statuses), 3, "ready, then a status every 5 s, then stopping")
                self.assertRegex(statuses[-2], status)
                pings = [at for at, t in got if t == "WATCHDOG=1"]
                self.assertGreaterEqual(len(pings), 15, "a ping every half second of the 1 s watchdog")
                self.assertLess(max(b - a for a, b in zip(pings, pings[1:])), 0.9)
                self.assertTrue(texts[-1].startswith("STOPPING=1\n"), texts[-1])

    def test_nothing_is_sent_without_the_variable(self):
        sock, path = self.listen()
        env = {"WATCHDOG_USEC": "1000000"}
        m = self.miner(self.node(Chain(payout_address=PAYOUT, target=HARD_TARGET)), env=env)
        m.wait_for(r"Mining height 1001 ")
        got = self.heard(sock, 2)
        m.stop()
        self.assertEqual(got, [])


class ZmqTest(Base):
    def test_a_silent_publisher_is_noticed_and_the_poll_carries_on(self):
        # The node's publisher behind a relay that falls silent as a dead
        # host does: the heartbeats notice within a minute, said once; the
        # 5-second poll brings new tips meanwhile; the publisher back is said
        # too, and brings tips at once again.
        chain = Chain(payout_address=PAYOUT, target=HARD_TARGET)
        node = self.node(chain)
        relay = TcpProxy(int(node.publish_blocks(free_port()).rsplit(":", 1)[1]))
        self.cleanups.append(relay.stop)
        url = "tcp://127.0.0.1:%d" % relay.port
        m = self.miner(node, "--zmq", url)
        m.wait_for(r"Mining height 1001 ")
        self.wait_until(lambda: node.zmq_subscriptions >= 1, timeout=10, what="subscription", miner=m)

        def follow(height, limit):
            chain.advance()
            moved = time.monotonic()
            m.wait_for(r"Mining height %d " % height, timeout=limit + 5)
            return time.monotonic() - moved

        self.assertLess(follow(1002, 1.0), 1.0)
        relay.fall_silent()
        silent = time.monotonic()
        lost = "  [!] ZMQ: lost the publisher at %s; the 5-second poll goes on until it is back\n" % url
        m.wait_for(re.escape(lost), timeout=60)
        noticed_in = time.monotonic() - silent
        by_poll = follow(1003, 6.0)
        subscribed = node.zmq_subscriptions
        relay.resume()
        m.wait_for(re.escape("  [+] ZMQ: the publisher at %s answers again\n" % url), timeout=15)
        # The subscription follows the handshake that line is said at.
        self.wait_until(lambda: node.zmq_subscriptions > subscribed, timeout=10,
                        what="subscription again", miner=m)
        again = follow(1004, 1.0)
        status, out = m.stop()
        self.assertOrderlyEnd(status, out, 0)
        print("zmq: a silent publisher noticed after %.1f s; a tip by the poll meanwhile in %.1f s; "
              "after its return in %.2f s" % (noticed_in, by_poll, again), file=sys.stderr)
        self.assertLess(noticed_in, 60.0)
        self.assertEqual(out.count(lost), 1)
        self.assertLess(by_poll, 6.0)
        self.assertLess(again, 1.0)


if __name__ == "__main__":
    unittest.main()
