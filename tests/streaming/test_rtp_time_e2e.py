"""A format's RTP time keeps pace with the audio it carries.

    test_rtp_time_e2e.py TOLVANE_BINARY FORMAT

Runs inside a private network namespace (tests/netns-run.sh) with a private PulseAudio server
(tests/pulse-server.py), whose null sinks run on the system clock. The real tolvane program
streams the test tone in FORMAT to a receiver on 127.0.0.1 that reads the kernel's arrival
stamps. A receiver plays each packet at its RTP time, so that time must advance as fast as the
audio arrives: over the measured span the packets' delay (arrival minus RTP time) may neither
grow nor shrink by more than the format's tolerance. A timestamp step that is not the packet's playing
time shows up here (MP3 frames with a padding byte were once counted 0.24 % long), and so
would audio lost or repeated along the way.

The delay is taken as its least value in each second (a machine stall or a burst of MP3
frames only ever adds delay) and a line is fitted through those minima.
"""
import os
import statistics
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tolvanetest  # noqa: E402
from tolvanetest import (ServiceFolder, recv_stamped, settings_text, stamp_arrivals,  # noqa: E402
                         stream_settings, udp_socket)

BINARY = None
FORMAT = None
PORT = 9894
SETTLE_S = 2.0
MEASURE_S = 14.0

# name: (AudioFormat ordinal, RTP clock rate, further settings, monitor's rate, tolerance in ppm).
# Paced formats measure within a few ppm. MP3 frames leave as the encoder completes them, in
# groups once more than 1000 bytes wait, so their delay wanders by some 30 ms over seconds
# (fits over 14 s: -39 to -370 ppm); a padding byte counted as playing time gave -2300 ppm.
FORMATS = {
    "g711u": (0, 8000, {}, 8000, 100),
    "g722": (2, 8000, {}, 8000, 100),  # 16 kHz audio on the 8 kHz clock RFC 3551 gives G.722
    "mp3": (4, 90000, {}, 44100, 1000),
    "l16": (6, 48000, {"Channels": 2, "PacketTime": 1}, 8000, 100),
    "l24": (7, 48000, {"Channels": 2, "PacketTime": 5}, 8000, 100),
    "opus": (8, 48000, {"Channels": 2}, 8000, 100),
}


class StampedReceiver(tolvanetest.Receiver):
    """(kernel arrival in s, RTP timestamp) of each datagram on 127.0.0.1:port."""

    def __init__(self, port):
        super().__init__(stamp_arrivals(udp_socket(port)))

    def read(self):
        data, _sender, arrival_ns = recv_stamped(self.sock)
        return arrival_ns / 1e9, struct.unpack("!I", data[4:8])[0]


def delay_trend_ppm(packets, clock_rate):
    """How fast the packets' delay (arrival minus RTP time) grows, in ppm of elapsed time,
    fitted through the least delay of each second."""
    first_at, first_ts = packets[0]
    minima = {}
    for at, ts in packets:
        elapsed = at - first_at
        delay = elapsed - ((ts - first_ts) % (1 << 32)) / clock_rate
        second = int(elapsed)
        if second not in minima or delay < minima[second][1]:
            minima[second] = (elapsed, delay)
    xs, ys = zip(*minima.values())
    return statistics.linear_regression(xs, ys).slope * 1e6, len(xs)


class RtpTimeTest(unittest.TestCase):
    def test_rtp_time_advances_with_the_audio(self):
        ordinal, clock_rate, extra, monitor_rate, tolerance_ppm = FORMATS[FORMAT]
        rx = StampedReceiver(PORT)
        self.addCleanup(rx.close)
        svc = ServiceFolder(BINARY, "tolvane-rtptime-")
        self.addCleanup(svc.remove)
        values = stream_settings("127.0.0.1", PORT, AudioFormat=ordinal,
                                 DeviceName=os.environ["TOLVANE_TEST_MONITOR_%d" % monitor_rate],
                                 **extra)
        svc.write_settings(settings_text(values))
        svc.start()
        self.assertTrue(tolvanetest.wait_for(lambda: rx.count() > 0, 20), svc.messages())
        time.sleep(SETTLE_S)
        begin = rx.count()
        time.sleep(MEASURE_S)
        packets = rx.snapshot()[begin:]
        self.assertEqual(svc.stop(), 0)
        self.assertGreater(len(packets), 10 * MEASURE_S, svc.messages())
        trend, seconds = delay_trend_ppm(packets, clock_rate)
        print("%s: %d packets over %.1f s, delay trend %+.0f ppm (%d one-second minima)" %
              (FORMAT, len(packets), packets[-1][0] - packets[0][0], trend, seconds))
        self.assertLess(abs(trend), tolerance_ppm,
                        "the RTP time of %s runs %+.0f ppm against its arrival" % (FORMAT, -trend))


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv[1])
    FORMAT = sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
