#include "xid.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "HandsetsFile.h"
#include "HandsetsWatcher.h"
#include "IOHIDDevice_.h"
#include "TWKLoginItemUtilities.h"
#include "TWKSkypeCameraSwitchController.h"
#include "TarnwickBuildConfig.h"

namespace {

// Objects that live until the process ends: never released, and kept reachable on
// purpose (the list itself is never destroyed, not even at exit).
std::vector<CFTypeRef>& processLifetimeObjects() {
  static auto* objects = new std::vector<CFTypeRef>();
  return *objects;
}

void traceDeviceCallback(const char* name, void* context, IOReturn result, void* sender, IOHIDDeviceRef device) {
  // The status code is shown in the same pointer notation as the other arguments.
  void* resultAsPointer = reinterpret_cast<void*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(result)));
  std::printf("%s(context: %p, result: %p, sender: %p, device: %p).\n", name, context, resultAsPointer, sender,
              static_cast<void*>(device));
  std::fflush(stdout);
}

TWKSkypeCameraSwitchController* controllerFrom(CFTypeRef object) {
  return dynamic_cast<TWKSkypeCameraSwitchController*>(const_cast<CFObject*>(object));
}

// ---- which handsets are served ------------------------------------------------

// The handsets files as last read, the manager whose devices they apply to, and
// the devices already told that they are not served. Lives until the process ends.
struct Handsets {
  tw::handsets::HandsetsConfig config{static_cast<std::uint16_t>(kTWKSupportedVendorID),
                                      static_cast<std::uint16_t>(kTWKSupportedProductID)};
  std::shared_ptr<tw::handsets::HandsetsFileSystem> fileSystem;
  std::vector<std::string> paths;
  std::unique_ptr<tw::handsets::HandsetsWatcher> watcher;
  IOHIDManagerRef manager = nullptr;
  CFMutableDictionaryRef deviceTable = nullptr;
};

Handsets& handsets() {
  static auto* state = new Handsets();
  return *state;
}

// The handsets files' messages: the system log, and standard error when it is not
// a terminal (NSLog shows a terminal the record itself).
void handsetsLog(const std::string& line) {
  NSLog("%s", line.c_str());
  if (!::isatty(STDERR_FILENO)) {
    std::fprintf(stderr, "TarnwickApp: %s\n", line.c_str());
    std::fflush(stderr);
  }
}

// Whether the device's report descriptor has a Telephony-page Hook Switch input:
// from the property that the backend sets without opening it, else from its
// elements (a device that the backend made open).
bool isTelephonyHandset(IOHIDDeviceRef device) {
  CFTypeRef flag = IOHIDDeviceGetProperty(device, CFSTR(kIOHIDTelephonyHookSwitchKey));
  if (flag && CFGetTypeID(flag) == CFBooleanGetTypeID()) return flag == kCFBooleanTrue;
  CFMutableDictionaryRef matching = hu_CreateMatchingDictionaryUsagePageUsage(kHIDPage_Telephony, kHIDUsage_Tfon_HookSwitch);
  if (!matching) return false;
  CFArrayRef elements = IOHIDDeviceCopyMatchingElements(device, matching, kIOHIDOptionsTypeNone);
  CFRelease(matching);
  bool found = false;
  for (CFIndex i = 0; elements && i < CFArrayGetCount(elements) && !found; ++i) {
    CFTypeRef object = CFArrayGetValueAtIndex(elements, i);
    if (CFGetTypeID(object) != IOHIDElementGetTypeID()) continue;
    const IOHIDElementType type = IOHIDElementGetType(static_cast<IOHIDElementRef>(const_cast<CFObject*>(object)));
    found = type == kIOHIDElementTypeInput_Misc || type == kIOHIDElementTypeInput_Button ||
            type == kIOHIDElementTypeInput_Axis || type == kIOHIDElementTypeInput_ScanCodes;
  }
  if (elements) CFRelease(elements);
  return found;
}

std::optional<tw::handsets::Source> servingSource(IOHIDDeviceRef device) {
  return handsets().config.match(IOHIDDevice_GetVendorID(device), IOHIDDevice_GetProductID(device),
                                 isTelephonyHandset(device));
}

// One line for a telephony handset that nothing serves: which line to add where.
void tellNotServed(IOHIDDeviceRef device) {
  const auto vendor = static_cast<std::uint16_t>(IOHIDDevice_GetVendorID(device));
  const auto product = static_cast<std::uint16_t>(IOHIDDevice_GetProductID(device));
  std::string name;
  CFTypeRef productName = IOHIDDeviceGetProperty(device, CFSTR(kIOHIDProductKey));
  if (productName && CFGetTypeID(productName) == CFStringGetTypeID())
    name = tw::cf::stringValue(static_cast<CFStringRef>(productName));
  if (name.find('#') != std::string::npos || tw::cf::hasControlCharacter(name)) name.clear();
  const std::string& userFile = handsets().paths.empty() ? tw::handsets::systemHandsetsFile() : handsets().paths.back();
  const std::string entry = tw::handsets::idText(vendor, product) + (name.empty() ? "" : " " + name);
  handsetsLog("HID device " + tw::handsets::idText(vendor, product) +
              " is a telephony handset that is not served; to serve it, add the line \"" + entry + "\" to " +
              userFile);
}

// The device's LED of this usage: the first element that matches the LED page and
// the usage, if that element is an output element. The element list is released
// here; the device keeps its elements until it is removed.
IOHIDElementRef copyLED(IOHIDDeviceRef device, std::uint32_t usage) {
  CFMutableDictionaryRef matching = hu_CreateMatchingDictionaryUsagePageUsage(kHIDPage_LEDs, usage);
  if (!matching) return nullptr;
  CFArrayRef elements = IOHIDDeviceCopyMatchingElements(device, matching, kIOHIDOptionsTypeNone);
  CFRelease(matching);
  IOHIDElementRef led = nullptr;
  if (elements && CFArrayGetCount(elements) > 0) {
    CFTypeRef first = CFArrayGetValueAtIndex(elements, 0);
    if (CFGetTypeID(first) == IOHIDElementGetTypeID()) {
      auto* element = static_cast<IOHIDElementRef>(const_cast<CFObject*>(first));
      if (IOHIDElementGetType(element) == kIOHIDElementTypeOutput) led = element;
    }
  }
  if (elements) CFRelease(elements);
  return led;
}

// Darkens the lamps of every handset that the table serves.
void switchOffEveryLamp(CFDictionaryRef deviceTable) {
  if (!deviceTable) return;
  const CFIndex count = CFDictionaryGetCount(deviceTable);
  std::vector<CFTypeRef> controllers(static_cast<std::size_t>(count));
  if (count > 0) CFDictionaryGetKeysAndValues(deviceTable, nullptr, controllers.data());
  for (CFTypeRef object : controllers)
    if (TWKSkypeCameraSwitchController* controller = controllerFrom(object)) controller->switchOffLamps();
}

}  // namespace

CFMutableDictionaryRef hu_CreateMatchingDictionaryUsagePageUsage(std::uint32_t inUsagePage, std::uint32_t inUsage) {
  static const char* const function = "hu_CreateMatchingDictionaryUsagePageUsage";
  CFMutableDictionaryRef result =
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  if (!result) {
    std::fprintf(stderr, "%s: CFDictionaryCreateMutable failed.", function);
    return nullptr;
  }
  if (inUsagePage == 0) return result;

  int usagePage = static_cast<int>(inUsagePage);
  CFNumberRef pageNumber = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &usagePage);
  if (!pageNumber) {
    std::fprintf(stderr, "%s: CFNumberCreate( usage page ) failed.", function);
    return result;
  }
  CFDictionarySetValue(result, CFSTR(kIOHIDElementUsagePageKey), pageNumber);
  CFRelease(pageNumber);

  if (inUsage == 0) return result;
  int usage = static_cast<int>(inUsage);
  CFNumberRef usageNumber = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &usage);
  if (!usageNumber) {
    std::fprintf(stderr, "%s: CFNumberCreate( usage ) failed.", function);
    return result;
  }
  CFDictionarySetValue(result, CFSTR(kIOHIDElementUsageKey), usageNumber);
  CFRelease(usageNumber);
  return result;
}

namespace {

// Serves a device as at its arrival: opens it, makes its controller, routes its
// input and starts the controller with its lamps.
void serveDevice(CFMutableDictionaryRef deviceTable, IOHIDDeviceRef device) {
  const IOReturn opened = IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone);
  if (opened != kIOReturnSuccess) {
    handsetsLog("HID device " +
                tw::handsets::idText(static_cast<std::uint16_t>(IOHIDDevice_GetVendorID(device)),
                                     static_cast<std::uint16_t>(IOHIDDevice_GetProductID(device))) +
                " is served but cannot be opened" +
                (opened == kIOReturnNotPermitted ? " (permission denied: see the udev rule)" : ""));
    return;
  }
  // The creation reference stays with the watcher until the device is removed.
  TWKSkypeCameraSwitchController* controller = TWKSkypeCameraSwitchController::alloc()->init();
  if (!controller) return;
  CFDictionaryAddValue(deviceTable, device, controller);
  IOHIDDeviceRegisterInputValueCallback(device, Handle_IOHIDInputValueCallback, controller);

  IOHIDElementRef offHookLED = copyLED(device, kHIDUsage_LED_OffHook);
  IOHIDElementRef ringLED = copyLED(device, kHIDUsage_LED_Ring);
  controller->startSkypeCameraSwitch(device, ringLED, offHookLED);
}

// Stops serving a device as at its removal: its controller is stopped and
// destroyed, and the first remaining controller attaches again. False when the
// table does not serve it.
bool stopServing(CFMutableDictionaryRef deviceTable, IOHIDDeviceRef device) {
  TWKSkypeCameraSwitchController* controller = controllerFrom(CFDictionaryGetValue(deviceTable, device));
  if (!controller) return false;
  controller->stopSkypeCameraSwitch(device);
  IOHIDDeviceRegisterInputValueCallback(device, nullptr, nullptr);
  controller->release();                          // the creation reference
  CFDictionaryRemoveValue(deviceTable, device);  // the table's: the controller is destroyed

  const CFIndex count = CFDictionaryGetCount(deviceTable);
  if (count == 0) return true;
  std::vector<CFTypeRef> controllers(static_cast<std::size_t>(count));
  CFDictionaryGetKeysAndValues(deviceTable, nullptr, controllers.data());
  if (TWKSkypeCameraSwitchController* first = controllerFrom(controllers.front()))
    first->startSkypeCameraSwitch(nullptr, nullptr, nullptr);
  return true;
}

// The handsets files changed: they are read again, and every device present is
// served or stopped as the new files say.
void handsetsChanged() {
  Handsets& h = handsets();
  std::vector<tw::handsets::HandsetsConfig::File> files =
      tw::handsets::readHandsetsFiles(*h.fileSystem, h.paths, handsetsLog);
  if (files == h.config.files()) return;
  h.config.setFiles(std::move(files));
  if (!h.manager || !h.deviceTable) return;
  CFArrayRef devices = IOHIDManagerCopyDevices(h.manager);
  for (CFIndex i = 0; devices && i < CFArrayGetCount(devices); ++i) {
    auto* device = static_cast<IOHIDDeviceRef>(const_cast<CFObject*>(CFArrayGetValueAtIndex(devices, i)));
    if (CFGetTypeID(device) != IOHIDDeviceGetTypeID()) continue;
    const bool served = CFDictionaryGetValue(h.deviceTable, device) != nullptr;
    const bool wanted = servingSource(device).has_value();
    if (wanted && !served) {
      serveDevice(h.deviceTable, device);
    } else if (!wanted && served) {
      stopServing(h.deviceTable, device);
      IOHIDDeviceClose(device, kIOHIDOptionsTypeNone);
      if (isTelephonyHandset(device)) tellNotServed(device);
    }
  }
  if (devices) CFRelease(devices);
}

}  // namespace

void Handle_DeviceMatchingCallback(void* context, IOReturn result, void* sender, IOHIDDeviceRef device) {
  traceDeviceCallback("Handle_DeviceMatchingCallback", context, result, sender, device);
  auto deviceTable = static_cast<CFMutableDictionaryRef>(context);
  if (!deviceTable) return;
  if (!servingSource(device)) {
    // Only traced; a handset is told which line would serve it.
    if (isTelephonyHandset(device)) tellNotServed(device);
    return;
  }
  serveDevice(deviceTable, device);
}

void Handle_RemovalCallback(void* context, IOReturn result, void* sender, IOHIDDeviceRef device) {
  traceDeviceCallback("Handle_RemovalCallback", context, result, sender, device);
  auto deviceTable = static_cast<CFMutableDictionaryRef>(context);
  if (!deviceTable) return;
  // Whatever the handsets files say now, a device that the table serves is stopped.
  stopServing(deviceTable, device);
}

void Handle_IOHIDInputValueCallback(void* context, IOReturn, void*, IOHIDValueRef value) {
  if (CFGetTypeID(value) != IOHIDValueGetTypeID()) return;
  const CFIndex intValue = IOHIDValueGetIntegerValue(value);
  IOHIDElementRef element = IOHIDValueGetElement(value);
  if (CFGetTypeID(element) != IOHIDElementGetTypeID()) return;
  const std::uint32_t usagePage = IOHIDElementGetUsagePage(element);
  const std::uint32_t usage = IOHIDElementGetUsage(element);

  auto* controller = static_cast<TWKSkypeCameraSwitchController*>(context);
  if (!controller || usagePage != kHIDPage_Telephony) return;
  switch (usage) {
    case kHIDUsage_Tfon_HookSwitch:
      if (intValue == 1) {
        controller->acceptCall();
      } else {
        controller->stopCall();
      }
      break;
    case kHIDUsage_Tfon_ProgrammableButton:
      if (intValue == 0) controller->stopCall();
      break;
    default:
      break;
  }
}

namespace xid {

int main(int, const char*[]) {
  // SIGTERM (the session ends) and SIGINT (Ctrl-C) end the run loop, so that the
  // lamps go dark and the devices are closed before the agent exits. Set up first:
  // a signal during start-up waits for the run loop.
  tw::cf::SignalWatch stopSignals(CFRunLoopGetCurrent(), {SIGTERM, SIGINT},
                                  [](int) { CFRunLoopStop(CFRunLoopGetCurrent()); });

  // Devices are reported unopened: only the handsets served are opened.
  IOHIDManagerRef managerRef = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDManagerOptionIndependentDevices);
  if (!managerRef || CFGetTypeID(managerRef) != IOHIDManagerGetTypeID()) {
    std::fprintf(stderr, "%s: Couldn\u2019t create a IOHIDManager.", "main");
    return 0;
  }
  processLifetimeObjects().push_back(managerRef);
  IOHIDManagerSetDeviceMatching(managerRef, nullptr);

  CFMutableDictionaryRef deviceTable =
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  if (deviceTable) processLifetimeObjects().push_back(deviceTable);

  IOHIDManagerRegisterDeviceMatchingCallback(managerRef, Handle_DeviceMatchingCallback, deviceTable);
  IOHIDManagerRegisterDeviceRemovalCallback(managerRef, Handle_RemovalCallback, deviceTable);
  IOHIDManagerScheduleWithRunLoop(managerRef, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);

  if (IOHIDManagerOpen(managerRef, kIOHIDOptionsTypeNone) != kIOReturnSuccess) {
    std::fprintf(stderr, "%s: Couldn\u2019t open IOHIDManager.", "main");
    return 0;
  }
  TWKLoginItemUtilities::addAppAsLoginItem();

  // The handsets files, read before the first arrival is delivered, and watched.
  Handsets& h = handsets();
  h.manager = managerRef;
  h.deviceTable = deviceTable;
  h.fileSystem = tw::handsets::makeRealHandsetsFileSystem();
  h.paths = tw::handsets::handsetsFilePaths(tw::handsets::systemHandsetsFile());
  h.config.setFiles(tw::handsets::readHandsetsFiles(*h.fileSystem, h.paths, handsetsLog));
  std::string watchError;
  h.watcher = std::make_unique<tw::handsets::HandsetsWatcher>(CFRunLoopGetCurrent(), h.paths, handsetsChanged, watchError);
  if (!h.watcher->active()) handsetsLog("the handsets files are read at start only: " + watchError);

  CFRunLoopRun();

  // Stopped: no lamp stays lit on a handset that nothing serves any more.
  switchOffEveryLamp(deviceTable);
  if (IOHIDManagerClose(managerRef, kIOHIDOptionsTypeNone) != kIOReturnSuccess)
    std::fprintf(stderr, "%s: Couldn\u2019t close IOHIDManager.", "main");
  return 0;
}

}  // namespace xid
