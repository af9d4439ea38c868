"""The install and uninstall switches of the real program.

Runs in a private mount namespace of its own: /etc is a copy (the unit folder, the user and
group files), /run/systemd is hidden (no systemd to talk to) and /var/log is empty, so nothing
the program does reaches the machine. Needs root.

Usage: test_install.py PATH_TO_TOLVANE
"""
import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

BINARY = None
UNIT = "/etc/systemd/system/QuillmarkMusicService.service"
RUN_TIMEOUT_S = 30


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
    """The program path of an ExecStart= value as systemd reads it (one quoted word)."""
    assert value.startswith('"') and value.endswith('"'), value
    out, i, body = "", 0, value[1:-1]
    while i < len(body):
        c = body[i]
        if c == "\\":
            out += body[i + 1]
            i += 2
        elif c in "%$" and body[i + 1:i + 2] == c:
            out += c
            i += 2
        else:
            assert c not in '"%$', value  # would be read as something else
            out += c
            i += 1
    return out


def user_groups(user):
    entry = pwd.getpwnam(user)
    groups = [g.gr_name for g in grp.getgrall() if user in g.gr_mem]
    groups.append(grp.getgrgid(entry.pw_gid).gr_name)
    return groups


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tolvane-install-")
        os.chmod(self.tmp, 0o755)
        # A fresh copy of /etc for every test.
        self.etc = os.path.join(self.tmp, "etc")
        subprocess.run(["cp", "-a", "/etc", self.etc], check=True, timeout=RUN_TIMEOUT_S)
        os.makedirs(os.path.join(self.etc, "systemd", "system"), exist_ok=True)
        mount("--bind", self.etc, "/etc")
        self.mounted = ["/etc"]
        for path in ("/run/systemd", "/var/log"):
            if os.path.isdir(path):
                mount("-t", "tmpfs", "tmpfs", path)
                self.mounted.append(path)
        self.assertFalse(os.path.exists(UNIT))
        # The program in a folder whose name systemd would otherwise read as specifiers,
        # variables and word breaks.
        self.folder = os.path.join(self.tmp, "Music 100% $HOME")
        os.mkdir(self.folder)
        os.chmod(self.folder, 0o755)
        self.exe = os.path.join(self.folder, "tolvane")
        shutil.copy(BINARY, self.exe)
        # What an earlier run as root left behind.
        with open(os.path.join(self.folder, "qmmusic.ini"), "w") as f:
            f.write("[Main]\nStreamActive=0\n")
        os.mkdir(os.path.join(self.folder, "logs"))
        with open(os.path.join(self.folder, "logs", "old.log"), "w") as f:
            f.write("x\n")

    def tearDown(self):
        for path in reversed(self.mounted):
            subprocess.run(["umount", "-l", path], timeout=RUN_TIMEOUT_S)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_program(self, *args, user=None):
        cmd = [self.exe, *args]
        if user is not None:
            cmd = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", *cmd]
        return subprocess.run(cmd, cwd="/", capture_output=True, text=True, timeout=RUN_TIMEOUT_S)

    def owner(self, path):
        return pwd.getpwuid(os.lstat(path).st_uid).pw_name

    def check_installed(self, created=True):
        user = pwd.getpwnam("tolvane")
        self.assertLess(user.pw_uid, 1000)  # a system user
        if created:  # an existing user keeps its own settings
            self.assertEqual(user.pw_shell, "/usr/sbin/nologin")
        self.assertIn("audio", user_groups("tolvane"))
        with open(UNIT) as f:
            values = unit_values(f.read())
        self.assertEqual(values["Description"], "Quillmark Background Music Service")
        self.assertEqual(values["Type"], "simple")
        self.assertEqual(exec_start_path(values["ExecStart"]), self.exe)
        self.assertEqual(values["WorkingDirectory"].replace("%%", "%"), self.folder + "/")
        self.assertEqual(values["User"], "tolvane")
        self.assertEqual(values["SupplementaryGroups"], "audio")
        self.assertEqual(values["Restart"], "on-failure")
        self.assertEqual(values["WantedBy"], "multi-user.target")
        # The service owns what it writes; the program file stays root's.
        for path in ("", "qmmusic.ini", "logs", "logs/old.log"):
            self.assertEqual(self.owner(os.path.join(self.folder, path)), "tolvane", path)
        self.assertEqual(self.owner(self.exe), "root")

    def test_install_creates_user_unit_and_ownership(self):
        self.assertRaises(KeyError, pwd.getpwnam, "tolvane")
        r = self.run_program("--install")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Service installed successfully", r.stdout)
        self.check_installed()

        # Again, with the user there: same result, still one user.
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

    def test_existing_user_joins_the_audio_group(self):
        subprocess.run(["useradd", "--system", "--no-create-home", "tolvane"], check=True,
                       timeout=RUN_TIMEOUT_S)
        self.assertNotIn("audio", user_groups("tolvane"))
        r = self.run_program("--install")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_installed(created=False)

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
    if os.geteuid() != 0:
        print("needs root: skipped")
        return 77
    if os.environ.get("TOLVANE_IN_MOUNTNS") != "1":
        env = dict(os.environ, TOLVANE_IN_MOUNTNS="1")
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "--",
                               sys.executable, *sys.argv], env=env).returncode
    BINARY = os.path.abspath(sys.argv[1])
    prog = unittest.main(argv=[sys.argv[0]], exit=False)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
