#!/usr/bin/env python3
"""How often the service wakes up and how much CPU it takes, beside ffmpeg doing the same job,
and how quickly it restarts its stream and stops.

    wakeups.py TOLVANE_BINARY [--seconds 10] [--restarts 10] [--stops 5] [--threads]
                              [--block-msec 10]        (0 skips a measurement)

Runs itself inside a private network namespace (tests/netns-run.sh) with a private PulseAudio
server (tests/pulse-server.py); nothing leaves the namespace. The server's sinks render in
blocks of --block-msec, each block one delivery to every recording client: 10 ms is what the
service's own 10 ms fragments ask of a source it has to itself (the tests use 5 ms, which
wakes every recording client twice as often).

Figures, each measured in this one run:
  * wake-ups: context switches (voluntary + involuntary) of all threads of a process per
    second, from /proc/<pid>/task/*/status, the voluntary ones (a thread going to sleep) in
    brackets, and CPU (utime + stime) as a share of one core, over --seconds:
      - the service with streaming switched off;
      - the service streaming G.711 (mu-law, 20 ms packets, RTP to 127.0.0.1) beside
        `ffmpeg -re` doing the same in the same seconds: the same PulseAudio source (the 8000 Hz
        test sink's monitor, read in 10 ms fragments as the service reads it), pcm_mulaw in
        packets of 160 samples, RTP to 127.0.0.1;
      - the same for MP3 (128 kbit/s mono 44100 Hz, libmp3lame in both, MPEG audio RTP with
        one frame per packet);
    --threads adds the figures of each thread (by thread id and name);
  * restart: from the reply to an UPDATESETTINGS that changes a setting to the first packet of
    the new stream (a new RTP source), --restarts times: median and max;
  * stop: from SIGTERM to the end of the process while it streams G.711, --stops times.
"""
import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import tolvanetest  # noqa: E402
from tolvanetest import (NETNS, PULSE_SERVER, ControlClient, ServiceFolder,  # noqa: E402
                         cpu_seconds, settings_text, update_request, wait_for_control_port)

# Goals.
IDLE_WAKEUPS = 2.0        # per second, streaming off
G711_WAKEUPS = 150.0      # per second, streaming G.711 (and fewer than ffmpeg)
RESTART_MEDIAN_MS = 50.0
STOP_MS = 100.0


# -- helpers ---------------------------------------------------------------------------------
def wait_for(predicate, timeout):
    return tolvanetest.wait_for(predicate, timeout, interval=0.01)


def thread_switches(pid):
    """{thread id: (name, (voluntary, involuntary) context switches so far)} of a running
    process."""
    out = {}
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open(os.path.join(task, tid, "status")) as f:
                status = f.read()
        except OSError:
            continue  # the thread ended meanwhile
        fields = dict(l.split(":", 1) for l in status.splitlines() if ":" in l)
        switches = (int(fields["voluntary_ctxt_switches"]),
                    int(fields["nonvoluntary_ctxt_switches"]))
        out[int(tid)] = (fields["Name"].strip(), switches)
    return out


class Sample:
    """Context switches and CPU of one process over a stretch of time."""

    def __init__(self, pid):
        self.pid = pid
        self.threads0 = thread_switches(pid)
        self.cpu0 = cpu_seconds(pid)
        self.t0 = time.monotonic()

    def finish(self):
        self.threads1 = thread_switches(self.pid)
        self.cpu1 = cpu_seconds(self.pid)
        self.t1 = time.monotonic()
        return self

    @property
    def seconds(self):
        return self.t1 - self.t0

    def per_thread(self):
        """[(tid, name, voluntary per second, involuntary per second)]: threads alive at the
        end (a new thread counts from zero)."""
        rows = []
        for tid, (name, (v1, n1)) in sorted(self.threads1.items()):
            v0, n0 = self.threads0.get(tid, (name, (0, 0)))[1]
            rows.append((tid, name, (v1 - v0) / self.seconds, (n1 - n0) / self.seconds))
        return rows

    @property
    def wakeups(self):
        """Context switches per second of all threads, voluntary and involuntary (those of a
        thread that ended meanwhile are lost, so a stretch in steady state is what this is
        meant for)."""
        return sum(v + n for _tid, _name, v, n in self.per_thread())

    @property
    def voluntary(self):
        """Voluntary context switches per second: the times a thread went to sleep."""
        return sum(v for _tid, _name, v, _n in self.per_thread())

    @property
    def cpu_percent(self):
        return (self.cpu1 - self.cpu0) / self.seconds * 100.0


def measure(pids, seconds):
    samples = [Sample(pid) for pid in pids]
    time.sleep(seconds)
    return [s.finish() for s in samples]


class Receiver(tolvanetest.Receiver):
    """Datagrams on 127.0.0.1:port."""

    def __init__(self, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sock.bind(("127.0.0.1", port))
        super().__init__(sock)


def sink(rate):
    """(name, monitor description) of the test sound server's sink at rate."""
    for entry in os.environ["TOLVANE_TEST_SINKS"].split(";"):
        name, sink_rate, _desc, monitor, _tone = entry.split("|")
        if int(sink_rate) == rate:
            return name, monitor
    raise RuntimeError("no test sink at %d Hz" % rate)


def stream_values(port, audio_format=0, rate=8000, active=1):
    return {"StreamActive": active, "MulticastIP": "127.0.0.1", "MulticastPort": port,
            "InterfaceIP": "127.0.0.1", "TTL": 1, "AudioFilter": "afNone", "PacketSize": 160,
            "Amplification": 100, "AudioFormat": audio_format, "DeviceName": sink(rate)[1]}


def start_service(binary, values):
    svc = ServiceFolder(binary, "tolvane-wakeups-")
    svc.write_settings(settings_text(values))
    svc.start()
    if not wait_for_control_port(svc.proc):
        svc.remove()
        raise RuntimeError("the service did not start")
    return svc


def reference_sender(port, rate, codec_args, packet_size):
    """ffmpeg -re capturing the test sink's monitor as the service does (mono s16le, 10 ms
    fragments) and sending RTP datagrams of at most packet_size bytes to 127.0.0.1:port."""
    name, _monitor = sink(rate)
    chunk = rate // 50 * 2
    return subprocess.Popen(
        ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
         "-f", "pulse", "-sample_rate", str(rate), "-channels", "1",
         "-frame_size", str(chunk), "-fragment_size", str(chunk // 2),
         "-i", name + ".monitor"] + codec_args +
        ["-f", "rtp", "rtp://127.0.0.1:%d?pkt_size=%d" % (port, packet_size)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def line(name, value, goal="", ok=None):
    mark = "" if ok is None else ("  [met]" if ok else "  [MISSED]")
    print("  %-40s %-34s %s%s" % (name, value, ("goal: " + goal) if goal else "", mark))


def show_threads(label, sample):
    for tid, name, voluntary, involuntary in sample.per_thread():
        print("      %-10s thread %-7d %-16s %8.1f /s (%.1f voluntary, %.1f involuntary)"
              % (label, tid, name, voluntary + involuntary, voluntary, involuntary))


# -- measurements ----------------------------------------------------------------------------
def measure_idle(binary, seconds, threads):
    print("Streaming off, %d s" % seconds)
    svc = start_service(binary, stream_values(9890, active=0))
    try:
        time.sleep(1)  # start-up settles
        (s,) = measure([svc.proc.pid], seconds)
    finally:
        svc.remove()
    line("tolvane wake-ups (voluntary)", "%.1f (%.1f) /s" % (s.wakeups, s.voluntary),
         "at most %g /s" % IDLE_WAKEUPS, s.wakeups <= IDLE_WAKEUPS)
    line("tolvane CPU", "%.3f %% of a core" % s.cpu_percent)
    if threads:
        show_threads("tolvane", s)


def measure_streaming(binary, seconds, threads, fmt):
    if fmt == "G.711":
        # 160-sample frames: one 172-byte packet each, as the service sends.
        rate, audio_format, port, ref_port, packet_size = 8000, 0, 9892, 9894, 172
        codec = ["-af", "asetnsamples=n=160:p=0", "-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1"]
    else:
        # Datagrams too small for two frames: one frame (417 or 418 bytes) per packet.
        rate, audio_format, port, ref_port, packet_size = 44100, 4, 9896, 9898, 450
        codec = ["-c:a", "libmp3lame", "-b:a", "128k", "-ar", "44100", "-ac", "1"]
    print("Streaming %s, %d s, beside ffmpeg -re doing the same" % (fmt, seconds))
    rx, rx_ref = Receiver(port), Receiver(ref_port)
    ref = reference_sender(ref_port, rate, codec, packet_size)
    svc = None
    try:
        svc = start_service(binary, stream_values(port, audio_format, rate))
        if not wait_for(lambda: rx.count() > 0 and rx_ref.count() > 0, 20):
            print("  no packets (tolvane %d, ffmpeg %d)" % (rx.count(), rx_ref.count()))
            return
        time.sleep(2)  # both past their start
        n0, r0 = rx.count(), rx_ref.count()
        s, r = measure([svc.proc.pid, ref.pid], seconds)
        n1, r1 = rx.count(), rx_ref.count()
    finally:
        if svc:
            svc.remove()
        ref.terminate()
        ref.wait(timeout=10)
        rx.close()
        rx_ref.close()
    line("tolvane / ffmpeg packets", "%.1f / %.1f /s" % ((n1 - n0) / s.seconds,
                                                         (r1 - r0) / r.seconds))
    figures = "%.1f (%.1f) / %.1f (%.1f) /s" % (s.wakeups, s.voluntary, r.wakeups, r.voluntary)
    if fmt == "G.711":
        line("tolvane / ffmpeg wake-ups (voluntary)", figures,
             "at most %g /s and fewer than ffmpeg" % G711_WAKEUPS,
             s.wakeups <= G711_WAKEUPS and s.wakeups < r.wakeups)
    else:
        line("tolvane / ffmpeg wake-ups (voluntary)", figures)
    line("tolvane / ffmpeg CPU", "%.2f / %.2f %% of a core" % (s.cpu_percent, r.cpu_percent),
         "no more than ffmpeg", s.cpu_percent <= r.cpu_percent)
    if threads:
        show_threads("tolvane", s)
        show_threads("ffmpeg", r)


def measure_restart(binary, restarts):
    print("Restart, %d times: UPDATESETTINGS reply -> first packet of the new stream" % restarts)
    port = 9900
    rx = Receiver(port)
    values = stream_values(port)
    svc = start_service(binary, values)
    times = []
    try:
        if not wait_for(lambda: rx.count() > 10, 20):
            print("  the service sent nothing")
            return
        with ControlClient() as c:
            c.line()  # welcome
            for i in range(restarts):
                old = rx.snapshot()[-1][1][8:12]
                request = update_request({
                    "MULTICASTIP": "127.0.0.1", "MULTICASTPORT": port,
                    "INTERFACEIP": "127.0.0.1", "TTL": 1, "AUDIOFILTER": "NONE",
                    "PACKETSIZE": 160, "STREAMACTIVE": "True", "AUDIOINPUT": "",
                    "AMPLIFICATION": 100 if i % 2 else 90, "AUDIOFORMAT": 0,
                    "DEVICENAME": values["DeviceName"]})
                c.exchange(request)
                replied = time.monotonic()

                def new_packet():
                    return next((t for t, p in rx.snapshot()[-10:]
                                 if p[8:12] != old and t >= replied - 0.5), None)
                if not wait_for(lambda: new_packet() is not None, 10):
                    print("  restart %d: no new stream" % i)
                    continue
                times.append((new_packet() - replied) * 1000)
                time.sleep(0.5)
    finally:
        svc.remove()
        rx.close()
    if times:
        line("restart median / max", "%.1f / %.1f ms" % (statistics.median(times), max(times)),
             "median under %g ms" % RESTART_MEDIAN_MS, statistics.median(times) < RESTART_MEDIAN_MS)
        print("    each: " + ", ".join("%.0f" % t for t in times))


def measure_stop(binary, stops):
    print("Stop, %d times: SIGTERM while streaming G.711 -> end of the process" % stops)
    port = 9902
    times = []
    for i in range(stops):
        rx = Receiver(port)
        svc = start_service(binary, stream_values(port))
        try:
            if not wait_for(lambda: rx.count() > 10, 20):
                print("  stop %d: the service sent nothing" % i)
                continue
            time.sleep(0.3)
            sent = time.monotonic()
            svc.proc.send_signal(signal.SIGTERM)
            svc.proc.wait(timeout=20)
            times.append((time.monotonic() - sent) * 1000)
        finally:
            svc.remove()
            rx.close()
    if times:
        line("SIGTERM to exit median / max", "%.1f / %.1f ms" % (statistics.median(times), max(times)),
             "under %g ms" % STOP_MS, max(times) < STOP_MS)
        print("    each: " + ", ".join("%.0f" % t for t in times))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--restarts", type=int, default=10)
    ap.add_argument("--stops", type=int, default=5)
    ap.add_argument("--threads", action="store_true")
    ap.add_argument("--block-msec", type=int, default=10)
    args = ap.parse_args()
    if os.environ.get("TOLVANE_IN_NETNS") != "1" or "TOLVANE_TEST_PULSE_DIR" not in os.environ:
        os.execv(NETNS, [NETNS, sys.executable, PULSE_SERVER, "--block-msec", str(args.block_msec),
                         "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    binary = os.path.abspath(args.binary)
    print("Tolvane wake-ups, CPU, restart and stop (%d cores, load %.1f, %d ms render blocks)"
          % (os.cpu_count(), os.getloadavg()[0], args.block_msec))
    if args.seconds:
        measure_idle(binary, args.seconds, args.threads)
        measure_streaming(binary, args.seconds, args.threads, "G.711")
        measure_streaming(binary, args.seconds, args.threads, "MP3")
    if args.restarts:
        measure_restart(binary, args.restarts)
    if args.stops:
        measure_stop(binary, args.stops)
    return 0


if __name__ == "__main__":
    sys.exit(main())
