// The distributed backend of a process without a session bus:
// it connects to nothing, so no notification from another application ever
// arrives and posts leave the process for nowhere.
#include "Foundation/NSNotification.h"

namespace tw::ns {
namespace {

class DistributedNotificationBackendNone final : public DistributedNotificationBackend {
 public:
  void start(CFRunLoopRef, Receiver&) override {}
  void startObserving(const std::string&) override {}
  void stopObserving(const std::string&) override {}
  void post(const std::string&, const std::optional<std::string>&, CFDictionaryRef) override {}
};

}  // namespace

std::shared_ptr<DistributedNotificationBackend> makeDistributedNotificationBackendNone() {
  return std::make_shared<DistributedNotificationBackendNone>();
}

}  // namespace tw::ns
