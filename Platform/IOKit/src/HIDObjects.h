// The concrete HID objects behind IOHIDManagerRef, IOHIDDeviceRef,
// IOHIDElementRef and IOHIDValueRef. Internal to the IOKit library.
//
// Thread contract: single-threaded. A manager, its devices, their elements and
// values belong to the thread of the manager's run loop; nothing here locks.
//
// Ownership:
//   manager --retains--> its matched devices (from arrival until removal or close)
//   device  --retains--> its elements, its DeviceIO, the last value read per element
//   element --retains--> its parent element; knows its device by a plain pointer,
//                        cleared when the device is detached or destroyed
//   value   --retains--> its element
// So an element that a caller retains stays valid after its device is removed
// and released; IOHIDElementGetDevice of it then answers null.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "IOKit/hid/HIDBackend.h"
#include "IOKit/hid/IOHIDLib.h"

namespace tw::hid::detail {

class Device;
class Manager;

class Element final : public IOHIDElement {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }
  std::string description() const override;

  Element(const ElementInit& init, IOHIDElementCookie cookie, Device* device);

  const ElementInit& init() const noexcept { return m_init; }
  IOHIDElementCookie cookie() const noexcept { return m_cookie; }
  Device* device() const noexcept { return m_device; }
  void detachFromDevice() noexcept { m_device = nullptr; }
  Element* parent() const noexcept { return m_parent.get(); }
  void setParent(Element* parent) { m_parent = CFRef<Element*>::retain(parent); }
  CFMutableDictionaryRef properties() const noexcept { return m_properties.get(); }
  // A number property read as a double; false when it is missing or no number.
  bool numberProperty(const char* key, double& out) const;

 private:
  ElementInit m_init;
  IOHIDElementCookie m_cookie;
  Device* m_device;  // not retained: the device retains its elements
  CFRef<Element*> m_parent;
  CFRef<CFMutableDictionaryRef> m_properties;
};

class Value final : public IOHIDValue {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }
  std::string description() const override;

  Value(Element* element, std::uint64_t timeStamp, CFIndex value)
      : m_element(CFRef<Element*>::retain(element)), m_timeStamp(timeStamp), m_value(value) {}

  Element* element() const noexcept { return m_element.get(); }
  std::uint64_t timeStamp() const noexcept { return m_timeStamp; }
  CFIndex integerValue() const noexcept { return m_value; }

 private:
  CFRef<Element*> m_element;
  std::uint64_t m_timeStamp;
  CFIndex m_value;
};

class Device final : public IOHIDDevice {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }
  std::string description() const override;

  Device(CFDictionaryRef properties, std::unique_ptr<DeviceIO> io);
  ~Device() override;
  void setElements(std::span<const ElementInit> elements);

  CFMutableDictionaryRef properties() const noexcept { return m_properties.get(); }
  const std::vector<CFRef<Element*>>& elements() const noexcept { return m_elements; }
  bool owns(const Element* element) const noexcept { return element && element->device() == this; }

  void setInputCallback(IOHIDValueCallback callback, void* context) {
    m_inputCallback = callback;
    m_inputContext = context;
  }
  // A value reported by the backend: runs the input callback now, or queues it in
  // the manager while the manager holds its events back (not scheduled yet).
  void deliverInput(Element* element, CFIndex value, std::uint64_t timeStamp);
  // Runs the input callback with `value` unless the device is detached.
  void invokeInputCallback(Value* value);

  IOReturn setValue(Element* element, CFIndex value);
  IOReturn getValue(Element* element, IOHIDValueRef& out);

  // The manager that the backend reported this device to (not retained).
  void setManager(Manager* manager) noexcept { m_manager = manager; }
  Manager* manager() const noexcept { return m_manager; }
  // The backend reported the device gone: it accepts no further input value.
  void markUnplugged() noexcept { m_unplugged = true; }
  // The device is gone for good (after its removal callback, or at close): no
  // more input callbacks, no I/O, and its elements no longer name it.
  void detach();
  bool detached() const noexcept { return m_detached; }

 private:
  CFRef<CFMutableDictionaryRef> m_properties;
  std::vector<CFRef<Element*>> m_elements;
  std::vector<CFRef<Value*>> m_currentValues;  // by element index, for getValue
  std::unique_ptr<DeviceIO> m_io;
  IOHIDValueCallback m_inputCallback = nullptr;
  void* m_inputContext = nullptr;
  Manager* m_manager = nullptr;
  bool m_unplugged = false;
  bool m_detached = false;
};

// Listener of one backend; delivers to the system code's callbacks on the
// scheduled run loop. Events that come while the manager is not scheduled wait
// in a queue that a run loop source drains once it is scheduled.
class Manager final : public IOHIDManager, private Listener {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }

  explicit Manager(std::unique_ptr<HIDBackend> backend);
  ~Manager() override;

  void setDeviceMatching(CFDictionaryRef matching) { m_matching = CFRef<CFDictionaryRef>::retain(matching); }
  void setMatchingCallback(IOHIDDeviceCallback callback, void* context) {
    m_matchingCallback = callback;
    m_matchingContext = context;
  }
  void setRemovalCallback(IOHIDDeviceCallback callback, void* context) {
    m_removalCallback = callback;
    m_removalContext = context;
  }
  void schedule(CFRunLoopRef runLoop, CFStringRef mode);
  void unschedule(CFRunLoopRef runLoop, CFStringRef mode);
  IOReturn open();
  IOReturn close();
  CFArrayRef copyDevices() const;

  // True while events must wait in the queue instead of being delivered at once.
  bool holdsEvents() const noexcept { return !isScheduled() || !m_queue.empty(); }
  void queueInput(Device* device, Value* value);

 private:
  struct Event {
    enum class Kind { Added, Removed, Input } kind;
    CFRef<Device*> device;
    CFRef<Value*> value;
  };

  void deviceAdded(IOHIDDeviceRef device) override;
  void deviceRemoved(IOHIDDeviceRef device) override;

  bool isScheduled() const noexcept { return m_runLoop != nullptr; }
  void updateSource();
  void enqueue(Event event);
  void drainQueue();
  void deliver(const Event& event);
  void deliverArrival(Device* device);
  void deliverRemoval(Device* device);
  bool matches(const Device* device) const;
  void dropDevices();

  std::unique_ptr<HIDBackend> m_backend;
  CFRef<CFDictionaryRef> m_matching;
  IOHIDDeviceCallback m_matchingCallback = nullptr;
  void* m_matchingContext = nullptr;
  IOHIDDeviceCallback m_removalCallback = nullptr;
  void* m_removalContext = nullptr;
  CFRunLoopRef m_runLoop = nullptr;
  CFRef<CFStringRef> m_mode;
  CFRef<CFRunLoopSourceRef> m_source;  // in m_runLoop while scheduled and open
  bool m_sourceAdded = false;
  bool m_open = false;
  std::vector<CFRef<Device*>> m_devices;  // matched devices, in arrival order
  std::deque<Event> m_queue;
};

// Type-checked views of the public refs: null for null or another kind of object.
Manager* asManager(CFTypeRef object);
Device* asDevice(CFTypeRef object);
Element* asElement(CFTypeRef object);
Value* asValue(CFTypeRef object);

}  // namespace tw::hid::detail
