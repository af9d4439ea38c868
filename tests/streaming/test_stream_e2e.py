"""The service streaming live audio, as a listener on the network sees it.

Runs inside a private network namespace (tests/netns-run.sh) with a private PulseAudio server
(tests/pulse-server.py): the real tolvane program, copied to a temporary folder, captures the
monitor of a null sink into which a 1000 Hz tone plays, and sends RTP. Checked on the wire with
a plain socket, and decoded by ffmpeg reading an SDP file.

    test_stream_e2e.py TOLVANE_BINARY
"""
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = None
GROUP = "224.10.1.1"
CONTROL_PORT = 17551
IP_RECVTTL = 12  # Linux <netinet/in.h>
IP_TTL = 2
STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$")

FORMATS = {  # AudioFormat ordinal, payload type, rtpmap, decoded sample rate
    "g711u": (0, 0, "PCMU/8000", 8000),
    "g711a": (1, 8, "PCMA/8000", 8000),
    "g722": (2, 9, "G722/8000", 16000),
    "pcmmp3": (4, 14, "MPA/90000", 44100),
}


def wait_for(predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def tone_frequency(samples, rate):
    """Frequency from rising zero crossings."""
    first = last = None
    crossings = 0
    for i in range(1, len(samples)):
        if samples[i - 1] < 0 <= samples[i]:
            if first is None:
                first = i
            last = i
            crossings += 1
    if crossings < 2:
        return 0.0
    return (crossings - 1) * rate / (last - first)


def ulaw_to_linear(b):
    b = ~b & 0xFF
    sign, exponent, mantissa = b & 0x80, (b >> 4) & 7, b & 0x0F
    value = (((mantissa << 3) + 0x84) << exponent) - 0x84
    return -value if sign else value


def mp3_frame_info(header):
    """(length, duration ms) of an MPEG 1 Layer III frame at 44100 Hz."""
    bitrates = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
    rate = bitrates[header[2] >> 4]
    padding = (header[2] >> 1) & 1
    length = 144 * rate * 1000 // 44100 + padding
    duration = (144 * rate * 1000 / 44100 + padding) * 8 / rate
    return length, duration


class Receiver:
    """Collects RTP datagrams on a port (joined to the group when multicast) in a thread."""

    def __init__(self, port, group=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("", port))
        if group:
            mreq = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("0.0.0.0"))
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self.sock.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
        self.sock.settimeout(0.2)
        self.packets = []  # (arrival monotonic, bytes, ttl)
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                data, anc, _flags, _addr = self.sock.recvmsg(4096, 64)
            except socket.timeout:
                continue
            except OSError:
                break
            ttl = None
            for level, kind, value in anc:
                if level == socket.IPPROTO_IP and kind == IP_TTL:
                    ttl = struct.unpack("i", value[:4])[0]
            with self.lock:
                self.packets.append((time.monotonic(), data, ttl))

    def count(self):
        with self.lock:
            return len(self.packets)

    def snapshot(self):
        with self.lock:
            return list(self.packets)

    def close(self):
        self.running = False
        self.thread.join(timeout=5)
        self.sock.close()


class Service:
    """The program in a temporary folder with a settings file written by the test."""

    def __init__(self, **settings):
        self.path = tempfile.mkdtemp(prefix="tolvane-stream-")
        self.exe = os.path.join(self.path, "tolvane")
        shutil.copy(BINARY, self.exe)
        values = {
            "StreamActive": 1, "MulticastIP": GROUP, "MulticastPort": 9876,
            "InterfaceIP": "127.0.0.1", "TTL": 1, "AudioFilter": "afNone", "PacketSize": 160,
            "Amplification": 100, "AudioFormat": 0,
            "DeviceName": os.environ["TOLVANE_TEST_MONITOR_8000"],
        }
        values.update(settings)
        with open(os.path.join(self.path, "qmmusic.ini"), "w") as f:
            f.write("[Main]\n" + "".join("%s=%s\n" % kv for kv in values.items()))
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.exe], cwd="/", stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return None
        return self.proc.returncode if self.proc else None

    def messages(self):
        logs = os.path.join(self.path, "logs")
        if not os.path.isdir(logs):
            return []
        out = []
        for n in sorted(os.listdir(logs)):
            with open(os.path.join(logs, n), encoding="utf-8", errors="replace") as f:
                out += [m.group(1) for m in map(STAMP.match, f.read().splitlines()) if m]
        return out

    def remove(self):
        self.stop()
        shutil.rmtree(self.path, ignore_errors=True)


def sdp(port, payload_type, rtpmap, address):
    return ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=tolvane\r\nc=IN IP4 %s\r\nt=0 0\r\n"
            "m=audio %d RTP/AVP %d\r\na=rtpmap:%d %s\r\n" % (address, port, payload_type,
                                                           payload_type, rtpmap))


class StreamTest(unittest.TestCase):
    def setUp(self):
        self.cleanup = []

    def tearDown(self):
        for c in reversed(self.cleanup):
            c()

    def service(self, **settings):
        s = Service(**settings)
        self.cleanup.append(s.remove)
        return s

    def receiver(self, port, group=None):
        r = Receiver(port, group)
        self.cleanup.append(r.close)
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
                self.assertEqual(ts, int(position * 90))
                self.assertEqual((seq - struct.unpack("!H", packets[i - 1][2:4])[0]) & 0xFFFF, 1)
            position += duration

    def decode_with_ffmpeg(self, fmt, port, address):
        _ordinal, pt, rtpmap, rate = FORMATS[fmt]
        folder = tempfile.mkdtemp(prefix="tolvane-ffmpeg-")
        self.cleanup.append(lambda: shutil.rmtree(folder, ignore_errors=True))
        sdp_path = os.path.join(folder, "stream.sdp")
        with open(sdp_path, "w") as f:
            f.write(sdp(port, pt, rtpmap, address))
        out = os.path.join(folder, "out.raw")
        proc = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
             "-protocol_whitelist", "file,udp,rtp", "-i", sdp_path, "-t", "2",
             "-f", "s16le", "-ac", "1", "-ar", str(rate), "-y", out],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def finish():
            try:
                _o, err = proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                _o, err = proc.communicate()
            with open(out, "rb") as f:
                data = f.read()
            samples = struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2])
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
        with socket.create_connection(("127.0.0.1", CONTROL_PORT), timeout=10) as c:
            lines = c.makefile("rb")
            self.assertIn(b"WELCOME", lines.readline())
            c.sendall(request.encode())
            reply = lines.readline()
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
