#include "IOHIDDevice_.h"

namespace {

std::int32_t longProperty(IOHIDDeviceRef device, const char* key) {
  std::int32_t result = 0;
  IOHIDDevice_GetLongProperty(device, CFStringMakeConstantString(key), &result);
  return result;
}

}  // namespace

void IOHIDDevice_GetLongProperty(IOHIDDeviceRef device, CFStringRef key, std::int32_t* place) {
  if (!device) return;
  CFTypeRef property = IOHIDDeviceGetProperty(device, key);
  if (!property || CFGetTypeID(property) != CFNumberGetTypeID()) return;
  CFNumberGetValue(static_cast<CFNumberRef>(property), kCFNumberSInt32Type, place);
}

std::int32_t IOHIDDevice_GetVendorID(IOHIDDeviceRef device) { return longProperty(device, kIOHIDVendorIDKey); }
std::int32_t IOHIDDevice_GetProductID(IOHIDDeviceRef device) { return longProperty(device, kIOHIDProductIDKey); }
std::int32_t IOHIDDevice_GetTransaction(IOHIDDeviceRef device) {
  return longProperty(device, kIOHIDDeviceTransactionKey);
}
std::int32_t IOHIDDevice_GetPrimaryUsagePage(IOHIDDeviceRef device) {
  return longProperty(device, kIOHIDPrimaryUsagePageKey);
}
std::int32_t IOHIDDevice_GetPrimaryUsage(IOHIDDeviceRef device) { return longProperty(device, kIOHIDPrimaryUsageKey); }
std::int32_t IOHIDDevice_GetUsagePage(IOHIDDeviceRef device) { return longProperty(device, kIOHIDDeviceUsagePageKey); }
std::int32_t IOHIDDevice_GetUsage(IOHIDDeviceRef device) { return longProperty(device, kIOHIDDeviceUsageKey); }
std::int32_t IOHIDDevice_GetLocationID(IOHIDDeviceRef device) { return longProperty(device, kIOHIDLocationIDKey); }
std::int32_t IOHIDDevice_GetVersionNumber(IOHIDDeviceRef device) {
  return longProperty(device, kIOHIDVersionNumberKey);
}

void IOHIDDevice_SetTransaction(IOHIDDeviceRef device, std::int32_t value) {
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
  if (!number) return;
  IOHIDDeviceSetProperty(device, CFSTR(kIOHIDDeviceTransactionKey), number);
  CFRelease(number);
}

CFTypeRef IOHIDDevice_GetTransport(IOHIDDeviceRef device) {
  return IOHIDDeviceGetProperty(device, CFSTR(kIOHIDTransportKey));
}
CFTypeRef IOHIDDevice_GetReportInterval(IOHIDDeviceRef device) {
  return IOHIDDeviceGetProperty(device, CFSTR(kIOHIDReportIntervalKey));
}
CFTypeRef IOHIDDevice_GetMaxFeatureReportSize(IOHIDDeviceRef device) {
  return IOHIDDeviceGetProperty(device, CFSTR(kIOHIDMaxFeatureReportSizeKey));
}
CFTypeRef IOHIDDevice_GetMaxOutputReportSize(IOHIDDeviceRef device) {
  return IOHIDDeviceGetProperty(device, CFSTR(kIOHIDMaxOutputReportSizeKey));
}
CFTypeRef IOHIDDevice_GetMaxInputReportSize(IOHIDDeviceRef device) {
  return IOHIDDeviceGetProperty(device, CFSTR(kIOHIDMaxInputReportSizeKey));
}
CFTypeRef IOHIDDevice_GetUsagePairs(IOHIDDeviceRef device) {
  return IOHIDDeviceGetProperty(device, CFSTR(kIOHIDDeviceUsagePairsKey));
}
CFTypeRef IOHIDDevice_GetCountryCode(IOHIDDeviceRef device) {
  return IOHIDDeviceGetProperty(device, CFSTR(kIOHIDCountryCodeKey));
}
CFTypeRef IOHIDDevice_GetSerialNumber(IOHIDDeviceRef device) {
  return IOHIDDeviceGetProperty(device, CFSTR(kIOHIDSerialNumberKey));
}
CFTypeRef IOHIDDevice_GetProduct(IOHIDDeviceRef device) {
  return IOHIDDeviceGetProperty(device, CFSTR(kIOHIDProductKey));
}
CFTypeRef IOHIDDevice_GetManufacturer(IOHIDDeviceRef device) {
  return IOHIDDeviceGetProperty(device, CFSTR(kIOHIDManufacturerKey));
}
CFTypeRef IOHIDDevice_GetVendorIDSource(IOHIDDeviceRef device) {
  return IOHIDDeviceGetProperty(device, CFSTR(kIOHIDVendorIDSourceKey));
}
