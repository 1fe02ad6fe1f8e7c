// hid-loopback: a small HID host for end-to-end tests of the hidraw backend. It
// reports every device and input value on standard output and mirrors the
// handset's inputs onto its lamps: the Hook Switch onto the Off-Hook lamp, the
// Programmable Button onto the Ring lamp.
//
// Single-threaded: everything runs on the main run loop.
#include <cstdio>
#include <string>

#include "IOKit/hid/IOHIDLib.h"

namespace {

long long number(IOHIDDeviceRef device, const char* key) {
  CFTypeRef value = IOHIDDeviceGetProperty(device, CFStringMakeConstantString(key));
  long long n = -1;
  if (CFGetTypeID(value) == CFNumberGetTypeID()) CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberLongLongType, &n);
  return n;
}

std::string text(IOHIDDeviceRef device, const char* key) {
  CFTypeRef value = IOHIDDeviceGetProperty(device, CFStringMakeConstantString(key));
  return CFGetTypeID(value) == CFStringGetTypeID() ? tw::cf::stringValue(static_cast<CFStringRef>(value)) : "-";
}

IOHIDElementRef lamp(IOHIDDeviceRef device, std::uint32_t usage) {
  IOHIDElementRef found = nullptr;
  CFArrayRef all = IOHIDDeviceCopyMatchingElements(device, nullptr, 0);
  for (CFIndex i = 0; all && i < CFArrayGetCount(all) && !found; ++i) {
    auto* e = static_cast<IOHIDElementRef>(const_cast<CFObject*>(CFArrayGetValueAtIndex(all, i)));
    if (IOHIDElementGetType(e) == kIOHIDElementTypeOutput && IOHIDElementGetUsagePage(e) == kHIDPage_LEDs &&
        IOHIDElementGetUsage(e) == usage)
      found = e;
  }
  if (all) CFRelease(all);
  return found;
}

void setLamp(IOHIDDeviceRef device, std::uint32_t usage, CFIndex value) {
  IOHIDElementRef element = lamp(device, usage);
  if (!element) return;
  IOHIDValueRef v = IOHIDValueCreateWithIntegerValue(kCFAllocatorDefault, element, 0, value);
  const IOReturn result = IOHIDDeviceSetValue(device, element, v);
  CFRelease(v);
  std::printf("loopback: lamp 0x%x = %ld: %s\n", usage, static_cast<long>(value), result == kIOReturnSuccess ? "written" : "failed");
  std::fflush(stdout);
}

void onInput(void*, IOReturn, void* sender, IOHIDValueRef value) {
  auto* device = static_cast<IOHIDDeviceRef>(sender);
  IOHIDElementRef element = IOHIDValueGetElement(value);
  const std::uint32_t page = IOHIDElementGetUsagePage(element);
  const std::uint32_t usage = IOHIDElementGetUsage(element);
  const CFIndex v = IOHIDValueGetIntegerValue(value);
  std::printf("loopback: input 0x%x:0x%x = %ld\n", page, usage, static_cast<long>(v));
  std::fflush(stdout);
  if (page == kHIDPage_Telephony && usage == kHIDUsage_Tfon_HookSwitch) setLamp(device, kHIDUsage_LED_OffHook, v);
  if (page == kHIDPage_Telephony && usage == kHIDUsage_Tfon_ProgrammableButton) setLamp(device, kHIDUsage_LED_Ring, v);
}

void onArrival(void*, IOReturn, void*, IOHIDDeviceRef device) {
  std::printf("loopback: arrived %04llx:%04llx Transport=%s Product=%s Primary=0x%llx:0x%llx\n",
              number(device, kIOHIDVendorIDKey), number(device, kIOHIDProductIDKey), text(device, kIOHIDTransportKey).c_str(),
              text(device, kIOHIDProductKey).c_str(), number(device, kIOHIDPrimaryUsagePageKey),
              number(device, kIOHIDPrimaryUsageKey));
  std::fflush(stdout);
  IOHIDDeviceRegisterInputValueCallback(device, onInput, nullptr);
}

void onRemoval(void*, IOReturn, void*, IOHIDDeviceRef device) {
  std::printf("loopback: removed %04llx:%04llx\n", number(device, kIOHIDVendorIDKey), number(device, kIOHIDProductIDKey));
  std::fflush(stdout);
}

}  // namespace

int main() {
  IOHIDManagerRef manager = IOHIDManagerCreate(kCFAllocatorDefault, 0);
  if (!manager) return 1;
  IOHIDManagerSetDeviceMatching(manager, nullptr);
  IOHIDManagerRegisterDeviceMatchingCallback(manager, onArrival, nullptr);
  IOHIDManagerRegisterDeviceRemovalCallback(manager, onRemoval, nullptr);
  IOHIDManagerScheduleWithRunLoop(manager, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  if (IOHIDManagerOpen(manager, 0) != kIOReturnSuccess) {
    std::printf("loopback: cannot open the HID manager\n");
    return 1;
  }
  std::printf("loopback: open\n");
  std::fflush(stdout);
  CFRunLoopRun();
  IOHIDManagerClose(manager, 0);
  CFRelease(manager);
  return 0;
}
