"""The real service's log files under a flood of requests, with its log folder removed while
it runs, and with foreign files and planted symlinks beside its own files.

Prints the figures: largest log file and most bytes in the log folder seen under a 10 s flood."""
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import unittest
from datetime import datetime, timedelta

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tolvanetest as tt  # noqa: E402

BINARY = None
MAX_SIZE = 250000
KEPT = 5
OWN = re.compile(r"^\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d(_\d{4})?\.log$")

# An unknown command with a long name: the service answers success and logs the reply twice.
LONG_NAME = "FLOOD" + "X" * 6000
FLOOD_REQUEST = ('<VXAPPCLIENT><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND NAME="%s"></VXCOMMAND>'
                 '</VXAPPCLIENT>\r\n' % LONG_NAME).encode()


def own_files(logs):
    """(name, size) of the regular files with the service's own names in logs."""
    out = []
    try:
        names = os.listdir(logs)
    except OSError:
        return out
    for n in names:
        p = os.path.join(logs, n)
        try:
            if OWN.match(n) and not os.path.islink(p) and os.path.isfile(p):
                out.append((n, os.path.getsize(p)))
        except OSError:
            pass
    return out


class Flood:
    """Clients sending FLOOD_REQUEST as fast as the service answers, in threads."""

    def __init__(self, clients=3):
        self.stop = threading.Event()
        self.requests = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(clients)]
        for t in self.threads:
            t.start()

    def run(self):
        try:
            with tt.ControlClient() as c:
                c.line()
                while not self.stop.is_set():
                    if not c.exchange(FLOOD_REQUEST):
                        return
                    with self.lock:
                        self.requests += 1
        except OSError:
            pass

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(10)


class LogBounds(unittest.TestCase):
    def setUp(self):
        self.folder = tt.ServiceFolder(BINARY, "tolvane-logs-")
        self.logs = os.path.join(self.folder.path, "logs")
        self.elsewhere = tempfile.mkdtemp(prefix="tolvane-foreign-")

    def tearDown(self):
        self.folder.kill()
        self.folder.remove()
        shutil.rmtree(self.elsewhere, ignore_errors=True)

    def start(self):
        self.assertTrue(tt.wait_for_control_port(self.folder.start()))

    def test_flood_keeps_files_and_total_bounded_and_touches_nothing_foreign(self):
        # logs/ is a symlink to a folder that holds other programs' logs, among them a symlink
        # under an old name of the service's form and symlinks under the names of the coming
        # seconds, all pointing at a file that must stay as it is.
        foreign = os.path.join(self.elsewhere, "varlog")
        os.mkdir(foreign)
        victim = os.path.join(self.elsewhere, "victim")
        with open(victim, "w") as f:
            f.write("precious\n")
        contents = {"apt.log": "apt\n", "alternatives.log": "alt\n", "dpkg.log.1": "dpkg\n"}
        for n, text in contents.items():
            with open(os.path.join(foreign, n), "w") as f:
                f.write(text)
        planted = ["2000-01-01 00.00.00.log"]
        now = datetime.now()
        for s in range(0, 20):
            base = (now + timedelta(seconds=s)).strftime("%Y-%m-%d %H.%M.%S")
            planted += [base + ".log", base + "_0001.log", base + "_0002.log"]
        for n in planted:
            os.symlink(victim, os.path.join(foreign, n))
        os.symlink(foreign, self.logs)

        self.start()
        # The name of the start's second was taken: another one is used, and that is logged.
        self.assertTrue(tt.wait_for(lambda: any("is taken by another file" in m for m in self.folder.messages())))
        largest = total = 0
        flood = Flood()
        end = time.monotonic() + 10
        while time.monotonic() < end:
            files = own_files(self.logs)
            # Only files still there after their sizes were read existed all at once (a file
            # pruned meanwhile must not be added to one that grew meanwhile).
            still = set(n for n, _ in own_files(self.logs))
            largest = max([largest] + [size for _, size in files])
            total = max(total, sum(size for n, size in files if n in still))
            time.sleep(0.02)
        flood.end()
        self.assertEqual(self.folder.stop(), 0)
        # Each request logs its reply (which holds the long name) and two short lines.
        line = len(LONG_NAME) + 300
        print("\n10 s flood: %d requests (about %.1f MB of log lines); largest log file %d bytes, "
              "most bytes in the log folder at once %d (limit %d per file, %d in all)"
              % (flood.requests, flood.requests * line / 1e6, largest, total, MAX_SIZE,
                 (KEPT + 1) * MAX_SIZE))
        self.assertGreater(flood.requests * line, 3 * (KEPT + 1) * MAX_SIZE, "the flood was too weak")
        self.assertLessEqual(largest, MAX_SIZE + line)
        self.assertLessEqual(total, (KEPT + 1) * MAX_SIZE)
        self.assertLessEqual(len(own_files(self.logs)), KEPT)
        # Nothing foreign was deleted, opened for writing or followed.
        for n, text in contents.items():
            with open(os.path.join(foreign, n)) as f:
                self.assertEqual(f.read(), text, n)
        with open(victim) as f:
            self.assertEqual(f.read(), "precious\n")
        for n in planted:
            self.assertTrue(os.path.islink(os.path.join(foreign, n)), n)

    def test_removed_log_folder_is_made_again_within_seconds(self):
        self.start()
        with tt.ControlClient() as c:
            c.line()
            c.exchange(tt.GET_CONFIG)
            self.assertTrue(tt.wait_for(lambda: own_files(self.logs)))
            shutil.rmtree(self.logs)
            removed = time.monotonic()

            def back():
                c.exchange(tt.GET_CONFIG)
                return bool(own_files(self.logs)) and "Processing command" in self.folder.log_text()
            self.assertTrue(tt.wait_for(back, timeout=15, interval=0.1))
            seconds = time.monotonic() - removed
            # No descriptor of the service points at a removed log file any longer.
            fds = os.path.join("/proc", str(self.folder.proc.pid), "fd")
            deleted = [os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds)]
            deleted = [t for t in deleted if t.endswith(".log (deleted)")]
            self.assertEqual(deleted, [])
        print("\nlog folder removed: a new one with a new file %.1f s later" % seconds)
        self.assertEqual(self.folder.stop(), 0)
        self.assertEqual(self.folder.messages()[-1], "Quillmark Background Music Service logging shutting down")


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
