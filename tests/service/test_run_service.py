"""scripts/run-service.sh, the README's first command, on a tree that is already built: what it
prints, the settings file of a first run, the stream it starts, the stream description it
writes, later runs, and how Ctrl+C ends it.

Runs inside a private network namespace with a private PulseAudio server playing a 1000 Hz tone
into its default recording device. The script runs in a session of its own, its output on a
pseudo-terminal (as in a terminal window) or on a pipe.

    test_run_service.py RUN_SERVICE_SCRIPT BUILD_DIR
"""
import fcntl
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tolvanetest import (ini_values, log_text, settings_text, stream_state, tone_frequency,  # noqa: E402
                         wait_for, Receiver, ServiceFolder, udp_socket)

SCRIPT = None
BUILD = None
GROUP, PORT = "224.10.1.1", 9876  # where the service's defaults send
FIRST_LINE = "Tolvane runs in the foreground; Ctrl+C stops it."
SDP_WRITTEN = "Stream description written to "
SERVICE_MANAGER_VARIABLES = ("INVOCATION_ID", "JOURNAL_STREAM")
STOP_TIMEOUT_S = 5  # Ctrl+C ends the script within this


def ctl_path():
    return os.path.join(BUILD, "src", "ctl", "tolvanectl")


def ctl(*args):
    r = subprocess.run([ctl_path(), *args], capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout, r.stderr


def service_defaults():
    """[Main] of the settings file the service writes itself when it starts without one."""
    svc = ServiceFolder(os.path.join(BUILD, "src", "service", "tolvane"), "tolvane-defaults-")
    try:
        svc.start()
        if not wait_for(lambda: stream_state() is not None, 20):
            raise RuntimeError("the service did not answer:\n" + svc.log_text())
        return ini_values(svc.settings())
    finally:
        svc.remove()


def take_terminal():
    """In the child, after setsid(): its standard input becomes its controlling terminal."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def session_processes(sid):
    """Process ids of the session sid."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:
            pids.append(int(name))
    return pids


class ScriptRun:
    """The script on the built tree, running the service in folder, in a session of its own.
    Its output goes to a pseudo-terminal that is the session's controlling terminal, or to a
    pipe (standard error with standard output); a thread collects it."""

    def __init__(self, folder, terminal, extra_env=None):
        env = dict(os.environ, TOLVANE_BUILD_DIR=BUILD, TOLVANE_RUN_DIR=folder)
        for name in SERVICE_MANAGER_VARIABLES:
            env.pop(name, None)
        env.update(extra_env or {})
        self.terminal = terminal
        self.chunks = []
        self.lock = threading.Lock()
        if terminal:
            self.out, slave = pty.openpty()
            # Ctrl+C neither discards output the reader has not taken yet nor puts "^C" into it.
            attrs = termios.tcgetattr(slave)
            attrs[3] = (attrs[3] | termios.NOFLSH) & ~termios.ECHO
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            self.proc = subprocess.Popen([SCRIPT], stdin=slave, stdout=slave, stderr=slave,
                                         env=env, start_new_session=True,
                                         preexec_fn=take_terminal)
            os.close(slave)
        else:
            self.proc = subprocess.Popen([SCRIPT], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                         env=env, start_new_session=True)
            self.out = os.dup(self.proc.stdout.fileno())
            self.proc.stdout.close()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        while True:
            try:
                data = os.read(self.out, 4096)
            except OSError:  # EIO: every end of the terminal is closed
                break
            if not data:
                break
            with self.lock:
                self.chunks.append(data)

    def text(self):
        """Everything printed so far, line ends as "\\n"."""
        with self.lock:
            data = b"".join(self.chunks)
        return data.decode("utf-8", "replace").replace("\r", "")

    def interrupt(self):
        """Ctrl+C: typed on the terminal, or SIGINT to the script's process (kill -INT)."""
        if self.terminal:
            os.write(self.out, b"\x03")
        else:
            os.kill(self.proc.pid, signal.SIGINT)

    def wait_output_closed(self):
        self.reader.join(timeout=20)
        return not self.reader.is_alive()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pid in session_processes(self.proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.reader.join(timeout=5)
        os.close(self.out)


class RunServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.defaults = service_defaults()

    def folder(self):
        path = tempfile.mkdtemp(prefix="tolvane-run-")
        self.addCleanup(shutil.rmtree, path, ignore_errors=True)
        return path

    def receiver(self):
        rx = Receiver(udp_socket(PORT, GROUP))
        self.addCleanup(rx.close)
        return rx

    def start(self, folder, terminal=True, extra_env=None):
        run = ScriptRun(folder, terminal, extra_env)
        self.addCleanup(run.close)
        return run

    def wait_answered(self, run, folder):
        """Waits until the script has written the stream description (the service answers)."""
        self.assertTrue(wait_for(lambda: SDP_WRITTEN in run.text(), 20),
                        run.text() + log_text(folder))
        self.assertIsNone(run.proc.poll())

    def stop(self, run):
        """Ctrl+C; the script, the service and the helper are gone within STOP_TIMEOUT_S, and the
        service ended in order (exit code 0, its closing log line)."""
        run.interrupt()
        try:
            code = run.proc.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.fail("still running %d s after Ctrl+C" % STOP_TIMEOUT_S)
        self.assertEqual(code, 0)
        self.assertTrue(wait_for(lambda: not session_processes(run.proc.pid), STOP_TIMEOUT_S),
                        "left behind: %s" % session_processes(run.proc.pid))
        self.assertTrue(run.wait_output_closed())

    def block(self, run):
        """The lines the script prints before the service starts, by their labels."""
        text = run.text()
        self.assertIn(FIRST_LINE, text)
        lines = text[text.index(FIRST_LINE):].split("\n")[1:]
        fields = {}
        for line in lines:
            m = re.match(r"^  (\w+): +(.*)$", line)
            if not m:
                break
            fields[m.group(1)] = m.group(2)
        return fields

    def decode(self, sdp_path):
        """Two seconds of the stream described by sdp_path, decoded by ffmpeg to 8000 Hz."""
        out = os.path.join(os.path.dirname(sdp_path), "decoded.raw")
        r = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                            "-protocol_whitelist", "file,udp,rtp", "-i", sdp_path, "-t", "2",
                            "-f", "s16le", "-ac", "1", "-ar", "8000", "-y", out],
                           capture_output=True, text=True, timeout=60)
        with open(out, "rb") as f:
            data = f.read()
        return [int.from_bytes(data[i:i + 2], "little", signed=True)
                for i in range(0, len(data) - 1, 2)], r.stderr

    def test_first_run_streams_and_says_how_to_listen_a_later_run_keeps_the_file(self):
        folder = self.folder()
        ini, sdp = os.path.join(folder, "qmmusic.ini"), os.path.join(folder, "stream.sdp")
        rx = self.receiver()
        run = self.start(folder)
        self.assertTrue(wait_for(lambda: rx.count() >= 25, 20),
                        "no stream at the default group and port:\n" + run.text() + log_text(folder))

        # The settings file: the service's own defaults, streaming on.
        expected = dict(self.defaults, StreamActive="1")
        with open(ini) as f:
            self.assertEqual(ini_values(f.read()), expected)
        self.assertEqual(self.defaults["StreamActive"], "0", "the service's default stays off")

        block = self.block(run)
        self.assertTrue(block["settings"].startswith(ini + " "), block)
        self.assertEqual(block["logs"], os.path.join(folder, "logs") + "/")
        self.assertEqual(block["streaming"], "on, to %s port %d" % (GROUP, PORT))
        self.assertTrue(block["switch"].startswith(ctl_path() + " off "), block)
        self.assertIn("(and back: %s on)" % ctl_path(), block["switch"])
        self.assertEqual(block["listen"], "ffplay -protocol_whitelist file,udp,rtp " + sdp)

        # The stream description: written once the service answers, and ffmpeg plays it.
        self.wait_answered(run, folder)
        samples, err = self.decode(sdp)
        self.assertGreater(len(samples), 8000, err)
        self.assertAlmostEqual(tone_frequency(samples[len(samples) // 4:], 8000), 1000, delta=30)

        # The printed switch: off, kept in the settings file.
        code, _out, err = ctl("off")
        self.assertEqual(code, 0, err)
        with open(ini) as f:
            self.assertEqual(ini_values(f.read()), dict(expected, StreamActive="0"))
        self.stop(run)

        # The log on the terminal: every line of the files, after the block.
        text = run.text()
        log_lines = [line for line in log_text(folder).splitlines() if line]
        self.assertGreater(len(log_lines), 10)
        on_terminal = text.split("\n")
        self.assertEqual([line for line in log_lines if line not in on_terminal], [])
        self.assertLess(text.index(FIRST_LINE), text.index(log_lines[0] + "\n"))

        # A later run keeps the file: streaming off, nothing sent until it is switched on.
        rx.close()
        rx = self.receiver()
        run = self.start(folder, terminal=False)
        self.wait_answered(run, folder)
        self.assertEqual(self.block(run)["streaming"], "off (as the settings file says)")
        self.assertEqual(self.block(run)["switch"].split()[:2], [ctl_path(), "on"])
        self.assertEqual(stream_state(), "Off")
        self.assertFalse(wait_for(lambda: rx.count() > 0, 2.0), "sent while off")
        self.assertEqual(ctl("on")[0], 0)
        self.assertTrue(wait_for(lambda: rx.count() >= 25, 20), log_text(folder))
        with open(ini) as f:
            self.assertEqual(ini_values(f.read()), expected)
        self.stop(run)

    def test_log_lines_stay_off_a_pipe_and_a_service_manager_terminal(self):
        cases = [
            ("pipe", False, {}),
            ("terminal under a systemd unit", True, {"INVOCATION_ID": "5c2d1e0f9a8b4c7d"}),
            ("terminal with the journal stream", True, {"JOURNAL_STREAM": "8:41234"}),
        ]
        for name, terminal, extra in cases:
            with self.subTest(name):
                folder = self.folder()
                with open(os.path.join(folder, "qmmusic.ini"), "w") as f:
                    f.write(settings_text(dict(self.defaults)))
                run = self.start(folder, terminal, extra)
                self.wait_answered(run, folder)
                self.stop(run)
                log_lines = [line for line in log_text(folder).splitlines() if line]
                self.assertGreater(len(log_lines), 10)
                on_output = set(run.text().split("\n"))
                self.assertEqual([line for line in log_lines if line in on_output], [])
                self.assertEqual(self.block(run)["streaming"], "off (as the settings file says)")


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(2))
    SCRIPT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
