"""The stream on network time as a real ptp4l gives it: the offset it reports, and a step of it.

    test_network_time_ptp.py TOLVANE TOLVANECTL

Runs inside a private network namespace (tests/netns-run.sh) with a private PulseAudio server
(tests/pulse-server.py); the script makes a second namespace for the grandmaster, joined to its
own by a veth pair. A grandmaster ptp4l (software time stamping) runs there; on this side a
slave-only ptp4l that never adjusts the shared system clock (free_running) serves its
management socket to the service, which streams a pipe source (1 kHz, exact rate) as L24 with
1 ms packets and AES67 on.

The grandmaster starts on an arbitrary timescale (a software-stamping ptp4l does not claim the
PTP one): network time is the system clock. Then the test tells it (pmc, GRANDMASTER_SETTINGS_NP)
that it runs on the PTP timescale with a valid UTC offset of 37 s: network time steps by 37 s.
Checks: the packets' timestamps name their arrival time (kernel time stamps) on the system
clock before the step and on the system clock + 37 s after it (no packet early, the median
within 1 ms); exactly one new timeline in between (the marker bit on its first packet, one log
line, the description's version up); sequence numbers without gaps, 48 ticks per packet apart
from the step.
"""
import importlib.util
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE_DIR, ".."))
import tolvanetest  # noqa: E402
from tolvanetest import PULSE_SERVER, ServiceFolder, settings_text, wait_for  # noqa: E402
from ptp_peers import PeerNamespace, Ptp4l  # noqa: E402


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


pulse_server = load("pulse_server", PULSE_SERVER)
e2e = load("network_time_e2e", os.path.join(HERE_DIR, "test_network_time_e2e.py"))

BINARY = CTL = None
DOMAIN = 3
HERE, FAR = "10.98.0.2", "10.98.0.1"
UTC_OFFSET_S = 37
PHASE_S = 8.0
GM_SETTINGS = ("SET GRANDMASTER_SETTINGS_NP clockClass 248 clockAccuracy 0xfe offsetScaledLogVariance 0xffff "
               "currentUtcOffset %d leap61 0 leap59 0 currentUtcOffsetValid 1 ptpTimescale 1 "
               "timeTraceable 0 frequencyTraceable 0 timeSource 0xa0" % UTC_OFFSET_S)


def sdp_version():
    r = subprocess.run([CTL, "sdp"], capture_output=True, text=True, timeout=60)
    origin = [line for line in r.stdout.splitlines() if line.startswith("o=")]
    return int(origin[0].split()[2]) if origin else None


class NetworkTimePtpTest(unittest.TestCase):
    def test_offset_from_ptp4l_and_its_step_start_a_new_timeline(self):
        folder = tempfile.mkdtemp(prefix="tolvane-ntptp-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        # The grandmaster's namespace and the veth pair to it.
        far = PeerNamespace(HERE, FAR, "vethT", "vethU")
        self.addCleanup(far.close)
        gm = Ptp4l(folder, "gm", "priority1 10\n", "vethU", DOMAIN, prefix=far.prefix())
        self.addCleanup(gm.stop)
        here = Ptp4l(folder, "here", "slaveOnly 1\n", "vethT", DOMAIN)
        self.addCleanup(here.stop)
        self.assertTrue(wait_for(lambda: "SLAVE" in here.text(), 60), here.text())

        with pulse_server.PulseServer(sinks=[]) as ps:
            pipe = ps.pipe_source("tolvane_pipe48", e2e.DESCRIPTION, "s32le", 48000, 2)
            writer = e2e.PipeWriter(pipe, 48000)
            writer.start()
            rx = e2e.StampedReceiver(e2e.PORT)
            svc = ServiceFolder(BINARY, "tolvane-ntptp-")
            try:
                svc.write_settings(
                    settings_text({"StreamActive": 1, "MulticastIP": e2e.GROUP, "MulticastPort": e2e.PORT,
                                   "InterfaceIP": "127.0.0.1", "TTL": 1, "AudioFilter": "afNone",
                                   "Amplification": 100, "AudioFormat": 7, "Channels": 2, "PacketTime": 1,
                                   "DeviceName": e2e.DESCRIPTION})
                    + settings_text({"Enabled": 1, "PtpDomain": DOMAIN, "PtpSocket": here.socket}, "AES67"))
                svc.start(env=ps.env)
                self.assertTrue(wait_for(lambda: rx.count() >= 100, 20), svc.messages())
                self.assertTrue(tolvanetest.wait_for_control_port(svc.proc), svc.messages())
                time.sleep(PHASE_S)
                version_before = sdp_version()
                properties_before = here.pmc("GET TIME_PROPERTIES_DATA_SET")
                # The grandmaster now claims the PTP timescale with a valid UTC offset.
                gm.pmc(GM_SETTINGS)
                marked_after_first = lambda: any(p[1] & 0x80 for _t, p in rx.snapshot()[1:])  # noqa: E731
                self.assertTrue(wait_for(marked_after_first, 30),
                                (properties_before, here.pmc("GET TIME_PROPERTIES_DATA_SET"),
                                 [t for t, p in rx.snapshot()[:1]], time.time_ns(), rx.snapshot()[0][1][:8].hex()))
                time.sleep(PHASE_S)
                version_after = sdp_version()
                self.assertIsNone(svc.proc.poll(), svc.messages())
                packets = rx.snapshot()
            finally:
                writer.finish()
                svc.stop()
                rx.close()
                messages = svc.messages()
                svc.remove()

        wire = [p for _t, p in packets]
        marks = [i for i, p in enumerate(wire) if p[1] & 0x80]
        self.assertEqual(len(marks), 2, "the first packet and the new timeline's: %s" % marks)
        self.assertEqual(marks[0], 0)
        step = marks[1]
        for i, (a, b) in enumerate(zip(wire, wire[1:]), 1):
            seq_a, ts_a = struct.unpack("!HI", a[2:8])
            seq_b, ts_b = struct.unpack("!HI", b[2:8])
            self.assertEqual((seq_b - seq_a) & 0xFFFF, 1, "a packet lost or repeated")
            if i != step:
                self.assertEqual((ts_b - ts_a) & 0xFFFFFFFF, 48, i)
        timeline_lines = [m for m in messages if "new RTP timeline" in m]
        self.assertEqual(len(timeline_lines), 1, messages)
        self.assertIsNotNone(version_before)
        self.assertGreater(version_after, version_before, "the description's version goes up")

        results = []
        for name, span, offset in (("system clock", packets[:step], 0),
                                   ("system clock + %d s" % UTC_OFFSET_S, packets[step:], UTC_OFFSET_S * 10 ** 9)):
            late = [e2e.lateness_ns(t, struct.unpack("!I", p[4:8])[0], offset) / 1e6 for t, p in span]
            within = sum(1 for x in late if -0.1 <= x <= 1.0) / len(late)
            results.append("%s: %d packets, median %.3f ms after the timestamp's time, %.2f %% within 1 ms, "
                           "earliest %.3f ms" % (name, len(late), statistics.median(late), within * 100, min(late)))
            self.assertGreaterEqual(min(late), -0.1, "a packet before its timestamp's time (%s)" % name)
            self.assertLessEqual(statistics.median(late), 1.0, name)
        print("\n" + "\n".join(results) + "\n" + timeline_lines[0] +
              "\ndescription version %d -> %d" % (version_before, version_after), file=sys.stderr)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    CTL = sys.argv.pop(1)
    unittest.main(verbosity=2)
