#include "IOHIDElement_.h"

namespace {

constexpr const char* kReportedMinKey = "ElementReportedMin";
constexpr const char* kReportedMaxKey = "ElementReportedMax";

// The defaulting getter: the property if it holds an exact 32-bit number; else the
// fallback property, else the extreme, stored under the key and returned.
std::int32_t defaultingGet(IOHIDElementRef element, const char* key, const char* fallbackKey,
                           std::int32_t extreme) {
  CFStringRef property = CFStringMakeConstantString(key);
  std::int32_t value = 0;
  if (IOHIDElement_GetLongProperty(element, property, &value)) return value;
  std::int32_t fallback = 0;
  const std::int32_t result =
      IOHIDElement_GetLongProperty(element, CFStringMakeConstantString(fallbackKey), &fallback) ? fallback : extreme;
  IOHIDElement_SetLongProperty(element, property, result);
  return result;
}

std::int32_t fromMax(IOHIDElementRef element, const char* key) {
  return defaultingGet(element, key, kIOHIDElementMaxKey, kIOHIDElement_DefaultMax);
}
std::int32_t fromMin(IOHIDElementRef element, const char* key) {
  return defaultingGet(element, key, kIOHIDElementMinKey, kIOHIDElement_DefaultMin);
}

void set(IOHIDElementRef element, const char* key, std::int32_t value) {
  IOHIDElement_SetLongProperty(element, CFStringMakeConstantString(key), value);
}

}  // namespace

bool IOHIDElement_GetLongProperty(IOHIDElementRef element, CFStringRef key, std::int32_t* place) {
  CFTypeRef property = IOHIDElementGetProperty(element, key);
  if (!property || CFGetTypeID(property) != CFNumberGetTypeID()) return false;
  return CFNumberGetValue(static_cast<CFNumberRef>(property), kCFNumberSInt32Type, place);
}

void IOHIDElement_SetLongProperty(IOHIDElementRef element, CFStringRef key, std::int32_t value) {
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
  if (!number) return;
  IOHIDElementSetProperty(element, key, number);
  CFRelease(number);
}

void IOHIDElement_SetCalibrationMin(IOHIDElementRef element, std::int32_t value) {
  set(element, kIOHIDElementCalibrationMinKey, value);
}
void IOHIDElement_SetCalibrationMax(IOHIDElementRef element, std::int32_t value) {
  set(element, kIOHIDElementCalibrationMaxKey, value);
}
void IOHIDElement_SetCalibrationSaturationMin(IOHIDElementRef element, std::int32_t value) {
  set(element, kIOHIDElementCalibrationSaturationMinKey, value);
}
void IOHIDElement_SetCalibrationSaturationMax(IOHIDElementRef element, std::int32_t value) {
  set(element, kIOHIDElementCalibrationSaturationMaxKey, value);
}
void IOHIDElement_SetCalibrationDeadZoneMin(IOHIDElementRef element, std::int32_t value) {
  set(element, kIOHIDElementCalibrationDeadZoneMinKey, value);
}
void IOHIDElement_SetCalibrationDeadZoneMax(IOHIDElementRef element, std::int32_t value) {
  set(element, kIOHIDElementCalibrationDeadZoneMaxKey, value);
}
void IOHIDElement_SetCalibrationGranularity(IOHIDElementRef element, std::int32_t value) {
  set(element, kIOHIDElementCalibrationGranularityKey, value);
}

std::int32_t IOHIDElement_GetCalibrationMin(IOHIDElementRef element) {
  return fromMax(element, kIOHIDElementCalibrationMinKey);
}
std::int32_t IOHIDElement_GetCalibrationMax(IOHIDElementRef element) {
  return fromMin(element, kIOHIDElementCalibrationMaxKey);
}
std::int32_t IOHIDElement_GetCalibrationSaturationMin(IOHIDElementRef element) {
  return fromMin(element, kIOHIDElementCalibrationSaturationMinKey);
}
std::int32_t IOHIDElement_GetCalibrationSaturationMax(IOHIDElementRef element) {
  return fromMin(element, kIOHIDElementCalibrationSaturationMaxKey);
}
std::int32_t IOHIDElement_GetCalibrationDeadZoneMin(IOHIDElementRef element) {
  return fromMin(element, kIOHIDElementCalibrationDeadZoneMinKey);
}
std::int32_t IOHIDElement_GetCalibrationDeadZoneMax(IOHIDElementRef element) {
  return fromMin(element, kIOHIDElementCalibrationDeadZoneMaxKey);
}
std::int32_t IOHIDElement_GetCalibrationGranularity(IOHIDElementRef element) {
  return fromMin(element, kIOHIDElementCalibrationGranularityKey);
}
std::int32_t IOHIDElement_GetReportedMin(IOHIDElementRef element) { return fromMax(element, kReportedMinKey); }
std::int32_t IOHIDElement_GetReportedMax(IOHIDElementRef element) { return fromMin(element, kReportedMaxKey); }

double IOHIDElement_GetValue(IOHIDElementRef element, IOHIDValueScaleType scaleType) {
  IOHIDDeviceRef device = IOHIDElementGetDevice(element);
  IOHIDValueRef value = nullptr;  // borrowed from the device
  if (IOHIDDeviceGetValue(device, element, &value) != kIOReturnSuccess) return 0.0;
  return IOHIDValueGetScaledValue(value, scaleType);
}
