"""The install and uninstall switches of the real program, and the installed service run as
its own user.

Runs in a private mount namespace of its own: /etc is a copy (the unit folder, the user and
group files), /run/systemd is hidden (no systemd to talk to) and /var/lib and /var/log are
empty, so nothing the program does reaches the machine. Started through netns-run.sh, so the
installed service it runs has a network namespace of its own too. Needs root.

Usage: test_install.py PATH_TO_TOLVANE
"""
import grp
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tolvanetest import (ControlClient, WELCOME, log_text, private_mounts_as_root,  # noqa: E402
                         wait_for)

BINARY = None
UNIT = "/etc/systemd/system/QuillmarkMusicService.service"
STATE = "/var/lib/tolvane"
LOGS = "/var/log/tolvane"
PROGRAM_FILES = ("tolvane", "tolvanecfg", "tolvanectl", "zenthra.html")
RUN_TIMEOUT_S = 30
MAX_EXPOSURE = 2.0
UPDATE = (b'<VXAPPCLIENT><VXOBJECTCOUNT NAME="MAIN"/><VXCOMMAND NAME="UPDATESETTINGS"/><PARAMETERS '
          b'MULTICASTIP="239.1.2.3" MULTICASTPORT="5004" INTERFACEIP="127.0.0.1" TTL="1" '
          b'AUDIOFILTER="NONE" PACKETSIZE="160" STREAMACTIVE="False" AUDIOINPUT="" AMPLIFICATION="100" '
          b'AUDIOFORMAT="0" DEVICENAME="Default Recording Device"/></VXAPPCLIENT>\n\r\n')
SUCCESS = b'<STATUS OSTATUS="0"></STATUS>'
UNABLE = b'CODE="-1002"'

# Run as the service user: tries every way of changing the program and reports what held.
PROBE = r"""
import json, os, sys
folder = sys.argv[1]
names = sys.argv[2:]
out = {}
def attempt(what, fn):
    try:
        fn()
        out[what] = "allowed"
    except OSError as e:
        out[what] = "denied" if e.errno in (1, 13, 30) else "error %d" % e.errno
for n in names:
    p = os.path.join(folder, n)
    attempt("write " + n, lambda: open(p, "r+b").close())
    attempt("chmod " + n, lambda: os.chmod(p, 0o777))
    attempt("rename " + n, lambda: os.rename(p, p + ".old"))
attempt("create in folder", lambda: open(os.path.join(folder, "planted"), "x").close())
attempt("replace qmmusic.ini link", lambda: os.unlink(os.path.join(folder, "qmmusic.ini")))
attempt("replace logs link", lambda: os.unlink(os.path.join(folder, "logs")))
attempt("chmod folder", lambda: os.chmod(folder, 0o777))
attempt("append to settings", lambda: open(os.path.join(folder, "qmmusic.ini"), "a").close())
attempt("create a log", lambda: open(os.path.join(folder, "logs", "probe.log"), "x").close())
print(json.dumps(out))
"""


def mount(*args):
    subprocess.run(["mount", *args], check=True, timeout=RUN_TIMEOUT_S)


def unit_values(text):
    values = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            values.setdefault(key, value)
    return values


def exec_start_path(value):
    """The program path of an ExecStart= value as systemd reads it (one quoted word; no
    variables are expanded in it)."""
    assert value.startswith('"') and value.endswith('"'), value
    out, i, body = "", 0, value[1:-1]
    while i < len(body):
        c = body[i]
        if c == "\\":
            out += body[i + 1]
            i += 2
        elif c == "%" and body[i + 1:i + 2] == c:
            out += c
            i += 2
        else:
            assert c not in '"%', value  # would be read as something else
            out += c
            i += 1
    return out


def user_groups(user):
    entry = pwd.getpwnam(user)
    groups = [g.gr_name for g in grp.getgrall() if user in g.gr_mem]
    groups.append(grp.getgrgid(entry.pw_gid).gr_name)
    return groups


def as_user(user, cmd):
    return ["setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", *cmd]


def owner(path):
    return pwd.getpwuid(os.lstat(path).st_uid).pw_name


def exposure(unit):
    """systemd's offline exposure rating of a unit file (0 safe .. 10 unsafe)."""
    r = subprocess.run(["systemd-analyze", "security", "--offline=true", unit], capture_output=True,
                       text=True, timeout=RUN_TIMEOUT_S)
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
    assert m, r.stdout + r.stderr
    return float(m.group(1))


class Namespace:
    """A copy of /etc, and empty /run/systemd, /var/lib and /var/log, for one test."""

    def __init__(self, tmp, keep_var_lib=()):
        self.mounted = []
        etc = os.path.join(tmp, "etc")
        subprocess.run(["cp", "-a", "/etc", etc], check=True, timeout=RUN_TIMEOUT_S)
        os.makedirs(os.path.join(etc, "systemd", "system"), exist_ok=True)
        self.bind(etc, "/etc")
        saved = {}
        for name in keep_var_lib:  # what dpkg needs, copied before /var/lib is hidden
            saved[name] = os.path.join(tmp, "var-lib-" + name)
            subprocess.run(["cp", "-a", os.path.join("/var/lib", name), saved[name]], check=True,
                           timeout=RUN_TIMEOUT_S * 4)
        for path in ("/run/systemd", "/var/lib", "/var/log"):
            if os.path.isdir(path):
                mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", path)
                self.mounted.append(path)
        for name, copy in saved.items():
            os.mkdir(os.path.join("/var/lib", name))
            self.bind(copy, os.path.join("/var/lib", name))

    def bind(self, source, target):
        mount("--bind", source, target)
        self.mounted.append(target)

    def close(self):
        for path in reversed(self.mounted):
            subprocess.run(["umount", "-l", path], timeout=RUN_TIMEOUT_S)


class InstalledService:
    """The installed program run as the service user, as the unit runs it: the user's own
    groups, and a runtime folder of its own (RuntimeDirectory=, XDG_RUNTIME_DIR)."""

    def __init__(self, exe, runtime):
        os.mkdir(runtime, 0o700)
        user = pwd.getpwnam("tolvane")
        os.chown(runtime, user.pw_uid, user.pw_gid)
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "XDG_RUNTIME_DIR": runtime}
        self.proc = subprocess.Popen(as_user("tolvane", [exe]), cwd="/", env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def answers(self):
        try:
            with ControlClient(timeout=5) as c:
                return c.line() == WELCOME
        except OSError:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return self.proc.wait()


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tolvane-install-")
        os.chmod(self.tmp, 0o755)
        self.ns = Namespace(self.tmp)
        self.assertFalse(os.path.exists(UNIT))
        # The program in a folder whose name systemd would otherwise read as specifiers,
        # variables and word breaks.
        self.folder = os.path.join(self.tmp, "Music 100% $HOME")
        self.exe = self.place_program(self.folder)
        # The other program files as a careless copy left them: writable by everybody.
        for name in PROGRAM_FILES[1:]:
            path = os.path.join(self.folder, name)
            with open(path, "w") as f:
                f.write("program\n")
            os.chmod(path, 0o666)
        # What an earlier run as root left behind.
        with open(os.path.join(self.folder, "qmmusic.ini"), "w") as f:
            f.write("[Main]\nStreamActive=0\n")
        os.mkdir(os.path.join(self.folder, "logs"))
        with open(os.path.join(self.folder, "logs", "old.log"), "w") as f:
            f.write("x\n")

    def tearDown(self):
        self.ns.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def place_program(self, folder):
        os.makedirs(folder)
        os.chmod(folder, 0o777)  # the installer takes the write bits away
        exe = os.path.join(folder, b"tolvane" if isinstance(folder, bytes) else "tolvane")
        shutil.copy(BINARY, exe)
        return exe

    def run_program(self, *args, user=None, exe=None):
        cmd = [exe or self.exe, *args]
        if user is not None:
            cmd = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", *cmd]
        return subprocess.run(cmd, cwd="/", capture_output=True, text=True, timeout=RUN_TIMEOUT_S)

    def check_installed(self, created=True):
        user = pwd.getpwnam("tolvane")
        self.assertLess(user.pw_uid, 1000)  # a system user
        if created:  # an existing user keeps its own settings
            self.assertEqual(user.pw_shell, "/usr/sbin/nologin")
            self.assertEqual(grp.getgrgid(user.pw_gid).gr_name, "tolvane")
        self.assertIn("audio", user_groups("tolvane"))
        with open(UNIT) as f:
            values = unit_values(f.read())
        self.assertEqual(values["Description"], "Quillmark Background Music Service")
        self.assertEqual(values["Type"], "notify")
        self.assertEqual(exec_start_path(values["ExecStart"]), self.exe)
        self.assertEqual(values["ExecReload"], "/bin/kill -HUP $MAINPID")
        self.assertEqual(values["User"], "tolvane")
        self.assertEqual(values["SupplementaryGroups"], "audio")
        self.assertEqual(values["Restart"], "on-failure")
        self.assertEqual(values["WantedBy"], "multi-user.target")
        self.assertIn("WatchdogSec", values)
        # The program folder and every program file are root's and writable by nobody else.
        for name in ("", *PROGRAM_FILES):
            path = os.path.join(self.folder, name)
            self.assertEqual(owner(path), "root", name)
            self.assertEqual(os.lstat(path).st_mode & 0o022, 0, name)
        # Settings and logs: root's links into the service user's folders.
        for link, target in (("qmmusic.ini", STATE + "/qmmusic.ini"), ("logs", LOGS)):
            path = os.path.join(self.folder, link)
            self.assertTrue(os.path.islink(path), link)
            self.assertEqual(os.readlink(path), target)
            self.assertEqual(owner(path), "root", link)
        for folder in (STATE, LOGS):
            self.assertEqual(owner(folder), "tolvane", folder)
            self.assertEqual(os.lstat(folder).st_mode & 0o777, 0o750, folder)
        # What an earlier run left was moved there, not lost.
        with open(STATE + "/qmmusic.ini") as f:
            self.assertEqual(f.read(), "[Main]\nStreamActive=0\n")
        self.assertEqual(owner(STATE + "/qmmusic.ini"), "tolvane")
        self.assertEqual(owner(LOGS + "/old.log"), "tolvane")

    def test_install_creates_user_unit_and_layout(self):
        self.assertRaises(KeyError, pwd.getpwnam, "tolvane")
        r = self.run_program("--install")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Service installed successfully", r.stdout)
        self.check_installed()

        # Again, with the user and the layout there: same result, still one user.
        r = self.run_program("/INSTALL", "-silent")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "")
        self.check_installed()
        with open("/etc/passwd") as f:
            self.assertEqual(sum(1 for line in f if line.startswith("tolvane:")), 1)

        r = self.run_program("-Uninstall")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Service uninstalled successfully", r.stdout)
        self.assertFalse(os.path.exists(UNIT))

    def test_install_creates_a_missing_audio_group(self):
        subprocess.run(["groupdel", "audio"], check=True, timeout=RUN_TIMEOUT_S)
        self.assertRaises(KeyError, grp.getgrnam, "audio")
        r = self.run_program("--install", "--silent")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_installed()

    def test_install_over_an_earlier_layout_takes_the_program_back(self):
        # An earlier installer gave the folder and the program to the service user.
        subprocess.run(["useradd", "--system", "--no-create-home", "tolvane"], check=True,
                       timeout=RUN_TIMEOUT_S)
        self.assertNotIn("audio", user_groups("tolvane"))
        uid = pwd.getpwnam("tolvane").pw_uid
        for name in ("", "tolvane", "qmmusic.ini", "logs", "logs/old.log"):
            os.lchown(os.path.join(self.folder, name), uid, uid)
        r = self.run_program("--install")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_installed(created=False)

    def test_service_user_cannot_change_the_program_but_saves_settings_and_writes_logs(self):
        r = self.run_program("--install", "--silent")
        self.assertEqual(r.returncode, 0, r.stderr)
        probe = subprocess.run(as_user("tolvane", [sys.executable, "-c", PROBE, self.folder, *PROGRAM_FILES]),
                               cwd="/", capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        outcome = json.loads(probe.stdout)
        for what, result in outcome.items():
            expected = "allowed" if what in ("append to settings", "create a log") else "denied"
            self.assertEqual(result, expected, what)
        os.unlink(LOGS + "/probe.log")

        # The installed service as the unit runs it: its own user, the audio group.
        service = InstalledService(self.exe, os.path.join(self.tmp, "run"))
        try:
            self.assertTrue(wait_for(service.answers, timeout=20), log_text(self.folder))
            with ControlClient() as c:
                c.line()
                self.assertIn(SUCCESS, c.exchange(UPDATE))
            with open(STATE + "/qmmusic.ini") as f:
                saved = f.read()
            self.assertIn("MulticastIP=239.1.2.3", saved)
            self.assertIn("MulticastPort=5004", saved)
        finally:
            self.assertEqual(service.stop(), 0)
        # Saved through the link, which stays root's link; logs written there as the user's.
        self.assertTrue(os.path.islink(os.path.join(self.folder, "qmmusic.ini")))
        self.assertEqual(owner(os.path.join(self.folder, "qmmusic.ini")), "root")
        self.assertEqual(owner(STATE + "/qmmusic.ini"), "tolvane")
        logs = [n for n in os.listdir(LOGS) if n != "old.log"]
        self.assertTrue(logs)
        self.assertTrue(all(owner(os.path.join(LOGS, n)) == "tolvane" for n in logs))
        self.assertIn("logging shutting down", log_text(self.folder))
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(("logs", "qmmusic.ini", *PROGRAM_FILES)))

    def root_files(self):
        """Files of root's own (in a folder of root's, 0700) that must stay as they are."""
        self.root_home = os.path.join(self.tmp, "root-home")
        os.mkdir(self.root_home, 0o700)
        for name in (".bashrc", ".profile"):
            with open(os.path.join(self.root_home, name), "w") as f:
                f.write("root's own %s\n" % name)
            os.chmod(os.path.join(self.root_home, name), 0o644)

    def root_snapshot(self):
        out = {}
        for name in sorted(os.listdir(self.root_home)):
            st = os.lstat(os.path.join(self.root_home, name))
            with open(os.path.join(self.root_home, name)) as f:
                out[name] = (f.read(), st.st_mode, st.st_uid, st.st_mtime_ns)
        return out

    def plant(self, link, target):
        """As the service user: puts a symbolic link to target in link's place."""
        r = subprocess.run(as_user("tolvane", [sys.executable, "-c",
                                               "import os, sys\n"
                                               "if os.path.lexists(sys.argv[1]): os.unlink(sys.argv[1])\n"
                                               "os.symlink(sys.argv[2], sys.argv[1])\n", link, target]),
                           capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(owner(link), "tolvane")

    def test_links_the_service_user_plants_are_not_written_through(self):
        r = self.run_program("--install", "--silent")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.root_files()
        before = self.root_snapshot()
        self.plant(STATE + "/qmmusic.ini", os.path.join(self.root_home, ".bashrc"))
        self.plant(LOGS + "/planted.log", os.path.join(self.root_home, ".profile"))
        state_before = sorted(os.listdir(STATE))

        # The admin runs the program by hand as root: it refuses, names the way to run it, and
        # writes nothing.
        r = self.run_program()
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("sudo -u tolvane " + self.exe, r.stderr)
        self.assertEqual(self.root_snapshot(), before)
        self.assertEqual(sorted(os.listdir(STATE)), state_before)
        self.assertEqual(sorted(os.listdir(LOGS)), ["old.log", "planted.log"])

        # Run as the service user, as the unit runs it, it follows its own user's link but
        # cannot write there: an update is answered "Unable to update settings".
        service = InstalledService(self.exe, os.path.join(self.tmp, "run"))
        try:
            self.assertTrue(wait_for(service.answers, timeout=20), log_text(self.folder))
            with ControlClient() as c:
                c.line()
                self.assertIn(UNABLE, c.exchange(UPDATE.replace(b"Default Recording Device",
                                                                b"$(id&gt;/tmp/pwned)")))
        finally:
            self.assertEqual(service.stop(), 0)
        self.assertEqual(self.root_snapshot(), before)

        # Installing again over what an earlier run as root left in the program folder: the
        # files are not copied through the links the service user placed in its folders.
        os.unlink(os.path.join(self.folder, "qmmusic.ini"))
        with open(os.path.join(self.folder, "qmmusic.ini"), "w") as f:
            f.write("[Main]\nStreamActive=1\n")
        os.unlink(os.path.join(self.folder, "logs"))
        os.mkdir(os.path.join(self.folder, "logs"))
        with open(os.path.join(self.folder, "logs", "planted.log"), "w") as f:
            f.write("a log line\n")
        r = self.run_program("--install", "--silent")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.root_snapshot(), before)
        self.assertTrue(os.path.islink(STATE + "/qmmusic.ini"))
        self.assertTrue(os.path.islink(os.path.join(self.folder, "qmmusic.ini")))
        r = self.run_program("--uninstall", "--silent")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.root_snapshot(), before)
        self.assertFalse(os.path.exists("/tmp/pwned"))

    def test_unit_verifies_cleanly_and_is_rated_safe(self):
        r = self.run_program("--install", "--silent")
        self.assertEqual(r.returncode, 0, r.stderr)
        verify = subprocess.run(["systemd-analyze", "verify", UNIT], capture_output=True, text=True,
                                timeout=RUN_TIMEOUT_S)
        self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))
        rating = exposure(UNIT)
        print("exposure rating of the written unit: %.1f" % rating)
        self.assertLessEqual(rating, MAX_EXPOSURE)

    def test_path_the_unit_cannot_carry_is_refused_and_nothing_written(self):
        cases = {
            "newline": b"x\nType=oneshot\nExecStart=+/bin/touch /tmp/tolvane-pwned",
            "carriage return": b"x\rExecStartPre=+/bin/true",
            "tab": b"a\tb",
            "escape": b"a\x1b[31mb",
            "delete": b"a\x7fb",
            "not UTF-8": b"caf\xe9",
        }
        for what, name in cases.items():
            with self.subTest(what):
                folder = os.path.join(os.fsencode(self.tmp), name)
                exe = self.place_program(folder)
                r = subprocess.run([exe, "--install"], cwd="/", capture_output=True, timeout=RUN_TIMEOUT_S)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(b"not installed", r.stderr)
                self.assertIn(b"cannot go into a systemd unit", r.stderr)
                self.assertNotIn(b"successfully", r.stdout)
                self.assertFalse(os.path.exists(UNIT))
                self.assertEqual(os.listdir("/etc/systemd/system").count("QuillmarkMusicService.service.tmp"), 0)
                self.assertRaises(KeyError, pwd.getpwnam, "tolvane")
                self.assertFalse(os.path.exists(STATE))
                # Nothing at all: the single instance is no file.
                self.assertEqual(sorted(os.listdir(folder)), [b"tolvane"])
                self.assertEqual(os.stat(folder).st_mode & 0o777, 0o777)  # untouched
                shutil.rmtree(os.path.join(os.fsencode(self.tmp), name.split(b"/")[0]))

    def test_failure_is_not_reported_as_success(self):
        # Without the rights to add the user nothing is installed, and the program says so.
        nobody = pwd.getpwnam("nobody").pw_uid
        r = self.run_program("--install", user=nobody)
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn("successfully", r.stdout)
        self.assertIn("not installed", r.stderr)
        self.assertFalse(os.path.exists(UNIT))


def main():
    global BINARY
    code = private_mounts_as_root()
    if code is not None:
        return code
    BINARY = os.path.abspath(sys.argv[1])
    prog = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
