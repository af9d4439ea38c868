"""Stream announcements of the real service, received by a listener on the announcement group.

Runs inside a private network namespace with a private PulseAudio server playing a 1000 Hz
tone; settings changes go through the real tolvanectl.

    test_announce.py TOLVANE_BINARY TOLVANECTL_BINARY
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sap import SapListener  # noqa: E402
from tolvanetest import (settings_text, stream_settings, Receiver, ServiceFolder, tone_frequency, udp_socket,  # noqa: E402
                         wait_for)

BINARY = None
CTL = None
GROUP = "224.10.1.1"


def ctl(*args):
    """Runs tolvanectl; (exit status, stdout, stderr), line ends kept as printed."""
    r = subprocess.run([CTL, *args], capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


class Service(ServiceFolder):
    def __init__(self, announce=None, **settings):
        super().__init__(BINARY, "tolvane-sap-")
        values = stream_settings(GROUP, 9900, **settings)
        text = settings_text(values)
        if announce is not None:
            text += settings_text(announce, "Announce")
        self.write_settings(text)


class AnnounceTest(unittest.TestCase):
    def service(self, announce=None, **settings):
        s = Service(announce, **settings)
        self.addCleanup(s.remove)
        s.start()
        self.assertTrue(wait_for(lambda: ctl("status")[0] == 0, 20), s.messages())
        return s

    def listener(self):
        listener = SapListener()
        self.addCleanup(listener.close)
        return listener

    def check_header(self, a):
        self.assertEqual(a.version, 1)
        self.assertFalse(a.ipv6 or a.encrypted or a.compressed)
        self.assertNotEqual(a.msg_id, 0)
        self.assertEqual(a.origin, "127.0.0.1")
        self.assertEqual(a.payload_type, "application/sdp")

    def test_announcements_describe_the_stream_and_ffmpeg_plays_it(self):
        sap = self.listener()
        rtp = Receiver(udp_socket(9900, GROUP))
        self.addCleanup(rtp.close)
        svc = self.service({"SAP": 1, "SessionName": "Lobby music"}, TTL=3)
        self.assertTrue(wait_for(lambda: sap.count() >= 2, 20), svc.messages())
        first, second = sap.snapshot()[:2]
        for a in (first, second):
            self.check_header(a)
            self.assertFalse(a.deletion)
            self.assertEqual(a.ttl, 3, "the stream's TTL")
        self.assertEqual(first.raw, second.raw, "the same announcement repeated")
        interval = second.arrived - first.arrived
        print("announcement interval: %.2f s" % interval, file=sys.stderr)
        self.assertGreater(interval, 2.5, "not a flood")
        self.assertEqual(first.field("s"), ["Lobby music"])
        self.assertEqual(first.field("c"), ["IN IP4 %s/3" % GROUP])
        self.assertEqual(first.field("m"), ["audio 9900 RTP/AVP 0"])
        self.assertIn("rtpmap:0 PCMU/8000", first.field("a"))

        folder = tempfile.mkdtemp(prefix="tolvane-sap-sdp-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        path, out = os.path.join(folder, "announced.sdp"), os.path.join(folder, "out.raw")
        with open(path, "w") as f:
            f.write(first.sdp)
        r = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                            "-protocol_whitelist", "file,udp,rtp", "-i", path, "-t", "2",
                            "-f", "s16le", "-ac", "1", "-ar", "8000", "-y", out],
                           capture_output=True, timeout=60)
        with open(out, "rb") as f:
            data = f.read()
        samples = [int.from_bytes(data[i:i + 2], "little", signed=True)
                   for i in range(0, len(data) - 1, 2)]
        self.assertGreater(len(samples), 8000, r.stderr)
        self.assertAlmostEqual(tone_frequency(samples[len(samples) // 4:], 8000), 1000, delta=30)

    def test_tolvanectl_sdp_is_the_announced_description(self):
        for announce in ({"SAP": "1"}, {"SAP": "1", "SessionName": "Hall & foyer"}):
            with self.subTest(announce=announce):
                sap = self.listener()
                svc = self.service(announce, MulticastPort=9902, AudioFormat=2)
                self.assertTrue(wait_for(lambda: sap.count() >= 1, 20))
                code, sdp, err = ctl("sdp")
                self.assertEqual(code, 0, err)
                announced = sap.snapshot()[0]
                self.assertEqual(sdp, announced.sdp)
                self.assertEqual(announced.field("s"),
                                 [announce.get("SessionName", "Tolvane on " + socket.gethostname())])
                self.assertIn("rtpmap:9 G722/8000", announced.field("a"))
                svc.remove()
                sap.close()

    def test_deletion_when_the_stream_changes_stops_and_the_service_ends(self):
        sap = self.listener()
        svc = self.service({"SAP": 1}, MulticastPort=9904)
        self.assertTrue(wait_for(lambda: sap.count() >= 1, 20), svc.messages())
        old = sap.snapshot()[0]

        self.assertEqual(ctl("set", "MulticastPort=9906")[0], 0)
        self.assertIn("[Announce]\nSAP=1\n", svc.settings(), "a save keeps the section")
        self.assertTrue(wait_for(lambda: any(a.field("m") == ["audio 9906 RTP/AVP 0"]
                                             for a in sap.snapshot()), 20), svc.messages())
        seen = sap.snapshot()
        deletions = [a for a in seen if a.deletion]
        self.assertEqual(len(deletions), 1, "one deletion for the changed stream")
        self.assertEqual((deletions[0].msg_id, deletions[0].origin), (old.msg_id, old.origin))
        self.assertEqual(deletions[0].field("m"), ["audio 9904 RTP/AVP 0"])
        new = [a for a in seen if not a.deletion][-1]
        self.assertLess(seen.index(deletions[0]), seen.index(new), "deleted before the new one")
        self.assertNotEqual(new.msg_id, old.msg_id)

        self.assertEqual(ctl("off")[0], 0)
        self.assertTrue(wait_for(lambda: sap.snapshot()[-1].deletion, 10))
        self.assertEqual(sap.snapshot()[-1].msg_id, new.msg_id)
        count = sap.count()
        time.sleep(1.0)
        self.assertEqual(sap.count(), count, "nothing is announced while off")

        self.assertEqual(ctl("on")[0], 0)
        self.assertTrue(wait_for(lambda: not sap.snapshot()[-1].deletion, 10))
        self.assertEqual(svc.stop(), 0)
        last = sap.snapshot()[-1]
        self.assertTrue(last.deletion, "the service's end deletes its announcement")
        self.assertEqual(last.msg_id, new.msg_id)

    def test_nothing_is_announced_by_default_or_for_a_unicast_stream(self):
        for announce, settings in ((None, {"MulticastPort": 9908}),
                                   ({"SAP": 1}, {"MulticastIP": "127.0.0.1", "MulticastPort": 9910})):
            with self.subTest(announce=announce, settings=settings):
                sap = self.listener()
                rtp = Receiver(udp_socket(settings["MulticastPort"],
                                          GROUP if settings.get("MulticastIP") is None else None))
                self.addCleanup(rtp.close)
                svc = self.service(announce, **settings)
                self.assertTrue(wait_for(lambda: rtp.count() >= 50, 20), svc.messages())
                self.assertEqual(sap.count(), 0)
                svc.remove()
                self.assertEqual(sap.count(), 0)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    CTL = sys.argv.pop(1)
    unittest.main(verbosity=2)
