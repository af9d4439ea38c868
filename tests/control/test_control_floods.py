"""The real service under connection floods, started as an ordinary user with low task and
descriptor limits inside a private network namespace (this script runs through netns-run.sh):
a flood of refused connections, local connections held past the cap, a task limit below the
cap, descriptors running out, and a line left unfinished. The figures (peak threads and
descriptors, the latency of a normal client, the recovery time) are printed at the end."""
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tolvanetest import (CONTROL_PORT, GET_CONFIG, WELCOME, ControlClient,  # noqa: E402
                         ServiceFolder, as_user, ordinary_user, percentile, wait_for)

BINARY = None
MAX_CONNECTIONS = 256
LINE_TIME_LIMIT = 30
FIGURES = []


def open_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


class Sampler:
    """Peak threads and descriptors of a process, sampled every 10 ms in a thread."""

    def __init__(self, pid):
        self.pid = pid
        self.threads = self.fds = 0
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sample(self):
        try:
            self.threads = max(self.threads, thread_count(self.pid))
            self.fds = max(self.fds, open_count(self.pid))
        except (OSError, StopIteration):
            pass

    def run(self):
        while self.running:
            self.sample()
            time.sleep(0.01)

    def stop(self):
        """Ends the sampling with one last sample."""
        self.running = False
        self.thread.join()
        self.sample()


class NormalClient:
    """A client connected before a flood that keeps asking for the configuration; each
    answer's latency is kept, and every request must be answered."""

    def __init__(self):
        self.client = ControlClient(timeout=30)
        assert self.client.line() == WELCOME
        self.latencies = []
        self.failures = []
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            begin = time.monotonic()
            try:
                answer = self.client.exchange(GET_CONFIG)
            except OSError as e:
                self.failures.append(repr(e))
                return
            if not answer.startswith(b"<VXAPPSERVER>"):
                self.failures.append(answer)
                return
            self.latencies.append(time.monotonic() - begin)
            time.sleep(0.01)

    def stop(self):
        self.running = False
        self.thread.join(timeout=60)
        self.client.close()

    def p99_ms(self):
        return percentile(self.latencies, 99) * 1000 if self.latencies else float("nan")


def connect(source="127.0.0.1", timeout=10):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", CONTROL_PORT))
    return s


def first_bytes(s):
    """What a held connection receives first: the welcome, or b"" when it is closed unwelcomed."""
    data = b""
    try:
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return data


def welcomed_within(seconds):
    """Seconds a new client took to get the welcome, trying until seconds have passed; None
    when it never came."""
    begin = time.monotonic()
    while time.monotonic() - begin < seconds:
        try:
            with ControlClient(timeout=max(0.5, seconds - (time.monotonic() - begin))) as c:
                if c.line() == WELCOME:
                    return time.monotonic() - begin
        except OSError:
            pass
        time.sleep(0.02)
    return None


class FloodTest(unittest.TestCase):
    def setUp(self):
        self.uid, self.gid = ordinary_user("tolvane-flood")
        self.folder = ServiceFolder(BINARY, "tolvane-flood-")
        for root, dirs, files in os.walk(self.folder.path):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, self.uid, self.gid)
        self.proc = None
        self.held = []

    def tearDown(self):
        for s in self.held:
            s.close()
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.folder.remove()

    def start(self, tasks, files):
        """The service as the ordinary user with at most `tasks` threads and `files` open
        descriptors; returns once a probe client was welcomed and has gone again."""
        self.proc = subprocess.Popen(
            ["prlimit", "--nproc=%d" % tasks, "--nofile=%d" % files, "--"] + as_user(self.uid, self.gid) +
            [self.folder.exe], cwd="/", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertIsNotNone(welcomed_within(20), "the service does not listen")
        self.assertTrue(wait_for(lambda: "Error reading stream: Connection Closed Gracefully." in self.folder.messages()))
        time.sleep(1)  # the probe's thread ends 50 ms after its last line
        self.pid = self.proc.pid

    def count(self, prefix):
        return sum(1 for m in self.folder.messages() if m.startswith(prefix))

    def test_refused_flood_takes_no_threads(self):
        self.start(tasks=600, files=1024)
        normal = NormalClient()
        time.sleep(1)
        baseline = thread_count(self.pid)  # the normal client's thread included
        idle = list(normal.latencies)
        normal.latencies.clear()
        sampler = Sampler(self.pid)
        done = [0]
        end = time.monotonic() + 3

        def flood():
            while time.monotonic() < end:
                try:
                    s = connect("127.0.0.2", timeout=5)
                    first_bytes(s)  # nothing comes; the server closes at once
                    s.close()
                    done[0] += 1
                except OSError:
                    pass
        workers = [threading.Thread(target=flood) for _ in range(4)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        sampler.stop()
        normal.stop()
        self.assertEqual(normal.failures, [])
        self.assertIsNone(self.proc.poll(), "the service ended")
        self.assertGreater(done[0], 500)
        # A refusal is made on the listener's thread: the flood adds none.
        self.assertLessEqual(sampler.threads, baseline)
        self.assertTrue(wait_for(lambda: self.count("Unauthorized client.  Client is not on local machine. "
                                                    "Client is at 127.0.0.2. Disconnecting client") > 0))
        FIGURES.append("refused flood from 127.0.0.2: %d connections in 3 s; threads %d before, peak %d; "
                       "peak descriptors %d; normal client p99 %.1f ms over %d requests (%.1f ms without flood)"
                       % (done[0], baseline, sampler.threads, sampler.fds, normal.p99_ms(), len(normal.latencies),
                          percentile(idle, 99) * 1000))

    def test_local_flood_held_past_the_cap(self):
        self.start(tasks=600, files=1024)
        baseline = thread_count(self.pid)
        normal = NormalClient()
        sampler = Sampler(self.pid)
        over = 44
        for _ in range(MAX_CONNECTIONS - 1 + over):
            self.held.append(connect())
        received = [first_bytes(s) for s in self.held]
        welcomed = sum(1 for r in received if r == WELCOME)
        # The normal client and 255 more are served; the rest were closed without a byte.
        self.assertEqual(welcomed, MAX_CONNECTIONS - 1)
        self.assertEqual(received.count(b""), over)
        # Clients trying again and again while the cap is reached: each closed at once.
        end = time.monotonic() + 2
        again = 0
        while time.monotonic() < end:
            s = connect()
            self.assertEqual(first_bytes(s), b"")
            s.close()
            again += 1
        sampler.stop()
        normal.stop()
        self.assertEqual(normal.failures, [])
        self.assertEqual(self.count("Too many clients: 256 are served already. Disconnecting client"), 1)
        self.assertLessEqual(sampler.threads, baseline + MAX_CONNECTIONS)
        for s in self.held:
            s.close()
        self.held = []
        recovery = welcomed_within(10)
        self.assertIsNotNone(recovery)
        self.assertIsNone(self.proc.poll())
        FIGURES.append("local flood held past the cap: %d held + %d retries; threads %d before, peak %d; peak "
                       "descriptors %d; normal client p99 %.1f ms over %d requests; new client welcomed %.2f s "
                       "after release" % (len(received), again, baseline, sampler.threads, sampler.fds,
                                          normal.p99_ms(), len(normal.latencies), recovery))

    def test_task_limit_below_the_cap(self):
        self.start(tasks=40, files=1024)
        baseline = thread_count(self.pid)
        normal = NormalClient()
        sampler = Sampler(self.pid)
        for _ in range(100):
            self.held.append(connect())
        received = [first_bytes(s) for s in self.held]
        welcomed = sum(1 for r in received if r == WELCOME)
        sampler.stop()
        self.assertLess(welcomed, 100)  # the limit was reached
        self.assertTrue(wait_for(lambda: self.count("Unable to start a thread for the client: ") == 100 - welcomed))
        self.assertEqual(normal.failures, [])
        for s in self.held:
            s.close()
        self.held = []
        recovery = welcomed_within(10)
        normal.stop()
        self.assertEqual(normal.failures, [])
        self.assertIsNotNone(recovery)
        self.assertIsNone(self.proc.poll(), "the service ended")
        FIGURES.append("task limit 40: 100 held, %d served, %d refused for want of a thread; threads %d before, "
                       "peak %d; peak descriptors %d; normal client p99 %.1f ms; new client welcomed %.2f s after "
                       "release" % (welcomed, 100 - welcomed, baseline, sampler.threads, sampler.fds,
                                    normal.p99_ms(), recovery))

    def test_descriptors_exhausted_and_released(self):
        self.start(tasks=600, files=64)
        normal = NormalClient()
        sampler = Sampler(self.pid)
        for _ in range(100):  # the later ones wait in the listen queue
            self.held.append(connect())
        self.assertTrue(wait_for(lambda: self.count("Application server listen exception: ") >= 1))
        self.assertTrue(wait_for(lambda: open_count(self.pid) >= 60))
        time.sleep(1)  # the listener keeps failing for a while
        sampler.stop()
        self.assertEqual(self.count("Application server listen exception: Too many open files"), 1)
        self.assertEqual(normal.failures, [])
        for s in self.held:
            s.close()
        self.held = []
        recovery = welcomed_within(20)
        normal.stop()
        self.assertIsNotNone(recovery, "no client is welcomed after the descriptors came back")
        # Within 2 s on a quiet machine; the margin is for a loaded one.
        self.assertLess(recovery, 6)
        self.assertEqual(normal.failures, [])
        self.assertIsNone(self.proc.poll())
        FIGURES.append("descriptor limit 64: 100 held; peak threads %d, peak descriptors %d; normal client p99 "
                       "%.1f ms; new client welcomed %.2f s after release"
                       % (sampler.threads, sampler.fds, normal.p99_ms(), recovery))

    def test_unfinished_line_is_closed_while_an_idle_client_stays(self):
        self.start(tasks=600, files=1024)
        idle = ControlClient(timeout=120)
        self.assertEqual(idle.line(), WELCOME)
        self.assertTrue(idle.exchange(GET_CONFIG).startswith(b"<VXAPPSERVER>"))
        half = ControlClient(timeout=120)
        self.assertEqual(half.line(), WELCOME)
        half.sock.sendall(b'<VXAPPCLIENT><VXOBJECT NAME="MAIN"/>')
        begin = time.monotonic()
        self.assertEqual(half.file.read(), b"")  # closed by the server, nothing sent
        closed_after = time.monotonic() - begin
        half.close()
        # Closed by the time limit, not before: side by side with the idle client, silent longer.
        self.assertGreaterEqual(closed_after, LINE_TIME_LIMIT - 1)
        self.assertTrue(idle.exchange(GET_CONFIG).startswith(b"<VXAPPSERVER>"))
        idle.close()
        line = "Client did not finish its request line within 30 seconds. Disconnecting client"
        self.assertTrue(wait_for(lambda: self.count(line) >= 1), "the log line is written")
        self.assertEqual(self.count(line), 1)
        FIGURES.append("unfinished line closed after %.1f s; the idle client was answered after it" % closed_after)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    if shutil.which("prlimit") is None or shutil.which("setpriv") is None:
        sys.exit("needs prlimit and setpriv (util-linux)")
    result = unittest.main(verbosity=2, exit=False).result
    print("\n".join(["", "Figures:"] + FIGURES))
    sys.exit(0 if result.wasSuccessful() else 1)
