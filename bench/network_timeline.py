#!/usr/bin/env python3
"""Pacing, wake-ups and CPU of the service on network time (AES67 on: L24, 1 ms packets, the
rate bridge converting), beside the reference pacer in the same run.

    network_timeline.py TOLVANE REFERENCE_PACER [--seconds 60] [--settle 10] [--ppm 2000]

Runs itself inside a private network namespace (tests/netns-run.sh) with a private PulseAudio
server (tests/pulse-server.py); nothing leaves the namespace. The recording device is a pipe
source fed with a 1 kHz tone --ppm off the nominal 48 kHz (so the bridge has a rate to convert).
The service streams to a group on loopback; the reference pacer (tests/streaming/
tests/streaming/network_time_reference_pacer.cpp: clock_nanosleep to each whole millisecond of the system clock, one send)
sends 1 ms packets to the next port in the same seconds. Receivers take the kernel's arrival
time of every packet (SO_TIMESTAMPNS).

Figures, each over the same span after --settle seconds:
  * the share of packets on the wire within 0.25, 0.5 and 1 ms after their timestamp's time
    (network time = the system clock here), the service beside the reference pacer, with the
    packets late by more than 1 ms and the stalls they came in (runs of late packets);
  * wake-ups (context switches of all threads per second, voluntary in brackets) and CPU (share
    of one core) of the service and of the reference pacer;
  * the same wake-ups and CPU of the service streaming the same L24 1 ms without AES67 (the
    device's clock, no converter), measured after the first run, for the converter's cost.
"""
import argparse
import importlib.util
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import tolvanetest  # noqa: E402
from tolvanetest import NETNS, PULSE_SERVER, ServiceFolder, settings_text  # noqa: E402


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


e2e = load("network_time_e2e", os.path.join(HERE, "..", "tests", "streaming", "test_network_time_e2e.py"))
wakeups = load("wakeups", os.path.join(HERE, "wakeups.py"))

BOUNDS_MS = (0.25, 0.5, 1.0)


def shares(packets):
    """Shares within each bound after the timestamp's time, late count, stalls, worst (ms)."""
    late = [e2e.lateness_ns(t, int.from_bytes(p[4:8], "big")) / 1e6 for t, p in packets]
    out = [sum(1 for x in late if -0.1 <= x <= b) / len(late) for b in BOUNDS_MS]
    over = [x > 1.0 for x in late]
    stalls = sum(1 for i, x in enumerate(over) if x and (i == 0 or not over[i - 1]))
    return out, sum(over), stalls, max(late), len(late)


def service_settings(aes67):
    text = settings_text({
        "StreamActive": 1, "MulticastIP": e2e.GROUP, "MulticastPort": e2e.PORT, "InterfaceIP": "127.0.0.1",
        "TTL": 1, "AudioFilter": "afNone", "Amplification": 100, "AudioFormat": 7, "Channels": 2,
        "PacketTime": 1, "DeviceName": e2e.DESCRIPTION})
    return text + settings_text({"Enabled": 1 if aes67 else 0}, "AES67")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("reference")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--settle", type=float, default=10)
    ap.add_argument("--ppm", type=float, default=2000)
    args = ap.parse_args()
    if os.environ.get("TOLVANE_IN_NETNS") != "1":
        os.execv(NETNS, [NETNS, sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    binary, reference = os.path.abspath(args.binary), os.path.abspath(args.reference)
    print("Tolvane on network time: L24 stereo, 1 ms packets, device %+.0f ppm (%d cores, load %.1f)"
          % (args.ppm, os.cpu_count(), os.getloadavg()[0]))
    with e2e.pulse_server.PulseServer(sinks=[]) as ps:
        pipe = ps.pipe_source("tolvane_pipe48", e2e.DESCRIPTION, "s32le", 48000, 2)
        writer = e2e.PipeWriter(pipe, 48000 * (1 + args.ppm / 1e6))
        writer.start()
        rx = e2e.StampedReceiver(e2e.PORT)
        ref_rx = e2e.StampedReceiver(e2e.REFERENCE_PORT)
        try:
            # AES67 on, beside the reference pacer.
            svc = ServiceFolder(binary, "tolvane-ntbench-")
            svc.write_settings(service_settings(True))
            svc.start(env=ps.env)
            try:
                if not tolvanetest.wait_for(lambda: rx.count() >= 100, 20):
                    print("no packets: %s" % svc.messages())
                    return 1
                ref = subprocess.Popen([reference, e2e.GROUP, str(e2e.REFERENCE_PORT),
                                        str(args.seconds + args.settle + 2)])
                time.sleep(args.settle)
                start_ns = time.time_ns()
                service_sample, ref_sample = wakeups.measure([svc.proc.pid, ref.pid], args.seconds)
                end_ns = time.time_ns()
                ref.wait(timeout=30)
            finally:
                svc.stop()
                svc.remove()
            span = [e for e in rx.snapshot() if start_ns <= e[0] <= end_ns]
            ref_span = [e for e in ref_rx.snapshot() if start_ns <= e[0] <= end_ns]

            # The same stream without AES67: the device's clock, no converter.
            svc = ServiceFolder(binary, "tolvane-ntbench-")
            svc.write_settings(service_settings(False))
            before = rx.count()
            svc.start(env=ps.env)
            try:
                tolvanetest.wait_for(lambda: rx.count() >= before + 100, 20)
                time.sleep(args.settle)
                plain_sample, = wakeups.measure([svc.proc.pid], args.seconds / 2)
            finally:
                svc.stop()
                svc.remove()
        finally:
            writer.running = False
            rx.close()
            ref_rx.close()

    print("\nShare of packets on the wire within 0.25 / 0.5 / 1 ms after their timestamp's time, "
          "%.0f s of the same run:" % args.seconds)
    for name, packets in (("tolvane (AES67)", span), ("reference pacer", ref_span)):
        within, late, stalls, worst, count = shares(packets)
        print("  %-16s %s   late >1 ms: %d packets in %d stalls, worst %.2f ms, %d packets"
              % (name, " / ".join("%7.3f %%" % (w * 100) for w in within), late, stalls, worst, count))
    print("\nWake-ups per second (voluntary) and CPU (share of one core):")
    for name, sample in (("tolvane (AES67, converter on)", service_sample),
                         ("reference pacer", ref_sample),
                         ("tolvane (L24 1 ms, no AES67)", plain_sample)):
        print("  %-30s %7.0f (%7.0f)   CPU %5.2f %%" % (name, sample.wakeups, sample.voluntary, sample.cpu_percent))
    return 0


if __name__ == "__main__":
    sys.exit(main())
