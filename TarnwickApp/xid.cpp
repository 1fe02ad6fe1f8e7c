#include "xid.h"

#include <csignal>
#include <cstdio>
#include <vector>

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

bool isSupportedDevice(IOHIDDeviceRef device) {
  const std::int32_t productID = IOHIDDevice_GetProductID(device);
  const std::int32_t vendorID = IOHIDDevice_GetVendorID(device);
  return productID == kTWKSupportedProductID && vendorID == kTWKSupportedVendorID;
}

TWKSkypeCameraSwitchController* controllerFrom(CFTypeRef object) {
  return dynamic_cast<TWKSkypeCameraSwitchController*>(const_cast<CFObject*>(object));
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

void Handle_DeviceMatchingCallback(void* context, IOReturn result, void* sender, IOHIDDeviceRef device) {
  traceDeviceCallback("Handle_DeviceMatchingCallback", context, result, sender, device);
  auto deviceTable = static_cast<CFMutableDictionaryRef>(context);
  if (!deviceTable || !isSupportedDevice(device)) return;

  // The creation reference stays with the watcher until the device is removed.
  TWKSkypeCameraSwitchController* controller = TWKSkypeCameraSwitchController::alloc()->init();
  if (!controller) return;
  CFDictionaryAddValue(deviceTable, device, controller);
  IOHIDDeviceRegisterInputValueCallback(device, Handle_IOHIDInputValueCallback, controller);

  IOHIDElementRef offHookLED = copyLED(device, kHIDUsage_LED_OffHook);
  IOHIDElementRef ringLED = copyLED(device, kHIDUsage_LED_Ring);
  controller->startSkypeCameraSwitch(device, ringLED, offHookLED);
}

void Handle_RemovalCallback(void* context, IOReturn result, void* sender, IOHIDDeviceRef device) {
  traceDeviceCallback("Handle_RemovalCallback", context, result, sender, device);
  auto deviceTable = static_cast<CFMutableDictionaryRef>(context);
  if (!deviceTable || !isSupportedDevice(device)) return;

  TWKSkypeCameraSwitchController* controller = controllerFrom(CFDictionaryGetValue(deviceTable, device));
  if (!controller) return;
  controller->stopSkypeCameraSwitch(device);
  IOHIDDeviceRegisterInputValueCallback(device, nullptr, nullptr);
  controller->release();                          // the creation reference
  CFDictionaryRemoveValue(deviceTable, device);  // the table's: the controller is destroyed

  const CFIndex count = CFDictionaryGetCount(deviceTable);
  if (count == 0) return;
  std::vector<CFTypeRef> controllers(static_cast<std::size_t>(count));
  CFDictionaryGetKeysAndValues(deviceTable, nullptr, controllers.data());
  if (TWKSkypeCameraSwitchController* first = controllerFrom(controllers.front()))
    first->startSkypeCameraSwitch(nullptr, nullptr, nullptr);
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

  IOHIDManagerRef managerRef = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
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

  CFRunLoopRun();

  // Stopped: no lamp stays lit on a handset that nothing serves any more.
  switchOffEveryLamp(deviceTable);
  if (IOHIDManagerClose(managerRef, kIOHIDOptionsTypeNone) != kIOReturnSuccess)
    std::fprintf(stderr, "%s: Couldn\u2019t close IOHIDManager.", "main");
  return 0;
}

}  // namespace xid
