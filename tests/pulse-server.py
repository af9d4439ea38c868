#!/usr/bin/env python3
"""A private PulseAudio server for one test.

Command line:  pulse-server.py [--sink NAME:RATE:DESCRIPTION[:TONE_HZ]]... [--no-tone]
                               [--default NAME] [--block-msec MS] -- COMMAND [ARGS...]

Starts a PulseAudio server of its own (runtime folder, state folder and socket in a fresh
temporary folder, so tests can run side by side), loads one mono s16le null sink per --sink
(default: two sinks, 8000 Hz and 44100 Hz) and plays a sine tone into each, runs COMMAND with
the environment pointing at the server, then stops the server and removes the folder. The exit
code is COMMAND's.

COMMAND sees these variables besides the PulseAudio ones (PULSE_SERVER, PULSE_RUNTIME_PATH,
XDG_RUNTIME_DIR):
  TOLVANE_TEST_PULSE_DIR                the temporary folder
  TOLVANE_TEST_SINKS                    "name|rate|description|monitor description|tone" per
                                        sink, separated by ";"
  TOLVANE_TEST_MONITOR_8000, ..._44100  the monitor description of the first sink at that rate
  TOLVANE_TEST_TONE_8000, ..._44100     its tone in Hz (0 = silence)

From Python the same is available as a context manager:
    spec = importlib.util.spec_from_file_location("pulse_server", path_of_this_file)
    ...
    with PulseServer() as ps:   # ps.env: the environment for programs that use the server
        ...
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEFAULT_SINKS = [
    ("tolvane_test_8k", 8000, "Tolvane Test 8k", 1000),
    ("tolvane_test_44k", 44100, "Tolvane Test 44k", 1000),
]
START_TIMEOUT_S = 15.0
STOP_TIMEOUT_S = 5.0
BLOCK_MSEC = 5  # render block of the sinks (see pin_latency)


class PulseError(RuntimeError):
    pass


class PulseServer:
    """Starts on __enter__, stops and cleans up on __exit__."""

    def __init__(self, sinks=None, tone=True, default_sink=None, daemon_conf="", block_msec=BLOCK_MSEC,
                 high_priority=False):
        """daemon_conf: lines for the server's daemon.conf (for example "rlimit-nofile = 4096"
        for a server of many sinks: each takes a few descriptors, and the server allows itself
        256 by default). high_priority: the server runs at the nice level a desktop's PulseAudio
        takes (-11), for tests that judge timing while other tests load the machine (a sound
        card does not stall with the machine; the server standing in for it should not either)."""
        self.sinks = list(DEFAULT_SINKS if sinks is None else sinks)
        self.daemon_conf = daemon_conf
        self.tone = tone
        self.default_sink = default_sink
        self.block_msec = block_msec
        self.high_priority = high_priority
        self.dir = None
        self.proc = None
        self.env = None
        self.sine_modules = {}
        self.pins = []

    # -- life cycle -------------------------------------------------------------------------
    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="tolvane-pulse-")
        runtime = os.path.join(self.dir, "pulse")
        os.makedirs(runtime, mode=0o700)
        if self.daemon_conf:
            conf = os.path.join(self.dir, ".config", "pulse")  # XDG_CONFIG_HOME's, see _environment
            os.makedirs(conf)
            with open(os.path.join(conf, "daemon.conf"), "w") as f:
                f.write(self.daemon_conf + "\n")
        self.launch(runtime)
        env = self.env
        env["TOLVANE_TEST_PULSE_DIR"] = self.dir
        described = [(name, rate, desc, "Monitor of " + desc, tone if self.tone else 0)
                     for name, rate, desc, tone in self.sinks]
        env["TOLVANE_TEST_SINKS"] = ";".join("|".join(str(x) for x in s) for s in described)
        for name, rate, desc, mon, tone in described:
            env.setdefault("TOLVANE_TEST_MONITOR_%d" % rate, mon)
            env.setdefault("TOLVANE_TEST_TONE_%d" % rate, str(tone))
        return self

    def launch(self, runtime):
        """Starts the server in the folder of this object and sets up its sinks."""
        if self.env is not None:  # started again: the same environment
            env = self.env
        else:
            env = self._environment(runtime)
        self.log_path = os.path.join(self.dir, "pulseaudio.log")
        cmd = [
            "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
            "--use-pid-file=no", "--realtime=no",
            "--high-priority=yes" if self.high_priority else "--high-priority=no",
            "--disallow-exit=no", "--log-level=notice",
            "--log-target=file:" + self.log_path,
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" +
            os.path.join(runtime, "native"),
        ]
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        self.env = env
        self._wait_ready()

    def _environment(self, runtime):
        env = dict(os.environ)
        env.update({
            "HOME": self.dir,  # the server keeps its state in ~/.config/pulse
            "XDG_RUNTIME_DIR": self.dir,
            "XDG_CONFIG_HOME": os.path.join(self.dir, ".config"),
            "PULSE_RUNTIME_PATH": runtime,
            "PULSE_STATE_PATH": os.path.join(self.dir, "state"),
            "PULSE_SERVER": "unix:" + os.path.join(runtime, "native"),
        })
        env.pop("PULSE_SINK", None)
        env.pop("PULSE_SOURCE", None)
        return env

    def _wait_ready(self):
        env = self.env
        deadline = time.monotonic() + START_TIMEOUT_S
        while True:
            if self.proc.poll() is not None:
                raise PulseError("pulseaudio ended at start:\n" + self.log_tail())
            r = subprocess.run(["pactl", "info"], env=env, capture_output=True, timeout=5)
            if r.returncode == 0:
                break
            if time.monotonic() > deadline:
                raise PulseError("pulseaudio did not answer:\n" + self.log_tail())
            time.sleep(0.05)

        for sink in self.sinks:
            self.load_null_sink(sink)
        # Streams that were not routed by the user follow the default sink when it changes, so
        # the default is fixed before any tone or recorder is connected.
        default = self.default_sink or (self.sinks[0][0] if self.sinks else None)
        if default:
            self.pactl("set-default-sink", default)
            self.pactl("set-default-source", default + ".monitor")
        for name, _rate, _desc, tone in self.sinks:
            if self.tone and tone:
                self.set_tone(name, tone)
        self.pin_latency(self.sinks)

    def load_null_sink(self, sink):
        name, rate, desc, _tone = sink
        return self.pactl("load-module", "module-null-sink", "sink_name=" + name,
                          "rate=%d" % rate, "channels=1", "format=s16le",
                          "sink_properties=\"device.description='%s'\"" % desc)

    # -- faults -----------------------------------------------------------------------------
    def kill_server(self):
        """Ends the server with SIGKILL (its socket stays behind, as after a crash)."""
        self.stop_pins()
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=STOP_TIMEOUT_S)
        self.sine_modules = {}

    def restart_server(self):
        """Starts the server again in the same folder with the same sinks and tones."""
        self.launch(os.path.join(self.dir, "pulse"))

    def unload_sink(self, name):
        """Removes a sink (and so its monitor source) with its tone."""
        for line in self.pactl("list", "short", "modules").splitlines():
            fields = line.split("\t")
            if (len(fields) > 2 and fields[1] == "module-null-sink"
                    and "sink_name=%s " % name in fields[2] + " "):
                self.pactl("unload-module", fields[0])
        old = self.sine_modules.pop(name, None)
        if old is not None:
            subprocess.run(["pactl", "unload-module", old], env=self.env, capture_output=True,
                           timeout=10)

    def pipe_source(self, name, description, sample_format, rate, channels):
        """Loads a pipe source (module-pipe-source) that users see as description; returns the
        path of its pipe, which a writer feeds at the device's rate."""
        pipe = os.path.join(self.dir, name + ".pipe")
        self.pactl("load-module", "module-pipe-source", "source_name=" + name, "file=" + pipe,
                   "format=" + sample_format, "rate=%d" % rate, "channels=%d" % channels,
                   "source_properties=\"device.description='%s'\"" % description)
        return pipe

    def reload_sink(self, name):
        """Loads a sink removed by unload_sink again, as the default, with its tone."""
        sink = next(s for s in self.sinks if s[0] == name)
        self.load_null_sink(sink)
        self.pactl("set-default-sink", name)
        self.pactl("set-default-source", name + ".monitor")
        if self.tone and sink[3]:
            self.set_tone(name, sink[3])
        self.pin_latency([sink])

    def stop_pins(self):
        for pin in self.pins:
            if pin.poll() is None:
                pin.terminate()
                try:
                    pin.wait(timeout=STOP_TIMEOUT_S)
                except subprocess.TimeoutExpired:
                    pin.kill()
                    pin.wait(timeout=STOP_TIMEOUT_S)
        self.pins = []

    def stop(self):
        self.stop_pins()
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(timeout=STOP_TIMEOUT_S)
        self.proc = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    # -- helpers ----------------------------------------------------------------------------
    def pin_latency(self, sinks):
        """Keeps every sink on short render blocks (block_msec) for the whole test.

        An idle null sink renders in blocks of up to 2 s, and a new recording stream on its
        monitor waits for the running block to end before its first data. A low-latency
        recorder on each monitor keeps the blocks short; suspending and resuming the sink once
        makes that take effect at once instead of after the first long block. Every block
        reaches a recording stream as one delivery, so the block length sets how often the
        server wakes its recording clients.
        """
        self.pins = [p for p in self.pins if p.poll() is None]
        before = len(self.pins)
        for name, rate, _desc, _tone in sinks:
            self.pins.append(subprocess.Popen(
                ["parec", "--latency-msec=%d" % self.block_msec, "--raw", "--format=s16le", "--channels=1",
                 "--rate=%d" % rate, "-d", name + ".monitor"],
                env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + START_TIMEOUT_S
        while (len(self.pactl("list", "short", "source-outputs").splitlines())
               < before + len(sinks)):
            if time.monotonic() > deadline or any(p.poll() is not None for p in self.pins):
                raise PulseError("the latency recorders did not connect")
            time.sleep(0.02)
        for name, _rate, _desc, _tone in sinks:
            self.pactl("suspend-sink", name, "1")
            self.pactl("suspend-sink", name, "0")

    def pactl(self, *args):
        r = subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True,
                           timeout=10)
        if r.returncode != 0:
            raise PulseError("pactl %s failed: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout.strip()

    def set_tone(self, sink, hz):
        """Plays a sine of hz into sink (replacing its earlier tone); 0 = silence."""
        old = self.sine_modules.pop(sink, None)
        if old is not None:
            self.pactl("unload-module", old)
        if hz:
            self.sine_modules[sink] = self.pactl("load-module", "module-sine",
                                                 "sink=" + sink, "frequency=%d" % hz)

    def log_tail(self, lines=30):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return "(no log)"


def parse_sink(text):
    parts = text.split(":")
    if len(parts) not in (3, 4):
        raise argparse.ArgumentTypeError("sink is NAME:RATE:DESCRIPTION[:TONE_HZ]")
    tone = int(parts[3]) if len(parts) == 4 else 1000
    return (parts[0], int(parts[1]), parts[2], tone)


def main(argv):
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    split = argv.index("--")
    ap = argparse.ArgumentParser(prog="pulse-server.py")
    ap.add_argument("--sink", action="append", type=parse_sink)
    ap.add_argument("--no-tone", action="store_true")
    ap.add_argument("--default")
    ap.add_argument("--block-msec", type=int, default=BLOCK_MSEC)
    opts = ap.parse_args(argv[:split])
    command = argv[split + 1:]
    if not command:
        print("pulse-server.py: no command given", file=sys.stderr)
        return 2
    with PulseServer(opts.sink, not opts.no_tone, opts.default, block_msec=opts.block_msec) as ps:
        proc = subprocess.Popen(command, env=ps.env)
        try:
            return proc.wait()
        except KeyboardInterrupt:
            proc.terminate()
            return proc.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
