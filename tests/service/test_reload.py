"""SIGHUP (what `systemctl reload` sends): the service reads its settings file again.

Runs inside a private network namespace with a private PulseAudio server playing a tone.

    test_reload.py TOLVANE_BINARY
"""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sap import SapListener  # noqa: E402
from tolvanetest import settings_text, stream_settings, ControlClient, GET_CONFIG, Receiver, ServiceFolder, udp_socket, wait_for  # noqa: E402

BINARY = None
GROUP = "224.10.1.1"


def main_text(**settings):
    values = stream_settings(GROUP, 9920, **settings)
    return settings_text(values)


class ReloadTest(unittest.TestCase):
    def setUp(self):
        self.svc = ServiceFolder(BINARY, "tolvane-reload-")
        self.cleanup = [self.svc.remove]

    def tearDown(self):
        for c in reversed(self.cleanup):
            c()

    def receiver(self, port):
        r = Receiver(udp_socket(port, GROUP))
        self.cleanup.append(r.close)
        return r

    def reload_lines(self):
        return [m for m in self.svc.messages() if m.startswith("Reload:")]

    def hangup(self, lines_before):
        self.svc.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: len(self.reload_lines()) > lines_before, 10),
                        self.svc.messages())
        self.assertIsNone(self.svc.proc.poll(), "the service runs on")
        return self.reload_lines()[lines_before:]

    def ssrcs(self, rx):
        out = []
        for _t, p in rx.snapshot():
            if not out or out[-1] != p[8:12]:
                out.append(p[8:12])
        return out

    def test_edited_port_moves_the_stream_with_one_log_line(self):
        old, new = self.receiver(9920), self.receiver(9922)
        self.svc.write_settings(main_text())
        self.svc.start()
        self.assertTrue(wait_for(lambda: old.count() >= 10, 20), self.svc.messages())
        self.svc.write_settings(main_text(MulticastPort=9922))
        lines = self.hangup(0)
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("the stream restarts", lines[0])
        self.assertTrue(wait_for(lambda: new.count() >= 25, 20), self.svc.messages())
        time.sleep(0.3)
        stopped = old.count()
        time.sleep(0.5)
        self.assertEqual(old.count(), stopped, "the old port gets nothing more")
        with ControlClient() as c:
            c.line()
            self.assertIn(b'MULTICASTPORT="9922"', c.exchange(GET_CONFIG))
        self.assertEqual(self.svc.stop(), 0)

    def test_unchanged_file_keeps_the_stream_running(self):
        rx = self.receiver(9924)
        self.svc.write_settings(main_text(MulticastPort=9924, PacketSize=160))
        self.svc.start()
        self.assertTrue(wait_for(lambda: rx.count() >= 10, 20), self.svc.messages())
        # PacketSize is stored only: a change of it does not touch the stream either.
        self.svc.write_settings(main_text(MulticastPort=9924, PacketSize=320))
        lines = self.hangup(0)
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("the stream is unchanged", lines[0])
        count = rx.count()
        self.assertTrue(wait_for(lambda: rx.count() >= count + 25, 20))
        self.assertEqual(len(self.ssrcs(rx)), 1, "one run: no restart")
        with ControlClient() as c:
            c.line()
            self.assertIn(b'PACKETSIZE="320"', c.exchange(GET_CONFIG))

    def test_announce_section_is_read_again(self):
        sap = SapListener()
        self.cleanup.append(sap.close)
        rx = self.receiver(9926)
        self.svc.write_settings(main_text(MulticastPort=9926))
        self.svc.start()
        self.assertTrue(wait_for(lambda: rx.count() >= 10, 20), self.svc.messages())
        self.assertEqual(sap.count(), 0)
        self.svc.write_settings(main_text(MulticastPort=9926) +
                                "[Announce]\nSAP=1\nSessionName=Reloaded\n")
        lines = self.hangup(0)
        self.assertIn("the stream restarts", lines[0])
        self.assertTrue(wait_for(lambda: sap.count() >= 1, 20), self.svc.messages())
        self.assertEqual(sap.snapshot()[0].field("s"), ["Reloaded"])

    def test_a_missing_file_leaves_everything_as_it_was(self):
        rx = self.receiver(9928)
        self.svc.write_settings(main_text(MulticastPort=9928))
        self.svc.start()
        self.assertTrue(wait_for(lambda: rx.count() >= 10, 20), self.svc.messages())
        os.remove(self.svc.ini)
        lines = self.hangup(0)
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("could not be read", lines[0])
        count = rx.count()
        self.assertTrue(wait_for(lambda: rx.count() >= count + 25, 20))
        self.assertEqual(len(self.ssrcs(rx)), 1)
        self.assertEqual(self.svc.stop(), 0)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
