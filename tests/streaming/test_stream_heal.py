"""The service heals its stream after real faults of the sound server.

Runs inside a private network namespace (tests/netns-run.sh). Each test starts a private
PulseAudio server of its own (tests/pulse-server.py) with one null sink playing a 1000 Hz tone,
and the real tolvane program streaming its monitor as G.711 to a unicast port. The fault is
real: the server is killed with SIGKILL and started again, or the sink (and so the source) is
unloaded and loaded again. Checked: the packets stop and resume with a new run, STREAMSTATE
reads Waiting in between and Streaming after, and the log has one line when the stream is lost
and one when it is back. The time from the source being back to the first packet is printed.

    test_stream_heal.py TOLVANE_BINARY
"""
import importlib.util
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tolvanetest  # noqa: E402
from tolvanetest import Receiver, ServiceFolder, settings_text, stream_state, udp_socket  # noqa: E402

BINARY = None
SINK = ("tolvane_heal_8k", 8000, "Tolvane Heal 8k", 1000)
# Packets resume within 2 s of the source being back (once a second attempts); the assertion
# leaves room for a loaded machine, the figure is printed.
RESUME_LIMIT_S = 4.0


def load_pulse_server():
    spec = importlib.util.spec_from_file_location("pulse_server", tolvanetest.PULSE_SERVER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.PulseServer


PulseServer = load_pulse_server()
wait_for = tolvanetest.wait_for


class HealTest(unittest.TestCase):
    def start(self, port):
        pulse = PulseServer(sinks=[SINK])
        pulse.__enter__()
        self.addCleanup(pulse.__exit__, None, None, None)
        rx = Receiver(udp_socket(port))
        self.addCleanup(rx.close)
        svc = ServiceFolder(BINARY, "tolvane-heal-")
        self.addCleanup(svc.remove)
        svc.write_settings(settings_text({
            "StreamActive": 1, "MulticastIP": "127.0.0.1", "MulticastPort": port,
            "InterfaceIP": "127.0.0.1", "TTL": 1, "AudioFilter": "afNone", "PacketSize": 160,
            "Amplification": 100, "AudioFormat": 0, "DeviceName": "Monitor of " + SINK[2]}))
        svc.start(env=pulse.env)
        self.assertTrue(wait_for(lambda: rx.count() >= 25, 20), svc.messages())
        self.assertTrue(wait_for(lambda: stream_state() == "Streaming", 10), stream_state())
        return pulse, rx, svc

    def lines(self, svc, prefix):
        return [m for m in svc.messages() if m.startswith(prefix)]

    def heal(self, port, fault, repair, reason):
        pulse, rx, svc = self.start(port)
        ssrc = rx.snapshot()[-1][1][8:12]
        fault(pulse)
        self.assertTrue(wait_for(lambda: self.lines(svc, "Stream lost ("), 10), svc.messages())
        self.assertIn(reason, self.lines(svc, "Stream lost (")[0])
        self.assertTrue(wait_for(lambda: stream_state() == "Waiting", 5), stream_state())
        stopped = rx.count()
        time.sleep(2.5)  # an outage of a few attempts
        self.assertEqual(rx.count(), stopped, "no packet while the source is gone")
        self.assertEqual(stream_state(), "Waiting")
        repair(pulse)
        back = time.monotonic()
        self.assertTrue(wait_for(lambda: any(p[1][8:12] != ssrc for p in rx.snapshot()[stopped:]),
                                 10), svc.messages())
        first = next(p for p in rx.snapshot()[stopped:] if p[1][8:12] != ssrc)
        resume = first[0] - back
        print("%s: first packet %.0f ms after the source was back"
              % (self.id().split(".")[-1], max(0.0, resume) * 1000), file=sys.stderr)
        self.assertLess(resume, RESUME_LIMIT_S)
        self.assertEqual(first[1][1], 0x80, "the new run starts with a marker packet")
        self.assertTrue(wait_for(lambda: stream_state() == "Streaming", 5), stream_state())
        self.assertTrue(wait_for(lambda: self.lines(svc, "Stream back after "), 5))
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(len(self.lines(svc, "Stream lost (")), 1, svc.messages())
        self.assertEqual(len(self.lines(svc, "Stream back after ")), 1, svc.messages())
        self.assertLessEqual(len(self.lines(svc, "Stream still lost (")), 3, svc.messages())
        self.assertFalse(self.lines(svc, "Audio capture"), svc.messages())

    def test_server_killed_and_started_again(self):
        self.heal(9950, lambda p: p.kill_server(), lambda p: p.restart_server(),
                  "the recording stream ended (")

    def test_source_unloaded_and_loaded_again(self):
        self.heal(9952, lambda p: p.unload_sink(SINK[0]), lambda p: p.reload_sink(SINK[0]),
                  "the recording stream ended (")


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
