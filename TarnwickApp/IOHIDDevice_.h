// Typed readers and writers of a HID device's property store, one function per
// property. They keep no state and borrow the device; none retains or releases it.
//
// Thread: the caller's; the agent calls them from its one run loop thread.
#pragma once

#include <cstdint>

#include "IOKit/hid/IOHIDLib.h"

// Reads the device's property `key` into *place as a signed 32-bit integer. Leaves
// *place as it was when the device is null or the property is missing or not a
// number; a number that does not fit leaves its approximation.
void IOHIDDevice_GetLongProperty(IOHIDDeviceRef device, CFStringRef key, std::int32_t* place);

// Integer properties: 0 for a null device, a missing property or one that is not a number.
std::int32_t IOHIDDevice_GetVendorID(IOHIDDeviceRef device);              // "VendorID"
std::int32_t IOHIDDevice_GetProductID(IOHIDDeviceRef device);             // "ProductID"
std::int32_t IOHIDDevice_GetTransaction(IOHIDDeviceRef device);           // "DeviceTransaction"
std::int32_t IOHIDDevice_GetPrimaryUsagePage(IOHIDDeviceRef device);      // "PrimaryUsagePage"
std::int32_t IOHIDDevice_GetPrimaryUsage(IOHIDDeviceRef device);          // "PrimaryUsage"
std::int32_t IOHIDDevice_GetUsagePage(IOHIDDeviceRef device);             // "DeviceUsagePage"
std::int32_t IOHIDDevice_GetUsage(IOHIDDeviceRef device);                 // "DeviceUsage"
std::int32_t IOHIDDevice_GetLocationID(IOHIDDeviceRef device);            // "LocationID"
std::int32_t IOHIDDevice_GetVersionNumber(IOHIDDeviceRef device);         // "VersionNumber"

// Sets "DeviceTransaction" to a number of `value`; nothing when the number cannot
// be made. The device must not be null.
void IOHIDDevice_SetTransaction(IOHIDDeviceRef device, std::int32_t value);

// Raw properties: the object stored under the key, whatever its type, borrowed
// from the device (not to be released), or null when the device has none. The
// device must not be null.
CFTypeRef IOHIDDevice_GetTransport(IOHIDDeviceRef device);             // "Transport"
CFTypeRef IOHIDDevice_GetReportInterval(IOHIDDeviceRef device);        // "ReportInterval"
CFTypeRef IOHIDDevice_GetMaxFeatureReportSize(IOHIDDeviceRef device);  // "MaxFeatureReportSize"
CFTypeRef IOHIDDevice_GetMaxOutputReportSize(IOHIDDeviceRef device);   // "MaxOutputReportSize"
CFTypeRef IOHIDDevice_GetMaxInputReportSize(IOHIDDeviceRef device);    // "MaxInputReportSize"
CFTypeRef IOHIDDevice_GetUsagePairs(IOHIDDeviceRef device);            // "DeviceUsagePairs"
CFTypeRef IOHIDDevice_GetCountryCode(IOHIDDeviceRef device);           // "CountryCode"
CFTypeRef IOHIDDevice_GetSerialNumber(IOHIDDeviceRef device);          // "SerialNumber"
CFTypeRef IOHIDDevice_GetProduct(IOHIDDeviceRef device);               // "Product"
CFTypeRef IOHIDDevice_GetManufacturer(IOHIDDeviceRef device);          // "Manufacturer"
CFTypeRef IOHIDDevice_GetVendorIDSource(IOHIDDeviceRef device);        // "VendorIDSource"
