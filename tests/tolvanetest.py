"""Helpers shared by the scripts that run the real programs (tests and measuring scripts).

Standard library only. A script finds this module by putting the tests/ folder first on
sys.path:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import tolvanetest  # noqa: E402
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

TESTS = os.path.dirname(os.path.abspath(__file__))
NETNS = os.path.join(TESTS, "netns-run.sh")
PULSE_SERVER = os.path.join(TESTS, "pulse-server.py")

CONTROL_PORT = 17551
WELCOME = (b'<VXSERVER><VXOBJECT NAME="WELCOME"></VXOBJECT><VXCOMMAND NAME="WELCOME"></VXCOMMAND>'
           b'<VERSION NUMBER="3.0" ID="VXSNDCRD"></VERSION></VXSERVER>\r\n')
GET_CONFIG = (b'<VXAPPCLIENT><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND NAME="GETCONFIGSETTINGS">'
              b'</VXCOMMAND></VXAPPCLIENT>\r\n')

# A log line: "yyyy-mm-dd hh:mm:ss message".
STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$")


def wait_for(predicate, timeout=10.0, interval=0.05):
    """Polls predicate until it holds or timeout seconds pass; the last answer is returned.
    Guards against hangs only; nothing here measures time."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


# -- the service in a folder of its own ----------------------------------------------------
def favour_this_thread():
    """Raises the calling thread to the nice level of a desktop's sound server (-11), for a
    thread that stands in for sound hardware (a writer feeding a pipe source at a device's
    rate): hardware does not stall while other tests load the machine. Without the right to
    raise it, the thread stays as it is."""
    try:
        os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), -11)
    except OSError:
        pass


def settings_text(values, section="Main"):
    """A settings file with one section holding values (a dict, in its order)."""
    return "[%s]\n" % section + "".join("%s=%s\n" % kv for kv in values.items())


def stream_settings(group, port, **overrides):
    """[Main] values of a G.711 stream of the test sound server's 8000 Hz monitor to group:port
    through the loopback interface, streaming on; overrides replace or add keys."""
    values = {
        "StreamActive": 1, "MulticastIP": group, "MulticastPort": port,
        "InterfaceIP": "127.0.0.1", "TTL": 1, "AudioFilter": "afNone", "PacketSize": 160,
        "Amplification": 100, "AudioFormat": 0,
        "DeviceName": os.environ["TOLVANE_TEST_MONITOR_8000"],
    }
    values.update(overrides)
    return values


def log_text(folder):
    """All of the program's log files below folder/logs, oldest first ("" when none)."""
    logs = os.path.join(folder, "logs")
    if not os.path.isdir(logs):
        return ""
    names = sorted(n for n in os.listdir(logs) if n.endswith(".log"))
    out = ""
    for name in names:
        with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
            out += f.read()
    return out


def log_messages(folder):
    """The messages of the stamped lines of the log files below folder/logs, in order."""
    return [m.group(1) for m in map(STAMP.match, log_text(folder).splitlines()) if m]


class ServiceFolder:
    """A copy of the `tolvane` program in a temporary folder, with its settings file and log
    files there, and at most one running process of it started through start()."""

    def __init__(self, binary, prefix="tolvane-svc-"):
        self.path = tempfile.mkdtemp(prefix=prefix)
        self.exe = os.path.join(self.path, "tolvane")
        self.ini = os.path.join(self.path, "qmmusic.ini")
        shutil.copy(binary, self.exe)
        self.proc = None

    def write_settings(self, text):
        with open(self.ini, "w") as f:
            f.write(text)

    def settings(self):
        with open(self.ini) as f:
            return f.read()

    def log_text(self):
        return log_text(self.path)

    def messages(self):
        return log_messages(self.path)

    def start(self, env=None, cwd="/"):
        """Starts the program, its output discarded."""
        self.proc = subprocess.Popen([self.exe], cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        return self.proc

    def stop(self, timeout=20):
        """Ends the program with SIGTERM as systemd does; returns its exit code, None when it
        had to be killed (or never ran)."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return None
        return self.proc.returncode if self.proc else None

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def remove(self):
        self.stop()
        shutil.rmtree(self.path, ignore_errors=True)


def private_mounts_as_root():
    """Exit code for a test script that changes mounts (77, skipped, when not root), after running
    it again in a private mount namespace; None when it already runs in one."""
    if os.geteuid() != 0:
        print("needs root: skipped")
        return 77
    if os.environ.get("TOLVANE_IN_MOUNTNS") == "1":
        return None
    env = dict(os.environ, TOLVANE_IN_MOUNTNS="1")
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "--",
                           sys.executable, *sys.argv], env=env).returncode


class SyslogCatcher:
    """What programs write to syslog: a datagram socket of the test's own stands at /dev/log
    for the programs started through prefix(), each in a private mount namespace with a /dev
    of its own (a tmpfs holding the host's null, zero, full, random, urandom and tty, its shm
    and pts, and the catcher's socket as log). The host's /dev stays untouched. Needs root."""

    SETUP = r"""
set -e
old="$1"; log="$2"; shift 2
mount --rbind /dev "$old"
mount -t tmpfs -o mode=755 tmpfs /dev
for n in null zero full random urandom tty; do
  touch "/dev/$n"; mount --bind "$old/$n" "/dev/$n"
done
mkdir /dev/shm /dev/pts
mount --rbind "$old/shm" /dev/shm
mount --rbind "$old/pts" /dev/pts
ln -s /proc/self/fd /dev/fd
touch /dev/log
mount --bind "$log" /dev/log
umount -l "$old"
exec "$@"
"""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="tolvane-syslog-")
        self.path = os.path.join(self.folder, "log")
        os.mkdir(os.path.join(self.folder, "dev"))
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o666)  # programs of other users write to it too
        self.sock.settimeout(0.1)
        self.lines = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            with self.lock:
                self.lines.append(data.decode("utf-8", "replace"))

    def prefix(self):
        """Command prefix that runs a program with this catcher as its syslog."""
        return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", self.SETUP, "sh",
                os.path.join(self.folder, "dev"), self.path]

    def messages(self, ident="Quillmark Music Service"):
        """The texts of the lines of ident, in order ("<30>Dec 13 08:00:00 ident[pid]: text")."""
        with self.lock:
            lines = list(self.lines)
        out = []
        for line in lines:
            m = re.match(r"^<\d+>.*? %s\[\d+\]: (.*)$" % re.escape(ident), line, re.S)
            if m:
                out.append(m.group(1))
        return out

    def close(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def ordinary_user(name):
    """(uid, gid) of the local user name, made as a system user without a home when missing
    (the tests run as root)."""
    import pwd
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        entry = pwd.getpwnam(name)  # made here, or by a test running at the same time
    return entry.pw_uid, entry.pw_gid


def as_user(uid, gid):
    """Command prefix that runs a program as uid:gid with no supplementary groups."""
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "--"]


def cpu_seconds(pid):
    """User plus system CPU time of a running process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# -- the sound server ----------------------------------------------------------------------
def pulse_objects(kind, env=None):
    """The objects `pactl list KIND` prints (sources, source-outputs, ...), each a dict of its
    "Key: value" lines, its properties under "properties" and its heading ("Source #3") under
    "heading". Read from pactl's text (its JSON cannot carry names outside ASCII)."""
    text = subprocess.run(["pactl", "list", kind], env=env, capture_output=True, text=True,
                          check=True, timeout=30).stdout
    objects = []
    for line in text.splitlines():
        if line and not line[0].isspace():
            objects.append({"heading": line, "properties": {}})
            continue
        if not objects:
            continue
        item = line.strip()
        key, sep, value = item.partition(" = ")
        if sep and value.startswith('"'):
            objects[-1]["properties"][key] = value[1:-1]
            continue
        key, sep, value = item.partition(": ")
        if sep:
            objects[-1].setdefault(key, value)
    return objects


def captured_source(pid, env=None):
    """Name of the source that the process pid records from; None when it records nothing."""
    outputs = [o for o in pulse_objects("source-outputs", env)
               if o["properties"].get("application.process.id") == str(pid)]
    if not outputs:
        return None
    for source in pulse_objects("sources", env):
        if source["heading"] == "Source #" + outputs[0].get("Source", ""):
            return source.get("Name")
    return None


# -- the control protocol ------------------------------------------------------------------
class ControlClient:
    """One connection to the control server: lines in, lines out (CR LF ended)."""

    def __init__(self, port=CONTROL_PORT, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.file = self.sock.makefile("rb")

    def line(self):
        return self.file.readline()

    def exchange(self, request):
        self.sock.sendall(request)
        return self.line()

    def close(self):
        self.file.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def stream_state(timeout=5):
    """The STREAMSTATE of the service's configuration reply ("Off", "Streaming", "Waiting"),
    None when the service does not answer."""
    try:
        with ControlClient(timeout=timeout) as c:
            c.line()  # welcome
            reply = c.exchange(GET_CONFIG)
    except OSError:
        return None
    m = re.search(rb' STREAMSTATE="(\w+)"', reply)
    return m.group(1).decode() if m else None


# -- RTP on the wire -----------------------------------------------------------------------
SO_TIMESTAMPNS = 35  # Linux <asm/socket.h>; also the control message's type


def stamp_arrivals(sock):
    """Has the kernel stamp each datagram's arrival (wall clock), read by recv_stamped: the
    receiving thread's own scheduling then does not count. Returns sock."""
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    return sock


def recv_stamped(sock, size=4096):
    """(bytes, sender, kernel arrival in ns of the wall clock, or None) of the next datagram of
    a socket set up with stamp_arrivals."""
    data, ancillary, _flags, sender = sock.recvmsg(size, socket.CMSG_SPACE(16))
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack("qq", value[:16])
            return data, sender, sec * 1000000000 + nsec
    return data, sender, None


def udp_socket(port, group=None):
    """A datagram socket on port of every address, joined to group when one is given."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", port))
    if group:
        mreq = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("0.0.0.0"))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    return sock


class Receiver:
    """Collects datagrams of a socket in a thread. Each entry is what read() returns:
    (arrival monotonic, bytes) here; subclasses add what they read besides."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(0.2)
        self.packets = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def read(self):
        data = self.sock.recv(4096)
        return time.monotonic(), data

    def run(self):
        while self.running:
            try:
                entry = self.read()
            except socket.timeout:
                continue
            except OSError:
                break
            with self.lock:
                self.packets.append(entry)

    def count(self):
        with self.lock:
            return len(self.packets)

    def snapshot(self):
        with self.lock:
            return list(self.packets)

    def close(self):
        self.running = False
        self.thread.join(timeout=5)
        self.sock.close()


# -- audio ---------------------------------------------------------------------------------
def tone_frequency(samples, rate):
    """Frequency from rising zero crossings."""
    first = last = None
    crossings = 0
    for i in range(1, len(samples)):
        if samples[i - 1] < 0 <= samples[i]:
            if first is None:
                first = i
            last = i
            crossings += 1
    if crossings < 2:
        return 0.0
    return (crossings - 1) * rate / (last - first)


def ulaw_to_linear(b):
    """16-bit sample of one G.711 mu-law code."""
    b = ~b & 0xFF
    sign, exponent, mantissa = b & 0x80, (b >> 4) & 7, b & 0x0F
    value = (((mantissa << 3) + 0x84) << exponent) - 0x84
    return -value if sign else value


def sdp(port, payload_type, rtpmap, address):
    """A session description of one RTP audio stream to address (with /TTL when multicast)."""
    return ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=tolvane\r\nc=IN IP4 %s\r\nt=0 0\r\n"
            "m=audio %d RTP/AVP %d\r\na=rtpmap:%d %s\r\n" % (address, port, payload_type,
                                                           payload_type, rtpmap))


class SdpDecoder:
    """ffmpeg receiving the RTP stream an SDP text describes and decoding the first two seconds
    to 16-bit samples of `channels` channels at rate, started at once; finish() collects the
    result."""

    def __init__(self, sdp_text, rate, channels=1):
        self.folder = tempfile.mkdtemp(prefix="tolvane-ffmpeg-")
        sdp_path = os.path.join(self.folder, "stream.sdp")
        with open(sdp_path, "w") as f:
            f.write(sdp_text)
        self.out = os.path.join(self.folder, "out.raw")
        self.proc = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
             "-protocol_whitelist", "file,udp,rtp", "-i", sdp_path, "-t", "2",
             "-f", "s16le", "-ac", str(channels), "-ar", str(rate), "-y", self.out],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def finish(self, timeout=30):
        """Waits for ffmpeg (killed after timeout); returns (samples, its error output)."""
        try:
            _o, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _o, err = self.proc.communicate()
        with open(self.out, "rb") as f:
            data = f.read()
        samples = struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2])
        return samples, err

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()
        shutil.rmtree(self.folder, ignore_errors=True)


class FfmpegDecoder(SdpDecoder):
    """The same for a stream of one payload type to port at address, decoded to mono."""

    def __init__(self, port, payload_type, rtpmap, address, rate):
        super().__init__(sdp(port, payload_type, rtpmap, address), rate)


# -- figures -------------------------------------------------------------------------------
def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


# -- settings through the control port -----------------------------------------------------
UPDATE_NAMES = ("MULTICASTIP", "MULTICASTPORT", "INTERFACEIP", "TTL", "AUDIOFILTER", "PACKETSIZE",
                "STREAMACTIVE", "AUDIOINPUT", "AMPLIFICATION", "AUDIOFORMAT", "DEVICENAME")
STATUS_OK = b'<STATUS OSTATUS="0"></STATUS>'
STATUS_INVALID = b'CODE="-1001"'
STATUS_UNABLE = b'CODE="-1002"'


def update_request(values, raw=()):
    """An UPDATESETTINGS request line of the eleven values (a dict by parameter name, in any
    order). Values are escaped, except those named in raw, which go into the line as they
    stand (for character references the service must resolve itself)."""
    def attr(name):
        v = str(values[name])
        if name not in raw:
            v = (v.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
                 .replace('"', "&quot;"))
        return '%s="%s"' % (name, v)
    return ('<VXAPPCLIENT><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND NAME="UPDATESETTINGS">'
            '</VXCOMMAND><PARAMETERS %s></PARAMETERS></VXAPPCLIENT>\r\n'
            % " ".join(attr(n) for n in UPDATE_NAMES)).encode()


def config_values(reply):
    """The attributes of a GETCONFIGSETTINGS reply line's REPLY element, as a dict."""
    import xml.etree.ElementTree as ET
    root = ET.fromstring(reply.decode("utf-8", "replace").strip())
    return dict(root.find("REPLY").attrib)


def wait_for_control_port(proc, timeout=20.0):
    """Waits until the service at proc answers with its welcome line; False when it ended or
    did not answer in time."""
    def answers():
        if proc.poll() is not None:
            return True
        try:
            with ControlClient(timeout=2) as c:
                return c.line() == WELCOME
        except OSError:
            return False
    return wait_for(answers, timeout) and proc.poll() is None


def ini_values(text, section="Main"):
    """Key=value pairs of one section of a settings file's text, in order."""
    values, current = {}, None
    for line in text.splitlines():
        s = line.strip()
        if s.startswith("[") and "]" in s:
            current = s[1:s.index("]")].strip()
        elif current == section and "=" in line:
            k, v = line.split("=", 1)
            values[k.strip()] = v.strip()
    return values
