"""The network clock of an AES67 stream, read from a real ptp4l.

Two private network namespaces joined by a veth pair: this script's own (the service's side)
and one it makes for the grandmaster. A grandmaster ptp4l (software timestamping) runs on the
far side; on this side a slave-only ptp4l that never adjusts the shared system clock
(free_running) serves its management socket to the service, which runs as an ordinary system
user in the place of the installed service's `tolvane` (that name is left to the install tests),
with the socket given to that group and a umask of 0007, as the package's ptp4l drop-in
arranges. Needs root (namespaces, the user, ptp4l).

    test_ptp_clock.py TOLVANE_BINARY TOLVANECTL_BINARY
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sap import SapListener  # noqa: E402
import tolvanetest  # noqa: E402
from ptp_peers import PeerNamespace, Ptp4l  # noqa: E402
from tolvanetest import ServiceFolder, settings_text, wait_for  # noqa: E402

BINARY = None
CTL = None
DOMAIN = 5
GM_A = ("39A794.FFFE.07CBD0", "39-A7-94-FF-FE-07-CB-D0")
GM_B = ("001B21.FFFE.0A0B0C", "00-1B-21-FF-FE-0A-0B-0C")
HERE, FAR = "10.99.0.2", "10.99.0.1"
HERE_MAC = "02:54:4f:4c:00:02"
GROUP, PORT = "239.69.1.1", 5004
AES67_SAP = "239.255.255.255"

def sdp_lines(sdp):
    """The description's lines, checked against RFC 4566's form: <type>=<value>, CR LF ends,
    v first, o s c t m in that order."""
    assert sdp.endswith("\r\n"), repr(sdp)
    lines = sdp[:-2].split("\r\n")
    for line in lines:
        assert re.match(r"^[a-z]=\S", line), line
    types = [line[0] for line in lines]
    assert types[0] == "v" and lines[0] == "v=0", lines
    order = [types.index(t) for t in "oscm"]
    assert order == sorted(order), types
    assert types.index("t") < types.index("m"), types
    return lines


def origin_fields(sdp):
    """(session id, version, origin address) of the o= line."""
    o = [line for line in sdp.split("\r\n") if line.startswith("o=")][0].split()
    assert len(o) == 6 and o[0] == "o=-" and o[3:5] == ["IN", "IP4"], o
    return int(o[1]), int(o[2]), o[5]


def status():
    with tolvanetest.ControlClient() as c:
        c.line()
        reply = c.exchange(b'<VXAPPCLIENT><VXOBJECT NAME="MAIN"></VXOBJECT>'
                           b'<VXCOMMAND NAME="GETSTREAMSTATUS"></VXCOMMAND></VXAPPCLIENT>\r\n')
    return dict(re.findall(r' (\w+)="([^"]*)"', reply.decode()))


def ctl_sdp(uid, gid):
    """`tolvanectl sdp` as the service's user (it talks only to a service of root, tolvane or
    its own user)."""
    r = subprocess.run(tolvanetest.as_user(uid, gid) + [CTL, "sdp"], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


class PtpClockTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.uid, cls.gid = tolvanetest.ordinary_user("tolvane-ptpuser")
        cls.far = PeerNamespace(HERE, FAR, "vethS", "vethG", HERE_MAC)

    @classmethod
    def tearDownClass(cls):
        cls.far.close()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tolvane-ptp-")
        os.chmod(self.folder, 0o755)  # as /run: the service user passes through to the socket
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def ptp4l(self, name, extra, far=False, **kw):
        kw.setdefault("domain", DOMAIN)
        p = Ptp4l(self.folder, name, extra, "vethG" if far else "vethS",
                  prefix=self.far.prefix() if far else (), **kw)
        self.addCleanup(p.stop)
        return p

    def grandmaster(self, identity):
        return self.ptp4l("gm-" + identity[0][:6], "priority1 10\nclockIdentity %s\n" % identity[0], far=True)

    def service_side(self, **kw):
        """The slave-only, free-running ptp4l on the service's side, its socket the service
        group's (as the package's drop-in makes it) unless told otherwise."""
        kw.setdefault("group", self.gid)
        kw.setdefault("umask", 0o007)
        return self.ptp4l("here", "slaveOnly 1\n", **kw)

    def service(self, socket, domain=DOMAIN, announce_sap=0):
        svc = ServiceFolder(BINARY, "tolvane-ptp-svc-")
        self.addCleanup(svc.remove)
        main = {"StreamActive": 1, "MulticastIP": GROUP, "MulticastPort": PORT, "InterfaceIP": HERE,
                "TTL": 4, "AudioFormat": 7, "PacketTime": 1, "Channels": 2,
                "DeviceName": os.environ.get("TOLVANE_TEST_MONITOR_8000", "Default Recording Device")}
        svc.write_settings(settings_text(main) + settings_text({"SAP": announce_sap}, "Announce") +
                           settings_text({"Enabled": 1, "PtpDomain": domain, "PtpSocket": socket}, "AES67"))
        for root, dirs, files in os.walk(svc.path):
            for name in dirs + files + ["."]:
                os.chown(os.path.join(root, name), self.uid, self.gid)
        svc.proc = subprocess.Popen(tolvanetest.as_user(self.uid, self.gid) + [svc.exe], cwd="/",
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(tolvanetest.wait_for_control_port(svc.proc), svc.messages())
        return svc

    def listener(self, group=AES67_SAP):
        sap = SapListener(group, HERE)
        self.addCleanup(sap.close)
        return sap

    def announced(self, sap, predicate, timeout=60):
        """The first announcement (not a deletion) that satisfies predicate; None after timeout."""
        found = []

        def look():
            for a in sap.snapshot():
                if not a.deletion and predicate(a):
                    found.append(a)
                    return True
            return False
        wait_for(look, timeout, 0.02)
        return found[0] if found else None

    def clock_lines(self, svc):
        return [m for m in svc.messages() if m.startswith("Network clock: ")]

    def test_grandmaster_and_domain_named_and_a_new_grandmaster_announced(self):
        gm = self.grandmaster(GM_A)
        here = self.service_side()
        self.assertTrue(wait_for(lambda: here.grandmaster() == GM_A[0].lower(), 60),
                        "the service side's ptp4l follows the grandmaster: " + here.text())
        sap = self.listener()
        plain = self.listener("224.2.127.254")
        svc = self.service(here.socket)

        ref_a = "a=ts-refclk:ptp=IEEE1588-2008:%s:%d" % (GM_A[1], DOMAIN)
        first = self.announced(sap, lambda a: ref_a in a.sdp_lines(), 30)
        self.assertIsNotNone(first, (sap.snapshot(), svc.messages()))
        # The announcement as a listener reads it: SAP header and a description of RFC 4566's form.
        self.assertEqual(first.version, 1)
        self.assertFalse(first.ipv6 or first.encrypted or first.compressed)
        self.assertEqual(first.payload_type, "application/sdp")
        self.assertEqual(first.origin, HERE)
        self.assertEqual(first.ttl, 4)
        lines = sdp_lines(first.sdp)
        self.assertIn("c=IN IP4 %s/4" % GROUP, lines)
        self.assertIn("m=audio %d RTP/AVP 97" % PORT, lines)
        for line in ("a=recvonly", "a=rtpmap:97 L24/48000/2", "a=ptime:1", ref_a, "a=mediaclk:direct=0"):
            self.assertIn(line, lines)
        session, version_a, origin = origin_fields(first.sdp)
        self.assertEqual(origin, HERE)
        self.assertEqual(ctl_sdp(self.uid, self.gid), first.sdp, "GETSTREAMSDP gives the announced description")
        st = status()
        self.assertEqual((st["CLOCK"], st["GRANDMASTER"]), ("ptp", GM_A[1]))
        self.assertEqual(self.clock_lines(svc),
                         ["Network clock: PTP grandmaster %s, domain %d" % (GM_A[1], DOMAIN)])

        # Another grandmaster takes over.
        gm.stop()
        started = time.monotonic()
        gm_b = self.grandmaster(GM_B)
        self.assertTrue(wait_for(lambda: here.grandmaster() == GM_B[0].lower(), 60, 0.1),
                        here.text() + gm_b.text())
        followed = time.monotonic()
        ref_b = "a=ts-refclk:ptp=IEEE1588-2008:%s:%d" % (GM_B[1], DOMAIN)
        second = self.announced(sap, lambda a: ref_b in a.sdp_lines(), 60)
        self.assertIsNotNone(second, svc.messages())
        print("\nnew grandmaster: ptp4l here followed it %.2f s after its start; announced %.2f s "
              "after ptp4l followed it (%.2f s after its start)"
              % (followed - started, second.arrived - followed, second.arrived - started), file=sys.stderr)
        print("SDP announced:\n" + second.sdp.replace("\r\n", "\n"), file=sys.stderr)
        session_b, version_b, _o = origin_fields(second.sdp)
        self.assertEqual(session_b, session, "the same session")
        self.assertGreater(version_b, version_a, "a new version")
        self.assertNotEqual(second.msg_id, first.msg_id)
        self.assertNotIn(ref_a, second.sdp_lines())
        self.assertEqual(ctl_sdp(self.uid, self.gid), second.sdp)
        self.assertEqual(status()["GRANDMASTER"], GM_B[1])
        self.assertEqual(self.clock_lines(svc)[-1],
                         "Network clock: PTP grandmaster %s, domain %d" % (GM_B[1], DOMAIN))

        self.assertEqual(svc.stop(), 0)
        self.assertTrue(wait_for(lambda: sap.snapshot()[-1].deletion, 10))
        self.assertEqual(plain.count(), 0, "[Announce] SAP=0: nothing to 224.2.127.254")

    def test_without_an_answering_ptp4l_the_local_clock(self):
        # No ptp4l; ptp4l as Debian starts it (its socket root's); ptp4l of another domain.
        cases = [("no ptp4l", None, DOMAIN, "No such file or directory"),
                 ("socket of root only", {"group": 0, "umask": 0o022}, DOMAIN, "Permission denied"),
                 ("another domain", {}, 0, "no answer")]
        mac = HERE_MAC.upper().replace(":", "-")
        for name, ptp, domain, why in cases:
            with self.subTest(name):
                here = self.service_side(**ptp) if ptp is not None else None
                socket = here.socket if here else os.path.join(self.folder, "none.sock")
                sap = self.listener()
                svc = self.service(socket, domain)
                first = self.announced(sap, lambda a: True, 30)
                self.assertIsNotNone(first, svc.messages())
                lines = sdp_lines(first.sdp)
                self.assertIn("a=ts-refclk:localmac=" + mac, lines)
                self.assertIn("a=mediaclk:direct=0", lines)
                self.assertEqual(ctl_sdp(self.uid, self.gid), first.sdp)
                st = status()
                self.assertEqual((st["CLOCK"], st["GRANDMASTER"]), ("local", ""))
                # The watcher asks every second: three more questions, still one line.
                time.sleep(3.5)
                self.assertEqual(self.clock_lines(svc),
                                 ["Network clock: ptp4l does not answer at %s (%s); the stream follows "
                                  "the system clock (local clock)" % (socket, self._problem(socket, why))])
                self.assertEqual(svc.stop(), 0)
                if here:
                    here.stop()
                sap.close()

    @staticmethod
    def _problem(socket, why):
        return why if why == "no answer" else "%s: %s" % (socket, why)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("needs root: skipped")
        sys.exit(77)
    BINARY = sys.argv.pop(1)
    CTL = sys.argv.pop(1)
    unittest.main(verbosity=2)
