"""node_exporter's textfile collector reading the metrics file as the service writes it.

A probe program writes known figures through the service's metrics text and file writer into
a folder of the test's own; a real prometheus-node-exporter (Debian package), listening on
loopback inside the private network namespace this runs in, serves them on /metrics with
node_textfile_scrape_error 0, also after the file has been replaced. Exit status 77 when
node_exporter is not installed.

    netns-run.sh python3 test_node_exporter.py PROBE_BINARY
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

PROBE = None
EXPORTER = shutil.which("prometheus-node-exporter")
ADDRESS = "127.0.0.1:9100"

# A sample line of the exposition text: name, labels (or None), value.
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$')


def wait_for(predicate, timeout=20.0):
    """Polls until predicate holds; guards against hangs only, measures nothing."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        result = predicate()
        if result:
            return result
        time.sleep(0.05)
    return predicate()


def scrape():
    """The samples of /metrics as {name+labels: value}, or None while nothing answers."""
    try:
        with urllib.request.urlopen("http://%s/metrics" % ADDRESS, timeout=5) as r:
            text = r.read().decode()
    except OSError:
        return None
    samples = {}
    for line in text.splitlines():
        m = SAMPLE.match(line)
        if m:
            samples[m.group(1) + (m.group(2) or "")] = float(m.group(3))
    return samples


class NodeExporterTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tolvane-textfile-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        os.chmod(self.folder, 0o755)
        self.path = os.path.join(self.folder, "tolvane.prom")

    def probe(self, receivers, path=None):
        return subprocess.run([PROBE, path or self.path, str(receivers)], capture_output=True, timeout=30)

    def exporter(self):
        log = open(os.path.join(self.folder, "exporter.log"), "wb")
        self.addCleanup(log.close)
        p = subprocess.Popen([EXPORTER, "--web.listen-address=" + ADDRESS, "--collector.disable-defaults",
                              "--collector.textfile", "--collector.textfile.directory=" + self.folder],
                             stdout=log, stderr=subprocess.STDOUT)

        def stop():
            p.terminate()
            p.wait(timeout=10)
        self.addCleanup(stop)
        self.assertTrue(wait_for(lambda: scrape() is not None), "node_exporter did not answer")
        return p

    def test_textfile_collector_reads_our_metrics(self):
        r = self.probe(3)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.exporter()
        s = scrape()
        self.assertEqual(s.get("node_textfile_scrape_error"), 0.0, s)
        self.assertIn('node_textfile_mtime_seconds{file="%s"}' % self.path, s)
        expected = {
            'tolvane_stream_state{state="Off"}': 0,
            'tolvane_stream_state{state="Streaming"}': 1,
            'tolvane_stream_state{state="Waiting"}': 0,
            'tolvane_stream_state{state="Silent"}': 0,
            'tolvane_stream_state{state="Fallback"}': 0,
            "tolvane_level_rms_dbfs": -20.5,
            "tolvane_level_peak_dbfs": -6,
            "tolvane_silent_seconds": 0,
            "tolvane_packets_sent_total": 180000,
            "tolvane_octets_sent_total": 180000 * 160,
            "tolvane_stream_losses_total": 1,
            "tolvane_fallback_active": 0,
            "tolvane_receivers": 3,
            'tolvane_receiver_fraction_lost{ssrc="1000"}': 1 / 256,
            'tolvane_receiver_fraction_lost{ssrc="1002"}': 3 / 256,
            'tolvane_receiver_jitter_seconds{ssrc="1001"}': 0.002,
            "tolvane_start_time_seconds": 1700000000.5,
        }
        for key, value in expected.items():
            self.assertIn(key, s)
            self.assertAlmostEqual(s[key], value, places=9, msg=key)

        # Replaced while node_exporter runs: the next scrape has the new file, without errors.
        r = self.probe(0)
        self.assertEqual(r.returncode, 0, r.stderr)
        s = scrape()
        self.assertEqual(s.get("node_textfile_scrape_error"), 0.0)
        self.assertEqual(s.get("tolvane_receivers"), 0.0)
        self.assertFalse([k for k in s if k.startswith("tolvane_receiver_")], s)
        self.assertEqual(sorted(n for n in os.listdir(self.folder) if n != "exporter.log"), ["tolvane.prom"])
        # Nothing dropped while gathering (a repeated label set would be, with an error line).
        with open(os.path.join(self.folder, "exporter.log"), errors="replace") as f:
            self.assertNotIn("level=error", f.read())

    def test_sixty_four_receivers_scrape_cleanly(self):
        r = self.probe(64)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.exporter()
        s = scrape()
        self.assertEqual(s.get("node_textfile_scrape_error"), 0.0)
        self.assertEqual(s.get("tolvane_receivers"), 64.0)
        self.assertEqual(len([k for k in s if k.startswith("tolvane_receiver_jitter_seconds{")]), 64)

    def test_link_in_place_refused_collector_unharmed(self):
        target = os.path.join(self.folder, "elsewhere.txt")
        with open(target, "w") as f:
            f.write("keep\n")
        os.symlink(target, self.path)
        r = self.probe(1)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"symbolic link", r.stderr)
        with open(target) as f:
            self.assertEqual(f.read(), "keep\n")


if __name__ == "__main__":
    if os.environ.get("TOLVANE_IN_NETNS") != "1":
        sys.exit("run this inside a private network namespace (tests/netns-run.sh)")
    if EXPORTER is None:
        print("prometheus-node-exporter is not installed")
        sys.exit(77)
    PROBE = sys.argv.pop(1)
    unittest.main()
