// libtarnwick-sleep-recorder.so: preloaded (LD_PRELOAD) into the programs of the
// hook-lift benchmark, it records every sleep(3) a process makes without changing
// it: the real sleep runs, and one line "<pid> <start> <end>" (CLOCK_MONOTONIC
// seconds) is appended to the file named by TARNWICK_SLEEP_LOG once it returns.
// The benchmark takes the agent's wait before answering out of the measured time
// by these stamps, wake-up included.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using Sleep = unsigned int (*)(unsigned int);

}  // namespace

extern "C" unsigned int sleep(unsigned int seconds) {
  static const Sleep real = reinterpret_cast<Sleep>(dlsym(RTLD_NEXT, "sleep"));
  if (!real) return seconds;
  const double start = monotonicSeconds();
  const unsigned int left = real(seconds);
  const double end = monotonicSeconds();
  if (const char* path = std::getenv("TARNWICK_SLEEP_LOG")) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char line[96];
      const int n = std::snprintf(line, sizeof line, "%d %.9f %.9f\n", static_cast<int>(getpid()), start, end);
      if (n > 0 && write(fd, line, static_cast<std::size_t>(n)) < 0) {
        // Nothing to do: the benchmark fails for want of the record.
      }
      close(fd);
    }
  }
  return left;
}
