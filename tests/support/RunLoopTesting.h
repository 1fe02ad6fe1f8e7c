// Driving the calling thread's run loop from a test, through the run loop's public
// operations only.
//
// Both helpers leave a stop request as they found it: CFRunLoopRunInMode answers a
// pending CFRunLoopStop by returning at once, so a stop seen while they run is asked
// for again before they return, for the CFRunLoopRun that the test (or the code under
// test) starts next.
#pragma once

#include <chrono>
#include <cstddef>
#include <algorithm>
#include <functional>

#include "CoreFoundation/CoreFoundation.h"

namespace tw::cf::test {

// Runs everything that is ready now on the calling thread's run loop (posted work,
// signalled sources, due timers, ready fds), again and again until nothing is.
// Returns how many passes ran something: 0 when nothing was ready.
inline std::size_t runUntilIdle() {
  std::size_t passes = 0;
  bool stopped = false;
  while (true) {
    const SInt32 result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.0, true);
    if (result == kCFRunLoopRunStopped) {
      stopped = true;
    } else if (result == kCFRunLoopRunHandledSource) {
      ++passes;
    } else {
      break;
    }
  }
  if (stopped) CFRunLoopStop(CFRunLoopGetCurrent());
  return passes;
}

// Runs the calling thread's run loop until `done` answers true or the deadline
// passes. Returns the last answer of `done`.
inline bool runUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + deadline;
  // A tick every 10 ms keeps the run loop waiting even when nothing else would, and
  // bounds each wait, so that a condition changed by another thread is seen.
  constexpr auto kTick = std::chrono::milliseconds(10);
  const Timer tick = scheduleTimer(CFRunLoopGetCurrent(), kTick, kTick, [] {});
  bool stopped = false;
  bool answer = done();
  while (!answer) {
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) break;
    const std::chrono::duration<double> wait = std::min<Clock::duration>(left, kTick);
    if (CFRunLoopRunInMode(kCFRunLoopDefaultMode, wait.count(), true) == kCFRunLoopRunStopped) stopped = true;
    answer = done();
  }
  if (stopped) CFRunLoopStop(CFRunLoopGetCurrent());
  return answer;
}

}  // namespace tw::cf::test
