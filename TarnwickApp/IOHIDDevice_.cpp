#include "IOHIDDevice_.h"

void IOHIDDevice_GetLongProperty(IOHIDDeviceRef device, CFStringRef key, std::int32_t* place) {
  if (!device) return;
  CFTypeRef property = IOHIDDeviceGetProperty(device, key);
  if (!property || CFGetTypeID(property) != CFNumberGetTypeID()) return;
  CFNumberGetValue(static_cast<CFNumberRef>(property), kCFNumberSInt32Type, place);
}

std::int32_t IOHIDDevice_GetVendorID(IOHIDDeviceRef device) {
  std::int32_t result = 0;
  IOHIDDevice_GetLongProperty(device, CFSTR(kIOHIDVendorIDKey), &result);
  return result;
}

std::int32_t IOHIDDevice_GetProductID(IOHIDDeviceRef device) {
  std::int32_t result = 0;
  IOHIDDevice_GetLongProperty(device, CFSTR(kIOHIDProductIDKey), &result);
  return result;
}
