// The memory backend of the distributed notification centre, for tests: stands
// for the other applications of the desktop. Posts reach the observing centre on
// its run loop; posts from the centre are recorded.
//
// Thread contract: used and destroyed on the thread of the run loop given to
// start(). Work already posted to the run loop does nothing once the backend is
// destroyed.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/NSNotification.h"

namespace tw::ns {

class DistributedNotificationBackendMemory final : public DistributedNotificationBackend {
 public:
  struct Post {
    std::string name;
    std::optional<std::string> object;
    CFRef<CFDictionaryRef> userInfo;
  };

  DistributedNotificationBackendMemory() = default;
  DistributedNotificationBackendMemory(const DistributedNotificationBackendMemory&) = delete;
  DistributedNotificationBackendMemory& operator=(const DistributedNotificationBackendMemory&) = delete;

  void start(CFRunLoopRef runLoop, Receiver& receiver) override;
  void startObserving(const std::string& name) override;
  void stopObserving(const std::string& name) override;
  void post(const std::string& name, const std::optional<std::string>& object, CFDictionaryRef userInfo) override;

  // Another application posts: delivered on the run loop if the name is observed then.
  void postFromAnotherApplication(const std::string& name, const std::optional<std::string>& object,
                                  CFDictionaryRef userInfo);
  const std::set<std::string>& observedNames() const { return m_observed; }
  const std::vector<Post>& posts() const { return m_posts; }

 private:
  CFRunLoopRef m_runLoop = nullptr;
  Receiver* m_receiver = nullptr;
  std::set<std::string> m_observed;
  std::vector<Post> m_posts;
  // Deliveries not yet run when the backend goes are dropped with it.
  tw::cf::PostedWork m_deliveries;
};

}  // namespace tw::ns
