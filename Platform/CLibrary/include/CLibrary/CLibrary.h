// The C library calls that tests need to see: the one-second waits of call control.
// Production calls sleep(3); unit tests install a recorder.
#pragma once

namespace clib {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual unsigned int sleep(unsigned int seconds) = 0;
};

// Blocks the calling thread for `seconds` (through the installed sleeper).
unsigned int sleep(unsigned int seconds);
// Installs a sleeper, process-wide; null restores sleep(3). Not owned.
void installSleeper(Sleeper* sleeper);

}  // namespace clib
