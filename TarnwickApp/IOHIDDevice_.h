// Typed readers of a HID device's property store.
#pragma once

#include <cstdint>

#include "IOKit/hid/IOHIDLib.h"

// Reads the device's property `key` into *place as a signed 32-bit integer. Leaves
// *place as it was when the device is null or the property is missing or not a
// number; a number that does not fit leaves its approximation.
void IOHIDDevice_GetLongProperty(IOHIDDeviceRef device, CFStringRef key, std::int32_t* place);
// 0 for a null device, a missing property or one that is not a number.
std::int32_t IOHIDDevice_GetVendorID(IOHIDDeviceRef device);
std::int32_t IOHIDDevice_GetProductID(IOHIDDeviceRef device);
