// The host's element type and collection type values, shared by the report
// descriptor's element list and the HID manager's elements, so that one element
// description serves both.
#pragma once

#include <cstdint>

enum IOHIDElementType : std::uint32_t {
  kIOHIDElementTypeInput_Misc = 1,
  kIOHIDElementTypeInput_Button = 2,
  kIOHIDElementTypeInput_Axis = 3,
  kIOHIDElementTypeInput_ScanCodes = 4,
  kIOHIDElementTypeOutput = 129,
  kIOHIDElementTypeFeature = 257,
  kIOHIDElementTypeCollection = 513,
};

enum IOHIDElementCollectionType : std::uint32_t {
  kIOHIDElementCollectionTypePhysical = 0x00,
  kIOHIDElementCollectionTypeApplication = 0x01,
  kIOHIDElementCollectionTypeLogical = 0x02,
  kIOHIDElementCollectionTypeReport = 0x03,
  kIOHIDElementCollectionTypeNamedArray = 0x04,
  kIOHIDElementCollectionTypeUsageSwitch = 0x05,
  kIOHIDElementCollectionTypeUsageModifier = 0x06,
};
