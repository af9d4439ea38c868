// The audio threads' place in the scheduler.
#pragma once

// The nice level a desktop's sound server gives its audio threads (PulseAudio's default).
inline constexpr int kAudioNiceLevel = -11;

// Raises the calling thread to kAudioNiceLevel, so a busy machine delays the stream's capture
// and sending less than its other work. Only where the process may (root, CAP_SYS_NICE, or a
// nice limit such as systemd's LimitNICE=); elsewhere the thread stays as it was (false).
bool FavourAudioThread();
