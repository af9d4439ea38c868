"""The real service under the signals a service manager or an admin sends, and its status
messages towards systemd, read from a datagram socket of the test's own set in NOTIFY_SOCKET.

Runs inside a private network namespace (netns-run.sh): the control port is the namespace's.

Usage: test_service_host.py PATH_TO_TOLVANE
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tolvanetest import CONTROL_PORT, GET_CONFIG, WELCOME, ControlClient, ServiceFolder, wait_for  # noqa: E402

BINARY = None
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT)
IGNORED_SIGNALS = (signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGHUP)
ALL_SIGNALS = STOP_SIGNALS + IGNORED_SIGNALS


def blocked_signals(pid, tid):
    with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
        line = next(l for l in f if l.startswith("SigBlk:"))
    mask = int(line.split()[1], 16)
    return {s for s in ALL_SIGNALS if mask & (1 << (s - 1))}


def answers(port=CONTROL_PORT):
    """The service's control port takes a connection and answers GETCONFIGSETTINGS."""
    try:
        with ControlClient(port, timeout=5) as c:
            return c.line() == WELCOME and c.exchange(GET_CONFIG).startswith(b"<VXAPPSERVER>")
    except OSError:
        return False


class NotifySocket:
    """A datagram socket as systemd's notify socket: every message with its arrival time."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="tolvane-notify-")
        self.path = os.path.join(self.folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.2)
        self.messages = []  # (monotonic, text, control port accepted at that moment)
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            now = time.monotonic()
            text = data.decode()
            # At READY=1 the control port must already take connections: try it at once.
            accepted = answers() if "READY=1" in text else None
            with self.lock:
                self.messages.append((now, text, accepted))

    def received(self, text):
        with self.lock:
            return [m for m in self.messages if m[1] == text]

    def close(self):
        self.running = False
        self.thread.join(timeout=5)
        self.sock.close()
        os.unlink(self.path)
        os.rmdir(self.folder)


class ServiceHostTest(unittest.TestCase):
    def setUp(self):
        self.folder = ServiceFolder(BINARY, "tolvane-host-")

    def tearDown(self):
        self.folder.kill()
        self.folder.remove()

    def start(self, **env):
        full = {k: v for k, v in os.environ.items()
                if k not in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")}
        full.update(env)
        return self.folder.start(env=full)

    def wait_answering(self):
        self.assertTrue(wait_for(answers, timeout=20), self.folder.log_text())

    def assert_orderly_stop(self, p, how):
        self.assertEqual(p.wait(timeout=20), 0, how)
        messages = self.folder.messages()
        self.assertIn("Service stopping...", messages, how)
        self.assertEqual(messages[-1], "Quillmark Background Music Service logging shutting down", how)

    # -- signals ---------------------------------------------------------------------------
    def test_stop_signals_give_the_orderly_shutdown(self):
        for sig in STOP_SIGNALS:
            with self.subTest(signal=sig.name):
                p = self.start()
                self.wait_answering()
                p.send_signal(sig)
                self.assert_orderly_stop(p, sig.name)
                self.folder.proc = None
                for name in os.listdir(os.path.join(self.folder.path, "logs")):
                    os.unlink(os.path.join(self.folder.path, "logs", name))

    def test_other_signals_are_ignored_and_the_service_answers_on(self):
        p = self.start()
        self.wait_answering()
        for sig in IGNORED_SIGNALS:
            with self.subTest(signal=sig.name):
                for _ in range(3):
                    p.send_signal(sig)
                time.sleep(0.3)
                self.assertIsNone(p.poll(), "%s ended the service" % sig.name)
                self.assertTrue(answers(), "no answer after %s" % sig.name)
        # And it still stops in order afterwards.
        p.send_signal(signal.SIGTERM)
        self.assert_orderly_stop(p, "SIGTERM after the others")

    def test_no_signal_ends_the_service_during_start_up(self):
        # From the moment the program blocks its signals (its first step) until it answers,
        # a stream of every ignored signal and a reload request must not end it.
        p = self.start()
        self.assertTrue(wait_for(lambda: blocked_signals(p.pid, str(p.pid)) == set(ALL_SIGNALS),
                                 timeout=10, interval=0.001))
        sent = 0
        give_up = time.monotonic() + 60  # a start-up that never ends; a busy machine takes seconds
        while not answers() and p.poll() is None and time.monotonic() < give_up:
            for sig in IGNORED_SIGNALS:
                p.send_signal(sig)
                sent += 1
        self.assertIsNone(p.poll(), "ended during start-up after %d signals" % sent)
        self.assertTrue(answers())
        p.send_signal(signal.SIGTERM)
        self.assert_orderly_stop(p, "SIGTERM after a start-up under signals")

    def test_stop_signal_during_start_up_waits_for_the_orderly_shutdown(self):
        p = self.start()
        self.assertTrue(wait_for(lambda: blocked_signals(p.pid, str(p.pid)) == set(ALL_SIGNALS),
                                 timeout=10, interval=0.001))
        p.send_signal(signal.SIGTERM)
        self.assert_orderly_stop(p, "SIGTERM during start-up")

    def test_every_thread_blocks_every_signal_the_host_takes(self):
        # A signal that reaches a thread which does not block it ends the process at once.
        p = self.start()
        self.wait_answering()
        self.assertTrue(wait_for(lambda: len(os.listdir("/proc/%d/task" % p.pid)) >= 3))
        for tid in os.listdir("/proc/%d/task" % p.pid):
            if int(tid) != p.pid:
                self.assertEqual(blocked_signals(p.pid, tid), set(ALL_SIGNALS), "thread %s" % tid)
        p.send_signal(signal.SIGTERM)
        self.assert_orderly_stop(p, "SIGTERM")

    # -- status towards systemd ------------------------------------------------------------
    def test_ready_only_once_the_control_port_accepts_and_stopping_on_sigterm(self):
        notify = NotifySocket()
        try:
            p = self.start(NOTIFY_SOCKET=notify.path)
            self.assertTrue(wait_for(lambda: notify.received("READY=1"), timeout=20), notify.messages)
            ready = notify.received("READY=1")
            self.assertEqual(len(ready), 1)
            self.assertTrue(ready[0][2], "READY=1 came before the control port accepted")
            self.assertEqual(notify.received("STOPPING=1"), [])
            p.send_signal(signal.SIGTERM)
            self.assert_orderly_stop(p, "SIGTERM")
            self.assertTrue(wait_for(lambda: notify.received("STOPPING=1"), timeout=5), notify.messages)
            texts = [m[1] for m in notify.messages]
            self.assertLess(texts.index("READY=1"), texts.index("STOPPING=1"))
            # No watchdog was asked for: none is sent.
            self.assertEqual(notify.received("WATCHDOG=1"), [])
        finally:
            notify.close()

    def test_watchdog_pings_keep_coming_at_the_rate_asked(self):
        # Two runs side by side, with a short and a three times longer watchdog interval:
        # every gap between pings stays within the interval (systemd restarts the service
        # otherwise), and the longer interval gets about a third of the pings.
        observed = {}
        for usec in (1000000, 3000000):
            notify = NotifySocket()
            try:
                p = self.start(NOTIFY_SOCKET=notify.path, WATCHDOG_USEC=str(usec))
                self.assertTrue(wait_for(lambda: notify.received("READY=1"), timeout=20))
                time.sleep(9)
                self.assertIsNone(p.poll())
                p.send_signal(signal.SIGTERM)
                self.assert_orderly_stop(p, "SIGTERM")
                self.folder.proc = None
                pings = [m[0] for m in notify.received("WATCHDOG=1")]
                observed[usec] = pings
            finally:
                notify.close()
        for usec, pings in observed.items():
            gaps = [b - a for a, b in zip(pings, pings[1:])]
            self.assertGreaterEqual(len(pings), 3, (usec, pings))
            self.assertLess(max(gaps), usec / 1e6, "a gap longer than the watchdog interval")
        short, long_ = len(observed[1000000]), len(observed[3000000])
        print("watchdog pings in 9 s: %d at 1 s, %d at 3 s" % (short, long_))
        self.assertGreater(short, 2 * long_)  # rate follows the interval, not the 50 ms loop
        self.assertLess(short, 40)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
