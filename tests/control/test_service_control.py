"""The real service program answering the control protocol: run from a temporary folder
inside a private network namespace (this script is started through netns-run.sh)."""
import os
import signal
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tolvanetest import (CONTROL_PORT, GET_CONFIG, WELCOME, ControlClient,  # noqa: E402
                         ServiceFolder, wait_for)

BINARY = None
SUCCESS = b'<STATUS OSTATUS="0"></STATUS>'


def toggle(value):
    return (b'<VXAPPCLIENT><VXOBJECTCOUNT NAME="MAIN"/><VXCOMMAND NAME="TOGGLESTREAMING"/>'
            b'<PARAMETERS STREAMACTIVE="' + value + b'"/></VXAPPCLIENT>\n\r\n')


def reply(command, result):
    return (b'<VXAPPSERVER><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND NAME="' + command +
            b'"></VXCOMMAND>' + result + b'</VXAPPSERVER>\r\n')


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.folder = ServiceFolder(BINARY, "tolvane-ctl-")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.folder.remove()

    def messages(self):
        return self.folder.messages()

    def start(self):
        self.proc = self.folder.start()

        def listening():
            try:
                with socket.create_connection(("127.0.0.1", CONTROL_PORT), timeout=10) as probe:
                    probe.makefile("rb").readline()  # the welcome; then the probe leaves
                return True
            except OSError:
                return False
        self.assertTrue(wait_for(listening), "the service does not listen")
        # The probe connection above leaves its own lines; wait until it is gone.
        self.assertTrue(wait_for(lambda: "Error reading stream: Connection Closed Gracefully." in self.messages()))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=30)

    def assert_in_order(self, messages, expected):
        at = 0
        for m in expected:
            self.assertIn(m, messages[at:], "%r missing or out of order in %r" % (m, messages))
            at = messages.index(m, at) + 1

    def test_config_exchange_and_its_log_lines(self):
        self.start()
        c = ControlClient()
        self.assertEqual(c.line(), WELCOME)
        r = c.exchange(GET_CONFIG)
        self.assertTrue(r.startswith(b'<VXAPPSERVER><VXOBJECT NAME="MAIN"></VXOBJECT>'
                                     b'<VXCOMMAND NAME="GETCONFIGSETTINGS"></VXCOMMAND><REPLY OSTATUS="O" '), r)
        self.assertTrue(r.endswith(b' DEVICENAME="Default Recording Device" STREAMSTATE="Off"/></VXAPPSERVER>\r\n'), r)
        text = r.decode()[:-2]
        element = text[text.index("<REPLY"):text.index("</VXAPPSERVER>")]
        self.assertTrue(wait_for(lambda: "Sending response: " + text in self.messages()))
        c.close()
        self.assertEqual(self.stop(), 0)
        m = self.messages()
        at = m.index("Processing command", m.index("Sending welcome", 1 + m.index("Client added", m.index("Client added") + 1)))
        self.assertEqual(m[at:at + 4], ["Processing command", "MainFunctions: Getting configuration from server",
                                        "Processing response: " + element, "Sending response: " + text])

    def test_shutdown_order_on_sigterm_while_streaming(self):
        self.folder.write_settings("[Main]\nStreamActive=1\n")
        self.start()
        self.assertEqual(self.stop(), 0)
        m = self.messages()
        self.assert_in_order(m, ["Service stopping...", "Stopping send thread", "Waiting for send thread to finish",
                                 "Stopping application service", "Freeing application service threads",
                                 "Freeing application service",
                                 "Quillmark Background Music Service logging shutting down"])
        self.assertEqual(m[-1], "Quillmark Background Music Service logging shutting down")

    def test_not_streaming_shutdown_has_no_send_thread(self):
        self.start()
        self.assertEqual(self.stop(), 0)
        m = self.messages()
        self.assertNotIn("Stopping send thread", m)
        self.assert_in_order(m, ["Service stopping...", "Stopping application service",
                                 "Freeing application service threads", "Freeing application service"])

    def test_switching_streaming_on_starts_a_controller(self):
        self.start()
        c = ControlClient()
        c.line()
        self.assertEqual(c.exchange(toggle(b"True")), reply(b"TOGGLESTREAMING", SUCCESS))
        self.assertIn("StreamActive=1", self.folder.settings())
        # The same request once more changes nothing but is saved and answered alike.
        self.assertEqual(c.exchange(toggle(b"TRUE")), reply(b"TOGGLESTREAMING", SUCCESS))
        c.close()
        # The controller starts on the service's loop after the answer; on a busy machine the
        # stop below could otherwise come first.
        self.assertTrue(wait_for(lambda: "Creating multicast thread" in self.messages()), self.messages())
        self.assertEqual(self.stop(), 0)
        m = self.messages()
        self.assertEqual(m.count("Starting streaming"), 2)
        self.assert_in_order(m, ["Starting streaming", "Service stopping...", "Stopping send thread",
                                 "Waiting for send thread to finish"])

    def test_changes_restart_the_stream_with_the_new_settings(self):
        self.start()
        c = ControlClient()
        c.line()

        def controllers():
            return [m for m in self.messages() if m.startswith("Creating multicast thread. ")]
        self.assertEqual(controllers(), [])
        self.assertEqual(c.exchange(toggle(b"True")), reply(b"TOGGLESTREAMING", SUCCESS))
        self.assertTrue(wait_for(lambda: len(controllers()) == 1), self.messages())
        self.assertEqual(controllers()[0], "Creating multicast thread. Amplification: 100 Format: g711u")
        update = (b'<VXAPPCLIENT><VXOBJECTCOUNT NAME="MAIN"/><VXCOMMAND NAME="UPDATESETTINGS"/><PARAMETERS '
                  b'MULTICASTIP="224.10.1.1" MULTICASTPORT="9876" INTERFACEIP="127.0.0.1" TTL="1" '
                  b'AUDIOFILTER="NONE" PACKETSIZE="160" STREAMACTIVE="True" AUDIOINPUT="" AMPLIFICATION="150" '
                  b'AUDIOFORMAT="2" DEVICENAME="Default Recording Device"/></VXAPPCLIENT>\n\r\n')
        self.assertEqual(c.exchange(update), reply(b"UPDATESETTINGS", SUCCESS))
        self.assertTrue(wait_for(lambda: len(controllers()) == 2), self.messages())
        self.assertEqual(controllers()[1], "Creating multicast thread. Amplification: 150 Format: g722")
        m = self.messages()
        # The old controller was stopped and awaited before the new one began.
        first_exit = m.index("Exiting multicast thread")
        self.assertLess(first_exit, m.index(controllers()[1]))
        self.assertEqual(c.exchange(toggle(b"False")), reply(b"TOGGLESTREAMING", SUCCESS))
        self.assertTrue(wait_for(lambda: self.messages().count("Exiting multicast thread") == 2), self.messages())
        c.close()
        self.assertEqual(self.stop(), 0)
        self.assertEqual(len(controllers()), 2)

    def test_connection_served_while_other_client_stays_silent(self):
        self.start()
        silent = ControlClient()
        self.assertEqual(silent.line(), WELCOME)
        c = ControlClient()
        self.assertEqual(c.line(), WELCOME)
        self.assertTrue(c.exchange(GET_CONFIG).startswith(b"<VXAPPSERVER>"))
        c.close()
        silent.close()
        self.assertEqual(self.stop(), 0)

    def test_port_in_use_ends_the_service(self):
        blocker = socket.socket()
        blocker.bind(("0.0.0.0", CONTROL_PORT))
        blocker.listen(1)
        try:
            self.proc = self.folder.start()
            self.assertEqual(self.proc.wait(timeout=30), 1)  # a failure exit, so systemd sees it
        finally:
            blocker.close()
        m = self.messages()
        self.assertTrue(any(x.startswith("Service failed on execute: ") for x in m), m)
        self.assertEqual(m[-1], "Quillmark Background Music Service logging shutting down")

    def test_stop_with_a_client_connected(self):
        self.start()
        c = ControlClient()
        self.assertEqual(c.line(), WELCOME)
        self.assertEqual(self.stop(), 0)
        self.assertEqual(c.file.read(), b"")  # closed by the server, nothing more sent
        c.close()
        m = self.messages()
        self.assertEqual(m[-1], "Quillmark Background Music Service logging shutting down")


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
