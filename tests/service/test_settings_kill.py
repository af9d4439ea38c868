"""The real service killed with SIGKILL at random instants while a client saves settings in a
loop: after every kill the settings file is one of the two complete versions being saved.

Usage: test_settings_kill.py <tolvane> [rounds]
Prints the figures: kills survived / rounds, saves answered, temporary files left behind.
"""
import os
import random
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tolvanetest as tt  # noqa: E402

# Two settings sets that differ in every key the file holds except StreamActive (streaming
# stays off: no sound server is needed).
SET_A = {"MULTICASTIP": "239.1.1.1", "MULTICASTPORT": "5004", "INTERFACEIP": "10.1.1.255", "TTL": "4",
         "AUDIOFILTER": "NONE", "PACKETSIZE": "160", "STREAMACTIVE": "False", "AUDIOINPUT": "",
         "AMPLIFICATION": "100", "AUDIOFORMAT": "0", "DEVICENAME": "Device A " + "a" * 300}
SET_B = {"MULTICASTIP": "239.2.2.2", "MULTICASTPORT": "6006", "INTERFACEIP": "10.2.2.255", "TTL": "8",
         "AUDIOFILTER": "BAND", "PACKETSIZE": "320", "STREAMACTIVE": "False", "AUDIOINPUT": "",
         "AMPLIFICATION": "150", "AUDIOFORMAT": "2", "DEVICENAME": "Device B " + "b" * 300}


def file_values(s):
    """What the file holds after a save of set s."""
    return {"StreamActive": "0", "MulticastIP": s["MULTICASTIP"], "MulticastPort": s["MULTICASTPORT"],
            "InterfaceIP": s["INTERFACEIP"], "TTL": s["TTL"],
            "AudioFilter": {"NONE": "afNone", "BAND": "afBand"}[s["AUDIOFILTER"]],
            "PacketSize": s["PACKETSIZE"], "Amplification": s["AMPLIFICATION"],
            "AudioFormat": s["AUDIOFORMAT"], "DeviceName": s["DEVICENAME"]}


def main(binary, rounds):
    rng = random.Random()
    folder = tt.ServiceFolder(binary, "tolvane-kill-")
    # The file starts as set A, written the way the service writes it.
    folder.write_settings(tt.settings_text(file_values(SET_A)))
    expected = (file_values(SET_A), file_values(SET_B))
    failures, saves, most_temporaries, no_start, mid_save = [], 0, 0, 0, 0
    try:
        for r in range(rounds):
            proc = folder.start()
            if not tt.wait_for_control_port(proc):
                no_start += 1
                folder.kill()
                failures.append("round %d: the service did not answer" % r)
                continue
            answered = []
            first = threading.Event()
            stop = threading.Event()

            def client():
                try:
                    with tt.ControlClient(timeout=5) as c:
                        c.line()
                        n = 0
                        while not stop.is_set():
                            reply = c.exchange(tt.update_request((SET_A, SET_B)[n % 2]))
                            if not reply:
                                break
                            answered.append(reply)
                            first.set()
                            n += 1
                except OSError:
                    pass
                first.set()

            t = threading.Thread(target=client, daemon=True)
            t.start()
            first.wait(10)
            time.sleep(rng.uniform(0.0, 0.12))  # a random instant amid the saves
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            stop.set()
            t.join(10)
            saves += len(answered)
            names = os.listdir(folder.path)
            temporaries = sum(1 for n in names if n.startswith(".qmmusic.ini.tmp"))
            most_temporaries = max(most_temporaries, temporaries)
            mid_save += temporaries > 0
            try:
                text = folder.settings()
            except OSError as e:
                failures.append("round %d: %s" % (r, e))
                continue
            # The [Main] section whole: the ten keys of the two versions plus the music format's
            # three (Channels, PacketTime, OpusBitrate) at their defaults.
            values = tt.ini_values(text)
            music = {k: values.pop(k, None) for k in ("Channels", "PacketTime", "OpusBitrate")}
            lines = text.splitlines()
            if (values not in expected or music != {"Channels": "2", "PacketTime": "1", "OpusBitrate": "128000"}
                    or len(lines) != 14 or not text.endswith("\n")):
                failures.append("round %d: file is neither version (%d bytes): %r" % (r, len(text), text[:120]))
        # The next start removes what a killed save left behind.
        proc = folder.start()
        started = tt.wait_for_control_port(proc)
        left = [n for n in os.listdir(folder.path) if n.startswith(".qmmusic.ini.tmp")]
        code = folder.stop()
    finally:
        folder.kill()
        folder.remove()
    survived = rounds - len(failures)
    print("kills survived: %d / %d rounds (%d saves answered in all; %d kills landed while a save "
          "was writing its temporary file, at most %d temporary file(s) left by a kill, %d after the "
          "next start)" % (survived, rounds, saves, mid_save, most_temporaries, len(left)))
    for f in failures[:10]:
        print("  " + f)
    ok = not failures and started and not left and code == 0 and saves > rounds
    print("OK" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 200))
