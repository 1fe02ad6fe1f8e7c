// The build's default HID backend until a real one is linked in: it opens and
// closes successfully and never finds a device. A production binary contains no
// simulated device, so with this backend the agent watches an empty bus.
//
// Single-threaded: opened and closed on the manager's run loop thread.
#include <memory>

#include "IOKit/hid/HIDBackend.h"

namespace tw::hid {

namespace {

class HIDBackendNone final : public HIDBackend {
 public:
  IOReturn open(CFRunLoopRef, Listener&) override { return kIOReturnSuccess; }
  IOReturn close() override { return kIOReturnSuccess; }
};

}  // namespace

std::unique_ptr<HIDBackend> makeDefaultHIDBackend() { return std::make_unique<HIDBackendNone>(); }

}  // namespace tw::hid
