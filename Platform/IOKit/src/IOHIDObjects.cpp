// HID devices, elements and values, and the backend's device-side operations.
// Single-threaded: see HIDObjects.h.
#include <cstdio>
#include <limits>

#include "HIDObjects.h"

namespace tw::hid {

CFRef<CFNumberRef> propertyNumber(long long value) {
  if (value >= std::numeric_limits<SInt32>::min() && value <= std::numeric_limits<SInt32>::max()) {
    const SInt32 v = static_cast<SInt32>(value);
    return CFRef<CFNumberRef>::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v));
  }
  const SInt64 v = value;
  return CFRef<CFNumberRef>::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &v));
}

void setNumberProperty(CFMutableDictionaryRef dict, const char* key, long long value) {
  CFRef<CFNumberRef> number = propertyNumber(value);
  if (number) CFDictionarySetValue(dict, CFStringMakeConstantString(key), number.get());
}

}  // namespace tw::hid

namespace tw::hid::detail {

namespace {

void setNumber(CFMutableDictionaryRef dict, const char* key, long long value) {
  tw::hid::setNumberProperty(dict, key, value);
}

void setBoolean(CFMutableDictionaryRef dict, const char* key, bool value) {
  CFDictionarySetValue(dict, CFStringMakeConstantString(key), value ? kCFBooleanTrue : kCFBooleanFalse);
}

CFRef<CFMutableDictionaryRef> newPropertyStore() {
  return CFRef<CFMutableDictionaryRef>::adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

std::string pointerText(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

}  // namespace

// ---- element ----------------------------------------------------------------

CFTypeID Element::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("IOHIDElement");
  return id;
}

Element::Element(const ElementInit& init, IOHIDElementCookie cookie, Device* device)
    : m_init(init), m_cookie(cookie), m_device(device), m_properties(newPropertyStore()) {
  CFMutableDictionaryRef p = m_properties.get();
  if (!p) return;
  setNumber(p, kIOHIDElementUsagePageKey, init.usagePage);
  setNumber(p, kIOHIDElementUsageKey, init.usage);
  setNumber(p, kIOHIDElementTypeKey, init.type);
  setNumber(p, kIOHIDElementMinKey, init.logicalMin);
  setNumber(p, kIOHIDElementMaxKey, init.logicalMax);
  setNumber(p, kIOHIDElementScaledMinKey, init.physicalMin);
  setNumber(p, kIOHIDElementScaledMaxKey, init.physicalMax);
  setNumber(p, kIOHIDElementReportIDKey, init.reportID);
  setNumber(p, kIOHIDElementReportSizeKey, init.reportSize);
  setNumber(p, kIOHIDElementReportCountKey, init.reportCount);
  setNumber(p, kIOHIDElementCookieKey, cookie);
  setBoolean(p, kIOHIDElementIsRelativeKey, init.isRelative);
  setBoolean(p, kIOHIDElementIsArrayKey, init.isArray);
  setBoolean(p, kIOHIDElementHasNullStateKey, init.hasNullState);
  if (init.type == kIOHIDElementTypeCollection) setNumber(p, kIOHIDElementCollectionTypeKey, init.collectionType);
}

std::string Element::description() const {
  char text[96];
  std::snprintf(text, sizeof text, "<IOHIDElement %p type %u page 0x%x usage 0x%x cookie %u>",
                static_cast<const void*>(this), static_cast<unsigned>(m_init.type), m_init.usagePage, m_init.usage,
                m_cookie);
  return text;
}

bool Element::numberProperty(const char* key, double& out) const {
  CFTypeRef value = CFDictionaryGetValue(m_properties.get(), CFStringMakeConstantString(key));
  if (CFGetTypeID(value) != CFNumberGetTypeID()) return false;
  CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &out);
  return true;
}

// ---- value ------------------------------------------------------------------

CFTypeID Value::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("IOHIDValue");
  return id;
}

std::string Value::description() const {
  return "<IOHIDValue " + pointerText(this) + " value " + std::to_string(m_value) + ">";
}

// ---- device -----------------------------------------------------------------

CFTypeID Device::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("IOHIDDevice");
  return id;
}

Device::Device(CFDictionaryRef properties, std::unique_ptr<DeviceIO> io)
    : m_properties(newPropertyStore()), m_io(std::move(io)) {
  if (!properties || !m_properties) return;
  for (const CFDictionary::Entry& entry : properties->entries())
    CFDictionarySetValue(m_properties.get(), entry.key, entry.value);
}

Device::~Device() {
  // Elements that callers still retain outlive the device; they must not name it.
  for (const CFRef<Element*>& element : m_elements) element->detachFromDevice();
}

void Device::setElements(std::span<const ElementInit> elements) {
  m_elements.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i)
    m_elements.push_back(CFRef<Element*>::adopt(new Element(elements[i], static_cast<IOHIDElementCookie>(i), this)));
  m_currentValues.resize(elements.size());

  // Parent links: an index out of range names no parent, and a link that would
  // close a loop is dropped (elements retain their parents, so a loop would leak).
  const auto count = static_cast<int>(elements.size());
  std::vector<int> parents(elements.size(), -1);
  for (int i = 0; i < count; ++i) {
    const int p = elements[static_cast<std::size_t>(i)].parent;
    if (p >= 0 && p < count && p != i) parents[static_cast<std::size_t>(i)] = p;
  }
  for (int i = 0; i < count; ++i) {
    int j = parents[static_cast<std::size_t>(i)];
    for (int steps = 0; j >= 0 && steps <= count; ++steps) {
      if (j == i) {
        parents[static_cast<std::size_t>(i)] = -1;
        break;
      }
      j = parents[static_cast<std::size_t>(j)];
    }
  }
  for (std::size_t i = 0; i < elements.size(); ++i)
    if (parents[i] >= 0) m_elements[i]->setParent(m_elements[static_cast<std::size_t>(parents[i])].get());
}

std::string Device::description() const { return "<IOHIDDevice " + pointerText(this) + ">"; }

void Device::deliverInput(Element* element, CFIndex value, std::uint64_t timeStamp) {
  if (m_unplugged || m_detached || !owns(element)) return;
  CFRef<Value*> v = CFRef<Value*>::adopt(cfNew<Value>(kCFAllocatorDefault, element, timeStamp, value));
  if (!v) return;
  if (m_manager && m_manager->holdsEvents()) {
    m_manager->queueInput(this, v.get());
    return;
  }
  invokeInputCallback(v.get());
}

void Device::invokeInputCallback(Value* value) {
  if (m_detached || !m_inputCallback) return;
  CFRef<Device*> keep = CFRef<Device*>::retain(this);  // the callback may release the device
  m_inputCallback(m_inputContext, kIOReturnSuccess, static_cast<IOHIDDeviceRef>(this), value);
}

IOReturn Device::setValue(Element* element, CFIndex value) {
  if (m_detached || !m_io) return kIOReturnNoDevice;
  if (!owns(element)) return kIOReturnBadArgument;
  const IOHIDElementType type = element->init().type;
  if (type != kIOHIDElementTypeOutput && type != kIOHIDElementTypeFeature) return kIOReturnBadArgument;
  return m_io->setValue(element, value);
}

IOReturn Device::getValue(Element* element, IOHIDValueRef& out) {
  if (m_detached || !m_io) return kIOReturnNoDevice;
  if (!owns(element)) return kIOReturnBadArgument;
  CFIndex integer = 0;
  const IOReturn result = m_io->getValue(element, integer);
  if (result != kIOReturnSuccess) return result;
  CFRef<Value*> v = CFRef<Value*>::adopt(cfNew<Value>(kCFAllocatorDefault, element, 0, integer));
  if (!v) return kIOReturnNoMemory;
  CFRef<Value*>& slot = m_currentValues[element->cookie()];
  slot = std::move(v);  // the previous value of this element goes now
  out = slot.get();
  return kIOReturnSuccess;
}

void Device::detach() {
  if (m_detached) return;
  m_detached = true;
  m_unplugged = true;
  m_inputCallback = nullptr;
  m_inputContext = nullptr;
  m_manager = nullptr;
  for (const CFRef<Element*>& element : m_elements) element->detachFromDevice();
  m_io.reset();
}

// ---- views ------------------------------------------------------------------

template <class T>
T* as(CFTypeRef object) {
  if (!object || object->typeID() != T::typeIDStatic()) return nullptr;
  return const_cast<T*>(static_cast<const T*>(object));
}

Manager* asManager(CFTypeRef object) { return as<Manager>(object); }
Device* asDevice(CFTypeRef object) { return as<Device>(object); }
Element* asElement(CFTypeRef object) { return as<Element>(object); }
Value* asValue(CFTypeRef object) { return as<Value>(object); }

}  // namespace tw::hid::detail

using namespace tw::hid::detail;

// ---- backend side -----------------------------------------------------------

namespace tw::hid {

IOHIDDeviceRef createDevice(CFDictionaryRef properties, std::span<const ElementInit> elements,
                            std::unique_ptr<DeviceIO> io) {
  Device* device = cfNew<Device>(kCFAllocatorDefault, properties, std::move(io));
  if (device) device->setElements(elements);
  return device;
}

std::size_t elementCount(IOHIDDeviceRef device) {
  Device* d = asDevice(device);
  return d ? d->elements().size() : 0;
}

IOHIDElementRef elementAt(IOHIDDeviceRef device, std::size_t index) {
  Device* d = asDevice(device);
  if (!d || index >= d->elements().size()) return nullptr;
  return d->elements()[index].get();
}

void deliverInputValue(IOHIDDeviceRef device, IOHIDElementRef element, CFIndex value, std::uint64_t timeStamp) {
  Device* d = asDevice(device);
  if (d) d->deliverInput(asElement(element), value, timeStamp);
}

}  // namespace tw::hid

// ---- device -----------------------------------------------------------------

CFTypeID IOHIDDeviceGetTypeID() { return Device::typeIDStatic(); }

CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key) {
  Device* d = asDevice(device);
  if (!d || !key) return nullptr;
  return CFDictionaryGetValue(d->properties(), key);
}

Boolean IOHIDDeviceSetProperty(IOHIDDeviceRef device, CFStringRef key, CFTypeRef property) {
  Device* d = asDevice(device);
  if (!d || !key || !d->properties()) return false;
  if (property)
    CFDictionarySetValue(d->properties(), key, property);
  else
    CFDictionaryRemoveValue(d->properties(), key);
  return true;
}

namespace {
bool elementMatches(const Element& element, CFDictionaryRef matching) {
  if (!matching) return true;
  for (const CFDictionary::Entry& entry : matching->entries())
    if (!CFEqual(entry.value, CFDictionaryGetValue(element.properties(), entry.key))) return false;
  return true;
}
}  // namespace

CFArrayRef IOHIDDeviceCopyMatchingElements(IOHIDDeviceRef device, CFDictionaryRef matching, IOOptionBits) {
  Device* d = asDevice(device);
  if (!d) return nullptr;
  CFRef<CFMutableArrayRef> found;
  for (const CFRef<Element*>& element : d->elements()) {
    if (!elementMatches(*element.get(), matching)) continue;
    if (!found) {
      found = CFRef<CFMutableArrayRef>::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
      if (!found) return nullptr;
    }
    CFArrayAppendValue(found.get(), element.get());
  }
  return found.release();  // null when nothing matched
}

void IOHIDDeviceRegisterInputValueCallback(IOHIDDeviceRef device, IOHIDValueCallback callback, void* context) {
  Device* d = asDevice(device);
  if (!d) return;
  d->setInputCallback(callback, callback ? context : nullptr);
}

IOReturn IOHIDDeviceSetValue(IOHIDDeviceRef device, IOHIDElementRef element, IOHIDValueRef value) {
  Device* d = asDevice(device);
  Element* e = asElement(element);
  Value* v = asValue(value);
  if (!d || !e || !v) return kIOReturnBadArgument;
  return d->setValue(e, v->integerValue());
}

IOReturn IOHIDDeviceGetValue(IOHIDDeviceRef device, IOHIDElementRef element, IOHIDValueRef* pValue) {
  Device* d = asDevice(device);
  Element* e = asElement(element);
  if (!d || !e || !pValue) return kIOReturnBadArgument;
  return d->getValue(e, *pValue);
}

// ---- element ----------------------------------------------------------------

CFTypeID IOHIDElementGetTypeID() { return Element::typeIDStatic(); }

namespace {
const tw::hid::ElementInit kNoElement{};
const tw::hid::ElementInit& initOf(IOHIDElementRef element) {
  Element* e = asElement(element);
  return e ? e->init() : kNoElement;
}
}  // namespace

IOHIDElementType IOHIDElementGetType(IOHIDElementRef element) { return initOf(element).type; }
IOHIDElementCollectionType IOHIDElementGetCollectionType(IOHIDElementRef element) {
  return initOf(element).collectionType;
}
std::uint32_t IOHIDElementGetUsagePage(IOHIDElementRef element) { return initOf(element).usagePage; }
std::uint32_t IOHIDElementGetUsage(IOHIDElementRef element) { return initOf(element).usage; }
IOHIDElementCookie IOHIDElementGetCookie(IOHIDElementRef element) {
  Element* e = asElement(element);
  return e ? e->cookie() : 0;
}
IOHIDDeviceRef IOHIDElementGetDevice(IOHIDElementRef element) {
  Element* e = asElement(element);
  return e ? e->device() : nullptr;
}
IOHIDElementRef IOHIDElementGetParent(IOHIDElementRef element) {
  Element* e = asElement(element);
  return e ? e->parent() : nullptr;
}
CFIndex IOHIDElementGetLogicalMin(IOHIDElementRef element) { return initOf(element).logicalMin; }
CFIndex IOHIDElementGetLogicalMax(IOHIDElementRef element) { return initOf(element).logicalMax; }
CFIndex IOHIDElementGetPhysicalMin(IOHIDElementRef element) { return initOf(element).physicalMin; }
CFIndex IOHIDElementGetPhysicalMax(IOHIDElementRef element) { return initOf(element).physicalMax; }
std::uint32_t IOHIDElementGetReportID(IOHIDElementRef element) { return initOf(element).reportID; }
std::uint32_t IOHIDElementGetReportSize(IOHIDElementRef element) { return initOf(element).reportSize; }
std::uint32_t IOHIDElementGetReportCount(IOHIDElementRef element) { return initOf(element).reportCount; }
Boolean IOHIDElementIsRelative(IOHIDElementRef element) { return initOf(element).isRelative; }
Boolean IOHIDElementIsArray(IOHIDElementRef element) { return initOf(element).isArray; }

CFTypeRef IOHIDElementGetProperty(IOHIDElementRef element, CFStringRef key) {
  Element* e = asElement(element);
  if (!e || !key) return nullptr;
  return CFDictionaryGetValue(e->properties(), key);
}

Boolean IOHIDElementSetProperty(IOHIDElementRef element, CFStringRef key, CFTypeRef property) {
  Element* e = asElement(element);
  if (!e || !key || !e->properties()) return false;
  if (property)
    CFDictionarySetValue(e->properties(), key, property);
  else
    CFDictionaryRemoveValue(e->properties(), key);
  return true;
}

// ---- value ------------------------------------------------------------------

CFTypeID IOHIDValueGetTypeID() { return Value::typeIDStatic(); }

IOHIDValueRef IOHIDValueCreateWithIntegerValue(CFAllocatorRef allocator, IOHIDElementRef element,
                                               std::uint64_t timeStamp, CFIndex value) {
  Element* e = asElement(element);
  if (!e) return nullptr;
  return cfNew<Value>(allocator, e, timeStamp, value);
}

IOHIDElementRef IOHIDValueGetElement(IOHIDValueRef value) {
  Value* v = asValue(value);
  return v ? v->element() : nullptr;
}

std::uint64_t IOHIDValueGetTimeStamp(IOHIDValueRef value) {
  Value* v = asValue(value);
  return v ? v->timeStamp() : 0;
}

CFIndex IOHIDValueGetIntegerValue(IOHIDValueRef value) {
  Value* v = asValue(value);
  return v ? v->integerValue() : 0;
}

double IOHIDValueGetScaledValue(IOHIDValueRef value, IOHIDValueScaleType type) {
  Value* v = asValue(value);
  if (!v) return 0.0;
  const Element& e = *v->element();
  const auto logicalMin = static_cast<double>(e.init().logicalMin);
  const auto logicalMax = static_cast<double>(e.init().logicalMax);
  double low = logicalMin;
  double high = logicalMax;
  if (type == kIOHIDValueScaleTypePhysical) {
    low = static_cast<double>(e.init().physicalMin);
    high = static_cast<double>(e.init().physicalMax);
  } else {
    double a = 0;
    double b = 0;
    if (e.numberProperty(kIOHIDElementCalibrationMinKey, a) && e.numberProperty(kIOHIDElementCalibrationMaxKey, b)) {
      low = a;
      high = b;
    } else if (e.numberProperty(kIOHIDElementScaledMinKey, a) && e.numberProperty(kIOHIDElementScaledMaxKey, b)) {
      low = a;
      high = b;
    }
  }
  // A logical range of one point maps every value onto the lower end.
  if (logicalMax == logicalMin) return low;
  return low + (static_cast<double>(v->integerValue()) - logicalMin) * (high - low) / (logicalMax - logicalMin);
}
