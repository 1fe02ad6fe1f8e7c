// Element descriptions for devices that tests make directly with createDevice (the
// memory backend's devices come from report descriptors, see HIDTestDescriptors.h):
// one-bit fields, logical and physical range 0..1, the way a handset's hook switch,
// buttons and lamps look.
#pragma once

#include <cstdint>

#include "IOKit/hid/HIDBackend.h"

namespace twktest {

// `parent` is the index of the enclosing collection element in the same list, or -1.
inline tw::hid::Element oneBitElement(IOHIDElementType type, std::uint32_t page, std::uint32_t usage,
                                          int parent = -1) {
  tw::hid::Element e;
  e.type = type;
  e.usagePage = page;
  e.usage = usage;
  e.logicalMin = 0;
  e.logicalMax = 1;
  e.physicalMin = 0;
  e.physicalMax = 1;
  e.reportSize = 1;
  e.reportCount = 1;
  e.parent = parent < 0 ? tw::hid::kNoElement : static_cast<std::uint32_t>(parent);
  return e;
}

}  // namespace twktest
