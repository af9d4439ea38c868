"""Real linuxptp peers for the network-clock tests: a second network namespace joined to the
test's own by a veth pair (where the grandmaster runs), and ptp4l processes with configurations
of their own (software time stamping; free_running, so no ptp4l adjusts the shared system
clock). The tests run as root inside their private network namespace (tests/netns-run.sh)."""
import os
import re
import signal
import subprocess

from tolvanetest import wait_for

PTP_CONFIG = """[global]
domainNumber {domain}
free_running 1
logAnnounceInterval 0
announceReceiptTimeout 2
tx_timestamp_timeout 50
uds_address {socket}
"""


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=30)


def pmc(socket_path, domain, command):
    """What pmc prints for one management command to the ptp4l at socket_path."""
    return subprocess.run(["pmc", "-u", "-b", "0", "-d", str(domain), "-s", socket_path, command],
                          capture_output=True, text=True, timeout=30).stdout


class PeerNamespace:
    """A network namespace held by a sleeping process, joined to this one by the veth pair
    here_if (address here, MAC here_mac when given) - far_if (address far)."""

    def __init__(self, here, far, here_if, far_if, here_mac=None):
        self.here_if = here_if
        self.holder = subprocess.Popen(["unshare", "-n", "--", "sleep", "3600"])
        wait_for(lambda: os.readlink("/proc/%d/ns/net" % self.holder.pid) !=
                 os.readlink("/proc/self/ns/net"), 10)
        pid = str(self.holder.pid)
        mac = ["address", here_mac] if here_mac else []
        run("ip", "link", "add", here_if, *mac, "type", "veth", "peer", "name", far_if, "netns", pid)
        run("ip", "addr", "add", here + "/24", "dev", here_if)
        run("ip", "link", "set", here_if, "up")
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", far + "/24", "dev", far_if],
                    ["ip", "link", "set", far_if, "up"]):
            run(*self.prefix(), *cmd)

    def prefix(self):
        """Command prefix that runs a program in the namespace."""
        return ["nsenter", "-t", str(self.holder.pid), "-n"]

    def close(self):
        self.holder.kill()
        self.holder.wait()
        subprocess.run(["ip", "link", "del", self.here_if], capture_output=True)


class Ptp4l:
    """One ptp4l with a configuration file of its own, its output in a file."""

    def __init__(self, folder, name, extra, interface, domain, prefix=(), group=None, umask=None):
        self.domain = domain
        self.socket = os.path.join(folder, name + ".sock")
        self.config = os.path.join(folder, name + ".cfg")
        self.output = os.path.join(folder, name + ".out")
        with open(self.config, "w") as f:
            f.write(PTP_CONFIG.format(domain=domain, socket=self.socket) + extra)
        cmd = list(prefix)
        if group is not None:
            # As the package's drop-in's Group= does: root, with the service's group as its own.
            cmd += ["setpriv", "--regid=%d" % group, "--clear-groups", "--"]
        cmd += ["ptp4l", "-f", self.config, "-i", interface, "-S", "-m"]
        self.log = open(self.output, "w")
        old = os.umask(umask) if umask is not None else None
        try:
            self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT)
        finally:
            if old is not None:
                os.umask(old)
        wait_for(lambda: os.path.exists(self.socket) or self.proc.poll() is not None, 10)

    def pmc(self, command, domain=None):
        return pmc(self.socket, self.domain if domain is None else domain, command)

    def grandmaster(self, domain=None):
        """The grandmaster identity its PARENT_DATA_SET names, as pmc reads it ("" when none)."""
        m = re.search(r"grandmasterIdentity\s+(\S+)", self.pmc("GET PARENT_DATA_SET", domain))
        return m.group(1) if m else ""

    def text(self):
        with open(self.output) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
