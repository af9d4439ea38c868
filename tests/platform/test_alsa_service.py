"""The real service capturing through ALSA when no sound server answers it.

Runs inside a private network namespace (tests/netns-run.sh). A private PulseAudio server plays
a 1000 Hz tone into a null sink; the service cannot reach that server, only ALSA PCMs of its
own configuration in front of it (see alsa_service.py).

    test_alsa_service.py TOLVANE_BINARY
"""
import os
import random
import shutil
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import alsa_service as A  # noqa: E402
from tolvanetest import (FfmpegDecoder, stream_state, tone_frequency,  # noqa: E402
                         ulaw_to_linear)

BINARY = None
GROUP = "224.10.7.1"
GET_DEVICES = ('<VXAPPCLIENT><VXOBJECT NAME="MAIN"></VXOBJECT>'
               '<VXCOMMAND NAME="GETAUDIODEVICES"></VXCOMMAND></VXAPPCLIENT>')
SIGNAL_SECONDS = 30

PulseServer = A.load_pulse_server().PulseServer


class AlsaServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pulse = PulseServer(sinks=[A.SINK])
        cls.pulse.__enter__()
        cls.tmp = tempfile.mkdtemp(prefix="tolvane-alsatest-")
        cls.signal = A.signal_bytes(SIGNAL_SECONDS)
        cls.signal_path = os.path.join(cls.tmp, "signal.raw")
        with open(cls.signal_path, "wb") as f:
            f.write(cls.signal)
        cls.home = A.AlsaHome(cls.pulse.env, A.SINK[0] + ".monitor", cls.signal_path)

    @classmethod
    def tearDownClass(cls):
        cls.home.remove()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        cls.pulse.__exit__(None, None, None)

    def service(self, env, **settings):
        s = A.Service(BINARY, env, **settings)
        self.addCleanup(s.remove)
        return s

    def receiver(self, port, group=None):
        r = A.Receiver(port, group)
        self.addCleanup(r.close)
        return r

    def check_sequence(self, packets):
        for a, b in zip(packets, packets[1:]):
            self.assertEqual(len(b), 172)
            self.assertEqual((struct.unpack("!H", b[2:4])[0] - struct.unpack("!H", a[2:4])[0])
                             & 0xFFFF, 1)

    def test_device_list_follows_the_backend_choice(self):
        """GETAUDIODEVICES logs ALSA's capture PCMs when no server answers, the server's
        sources when one does; one line per device, in the listing's order."""
        alsa_names = self.home.arecord_names()
        self.assertIn(A.PULSE_DESCRIPTION, alsa_names)
        self.assertIn(A.FILE_DESCRIPTION, alsa_names)
        server_env = dict(self.home.env, PULSE_SERVER=self.pulse.env["PULSE_SERVER"])
        monitor = "Monitor of " + A.SINK[2]
        cases = [("no server", self.home.env, alsa_names, monitor),
                 ("server", server_env, [monitor], A.FILE_DESCRIPTION)]
        for what, env, expected, absent in cases:
            with self.subTest(what):
                svc = self.service(env, StreamActive=0)
                svc.start()
                self.assertTrue(A.wait_for(lambda: b"STATUS" in self.try_request(svc), 20),
                                svc.messages())
                self.assertTrue(A.wait_for(lambda: "Processing response: " in
                                           " ".join(svc.messages()), 10))
                self.assertEqual(svc.stop(), 0)
                messages = svc.messages()
                start = messages.index(expected[0])
                self.assertEqual(messages[start:start + len(expected)], expected, messages)
                self.assertNotIn(absent, messages)

    def try_request(self, svc):
        try:
            return svc.request(GET_DEVICES, timeout=2)
        except OSError:
            return b""

    def test_streams_the_tone_from_the_configured_alsa_device(self):
        """The stream carries the tone the sound server plays, captured through ALSA's pulse
        PCM selected by its description; ffmpeg decodes it."""
        port = 9910
        rx = self.receiver(port, GROUP)
        ffmpeg = FfmpegDecoder(port, 0, "PCMU/8000", GROUP + "/32", 8000)
        self.addCleanup(ffmpeg.close)
        time.sleep(0.3)  # ffmpeg has joined the group
        svc = self.service(self.home.env, MulticastIP=GROUP, MulticastPort=port,
                           DeviceName=A.PULSE_DESCRIPTION)
        svc.start()
        self.assertTrue(A.wait_for(lambda: rx.count() >= 120, 20), svc.messages())
        samples, err = ffmpeg.finish()
        self.assertEqual(svc.stop(), 0)
        packets = [p for _t, p in rx.snapshot()]
        self.assertEqual(packets[0][1], 0x80, "marker on the first packet, payload type 0")
        self.check_sequence(packets)
        self.assertGreater(len(samples), 8000, err)
        self.assertAlmostEqual(tone_frequency(samples[len(samples) // 4:], 8000), 1000,
                               delta=30, msg=err.decode(errors="replace"))
        # Also the payload itself, from the wire.
        linear = [ulaw_to_linear(b) for p in packets[10:] for b in p[12:]]
        self.assertAlmostEqual(tone_frequency(linear, 8000), 1000, delta=20)
        self.assertFalse([m for m in svc.messages() if m.startswith("Audio capture")],
                         svc.messages())

    def test_sound_server_behind_the_device_killed_and_started_again(self):
        """The sound server behind the ALSA PCM is killed mid-stream and started again 2.5 s
        later: one line when the stream is lost, STREAMSTATE Waiting and no packet in
        between, the packets back within 2 s of the server (asserted with room for a loaded
        machine, the figure printed), STREAMSTATE Streaming, one line when it is back."""
        port = 9914
        rx = self.receiver(port)
        doomed = PulseServer(sinks=[A.SINK])
        doomed.__enter__()
        self.addCleanup(doomed.__exit__, None, None, None)
        home = A.AlsaHome(doomed.env, A.SINK[0] + ".monitor")
        self.addCleanup(home.remove)
        svc = self.service(home.env, MulticastIP="127.0.0.1", MulticastPort=port,
                           DeviceName=A.PULSE_DESCRIPTION)
        svc.start()
        self.assertTrue(A.wait_for(lambda: rx.count() >= 25, 20), svc.messages())
        self.assertTrue(A.wait_for(lambda: stream_state() == "Streaming", 10), stream_state())
        ssrc = rx.snapshot()[-1][1][8:12]
        lost = lambda: [m for m in svc.messages() if m.startswith("Stream lost (")]  # noqa: E731
        doomed.kill_server()
        self.assertTrue(A.wait_for(lambda: lost(), 20), svc.messages())
        self.assertIn("the ALSA device " + A.PULSE_PCM + " stopped (", lost()[0])
        self.assertTrue(A.wait_for(lambda: stream_state() == "Waiting", 5), stream_state())
        stopped = rx.count()
        time.sleep(2.5)
        self.assertEqual(rx.count(), stopped, "no packet while the server is gone")
        self.assertEqual(stream_state(), "Waiting")
        doomed.restart_server()
        back = time.monotonic()
        new = lambda: [p for p in rx.snapshot()[stopped:] if p[1][8:12] != ssrc]  # noqa: E731
        self.assertTrue(A.wait_for(lambda: new(), 10), svc.messages())
        resume = new()[0][0] - back
        print("ALSA path: first packet %.0f ms after the server was back"
              % (max(0.0, resume) * 1000), file=sys.stderr)
        self.assertLess(resume, 4.0)
        self.assertTrue(A.wait_for(lambda: stream_state() == "Streaming", 5), stream_state())
        self.assertTrue(A.wait_for(
            lambda: [m for m in svc.messages() if m.startswith("Stream back after ")], 5))
        self.assertEqual(svc.stop(), 0)
        messages = svc.messages()
        self.assertEqual(len(lost()), 1, messages)
        self.assertEqual(len([m for m in messages if m.startswith("Stream back after ")]), 1)
        self.assertLessEqual(len([m for m in messages if m.startswith("Stream still lost")]), 3)
        self.check_sequence([p for _t, p in new()])

    def test_file_pcm_payload_is_the_encoded_signal(self):
        """Through an ALSA file PCM the G.711 payload bytes are exactly the mu-law encoding
        of the known signal, from some offset on, without a gap."""
        port = 9912
        rx = self.receiver(port)
        svc = self.service(self.home.env, MulticastIP="127.0.0.1", MulticastPort=port,
                           DeviceName=A.FILE_DESCRIPTION)
        svc.start()
        self.assertTrue(A.wait_for(lambda: rx.count() >= 100, 20), svc.messages())
        self.assertEqual(svc.stop(), 0)
        packets = [p for _t, p in rx.snapshot()]
        self.check_sequence(packets)
        payload = b"".join(p[12:] for p in packets)
        samples = struct.unpack("<%dh" % (len(self.signal) // 2), self.signal)
        encoded = bytes(A.ulaw(s) for s in samples)
        offset = encoded.find(payload[:160])
        self.assertGreaterEqual(offset, 0, "the first packet is not part of the signal")
        self.assertLess(offset + len(payload), len(encoded), "the signal ran out")
        mismatch = next((i for i in range(len(payload))
                         if payload[i] != encoded[offset + i]), None)
        self.assertIsNone(mismatch, "payload differs from the signal at byte %s of %d"
                          % (mismatch, len(payload)))

    def test_l24_stereo_payload_is_the_captured_signal(self):
        """L24 in two channels through an ALSA file PCM: the PCM is opened at 48 kHz, two
        channels, 32-bit samples, and the payload carries the top 24 bits of every sample of
        the known signal in its channel, from some offset on, without a gap."""
        frames = 48000 * 8
        raw = bytearray(random.Random(11).randbytes(frames * 2 * 4))
        raw[0::4] = bytes(frames * 2)  # nothing below 24 bits: the payload must be exact
        path = os.path.join(self.tmp, "music.raw")
        with open(path, "wb") as f:
            f.write(raw)
        home = A.AlsaHome(self.pulse.env, A.SINK[0] + ".monitor", path)
        self.addCleanup(home.remove)
        port = 9916
        rx = self.receiver(port)
        svc = self.service(home.env, MulticastIP="127.0.0.1", MulticastPort=port,
                           DeviceName=A.FILE_DESCRIPTION, AudioFormat=7, Channels=2,
                           PacketTime=1)
        svc.start()
        self.assertTrue(A.wait_for(lambda: rx.count() >= 1000, 20), svc.messages())
        self.assertEqual(svc.stop(), 0)
        packets = [p for _t, p in rx.snapshot()]
        for a, b in zip(packets, packets[1:]):
            self.assertEqual(len(b), 12 + 48 * 2 * 3)
            self.assertEqual((struct.unpack("!H", b[2:4])[0] - struct.unpack("!H", a[2:4])[0])
                             & 0xFFFF, 1)
        payload = b"".join(p[12:] for p in packets)
        expected = bytearray(frames * 2 * 3)
        expected[0::3], expected[1::3], expected[2::3] = raw[3::4], raw[2::4], raw[1::4]
        offset = expected.find(payload[:288])
        self.assertGreaterEqual(offset, 0, "the first packet is not part of the signal")
        self.assertEqual(offset % 6, 0, "channels swapped")
        self.assertLess(offset + len(payload), len(expected), "the signal ran out")
        mismatch = next((i for i in range(len(payload))
                         if payload[i] != expected[offset + i]), None)
        self.assertIsNone(mismatch, "payload differs from the signal at byte %s of %d"
                          % (mismatch, len(payload)))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
