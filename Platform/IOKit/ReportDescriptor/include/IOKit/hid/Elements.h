// Element expansion: the flat list of elements that the HID manager presents for a
// parsed report descriptor.
//
// Pure; safe from any thread.
//
// The list is in descriptor order (a collection before the items inside it):
// * one Collection element (type 513) per collection, with its collection type;
// * one element per value of a Variable field: value i of the field is its own
//   element, with usage usages[min(i, n - 1)], report count 1 and its own bit
//   offset (fieldOffset + i * reportSize);
// * one element per Array field, with report count = the field's count, the whole
//   usage list in `usages`, and as its own usage the first of them (0 if none);
// * Constant fields with no usage at all are padding and make no element;
//   Constant fields that name a usage are kept (a hook switch may be Constant).
//
// Type of an element from an Input field:
// * ScanCodes (4): an Array field on the Keyboard/Keypad page (0x07);
// * Button (2): a usage on the Button page (0x09), or any 1-bit field;
// * Axis (3): Generic Desktop (0x01) X..Wheel (0x30..0x38);
// * Misc (1): everything else.
// Output fields give Output (129) elements and Feature fields Feature (257).
//
// The cookie of an element is its index in the list; it is stable for a given
// descriptor.
//
// An Element is the one description of a HID element: the parser makes it, the
// report codec reads and writes values by it, and the HID manager's element
// objects are made from it as it is (their properties are derived from it when
// first asked for). Tests that make devices with createDevice describe their
// elements with it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "IOKit/hid/HIDElementTypes.h"
#include "IOKit/hid/ReportDescriptor.h"

namespace tw::hid {

// The element types by short names; the values are the host's (IOHIDElementType).
enum class ElementType : std::uint32_t {
  InputMisc = kIOHIDElementTypeInput_Misc,
  InputButton = kIOHIDElementTypeInput_Button,
  InputAxis = kIOHIDElementTypeInput_Axis,
  InputScanCodes = kIOHIDElementTypeInput_ScanCodes,
  Output = kIOHIDElementTypeOutput,
  Feature = kIOHIDElementTypeFeature,
  Collection = kIOHIDElementTypeCollection,
};

constexpr bool operator==(IOHIDElementType a, ElementType b) noexcept {
  return static_cast<std::uint32_t>(a) == static_cast<std::uint32_t>(b);
}

inline constexpr std::uint32_t kNoElement = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::size_t kNoField = std::numeric_limits<std::size_t>::max();

struct Element {
  std::uint32_t cookie = 0;            // index in the element list
  IOHIDElementType type = kIOHIDElementTypeInput_Misc;
  IOHIDElementCollectionType collectionType = kIOHIDElementCollectionTypePhysical;  // Collection elements only
  std::uint32_t usagePage = 0;
  std::uint32_t usage = 0;
  std::vector<std::uint32_t> usages;   // Array elements: the full page:id usage list
  std::int64_t logicalMin = 0;
  std::int64_t logicalMax = 0;
  std::int64_t physicalMin = 0;        // both 0: the physical range is the logical one
  std::int64_t physicalMax = 0;
  std::uint32_t unit = 0;
  std::int32_t unitExponent = 0;
  ReportType reportType = ReportType::Input;  // meaningless for Collection elements
  std::uint8_t reportId = 0;
  std::uint32_t reportSize = 0;
  std::uint32_t reportCount = 0;
  std::uint32_t bitOffset = 0;         // within the report, after the report ID byte
  std::uint32_t flags = 0;             // MainFlag bits of the field
  bool isRelative = false;
  bool isArray = false;
  bool hasNullState = false;
  bool isConstant = false;
  std::uint32_t parent = kNoElement;   // cookie of the enclosing Collection element
  std::size_t field = kNoField;        // index in ReportDescriptor::fields; kNoField for collections
  std::size_t collection = kNoField;   // index in ReportDescriptor::collections, Collection elements only

  bool isSigned() const noexcept { return logicalMin < 0; }
  // Values this element carries in one report: 1, or reportCount for an array.
  std::uint32_t valueCount() const noexcept {
    return type == kIOHIDElementTypeCollection ? 0 : (isArray ? reportCount : 1);
  }
  // The physical range, which is the logical one when the descriptor gives none.
  std::int64_t effectivePhysicalMin() const noexcept { return hasPhysicalRange() ? physicalMin : logicalMin; }
  std::int64_t effectivePhysicalMax() const noexcept { return hasPhysicalRange() ? physicalMax : logicalMax; }
  bool hasPhysicalRange() const noexcept { return physicalMin != 0 || physicalMax != 0; }
};

// The elements of a parsed descriptor, in the order described above. Its size is
// bounded by the parser's element budget.
std::vector<Element> expandElements(const ReportDescriptor& descriptor);

}  // namespace tw::hid
