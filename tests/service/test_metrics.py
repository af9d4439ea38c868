"""The service's metrics: the file node_exporter's textfile collector reads, GETMETRICS and
`tolvanectl metrics`.

Runs inside a private network namespace (tests/netns-run.sh) and a private mount namespace
(for a small full tmpfs), with a private PulseAudio server playing a tone (tests/pulse-server.py)
that the real tolvane program streams to a multicast group on loopback. A real
prometheus-node-exporter (Debian), listening on loopback inside the namespace, reads the
textfile folder the service writes to.

    test_metrics.py TOLVANE_BINARY TOLVANECTL_BINARY
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tolvanetest import (ControlClient, Receiver, ServiceFolder, settings_text, stream_settings,  # noqa: E402
                         udp_socket, wait_for, wait_for_control_port)

BINARY = None
CTL = None
EXPORTER = shutil.which("prometheus-node-exporter")
EXPORTER_ADDRESS = "127.0.0.1:9100"
GROUP = "224.10.1.1"
FAMILIES = {"tolvane_stream_state", "tolvane_level_rms_dbfs", "tolvane_level_peak_dbfs",
            "tolvane_silent_seconds", "tolvane_packets_sent_total", "tolvane_octets_sent_total",
            "tolvane_stream_losses_total", "tolvane_fallback_active", "tolvane_receivers",
            "tolvane_start_time_seconds"}
STATES = ["Off", "Streaming", "Waiting", "Silent", "Fallback"]
# A sample line of the exposition text: name, labels (or None), value.
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$')


def request(command):
    return ('<VXAPPCLIENT><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND NAME="%s"></VXCOMMAND>'
            '</VXAPPCLIENT>\r\n' % command).encode()


def result_of(command):
    """The result element of the service's reply to command."""
    with ControlClient() as c:
        c.line()  # welcome
        reply = c.exchange(request(command))
    root = ET.fromstring(reply.decode("utf-8").strip())
    return root[2]


def metrics_text():
    element = result_of("GETMETRICS")
    assert element.tag == "METRICS", ET.tostring(element)
    return element.attrib["TEXT"]


def stream_status():
    return dict(result_of("GETSTREAMSTATUS").attrib)


def samples(text):
    """{name+labels: value} of an exposition text; every line a comment or a sample."""
    out = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, "not a sample line: %r" % line
        out[m.group(1) + (m.group(2) or "")] = float(m.group(3))
    return out


def families(text):
    return {re.sub(r"\{.*", "", k) for k in samples(text)}


def metric(name):
    return samples(metrics_text())[name]


def scrape():
    """The samples node_exporter serves, or None while it does not answer."""
    try:
        with urllib.request.urlopen("http://%s/metrics" % EXPORTER_ADDRESS, timeout=5) as r:
            text = r.read().decode()
    except OSError:
        return None
    return {k: v for k, v in samples("\n".join(l for l in text.splitlines() if SAMPLE.match(l) or
                                                l.startswith("#"))).items()}


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


class MetricsTest(unittest.TestCase):
    def folder(self, prefix):
        path = tempfile.mkdtemp(prefix=prefix)
        os.chmod(path, 0o755)
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def service(self, port, metrics_path=None, **settings):
        svc = ServiceFolder(BINARY, "tolvane-metrics-")
        self.addCleanup(svc.remove)
        text = settings_text(stream_settings(GROUP, port, **settings))
        if metrics_path is not None:
            text += settings_text({"TextfilePath": metrics_path}, "Metrics")
        svc.write_settings(text)
        svc.start()
        self.assertTrue(wait_for_control_port(svc.proc), svc.messages())
        return svc

    def receiver(self, port):
        r = Receiver(udp_socket(port, GROUP))
        self.addCleanup(r.close)
        return r

    def exporter(self, textfile_folder):
        log = open(os.path.join(self.folder("tolvane-exporter-"), "exporter.log"), "wb")
        self.addCleanup(log.close)
        p = subprocess.Popen([EXPORTER, "--web.listen-address=" + EXPORTER_ADDRESS,
                              "--collector.disable-defaults", "--collector.textfile",
                              "--collector.textfile.directory=" + textfile_folder],
                             stdout=log, stderr=subprocess.STDOUT)

        def stop():
            p.terminate()
            p.wait(timeout=10)
        self.addCleanup(stop)
        self.assertTrue(wait_for(lambda: scrape() is not None, 20), "node_exporter did not answer")

    def ctl_metrics(self):
        r = subprocess.run([CTL, "metrics"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def hangup(self, svc):
        """SIGHUP, and the log lines it brought up to and with the reload's own line."""
        before = len(svc.messages())
        svc.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: any(m.startswith("Reload:") for m in svc.messages()[before:]), 10),
                        svc.messages())
        time.sleep(0.5)  # the metrics publisher takes the new path right after the reload's line
        return svc.messages()[before:]

    def test_node_exporter_serves_the_services_metrics_file(self):
        if EXPORTER is None:
            self.skipTest("prometheus-node-exporter is not installed")
        textfile = self.folder("tolvane-textfile-")
        path = os.path.join(textfile, "tolvane.prom")
        rx = self.receiver(9930)
        started = time.time()
        svc = self.service(9930, path)
        self.assertTrue(wait_for(lambda: stream_status()["STATE"] == "Streaming" and rx.count() > 50, 20),
                        svc.messages())
        self.assertTrue(wait_for(lambda: read(path) is not None, 10), svc.messages())
        self.exporter(textfile)

        # A first file that showed the stream before it streamed would be replaced 15 s later.
        self.assertTrue(wait_for(lambda: scrape().get("tolvane_packets_sent_total", 0) > 0, 40))
        s = scrape()
        self.assertEqual(s.get("node_textfile_scrape_error"), 0.0, s)
        self.assertIn('node_textfile_mtime_seconds{file="%s"}' % path, s)
        for state in STATES:
            self.assertEqual(s['tolvane_stream_state{state="%s"}' % state], 1.0 if state == "Streaming" else 0.0)
        self.assertEqual(s["tolvane_octets_sent_total"], 160 * s["tolvane_packets_sent_total"])
        self.assertLessEqual(s["tolvane_packets_sent_total"], rx.count())
        self.assertLess(s["tolvane_level_rms_dbfs"], s["tolvane_level_peak_dbfs"])
        self.assertGreater(s["tolvane_level_rms_dbfs"], -20)  # the tone, not silence (-120)
        for name, value in (("tolvane_silent_seconds", 0), ("tolvane_stream_losses_total", 0),
                            ("tolvane_fallback_active", 0), ("tolvane_receivers", 0)):
            self.assertEqual(s[name], value, name)
        self.assertGreaterEqual(s["tolvane_start_time_seconds"], int(started) - 1)
        self.assertLessEqual(s["tolvane_start_time_seconds"], time.time())

        # The command, tolvanectl and the file give the same families; the file is written
        # again while the stream goes on, whole each time, with nothing left beside it.
        first = read(path)
        command, printed = metrics_text(), self.ctl_metrics()
        self.assertEqual(families(command), FAMILIES)
        self.assertEqual(families(printed), FAMILIES)
        self.assertEqual(families(first), FAMILIES)
        self.assertLessEqual(samples(first)["tolvane_packets_sent_total"],
                             samples(printed)["tolvane_packets_sent_total"])
        self.assertTrue(wait_for(lambda: read(path) != first, 40), "the file is written every 15 s")
        self.assertGreater(samples(read(path))["tolvane_packets_sent_total"],
                           samples(first)["tolvane_packets_sent_total"])
        self.assertEqual(os.listdir(textfile), ["tolvane.prom"])
        self.assertEqual(scrape().get("node_textfile_scrape_error"), 0.0)
        lines = [m for m in svc.messages() if m.startswith("Metrics:")]
        self.assertEqual(lines, ["Metrics: writing %s every 15 s" % path])
        polled = [m for m in svc.messages() if "Processing" in m or "tolvane_" in m]
        self.assertEqual(polled, [], "metrics requests write no log lines")
        self.assertEqual(svc.stop(), 0)

    def test_totals_count_every_packet_across_restarts_of_the_stream(self):
        rx = self.receiver(9932)
        svc = self.service(9932)  # no metrics file: the command answers all the same
        runs = []  # (total the metrics give, packets received) after each switch-off

        def ssrcs():
            return {p[8:12] for _t, p in rx.snapshot()}

        def run_until(packets):
            self.assertTrue(wait_for(lambda: int(stream_status()["PACKETS"]) >= packets, 30), svc.messages())

        def settled():
            before = rx.count()
            time.sleep(0.3)
            return rx.count() == before

        def ctl(*args):
            r = subprocess.run([CTL, *args], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)

        def switch_off():
            ctl("off")
            self.assertTrue(wait_for(lambda: stream_status()["STATE"] == "Off", 10))
            self.assertTrue(wait_for(settled, 10))  # every packet sent has arrived
            runs.append((metric("tolvane_packets_sent_total"), rx.count()))

        run_until(100)
        switch_off()
        ctl("on")
        run_until(60)
        # A settings change that restarts the stream: a new run, counted on.
        ctl("set", "TTL=2")
        self.assertTrue(wait_for(lambda: len(ssrcs()) == 3, 20), svc.messages())
        run_until(60)
        switch_off()
        print("packets the metrics count / packets received, after each switch-off: %s" % runs,
              file=sys.stderr)
        for total, received in runs:
            self.assertEqual(total, received)
        self.assertGreater(runs[1][0], runs[0][0] + 120)
        final = samples(metrics_text())
        self.assertEqual(final["tolvane_octets_sent_total"], 160 * final["tolvane_packets_sent_total"])
        self.assertEqual(final['tolvane_stream_state{state="Off"}'], 1.0)
        self.assertEqual(stream_status()["PACKETS"], "0", "the run's own figures are cleared")
        self.assertEqual(len(ssrcs()), 3, "three runs")
        self.assertEqual(svc.stop(), 0)

    def test_paths_refused_with_one_line_and_nothing_written(self):
        textfile = self.folder("tolvane-textfile-")
        victim = os.path.join(textfile, "victim.txt")
        with open(victim, "w") as f:
            f.write("keep\n")
        link = os.path.join(textfile, "link.prom")
        os.symlink(victim, link)
        svc = self.service(9934, link, StreamActive=0)
        inside = "is not used: the metrics file may not lie inside"
        from_file = "Settings file: Metrics.TextfilePath value"
        cases = [
            # (path, what its one log line says); the first from the start, the others by reloads
            (link, "Metrics: %s not written: the metrics file is a symbolic link" % link),
            (os.path.join(svc.path, "tolvane.prom"), inside),
            (os.path.join(svc.path, "logs", "tolvane.prom"), inside),
            (os.path.join(textfile, "..", os.path.basename(svc.path), "logs", "x.prom"), inside),
            (os.path.join(textfile, "tolvane.txt"), from_file),
            ("textfile/tolvane.prom", from_file),
        ]
        for i, (path, says) in enumerate(cases):
            with self.subTest(path=path):
                if i == 0:
                    self.assertTrue(wait_for(lambda: any(m.startswith("Metrics:") for m in svc.messages()), 10))
                    time.sleep(16)  # one more turn of the 15 s timer: tried again, not told again
                    lines = svc.messages()
                else:
                    svc.write_settings(settings_text(stream_settings(GROUP, 9934, StreamActive=0)) +
                                       settings_text({"TextfilePath": path}, "Metrics"))
                    lines = self.hangup(svc)
                told = [m for m in lines if "Metrics" in m and not m.startswith("Reload:")]
                self.assertEqual(len(told), 1, lines)
                self.assertIn(says, told[0])
                self.assertIn(path, told[0])
                self.assertIn("tolvane_receivers 0", metrics_text())
        self.assertIsNone(svc.proc.poll(), "the service runs on")
        self.assertEqual(read(victim), "keep\n")
        self.assertEqual(sorted(os.listdir(textfile)), ["link.prom", "victim.txt"])
        for folder, _dirs, names in os.walk(svc.path):
            self.assertFalse([n for n in names if ".prom" in n], folder)
        self.assertEqual(svc.stop(), 0)

    def test_full_disk_told_once_and_written_when_space_returns(self):
        textfile = self.folder("tolvane-textfile-")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", textfile], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", textfile])
        filler = os.path.join(textfile, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass  # full
        os.close(fd)
        path = os.path.join(textfile, "tolvane.prom")
        svc = self.service(9936, path, StreamActive=0)
        self.assertTrue(wait_for(lambda: len([m for m in svc.messages() if m.startswith("Metrics:")]) == 2, 10))
        time.sleep(16)  # a second write fails the same way: no further line
        lines = [m for m in svc.messages() if m.startswith("Metrics:")]
        self.assertEqual(lines, ["Metrics: writing %s every 15 s" % path,
                                 "Metrics: %s not written: the temporary metrics file cannot be written: "
                                 "No space left on device; trying again every 15 s" % path])
        self.assertEqual(sorted(os.listdir(textfile)), ["filler"])
        os.remove(filler)
        self.assertTrue(wait_for(lambda: read(path) is not None, 40), svc.messages())
        self.assertEqual(families(read(path)), FAMILIES)
        self.assertEqual([m for m in svc.messages() if m.startswith("Metrics:")][2:],
                         ["Metrics: written again to " + path])
        self.assertEqual(svc.stop(), 0)


if __name__ == "__main__":
    if os.environ.get("TOLVANE_IN_NETNS") != "1":
        sys.exit("run this inside a private network namespace (tests/netns-run.sh)")
    BINARY, CTL = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
