#!/usr/bin/env python3
"""Measures the streaming service and prints each figure beside its goal.

    stream_perf.py TOLVANE_BINARY [--probe CAPTURE_PROBE] [--seconds 60] [--mp3-seconds 30]
                   [--restarts 10] [--clock-seconds 120]        (0 skips a measurement)

Runs itself inside a private network namespace (tests/netns-run.sh) with a private PulseAudio
server (tests/pulse-server.py); nothing leaves the namespace.

Figures, each measured in this one run:
  * capture: intervals between the 20 ms chunks the capture layer hands over (with --probe);
  * pacing of a G.711 stream received on loopback, side by side with a reference sender that
    runs at the same time (ffmpeg -re sending 160-sample PCMU packets): inter-packet gaps
    (median, p99, max after the first second), RFC 3550 interarrival jitter, lost and
    reordered packets;
  * CPU (user+sys seconds per minute of audio) and resident memory of the service while it
    streams G.711 and MP3, beside ffmpeg doing the same encoding and pacing;
  * restart time: from the UPDATESETTINGS reply to the first packet of the new stream;
  * clock following (--clock-seconds, 0 to skip): a pipe source fed 0.2 % fast and then 0.2 %
    slow; the packet period on the receiver after the first 30 s beside the writer's period.
"""
import argparse
import functools
import importlib.util
import os
import socket
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import tolvanetest  # noqa: E402
from tolvanetest import (NETNS, PULSE_SERVER, ControlClient, ServiceFolder,  # noqa: E402
                         cpu_seconds, percentile, settings_text)



# -- helpers ---------------------------------------------------------------------------------
class Receiver(tolvanetest.Receiver):
    """Datagrams on 127.0.0.1:port: (arrival seconds, bytes, kernel arrival seconds)."""

    def __init__(self, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sock.bind(("127.0.0.1", port))
        super().__init__(tolvanetest.stamp_arrivals(sock))

    def read(self):
        data, _sender, stamp = tolvanetest.recv_stamped(self.sock)
        t = time.monotonic()
        return t, data, (t if stamp is None else stamp / 1e9)


def memory_kb(pid):
    rss = hwm = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return rss, hwm


def pacing(packets, clock_rate=8000, skip_s=1.0):
    """Gap statistics (ms) after the first skip_s seconds, jitter (ms), lost, reordered."""
    if len(packets) < 3:
        return None
    t0 = packets[0][2]
    arrivals = [(k, struct.unpack("!HI", p[2:8])) for _t, p, k in packets if len(p) >= 12]
    gaps = [(b[0] - a[0]) * 1000 for a, b in zip(arrivals, arrivals[1:]) if a[0] - t0 >= skip_s]
    jitter = 0.0
    for (ta, (_sa, tsa)), (tb, (_sb, tsb)) in zip(arrivals, arrivals[1:]):
        d = (tb - ta) * clock_rate - ((tsb - tsa) & 0xFFFFFFFF)
        jitter += (abs(d) - jitter) / 16.0
    seqs = [s for _t, (s, _ts) in arrivals]
    reordered = sum(1 for a, b in zip(seqs, seqs[1:]) if ((b - a) & 0xFFFF) > 0x8000)
    extended, base = [], 0
    for a, b in zip([seqs[0]] + seqs, seqs):
        if b < a and a - b > 0x8000:
            base += 0x10000
        extended.append(base + b)
    expected = max(extended) - min(extended) + 1
    lost = expected - len(set(extended))
    return {
        "count": len(arrivals), "median": statistics.median(gaps), "p99": percentile(gaps, 99),
        "p1": percentile(gaps, 1), "max": max(gaps), "jitter": jitter * 1000.0 / clock_rate,
        "lost": lost, "reordered": reordered,
    }


class Service(ServiceFolder):
    """The program streaming from a temporary folder, started at once; remove() ends it."""

    def __init__(self, binary, **settings):
        super().__init__(binary, "tolvane-perf-")
        values = {"StreamActive": 1, "MulticastIP": "127.0.0.1", "MulticastPort": 9876,
                  "InterfaceIP": "127.0.0.1", "TTL": 1, "AudioFilter": "afNone",
                  "PacketSize": 160, "Amplification": 100, "AudioFormat": 0,
                  "DeviceName": os.environ["TOLVANE_TEST_MONITOR_8000"]}
        values.update(settings)
        self.write_settings(settings_text(values))
        self.start()


def reference_sender(port, codec_args, lavfi):
    return subprocess.Popen(
        ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
         "-i", lavfi] + codec_args + ["-f", "rtp", "rtp://127.0.0.1:%d" % port],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


wait_for = functools.partial(tolvanetest.wait_for, interval=0.01)


def line(name, value, goal, ok=None):
    mark = "" if ok is None else ("  [met]" if ok else "  [MISSED]")
    print("  %-44s %-30s goal: %s%s" % (name, value, goal, mark))


# -- measurements ----------------------------------------------------------------------------
def measure_capture(probe, seconds):
    print("Capture chunk intervals (%s s per rate)" % seconds)
    for rate, var in ((8000, "TOLVANE_TEST_MONITOR_8000"), (44100, "TOLVANE_TEST_MONITOR_44100")):
        out = subprocess.run([probe, os.environ[var], str(rate), str(seconds)],
                             capture_output=True, text=True, timeout=seconds + 30).stdout
        rows = [tuple(map(int, l.split())) for l in out.splitlines() if l.strip()]
        times = [us / 1000.0 for _n, us in rows][5:]
        gaps = [b - a for a, b in zip(times, times[1:])]
        base = min(t - 20 * i for i, t in enumerate(times))
        behind = max(t - 20 * i - base for i, t in enumerate(times))
        sizes = sorted({n for n, _us in rows})
        line("%d Hz: chunks, sizes" % rate, "%d, %s bytes" % (len(rows), sizes),
             "exact %d-byte chunks" % (rate // 50 * 2), sizes == [rate // 50 * 2])
        line("%d Hz: interval median / p99 / max" % rate,
             "%.2f / %.2f / %.2f ms" % (statistics.median(gaps), percentile(gaps, 99), max(gaps)),
             "steady 20 ms chunks")
        line("%d Hz: largest lag behind the 20 ms grid" % rate, "%.2f ms" % behind,
             "well under 20 ms (the sender's margin)", behind < 15)


def measure_pacing_and_cpu(binary, seconds):
    print("G.711 pacing and CPU, %d s side by side with the reference (ffmpeg -re)" % seconds)
    rx_svc, rx_ref = Receiver(9876), Receiver(9878)
    ref = reference_sender(9878, ["-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1"],
                           "sine=frequency=1000:sample_rate=8000:samples_per_frame=160")
    svc = Service(binary)
    try:
        if not wait_for(lambda: len(rx_svc.snapshot()) > 0, 20):
            print("  the service sent nothing")
            return
        cpu0_s, cpu0_r, t0 = cpu_seconds(svc.proc.pid), cpu_seconds(ref.pid), time.monotonic()
        time.sleep(seconds)
        cpu1_s, cpu1_r, t1 = cpu_seconds(svc.proc.pid), cpu_seconds(ref.pid), time.monotonic()
        rss, hwm = memory_kb(svc.proc.pid)
    finally:
        svc.remove()
        ref.terminate()
        ref.wait(timeout=10)
        rx_svc.close()
        rx_ref.close()
    for name, rx in (("tolvane", rx_svc), ("reference", rx_ref)):
        p = pacing(rx.snapshot())
        if p is None:
            print("  %s: too few packets" % name)
            continue
        goal_ok = name == "tolvane"
        line("%s: packets received" % name, "%d" % p["count"], "50 per second")
        line("%s: gap median" % name, "%.3f ms" % p["median"], "20.00 ms",
             abs(p["median"] - 20) < 0.05 if goal_ok else None)
        line("%s: gap p1 / p99" % name, "%.3f / %.3f ms" % (p["p1"], p["p99"]),
             "within 20 +/- 0.5 ms",
             (abs(p["p99"] - 20) <= 0.5 and abs(p["p1"] - 20) <= 0.5) if goal_ok else None)
        line("%s: gap max (after 1 s)" % name, "%.3f ms" % p["max"], "no gap above 25 ms",
             p["max"] <= 25 if goal_ok else None)
        line("%s: RFC 3550 jitter" % name, "%.3f ms" % p["jitter"], "as low as the reference")
        line("%s: lost / reordered" % name, "%d / %d" % (p["lost"], p["reordered"]), "0 / 0",
             (p["lost"] == 0 and p["reordered"] == 0) if goal_ok else None)
    report_cpu_and_memory("G.711", "", 1, (t1 - t0) / 60.0, cpu1_s - cpu0_s, cpu1_r - cpu0_r,
                          rss, hwm)


def report_cpu_and_memory(fmt, rss_label, goal_percent, minutes, svc_seconds, ref_seconds, rss, hwm):
    """CPU of the service beside the reference sender, and the service's memory."""
    svc_cpu, ref_cpu = svc_seconds / minutes, ref_seconds / minutes
    line("tolvane %s CPU" % fmt, "%.2f s per min (%.2f%% of a core)" % (svc_cpu, svc_cpu / 0.6),
         "under %d%% of one core" % goal_percent, svc_cpu / 0.6 < goal_percent)
    line("reference %s CPU" % fmt, "%.2f s per min (%.2f%% of a core)" % (ref_cpu, ref_cpu / 0.6),
         "(reference)")
    line("tolvane RSS / peak%s" % rss_label, "%.1f / %.1f MB" % (rss / 1024, hwm / 1024),
         "under 16 MB", hwm < 16 * 1024)


def measure_mp3_cpu(binary, seconds):
    print("MP3 CPU, %d s side by side with the reference (ffmpeg -re, libmp3lame)" % seconds)
    rx_svc, rx_ref = Receiver(9880), Receiver(9882)
    ref = reference_sender(9882, ["-c:a", "libmp3lame", "-b:a", "128k", "-ac", "1",
                                  "-ar", "44100"], "sine=frequency=1000:sample_rate=44100")
    svc = Service(binary, AudioFormat=4, MulticastPort=9880,
                  DeviceName=os.environ["TOLVANE_TEST_MONITOR_44100"])
    try:
        if not wait_for(lambda: len(rx_svc.snapshot()) > 0, 20):
            print("  the service sent nothing")
            return
        cpu0_s, cpu0_r, t0 = cpu_seconds(svc.proc.pid), cpu_seconds(ref.pid), time.monotonic()
        n0 = len(rx_svc.snapshot())
        time.sleep(seconds)
        cpu1_s, cpu1_r, t1 = cpu_seconds(svc.proc.pid), cpu_seconds(ref.pid), time.monotonic()
        n1 = len(rx_svc.snapshot())
        rss, hwm = memory_kb(svc.proc.pid)
    finally:
        svc.remove()
        ref.terminate()
        ref.wait(timeout=10)
        rx_svc.close()
        rx_ref.close()
    line("tolvane MP3 frames per second", "%.1f" % ((n1 - n0) / (t1 - t0)), "38.3 (44100/1152)")
    report_cpu_and_memory("MP3", " (MP3)", 3, (t1 - t0) / 60.0, cpu1_s - cpu0_s, cpu1_r - cpu0_r,
                          rss, hwm)


def measure_restart(binary, restarts):
    print("Restart time, %d restarts (UPDATESETTINGS reply -> first packet of the new stream)"
          % restarts)
    rx = Receiver(9884)
    svc = Service(binary, MulticastPort=9884)
    times = []
    try:
        if not wait_for(lambda: len(rx.snapshot()) > 10, 20):
            print("  the service sent nothing")
            return
        with ControlClient() as c:
            c.line()  # welcome
            for i in range(restarts):
                old = rx.snapshot()[-1][1][8:12]
                amplification = 100 if i % 2 else 90
                request = ('<VXAPPCLIENT><VXOBJECTCOUNT NAME="MAIN"/><VXCOMMAND NAME="UPDATESETTINGS"/>'
                           '<PARAMETERS MULTICASTIP="127.0.0.1" MULTICASTPORT="9884" '
                           'INTERFACEIP="127.0.0.1" TTL="1" AUDIOFILTER="NONE" PACKETSIZE="160" '
                           'STREAMACTIVE="True" AUDIOINPUT="" AMPLIFICATION="%d" AUDIOFORMAT="0" '
                           'DEVICENAME="%s"/></VXAPPCLIENT>\r\n'
                           % (amplification, os.environ["TOLVANE_TEST_MONITOR_8000"]))
                c.exchange(request.encode())
                replied = time.monotonic()
                if not wait_for(lambda: any(p[8:12] != old and t >= replied - 0.5
                                            for t, p, _k in rx.snapshot()[-5:]), 10):
                    print("  restart %d: no new stream" % i)
                    continue
                first = next(t for t, p, _k in rx.snapshot() if p[8:12] != old and t >= replied - 0.5)
                times.append((first - replied) * 1000)
                time.sleep(0.5)
    finally:
        svc.remove()
        rx.close()
    if times:
        line("restart median / max", "%.1f / %.1f ms" % (statistics.median(times), max(times)),
             "under 150 ms", max(times) < 150)
        print("    each: " + ", ".join("%.0f" % t for t in times))


def load_clock_test():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "streaming",
                        "test_clock_e2e.py")
    spec = importlib.util.spec_from_file_location("test_clock_e2e", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def measure_clock(binary, seconds):
    print("Clock following, %d s per device rate (pipe source; period fitted after 30 s)" % seconds)
    clock = load_clock_test()
    for ppm, port in ((2000, 9886), (-2000, 9888)):
        pipe = os.path.join(os.environ["TOLVANE_TEST_PULSE_DIR"], "clock%d.pipe" % port)
        description = "Tolvane Pipe %d" % port
        module = subprocess.run(
            ["pactl", "load-module", "module-pipe-source", "source_name=pipe%d" % port,
             "file=" + pipe, "format=s16le", "rate=8000", "channels=1",
             "source_properties=\"device.description='%s'\"" % description],
            capture_output=True, text=True, check=True).stdout.strip()
        writer = clock.PipeWriter(pipe, 8000 * (1 + ppm / 1e6))
        writer.start()
        rx = Receiver(port)
        svc = Service(binary, MulticastIP="127.0.0.1", MulticastPort=port, DeviceName=description)
        try:
            if not wait_for(lambda: len(rx.snapshot()) > 50, 20):
                print("  %+d ppm: the service sent nothing" % ppm)
                continue
            first = rx.snapshot()[0][0]
            time.sleep(seconds)
            packets = rx.snapshot()
        finally:
            svc.remove()
            rx.close()
            writer.running = False
            writer.join(timeout=5)
            subprocess.run(["pactl", "unload-module", module], capture_output=True)
        t0 = first + 30
        # Receiver and writer on the same clock (monotonic).
        span = [(i, t) for i, (t, _p, _stamp) in enumerate(packets) if t >= t0]
        sent = clock.fit_slope([i for i, _t in span], [t for _i, t in span])
        device = writer.period(t0, packets[-1][0])
        off = (sent / device - 1) * 1e6
        line("device %+d ppm: writer / packet period" % ppm,
             "%.5f / %.5f ms" % (device * 1e3, sent * 1e3), "equal")
        line("device %+d ppm: packets beside the device" % ppm, "%+.0f ppm" % off,
             "within 200 ppm", abs(off) < 200)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--probe")
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--mp3-seconds", type=int, default=30)
    ap.add_argument("--restarts", type=int, default=10)
    ap.add_argument("--clock-seconds", type=int, default=120)
    args = ap.parse_args()
    if os.environ.get("TOLVANE_IN_NETNS") != "1" or "TOLVANE_TEST_PULSE_DIR" not in os.environ:
        os.execv(NETNS, [NETNS, sys.executable, PULSE_SERVER, "--", sys.executable,
                         os.path.abspath(__file__)] + sys.argv[1:])
    print("Tolvane streaming measurements (%d cores)" % os.cpu_count())
    if args.probe:
        measure_capture(args.probe, 10)
    if args.seconds:
        measure_pacing_and_cpu(os.path.abspath(args.binary), args.seconds)
    if args.mp3_seconds:
        measure_mp3_cpu(os.path.abspath(args.binary), args.mp3_seconds)
    if args.restarts:
        measure_restart(os.path.abspath(args.binary), args.restarts)
    if args.clock_seconds:
        measure_clock(os.path.abspath(args.binary), args.clock_seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
