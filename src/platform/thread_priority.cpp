#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

bool FavourAudioThread() {
  // On Linux the nice level belongs to the thread named by its id.
  const id_t thread = static_cast<id_t>(::gettid());
  if (::getpriority(PRIO_PROCESS, thread) <= kAudioNiceLevel) return true;
  return ::setpriority(PRIO_PROCESS, thread, kAudioNiceLevel) == 0;
}
