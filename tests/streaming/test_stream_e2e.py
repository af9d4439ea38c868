"""The service streaming live audio, as a listener on the network sees it.

Runs inside a private network namespace (tests/netns-run.sh) with a private PulseAudio server
(tests/pulse-server.py): the real tolvane program, copied to a temporary folder, captures the
monitor of a null sink into which a 1000 Hz tone plays, and sends RTP. Checked on the wire with
a plain socket, and decoded by ffmpeg reading an SDP file.

    test_stream_e2e.py TOLVANE_BINARY
"""
import functools
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tolvanetest  # noqa: E402
from tolvanetest import (stream_settings, ControlClient, FfmpegDecoder, ServiceFolder, settings_text,  # noqa: E402
                         tone_frequency, ulaw_to_linear, udp_socket)

BINARY = None
GROUP = "224.10.1.1"
IP_RECVTTL = 12  # Linux <netinet/in.h>
IP_TTL = 2

FORMATS = {  # AudioFormat ordinal, payload type, rtpmap, decoded sample rate
    "g711u": (0, 0, "PCMU/8000", 8000),
    "g711a": (1, 8, "PCMA/8000", 8000),
    "g722": (2, 9, "G722/8000", 16000),
    "pcmmp3": (4, 14, "MPA/90000", 44100),
}


wait_for = functools.partial(tolvanetest.wait_for, interval=0.02)


def mp3_frame_info(header):
    """(length, playing time in ms) of an MPEG 1 Layer III frame at 44100 Hz: 1152 samples,
    padded or not."""
    bitrates = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
    rate = bitrates[header[2] >> 4]
    padding = (header[2] >> 1) & 1
    length = 144 * rate * 1000 // 44100 + padding
    duration = 144 * 8 * 1000 / 44100
    return length, duration


class Receiver(tolvanetest.Receiver):
    """Collects RTP datagrams on a port (joined to the group when multicast) in a thread:
    (arrival monotonic, bytes, ttl)."""

    def __init__(self, port, group=None):
        sock = udp_socket(port, group)
        sock.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
        super().__init__(sock)

    def read(self):
        data, anc, _flags, _addr = self.sock.recvmsg(4096, 64)
        ttl = None
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == IP_TTL:
                ttl = struct.unpack("i", value[:4])[0]
        return time.monotonic(), data, ttl


class Service(ServiceFolder):
    """The program in a temporary folder with a settings file written by the test."""

    def __init__(self, **settings):
        super().__init__(BINARY, "tolvane-stream-")
        values = stream_settings(GROUP, 9876, **settings)
        self.write_settings(settings_text(values))


class StreamTest(unittest.TestCase):
    def service(self, **settings):
        s = Service(**settings)
        self.addCleanup(s.remove)
        return s

    def receiver(self, port, group=None):
        r = Receiver(port, group)
        self.addCleanup(r.close)
        return r

    def check_pcm_wire(self, packets, payload_type, marker=True):
        self.assertGreater(len(packets), 20)
        first = packets[0]
        self.assertEqual(first[1] & 0x7F, payload_type)
        self.assertEqual(bool(first[1] & 0x80), marker)
        ssrc = {p[8:12] for p in packets}
        self.assertEqual(len(ssrc), 1, "one source identifier per run")
        self.assertTrue(all(b <= 254 for b in first[8:12]))
        for a, b in zip(packets, packets[1:]):
            self.assertEqual(len(b), 172)
            self.assertEqual(b[0], 0x80)
            self.assertEqual(b[1], payload_type)
            seq_a, ts_a = struct.unpack("!HI", a[2:8])
            seq_b, ts_b = struct.unpack("!HI", b[2:8])
            self.assertEqual((seq_b - seq_a) & 0xFFFF, 1)
            self.assertEqual((ts_b - ts_a) & 0xFFFFFFFF, 160)

    def check_mp3_wire(self, packets):
        self.assertGreater(len(packets), 20)
        self.assertEqual(packets[0][1], 0x8E)
        self.assertEqual(len({p[8:12] for p in packets}), 1)
        position = 0.0
        first_ts = struct.unpack("!I", packets[0][4:8])[0]
        for i, p in enumerate(packets):
            self.assertIn(len(p), (433, 434))
            self.assertEqual(p[12:16], b"\0\0\0\0")
            self.assertEqual(p[16], 0xFF)
            length, duration = mp3_frame_info(p[16:20])
            self.assertEqual(len(p), 16 + length)
            self.assertEqual(p[19] >> 6, 3, "mono")
            seq, ts = struct.unpack("!HI", p[2:8])
            if i > 0:
                self.assertEqual(p[1], 0x0E)
                # The run's random first timestamp plus the frame's position in 90 kHz ticks.
                self.assertEqual((ts - first_ts) & 0xFFFFFFFF, int(position * 90))
                self.assertEqual((seq - struct.unpack("!H", packets[i - 1][2:4])[0]) & 0xFFFF, 1)
            position += duration

    def decode_with_ffmpeg(self, fmt, port, address):
        _ordinal, pt, rtpmap, rate = FORMATS[fmt]
        decoder = FfmpegDecoder(port, pt, rtpmap, address, rate)
        self.addCleanup(decoder.close)

        def finish():
            samples, err = decoder.finish()
            return samples, rate, err.decode(errors="replace")
        return finish

    # -- tests ------------------------------------------------------------------------------
    def test_each_format_on_the_wire_and_decoded_by_ffmpeg(self):
        for fmt, port in (("g711u", 9870), ("g711a", 9872), ("g722", 9874), ("pcmmp3", 9878)):
            with self.subTest(fmt=fmt):
                ordinal, pt, _rtpmap, _rate = FORMATS[fmt]
                device = os.environ["TOLVANE_TEST_MONITOR_44100" if fmt == "pcmmp3"
                                    else "TOLVANE_TEST_MONITOR_8000"]
                rx = self.receiver(port, GROUP)
                decoded = self.decode_with_ffmpeg(fmt, port, GROUP + "/32")
                time.sleep(0.3)  # ffmpeg has joined the group
                svc = self.service(AudioFormat=ordinal, MulticastPort=port, DeviceName=device)
                svc.start()
                self.assertTrue(wait_for(lambda: rx.count() >= 120, 20), svc.messages())
                samples, rate, err = decoded()
                self.assertEqual(svc.stop(), 0)
                packets = [p[1] for p in rx.snapshot()]
                if fmt == "pcmmp3":
                    self.check_mp3_wire(packets)
                else:
                    self.check_pcm_wire(packets, pt)
                self.assertGreater(len(samples), rate, err)
                freq = tone_frequency(samples[len(samples) // 4:], rate)
                self.assertAlmostEqual(freq, 1000, delta=30, msg="%s: %s" % (fmt, err))

    def test_multicast_ttl_of_received_datagrams_is_the_ttl_setting(self):
        rx = self.receiver(9880, GROUP)
        svc = self.service(TTL=5, MulticastPort=9880)
        svc.start()
        self.assertTrue(wait_for(lambda: rx.count() >= 10, 20), svc.messages())
        svc.stop()
        self.assertEqual({p[2] for p in rx.snapshot()}, {5})

    def test_interface_that_is_not_local_falls_back_with_one_line(self):
        rx = self.receiver(9882, GROUP)
        svc = self.service(InterfaceIP="192.168.2.255", MulticastPort=9882, TTL=3)
        svc.start()
        self.assertTrue(wait_for(lambda: rx.count() >= 10, 20), svc.messages())
        svc.stop()
        lines = [m for m in svc.messages() if m.startswith("Multicast interface")]
        self.assertEqual(len(lines), 1, svc.messages())
        self.assertEqual({p[2] for p in rx.snapshot()}, {3})

    def test_unicast_to_loopback_carries_the_tone(self):
        rx = self.receiver(9884)
        svc = self.service(MulticastIP="127.0.0.1", MulticastPort=9884)
        svc.start()
        self.assertTrue(wait_for(lambda: rx.count() >= 60, 20), svc.messages())
        self.assertEqual(svc.stop(), 0)
        packets = [p[1] for p in rx.snapshot()]
        self.check_pcm_wire(packets, 0)
        samples = [ulaw_to_linear(b) for p in packets[10:] for b in p[12:]]
        self.assertAlmostEqual(tone_frequency(samples, 8000), 1000, delta=20)
        messages = svc.messages()
        self.assertIn("Sending multicast stream: 0", messages)
        self.assertIn("Starting stream.  Amplification: 100 Format: g711u", messages)

    def test_update_settings_restarts_with_a_new_source(self):
        rx = self.receiver(9886, GROUP)
        svc = self.service(MulticastPort=9886)
        svc.start()
        self.assertTrue(wait_for(lambda: rx.count() >= 25, 20), svc.messages())
        request = ('<VXAPPCLIENT><VXOBJECTCOUNT NAME="MAIN"/><VXCOMMAND NAME="UPDATESETTINGS"/>'
                   '<PARAMETERS MULTICASTIP="%s" MULTICASTPORT="9886" INTERFACEIP="127.0.0.1" '
                   'TTL="1" AUDIOFILTER="NONE" PACKETSIZE="160" STREAMACTIVE="True" '
                   'AUDIOINPUT="" AMPLIFICATION="50" AUDIOFORMAT="0" DEVICENAME="%s"/>'
                   '</VXAPPCLIENT>\r\n' % (GROUP, os.environ["TOLVANE_TEST_MONITOR_8000"]))
        with ControlClient() as c:
            self.assertIn(b"WELCOME", c.line())
            reply = c.exchange(request.encode())
            replied = time.monotonic()
        self.assertIn(b'NAME="UPDATESETTINGS"', reply)
        old_ssrc = rx.snapshot()[0][1][8:12]
        self.assertTrue(wait_for(
            lambda: sum(1 for p in rx.snapshot() if p[1][8:12] != old_ssrc) >= 25, 20),
            svc.messages())
        self.assertEqual(svc.stop(), 0)
        packets = rx.snapshot()
        ssrcs = []
        for _t, p, _ttl in packets:
            if not ssrcs or ssrcs[-1] != p[8:12]:
                ssrcs.append(p[8:12])
        self.assertEqual(len(ssrcs), 2, "two runs, each with its own source identifier")
        new = [p for p in packets if p[1][8:12] == ssrcs[1]]
        self.assertEqual(new[0][1][1], 0x80, "a new run starts with a marker packet")
        self.check_pcm_wire([p[1] for p in new], 0)
        print("restart: first packet of the new stream %.1f ms after the reply"
              % ((new[0][0] - replied) * 1000), file=sys.stderr)
        self.assertIn("Starting stream.  Amplification: 50 Format: g711u", svc.messages())


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
