/*
 * Keeps the centre's own posts in a list for inspection, and plays posts from outside to the
 * receiver given to start(), as work queued on its run loop.
 */
#include "Foundation/DistributedNotificationBackendMemory.h"

namespace tw::ns {

void DistributedNotificationBackendMemory::start(CFRunLoopRef runLoop, Receiver& receiver) {
  m_runLoop = runLoop;
  m_receiver = &receiver;
}

void DistributedNotificationBackendMemory::startObserving(const std::string& name) { m_observed.insert(name); }

void DistributedNotificationBackendMemory::stopObserving(const std::string& name) { m_observed.erase(name); }

void DistributedNotificationBackendMemory::post(const std::string& name, const std::optional<std::string>& object,
                                                CFDictionaryRef userInfo) {
  m_posts.push_back(Post{name, object, CFRef<CFDictionaryRef>::retain(userInfo)});
}

void DistributedNotificationBackendMemory::postFromAnotherApplication(const std::string& name,
                                                                      const std::optional<std::string>& object,
                                                                      CFDictionaryRef userInfo) {
  if (!m_runLoop) return;  // not started: nobody to deliver to
  // The dictionary is retained because the caller may release it before the work runs.
  m_deliveries.perform(m_runLoop, [this, name, object, info = CFRef<CFDictionaryRef>::retain(userInfo)] {
    // Tested when the work runs, not when it is queued: a name observed in between is delivered,
    // one dropped in between is not.
    if (!m_observed.contains(name) || !m_receiver) return;
    m_receiver->received(name, object, info.get());
  });
}

}  // namespace tw::ns
