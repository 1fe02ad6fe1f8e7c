/*
 * Builds and takes down the in-memory world the agent's tests run in, and reads a controller's
 * state from outside. SetUp puts memory versions of the HID system, the softphone, the
 * notifications and the sleeper in place, and their hooks write to one journal, so a test can
 * check the order of events across them. The probes send call lines to a controller and look at
 * which lamp writes follow. TearDown takes the installed pieces out again before the fixture's
 * members are destroyed.
 */
#include "AgentTestSupport.h"


namespace twktest {

tw::hid::HIDBackendMemory::DeviceSpec handset(long long vendorID, long long productID, const DescriptorWriter& extra) {
  tw::hid::HIDBackendMemory::DeviceSpec spec;
  spec.properties = {{kIOHIDVendorIDKey, tw::hid::HIDBackendMemory::number(vendorID)},
                     {kIOHIDProductIDKey, tw::hid::HIDBackendMemory::number(productID)},
                     {kIOHIDProductKey, tw::hid::HIDBackendMemory::text("Test Handset")}};
  spec.descriptor = handsetDescriptor(extra);
  return spec;
}

// GoogleTest finds this by argument lookup, so a failed comparison shows the state's name.
void PrintTo(CallState state, std::ostream* os) {
  switch (state) {
    case CallState::Idle: *os << "Idle"; return;
    case CallState::Ringing: *os << "Ringing"; return;
    case CallState::InCall: *os << "InCall"; return;
    case CallState::InCallRinging: *os << "InCallRinging"; return;
  }
}

namespace {

const char* lampName(const tw::hid::HIDBackendMemory::Write& w) {
  if (w.usagePage == kHIDPage_LEDs && w.usage == kHIDUsage_LED_Ring) return "Ring";
  if (w.usagePage == kHIDPage_LEDs && w.usage == kHIDUsage_LED_OffHook) return "OffHook";
  return "other";
}

// Runs `probe` with no call id, so that an in-progress line asks for no video,
// and restores the shared call line and call id afterwards.
template <class Probe>
void withSharedCallStateKept(Probe&& probe) {
  // Copies, because the lines a probe sends go through the same shared variables; both are put
  // back once it returns.
  const std::optional<std::string> line = notificationString;
  const std::optional<std::string> id = call_id;
  call_id = std::nullopt;
  probe();
  notificationString = line;
  call_id = id;
}

constexpr const char* kProbeRinging = "CALL 999 STATUS RINGING";
constexpr const char* kProbeInProgress = "CALL 999 STATUS INPROGRESS";

}  // namespace

// A probe line that causes no write means its lamp was already accounted for. An idle controller
// writes for both lines; one with a call in progress writes for the first only, giving InCall. The
// lines change the controller, so a second probe would see the state left by the first.
CallState AgentWorld::probeCallState(TWKSkypeCameraSwitchController* controller) {
  bool ringing = false;
  bool inCall = false;
  withSharedCallStateKept([&] {
    const std::size_t before = hid.writes().size();
    controller->skypeNotificationReceived(std::string(kProbeRinging));
    ringing = hid.writes().size() == before;
    // Counted again, or a write made for the ringing line would be taken for one made by the
    // in-progress line.
    const std::size_t between = hid.writes().size();
    controller->skypeNotificationReceived(std::string(kProbeInProgress));
    inCall = hid.writes().size() == between;
  });
  if (ringing) return inCall ? CallState::InCallRinging : CallState::Ringing;
  return inCall ? CallState::InCall : CallState::Idle;
}

std::vector<std::string> AgentWorld::lampWritesFor(TWKSkypeCameraSwitchController* controller) {
  std::vector<std::string> out;
  withSharedCallStateKept([&] {
    const std::size_t before = hid.writes().size();
    controller->skypeNotificationReceived(std::string(kProbeRinging));
    controller->skypeNotificationReceived(std::string(kProbeInProgress));
    // Starts at the old count, so earlier writes are left out. Device 3 setting Ring to 1 becomes
    // "3 Ring 1".
    for (std::size_t i = before; i < hid.writes().size(); ++i) {
      const tw::hid::HIDBackendMemory::Write& w = hid.writes()[i];
      out.push_back(std::to_string(w.device) + " " + lampName(w) + " " + std::to_string(w.value));
    }
  });
  return out;
}

void AgentWorld::SetUp() {
  notificationString = std::nullopt;
  call_id = std::nullopt;
  log = std::make_unique<tw::ns::LogCapture>();

  m_sleeper = std::make_unique<SleepRecorder>(journal);
  // The sleeper is installed as a plain pointer, so `m_sleeper` has to live until TearDown
  // installs null.
  clib::installSleeper(m_sleeper.get());

  hid.install();
  hid.onWrite = [this](const tw::hid::HIDBackendMemory::Write& w) {
    journal.push_back(std::string(lampName(w)) + " " + std::to_string(w.value));
  };

  softphone = std::make_shared<tw::skype::SkypeTransportMemory>();
  softphone->onCommand = [this](const std::string& command) { journal.push_back("cmd " + command); };
  tw::skype::installSkypeTransport(softphone);
  // Drops a delegate that an earlier test may have left in the shared module state.
  SkypeAPI::removeSkypeDelegate();

  otherApps = std::make_shared<tw::ns::DistributedNotificationBackendMemory>();
  tw::ns::setDistributedNotificationBackend(otherApps);

  NSNotificationCenter::defaultCenter()->addObserver(
      &m_observerToken,
      [this](const NSNotification& n) {
        CFTypeRef running = CFDictionaryGetValue(n.userInfo(), CFSTR("TWKSkypeIsRunningKey"));
        // The type is checked before the cast, so a wrong kind of value shows up in the list as
        // text.
        m_availability.push_back(CFGetTypeID(running) == CFBooleanGetTypeID()
                                     ? (CFBooleanGetValue(static_cast<CFBooleanRef>(running)) ? "true" : "false")
                                     : "not a boolean");
      },
      "TWKSkypeAvailabilityNotification", nullptr);
}

void AgentWorld::TearDown() {
  // Goes first because the observer's closure holds `this`; notifications posted during the rest
  // of the teardown are no longer recorded.
  NSNotificationCenter::defaultCenter()->removeObserver(&m_observerToken);
  // Null unless the test opened a manager. It is closed while the memory backend is still
  // installed.
  if (manager) {
    IOHIDManagerClose(manager, kIOHIDOptionsTypeNone);
    CFRelease(manager);
    manager = nullptr;
  }
  // Lets pending run loop work finish while the backends it may use are still in place.
  idle();
  SkypeAPI::removeSkypeDelegate();
  tw::skype::installSkypeTransport(nullptr);
  tw::ns::setDistributedNotificationBackend(nullptr);
  hid.uninstall();
  clib::installSleeper(nullptr);
  log.reset();
}

// A failed ASSERT here returns from this function only, and the test goes on. The manager is kept
// in the member, so TearDown closes it even if opening fails.
void AgentWorld::openBareManager() {
  manager = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
  ASSERT_NE(manager, nullptr);
  // A null matching dictionary matches every device, whatever its IDs.
  IOHIDManagerSetDeviceMatching(manager, nullptr);
  IOHIDManagerScheduleWithRunLoop(manager, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  ASSERT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);
}

IOHIDDeviceRef AgentWorld::plugAndGet(tw::hid::HIDBackendMemory::DeviceSpec spec,
                                      tw::hid::HIDBackendMemory::DeviceId* idOut) {
  const auto id = hid.plug(std::move(spec));
  // Stored before the run loop turns, so callbacks run by idle() can already use the id. idle()
  // then lets the arrival be handled before the device is returned.
  if (idOut) *idOut = id;
  idle();
  return hid.device(id);
}

// Takes the first match in element order, or null if the device has none, so callers have to
// check.
IOHIDElementRef AgentWorld::firstElement(IOHIDDeviceRef device, std::uint32_t page, std::uint32_t usage) {
  for (std::size_t i = 0; i < tw::hid::elementCount(device); ++i) {
    IOHIDElementRef e = tw::hid::elementAt(device, i);
    if (IOHIDElementGetUsagePage(e) == page && IOHIDElementGetUsage(e) == usage) return e;
  }
  return nullptr;
}

void AgentWorld::softphoneUsable(bool usable) {
  softphone->running = usable;
  softphone->available = usable;
}

}  // namespace twktest
