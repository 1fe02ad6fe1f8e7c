// What the D-Bus layer's tests share: waiting on the current run loop for a
// condition, with a deadline.
#pragma once

#include <chrono>
#include <functional>

#include "CoreFoundation/CoreFoundation.h"

namespace twdbus {

// Runs the current run loop until `done` answers true or the deadline passes;
// returns the last answer.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
  }
  return true;
}

}  // namespace twdbus
