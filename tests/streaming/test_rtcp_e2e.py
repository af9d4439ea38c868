"""RTCP of the real program, as receivers on the network see it and answer it.

Runs inside a private network namespace (tests/netns-run.sh) with a private PulseAudio server
(tests/pulse-server.py) whose 8000 Hz monitor the real tolvane program records. A reader of
our own takes the sender reports apart and holds them against the data packets (kernel arrival
times, SO_TIMESTAMPNS): the timestamp each report names for its wall-clock time, the packet and
octet counts, the CNAME, the BYE at the end of a run (switch-off, settings change, shutdown).
GStreamer's rtpbin receives with RTCP and answers with receiver reports, on loopback and across
a veth pair into a second namespace whose input drops 5 % of the RTP at random (tc netem where
the kernel has it, else an nftables numgen rule). Malformed and forged reports are sent at the
service.

    test_rtcp_e2e.py TOLVANE_BINARY TOLVANECTL_BINARY
"""
import json
import os
import re
import shlex
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tolvanetest  # noqa: E402
from tolvanetest import (ControlClient, ServiceFolder, settings_text, stream_settings,  # noqa: E402
                         update_request, config_values, wait_for)

BINARY = None
CTL = None
GROUP = "224.10.1.1"
STATUS_REQUEST = (b'<VXAPPCLIENT><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND NAME="GETSTREAMSTATUS">'
                  b'</VXCOMMAND></VXAPPCLIENT>\r\n')
NTP_UNIX = 2208988800
IGNORED_LINE = "RTCP: ignoring malformed or foreign packets"

# name: (AudioFormat, extra settings, RTP clock rate, packet duration in s (MP3: one frame))
FORMATS = {
    "g711u": (0, {}, 8000, 0.020),
    "g722": (2, {}, 8000, 0.020),
    "mp3": (4, {}, 90000, 1152 / 44100),
    "l16 1 ms": (6, {"Channels": 2, "PacketTime": 1}, 48000, 0.001),
    "l24 5 ms": (7, {"Channels": 1, "PacketTime": 5}, 48000, 0.005),
    "opus": (8, {"Channels": 2}, 48000, 0.020),
}


# -- the wire ------------------------------------------------------------------------------
class Wire(tolvanetest.Receiver):
    """Datagrams of one socket as (kernel arrival time on the wall clock, bytes, sender)."""

    def __init__(self, sock):
        super().__init__(tolvanetest.stamp_arrivals(sock))

    def read(self):
        data, sender, stamp = tolvanetest.recv_stamped(self.sock, 65536)
        return (time.time() if stamp is None else stamp / 1e9), data, sender


def group_socket(port, group=GROUP):
    return tolvanetest.udp_socket(port, group)


def rtcp_packets(data):
    """(type, count, body) of each packet of a compound datagram."""
    out, at = [], 0
    while at + 4 <= len(data):
        count, kind, words = data[at] & 0x1F, data[at + 1], struct.unpack("!H", data[at + 2:at + 4])[0]
        out.append((kind, count, data[at + 4:at + 4 + words * 4]))
        at += 4 + words * 4
    return out


def sender_report(data):
    """What one compound packet of ours says: a dict, or None when it holds no SR."""
    packets = rtcp_packets(data)
    if not packets or packets[0][0] != 200:
        return None
    body = packets[0][2]
    ssrc, ntp_s, ntp_f, rtp, count, octets = struct.unpack("!IIIIII", body[:24])
    sr = {"ssrc": ssrc, "wall": ntp_s - NTP_UNIX + ntp_f / 2 ** 32, "rtp": rtp, "packets": count,
          "octets": octets, "cname": None, "bye": []}
    for kind, n, b in packets[1:]:
        if kind == 202 and len(b) >= 6 and b[4] == 1:
            sr["cname"] = b[6:6 + b[5]].decode()
        if kind == 203:
            sr["bye"] = list(struct.unpack("!%dI" % n, b[:4 * n]))
    return sr


def rtp_ssrc(data):
    return struct.unpack("!I", data[8:12])[0]


def signed32(v):
    return (v + 2 ** 31) % 2 ** 32 - 2 ** 31


def receiver_report(reporter, source, fraction, lost, jitter):
    return struct.pack("!BBHII", 0x81, 201, 7, reporter, source) + bytes([fraction]) + \
        struct.pack("!I", lost & 0xFFFFFF)[1:] + struct.pack("!IIII", 0, jitter, 0, 0)


# -- the service ---------------------------------------------------------------------------
def status():
    """The STREAMSTATUS element (attributes and RECEIVER children)."""
    with ControlClient() as c:
        c.line()
        reply = c.exchange(STATUS_REQUEST)
    element = ET.fromstring(reply.decode("utf-8").strip())[2]
    assert element.tag == "STREAMSTATUS", reply
    return element


def receivers():
    return [dict(r.attrib) for r in status().findall("RECEIVER")]


def request(command, parameters=""):
    with ControlClient() as c:
        c.line()
        return c.exchange(('<VXAPPCLIENT><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND NAME="%s"></VXCOMMAND>%s'
                           '</VXAPPCLIENT>\r\n' % (command, parameters)).encode())


def toggle(active):
    return request("TOGGLESTREAMING", '<PARAMETERS ACTIVE="%s"></PARAMETERS>' % ("1" if active else "0"))


def update(**changes):
    with ControlClient() as c:
        c.line()
        values = config_values(c.exchange(tolvanetest.GET_CONFIG))
        values.update(changes)
        return c.exchange(update_request(values))


class Service(ServiceFolder):
    def __init__(self, group, port, rtcp=None, sections=None, **settings):
        super().__init__(BINARY, "tolvane-rtcp-")
        text = settings_text(stream_settings(group, port, **settings))
        if rtcp is not None:
            text += settings_text(rtcp, "Rtcp")
        for name, values in (sections or {}).items():
            text += settings_text(values, name)
        self.write_settings(text)


class RtcpTest(unittest.TestCase):
    def service(self, group=GROUP, port=9876, rtcp=None, sections=None, **settings):
        svc = Service(group, port, rtcp, sections, **settings)
        self.addCleanup(svc.remove)
        svc.start()
        self.assertTrue(tolvanetest.wait_for_control_port(svc.proc), svc.messages())
        return svc

    def wire(self, port, group=GROUP):
        w = Wire(group_socket(port, group) if group else tolvanetest.udp_socket(port))
        self.addCleanup(w.close)
        return w

    def reports(self, wire):
        return [(at, sender_report(d)) for at, d, _s in wire.snapshot() if sender_report(d)]

    # -- what the reports say ----------------------------------------------------------------
    def check_reports(self, name, rtp, rtcp, rate, duration, burst):
        """Every report against the data packets; returns the worst mapping error in s."""
        packets = rtp.snapshot()
        reports = [r for _at, r in self.reports(rtcp) if not r["bye"]]
        self.assertGreaterEqual(len(reports), 2, name)
        ssrc = rtp_ssrc(packets[0][1])
        # The data packets' timeline: each packet's arrival less its timestamp's time, from the
        # second packet on (an MP3 run's first carries a random timestamp).
        ref = struct.unpack("!I", packets[1][1][4:8])[0]
        offsets = [(at, at - signed32(struct.unpack("!I", d[4:8])[0] - ref) / rate) for at, d, _s in packets[1:]]
        worst = worst_median = 0.0
        for sr in reports:
            self.assertEqual(sr["ssrc"], ssrc, name)
            self.assertEqual(sr["cname"], "tolvane@" + socket.gethostname(), name)
            # Counts: the packets sent before the report, their payload octets exactly.
            arrived = sum(1 for at, _d, _s in packets if at <= sr["wall"] + 0.05)
            self.assertLessEqual(sr["packets"], arrived + 1, name)
            self.assertGreater(sr["packets"], 0, name)
            self.assertEqual(sr["octets"], sum(len(d) - 12 for _at, d, _s in packets[:sr["packets"]]), name)
            # Mapping: where the report puts its timestamp against where the packets do around
            # it. Paced formats: the median of the packets within a quarter second (a stall of
            # the machine moves it little; the schedule bends while it settles, so no wider).
            # MP3 has no schedule: frames leave in bursts as the encoder completes them, up to
            # ~60 ms late, never early; its timeline is their punctual edge, the earliest frame
            # within half a second. The median is reported beside it.
            said = sr["wall"] - signed32(sr["rtp"] - ref) / rate
            window = 0.5 if burst else 0.25
            near = sorted(o for at, o in offsets if abs(at - sr["wall"]) <= window)
            error = said - (near[0] if burst else statistics.median(near))
            worst = max(worst, abs(error))
            worst_median = max(worst_median, abs(said - statistics.median(near)))
            self.assertLess(abs(error), duration, "%s: report %.6f s off the packets' timeline" % (name, error))
        return worst, worst_median, reports

    def test_sender_reports_match_the_data_packets_in_every_format(self):
        port = 9700
        figures = []
        for name, (ordinal, extra, rate, duration) in FORMATS.items():
            port += 2
            with self.subTest(format=name):
                rtp, rtcp = self.wire(port), self.wire(port + 1)
                svc = self.service(port=port, AudioFormat=ordinal, **extra)
                try:
                    self.assertTrue(wait_for(lambda: len(self.reports(rtcp)) >= 2, 25), svc.messages())
                    worst, worst_median, reports = self.check_reports(name, rtp, rtcp, rate, duration, name == "mp3")
                finally:
                    svc.stop()  # the next case's service needs the control port
                first_packet = rtp.snapshot()[0][0]
                gaps = [b["wall"] - a["wall"] for a, b in zip(reports, reports[1:])]
                self.assertTrue(wait_for(lambda: any(r["bye"] for _a, r in self.reports(rtcp)), 5),
                                "%s: no BYE at shutdown" % name)
                figures.append("%s: worst mapping error %.3f ms (%.1f ticks; against the median %.3f ms; "
                               "packet %.1f ms); first report %.2f s after the first packet; gaps %s s" %
                               (name, worst * 1000, worst * rate, worst_median * 1000, duration * 1000,
                                reports[0]["wall"] - first_packet, " ".join("%.2f" % g for g in gaps)))
        print("\n" + "\n".join(figures), file=sys.stderr)

    def test_sender_reports_on_network_time(self):
        """An AES67 stream (no ptp4l here: network time is the system clock) times its packets
        by network time; its reports name, for their wall-clock time, that time x 48000 (within
        one 1 ms packet) and agree with the data packets."""
        port, group = 9760, "239.69.7.1"
        rtp, rtcp = self.wire(port, group), self.wire(port + 1, group)
        svc = self.service(group=group, port=port, sections={"AES67": {"Enabled": 1}},
                           AudioFormat=7, Channels=2, PacketTime=1)
        try:
            self.assertTrue(wait_for(lambda: len(self.reports(rtcp)) >= 3, 25), svc.messages())
            # On network time no packet leaves before its timestamp's time: the earliest arrivals
            # mark the timeline (a stalled machine only delays the others).
            worst, _median, reports = self.check_reports("l24 aes67", rtp, rtcp, 48000, 0.001, True)
        finally:
            svc.stop()
        errors = [signed32(sr["rtp"] - round(sr["wall"] * 48000) % 2 ** 32) for sr in reports]
        print("\nnetwork time: reports' timestamps against wall time x 48000: %s ticks; against the "
              "packets %.3f ms" % (" ".join(str(e) for e in errors), worst * 1000), file=sys.stderr)
        for e in errors:
            self.assertLessEqual(abs(e), 48, errors)

    def test_bye_on_settings_change_switch_off_and_shutdown(self):
        port = 9800
        rtp, rtcp = self.wire(port), self.wire(port + 1)
        svc = self.service(port=port)
        self.assertTrue(wait_for(lambda: len(self.reports(rtcp)) >= 1, 20), svc.messages())
        figures = []

        def byes():
            return [(at, r) for at, r in self.reports(rtcp) if r["bye"]]

        def run_end(what, action, expect_next):
            old = rtp_ssrc(rtp.snapshot()[-1][1])
            before = len(byes())
            action()
            self.assertTrue(wait_for(lambda: len(byes()) > before, 10), "%s: no BYE %s" % (what, svc.messages()[-30:]))
            at, bye = byes()[before]
            self.assertEqual((bye["bye"], bye["ssrc"]), ([old], old), what)
            packets = rtp.snapshot()
            last = max(a for a, d, _s in packets if rtp_ssrc(d) == old)
            self.assertGreaterEqual(at, last, "%s: BYE before the run's last packet" % what)
            if expect_next:
                self.assertTrue(wait_for(lambda: rtp_ssrc(rtp.snapshot()[-1][1]) != old, 10), what)
                first_new = min(a for a, d, _s in rtp.snapshot() if rtp_ssrc(d) != old and a > last)
                self.assertLess(at, first_new, "%s: BYE after the next run began" % what)
            # The report in the BYE counts the whole run.
            self.assertEqual(bye["packets"], sum(1 for _a, d, _s in packets if rtp_ssrc(d) == old), what)
            figures.append("%s: BYE %.1f ms after the run's last packet" % (what, (at - last) * 1000))

        run_end("settings change", lambda: self.assertIn(b'OSTATUS="0"', update(AMPLIFICATION="90")), True)
        run_end("switch-off", lambda: toggle(False), False)
        switched_off = rtp_ssrc(rtp.snapshot()[-1][1])
        toggle(True)
        self.assertTrue(wait_for(lambda: rtp_ssrc(rtp.snapshot()[-1][1]) != switched_off, 10))
        run_end("shutdown", svc.stop, False)
        print("\n" + "\n".join(figures), file=sys.stderr)

    def test_rtcp_off_and_odd_port(self):
        cases = [("[Rtcp] Enabled=0", 9900, {"Enabled": 0}), ("odd port", 9911, None)]
        for name, port, rtcp_settings in cases:
            with self.subTest(case=name):
                rtp, rtcp = self.wire(port), self.wire(port + 1)
                svc = self.service(port=port, rtcp=rtcp_settings)
                # 5 s of packets: the first report would have gone after 3.1 s at the latest.
                self.assertTrue(wait_for(lambda: rtp.count() >= 250, 30), svc.messages())
                svc.stop()
                self.assertEqual(rtcp.count(), 0, name)
                odd = [m for m in svc.messages() if m.startswith("RTCP: the port of ")]
                self.assertEqual(len(odd), 1 if rtcp_settings is None else 0, svc.messages())

    def test_gstreamer_rtpbin_reports_as_a_receiver(self):
        port = 9920
        svc = self.service(port=port)
        pipeline = ('rtpbin name=rb udpsrc address={g} port={p} caps="application/x-rtp,media=audio,'
                    'clock-rate=8000,encoding-name=PCMU,payload=0" ! rb.recv_rtp_sink_0 '
                    'udpsrc address={g} port={c} ! rb.recv_rtcp_sink_0 '
                    'rb. ! rtppcmudepay ! fakesink '
                    'rb.send_rtcp_src_0 ! udpsink host={g} port={c} sync=false async=false'
                    ).format(g=GROUP, p=port, c=port + 1)
        gst = subprocess.Popen(["gst-launch-1.0", "-q"] + shlex.split(pipeline), stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        self.addCleanup(lambda: (gst.poll() is None and gst.kill(), gst.communicate()))
        self.assertTrue(wait_for(lambda: len(receivers()) >= 1, 30), svc.messages())
        element = status()
        found = receivers()
        self.assertEqual(element.get("RECEIVERS"), "1")
        r = found[0]
        print("\nrtpbin as receiver: %s; status RECEIVERS=%s WORSTLOSS=%s WORSTJITTER=%s" %
              (r, element.get("RECEIVERS"), element.get("WORSTLOSS"), element.get("WORSTJITTER")), file=sys.stderr)
        self.assertRegex(r["ADDRESS"], r"^\d+\.\d+\.\d+\.\d+:\d+$")
        # Nothing lost (rtpbin counts its first packet's arrival as one more than expected).
        self.assertEqual(r["FRACTIONLOST"], "0.0")
        self.assertIn(r["CUMULATIVELOST"], ("0", "-1"))
        self.assertLess(float(r["JITTERMS"]), 20.0)
        self.assertEqual(element.get("WORSTLOSS"), "0.0")
        self.assertEqual(element.get("WORSTJITTER"), r["JITTERMS"])
        # The attributes follow the ones the status had.
        names = list(element.attrib)
        self.assertEqual(names[names.index("LASTLOSS") + 1:],
                         ["RECEIVERS", "WORSTLOSS", "WORSTJITTER", "CLOCK", "GRANDMASTER"])
        # tolvanectl shows it, numbers as numbers in its JSON.
        text = subprocess.run([CTL, "status"], capture_output=True, text=True, timeout=20).stdout
        self.assertIn("Receivers=1\n", text)
        self.assertIn("Receiver=SSRC %s Address %s FractionLost 0.0 " % (r["SSRC"], r["ADDRESS"]), text)
        data = json.loads(subprocess.run([CTL, "status", "--json"], capture_output=True, text=True, timeout=20).stdout)
        self.assertEqual(data["Receivers"], 1)
        self.assertIsInstance(data["WorstJitter"], float)
        self.assertEqual(data["ReceiverList"][0]["Ssrc"], int(r["SSRC"]))
        self.assertEqual(data["ReceiverList"][0]["FractionLost"], 0.0)
        # No run, no receivers.
        toggle(False)
        self.assertTrue(wait_for(lambda: status().get("STATE") == "Off", 10))
        # The run's teardown may still be under way when the state reads Off.
        self.assertTrue(wait_for(lambda: (status().get("RECEIVERS"), receivers()) == ("0", []), 5),
                        (status().get("RECEIVERS"), receivers()))

    def test_malformed_foreign_and_forged_reports(self):
        # A unicast stream: the reports come back to where the sender reports come from.
        port = 9940
        rtp, rtcp = self.wire(port, None), self.wire(port + 1, None)
        svc = self.service(group="127.0.0.1", port=port)
        self.assertTrue(wait_for(lambda: len(self.reports(rtcp)) >= 1, 20), svc.messages())
        _at, data, source = next(e for e in rtcp.snapshot() if sender_report(e[1]))
        ours = sender_report(data)["ssrc"]
        good = receiver_report(4242, ours, 64, 1234, 80)
        bad_version = bytes([0x41]) + good[1:]
        bad_length = good[:3] + bytes([9]) + good[4:]
        cases = [good[:3], good[:-4], bad_version, bad_length, b"\x80\xca\x00\x01" + good[4:8],
                 receiver_report(4343, ours ^ 0xFFFF, 10, 5, 5)]
        sender = rtcp.sock  # the test's RTCP port answers, as a receiver would
        for _round in range(20):
            for datagram in cases:
                sender.sendto(datagram, source)
        sender.sendto(good, source)
        self.assertTrue(wait_for(lambda: len(receivers()) == 1, 10), svc.messages())
        r = receivers()[0]
        self.assertEqual(r["SSRC"], "4242")
        self.assertEqual(r["ADDRESS"], "127.0.0.1:%d" % (port + 1))
        self.assertEqual((r["FRACTIONLOST"], r["CUMULATIVELOST"], r["JITTERMS"]), ("25.0", "1234", "10.0"))
        self.assertEqual(status().get("WORSTLOSS"), "25.0")
        # A thousand forged receivers: at most 64 kept.
        for i in range(1000):
            sender.sendto(receiver_report(100000 + i, ours, 1, 1, 1), source)
        self.assertTrue(wait_for(lambda: status().get("RECEIVERS") == "64", 10), status().attrib)
        time.sleep(1.5)  # the status's figures are a second old at most
        self.assertEqual(len(receivers()), 64)
        self.assertEqual(status().get("STATE"), "Streaming")
        self.assertEqual(sum(1 for m in svc.messages() if m.startswith(IGNORED_LINE)), 1, svc.messages())


class PeerNamespace:
    """A second private network namespace joined to the test's own by a veth pair: ours is
    10.77.0.1 on tolv0, the peer 10.77.0.2 on tolv1, multicast routed to the pair on both sides.
    Held by a sleeping process; commands run in it through nsenter."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "3600"])
        own = os.readlink("/proc/self/ns/net")
        wait_for(lambda: os.readlink("/proc/%d/ns/net" % self.holder.pid) != own, 5)
        pid = str(self.holder.pid)
        for cmd in (["ip", "link", "add", "tolv0", "type", "veth", "peer", "name", "tolv1"],
                    ["ip", "link", "set", "tolv1", "netns", pid],
                    ["ip", "addr", "add", "10.77.0.1/24", "dev", "tolv0"],
                    ["ip", "link", "set", "tolv0", "up", "multicast", "on"]):
            subprocess.run(cmd, check=True)
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", "10.77.0.2/24", "dev", "tolv1"],
                    ["ip", "link", "set", "tolv1", "up", "multicast", "on"],
                    ["ip", "route", "add", "224.0.0.0/4", "dev", "tolv1"]):
            self.run(cmd)

    def prefix(self):
        return ["nsenter", "-t", str(self.holder.pid), "-n", "--"]

    def run(self, cmd):
        return subprocess.run(self.prefix() + cmd, check=True, capture_output=True, text=True)

    def lose(self, percent, port):
        """Random loss of percent of the UDP datagrams to port arriving in the peer: tc netem on
        the way in where the kernel has it, else an nftables rule. Returns what was used."""
        try:
            subprocess.run(["tc", "qdisc", "add", "dev", "tolv0", "root", "netem", "loss", "%d%%" % percent],
                           check=True, capture_output=True)
            return "tc netem loss %d%% (all traffic from the service)" % percent
        except subprocess.CalledProcessError:
            pass
        self.run(["nft", "add", "table", "ip", "lossy"])
        self.run(["nft", "add", "chain", "ip", "lossy", "pre",
                  "{ type filter hook prerouting priority -300; policy accept; }"])
        self.run(["nft", "add", "rule", "ip", "lossy", "pre", "udp", "dport", str(port), "numgen", "random",
                  "mod", "100", "lt", str(percent), "drop"])
        return "nft numgen random mod 100 < %d drop (RTP only; this kernel has no netem)" % percent

    def close(self):
        self.holder.kill()
        self.holder.wait()
        subprocess.run(["ip", "link", "del", "tolv0"], capture_output=True)


class LossTest(unittest.TestCase):
    def test_loss_on_the_path_shows_in_the_receivers_report(self):
        group, port = "239.77.0.1", 9960
        peer = PeerNamespace()
        self.addCleanup(peer.close)
        method = peer.lose(5, port)
        svc = Service(group, port, None, InterfaceIP="10.77.0.1")
        self.addCleanup(svc.remove)
        svc.start()
        self.assertTrue(tolvanetest.wait_for_control_port(svc.proc), svc.messages())
        pipeline = ('rtpbin name=rb udpsrc address={g} port={p} multicast-iface=tolv1 caps="application/x-rtp,'
                    'media=audio,clock-rate=8000,encoding-name=PCMU,payload=0" ! rb.recv_rtp_sink_0 '
                    'udpsrc address={g} port={c} multicast-iface=tolv1 ! rb.recv_rtcp_sink_0 '
                    'rb. ! rtppcmudepay ! fakesink '
                    'rb.send_rtcp_src_0 ! udpsink host={g} port={c} multicast-iface=tolv1 ttl-mc=1 '
                    'sync=false async=false').format(g=group, p=port, c=port + 1)
        gst = subprocess.Popen(peer.prefix() + ["gst-launch-1.0", "-q"] + shlex.split(pipeline),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (gst.poll() is None and gst.kill(), gst.communicate()))
        self.assertTrue(wait_for(lambda: len(receivers()) >= 1, 30), svc.messages())
        # Half a minute of reports: each new one (its LASTSEEN restarts) gives a fraction lost.
        fractions, last_seen, end = [], None, time.monotonic() + 30
        while time.monotonic() < end:
            found = receivers()
            if found:
                seen = float(found[0]["LASTSEEN"])
                if last_seen is None or seen < last_seen:
                    fractions.append(float(found[0]["FRACTIONLOST"]))
                last_seen = seen
            time.sleep(0.25)
        element = status()
        r = element.findall("RECEIVER")[0].attrib
        cumulative = int(r["CUMULATIVELOST"]) / int(element.get("PACKETS")) * 100
        mean = statistics.mean(fractions[1:])  # the first report's interval began before the stream
        print("\nloss injected: 5 %% (%s); receiver %s: fraction lost per report %s (mean %.2f %%), "
              "cumulative %s of %s packets sent = %.2f %%; jitter %s ms; WORSTLOSS %s" %
              (method, r["ADDRESS"], " ".join("%.1f" % f for f in fractions), mean, r["CUMULATIVELOST"],
               element.get("PACKETS"), cumulative, r["JITTERMS"], element.get("WORSTLOSS")), file=sys.stderr)
        self.assertTrue(r["ADDRESS"].startswith("10.77.0.2:"), r)
        self.assertGreaterEqual(len(fractions), 4)
        # 1500 packets at 5 %: 75 lost, sd 8.4.
        self.assertGreater(cumulative, 3.0)
        self.assertLess(cumulative, 7.0)
        self.assertGreater(mean, 2.0)
        self.assertLess(mean, 8.5)


def main():
    global BINARY, CTL
    BINARY, CTL = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()
