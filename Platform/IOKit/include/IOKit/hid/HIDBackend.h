// The interface between the HID manager and the code that finds real (or
// simulated) devices. A backend finds devices, makes their device objects with
// tw::hid::createDevice, reports arrivals and removals to the manager, feeds input
// values in and carries output values out. The system code never sees a backend.
//
// Thread contract: a backend is opened, used and closed on the manager's run loop
// thread, and reports to the listener only from that run loop (posted work, fd
// watches, timers), never from inside open(), close() or a device call.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "IOKit/hid/IOHIDLib.h"

namespace tw::hid {

// What one element is made of. Every field is also stored in the element's
// property store under the host's keys ("UsagePage", "Usage", "Type", "Min", "Max",
// "ScaledMin", "ScaledMax", "ReportID", "ReportSize", "ReportCount",
// "ElementCookie", "IsRelative", "IsArray", "HasNullState", "CollectionType").
struct ElementInit {
  IOHIDElementType type = kIOHIDElementTypeInput_Misc;
  std::uint32_t usagePage = 0;
  std::uint32_t usage = 0;
  CFIndex logicalMin = 0;
  CFIndex logicalMax = 0;
  CFIndex physicalMin = 0;  // equal to logicalMin/Max when the device gives none
  CFIndex physicalMax = 0;
  std::uint32_t reportID = 0;
  std::uint32_t reportSize = 0;
  std::uint32_t reportCount = 0;
  bool isRelative = false;
  bool isArray = false;
  bool hasNullState = false;
  IOHIDElementCollectionType collectionType = kIOHIDElementCollectionTypePhysical;  // for Collection elements
  int parent = -1;  // index of the parent collection element in the same list, or -1
};

// The form in which property stores hold integers: an SInt32 number, or an SInt64
// number for a value that does not fit (a 32-bit unsigned logical maximum, say), so
// that every value stays exact. Null when the number cannot be made.
CFRef<CFNumberRef> propertyNumber(long long value);
// Sets `key` of `dict` to propertyNumber(value); nothing when it cannot be made.
void setNumberProperty(CFMutableDictionaryRef dict, const char* key, long long value);

// Per-device input and output, owned by the device object.
class DeviceIO {
 public:
  virtual ~DeviceIO() = default;
  // Carries a value written with IOHIDDeviceSetValue out to the device.
  virtual IOReturn setValue(IOHIDElementRef element, CFIndex value) = 0;
  // Reads the element's current value.
  virtual IOReturn getValue(IOHIDElementRef element, CFIndex& value) = 0;
};

// Makes a device object: properties are copied into its property store (null: none);
// elements get cookies from their index. The caller owns the returned reference.
IOHIDDeviceRef createDevice(CFDictionaryRef properties, std::span<const ElementInit> elements,
                            std::unique_ptr<DeviceIO> io);
// The device's elements in their order (borrowed).
std::size_t elementCount(IOHIDDeviceRef device);
IOHIDElementRef elementAt(IOHIDDeviceRef device, std::size_t index);
// Reports an input value: runs the device's input-value callback at once (the
// backend calls this from the run loop), or, while the device's manager is not
// scheduled, once it is. Nothing happens once the device is reported gone.
void deliverInputValue(IOHIDDeviceRef device, IOHIDElementRef element, CFIndex value, std::uint64_t timeStamp = 0);

// The manager's side, that the backend reports to.
class Listener {
 public:
  virtual void deviceAdded(IOHIDDeviceRef device) = 0;
  // The device is still readable during the call; afterwards it reports nothing.
  virtual void deviceRemoved(IOHIDDeviceRef device) = 0;

 protected:
  ~Listener() = default;
};

class HIDBackend {
 public:
  virtual ~HIDBackend() = default;
  // Starts watching: every present device and every later arrival and removal is
  // reported to the listener from `runLoop`. kIOReturnSuccess or an error.
  virtual IOReturn open(CFRunLoopRef runLoop, Listener& listener) = 0;
  // Stops watching; nothing is reported afterwards.
  virtual IOReturn close() = 0;
};

using HIDBackendFactory = std::function<std::unique_ptr<HIDBackend>()>;
// Sets the factory that IOHIDManagerCreate uses, process-wide; an empty factory
// restores the default one. A factory that returns null makes creation fail.
void setHIDBackendFactory(HIDBackendFactory factory);
// The default backend of the build, defined by the backend library that is linked in.
std::unique_ptr<HIDBackend> makeDefaultHIDBackend();

}  // namespace tw::hid
