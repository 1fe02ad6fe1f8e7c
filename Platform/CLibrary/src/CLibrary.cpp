/*
 * Sends each sleep to the installed sleeper, or to sleep(3) when the shared atomic pointer is
 * null.
 */
#include "CLibrary/CLibrary.h"

#include <unistd.h>

#include <atomic>

namespace clib {
namespace {
std::atomic<Sleeper*> gSleeper{nullptr};
}

unsigned int sleep(unsigned int seconds) {
  if (Sleeper* s = gSleeper.load()) return s->sleep(seconds);
  return ::sleep(seconds);
}

void installSleeper(Sleeper* sleeper) { gSleeper.store(sleeper); }

}  // namespace clib
