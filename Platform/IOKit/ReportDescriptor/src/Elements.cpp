/*
 * Flattens a parsed descriptor into a single element list, with collections and fields interleaved
 * as they were declared. A first pass over the fields sizes the list; a second merges the two
 * vectors by ordinal and appends elements. An element's cookie is its position at the time it is
 * appended, so nothing may be reordered or removed afterwards. Children find their parent through
 * a table from collection index to cookie, which works because parents come first.
 */
#include "IOKit/hid/Elements.h"

#include <algorithm>

namespace tw::hid {

namespace {

constexpr std::uint16_t kGenericDesktopPage = 0x01;
constexpr std::uint16_t kKeyboardPage = 0x07;
constexpr std::uint16_t kButtonPage = 0x09;
constexpr std::uint16_t kX = 0x30;
constexpr std::uint16_t kWheel = 0x38;

IOHIDElementType inputType(const Field& f, std::uint32_t usage) {
  const std::uint16_t page = usagePageOf(usage);
  const std::uint16_t id = usageIdOf(usage);
  // The tests run in priority order. A 1-bit Array field on page 0x07 is ScanCodes, while a 1-bit
  // Variable field there, such as usage 0x07:0xE0, falls through to Button.
  if (f.isArray() && page == kKeyboardPage) return kIOHIDElementTypeInput_ScanCodes;
  if (page == kButtonPage || f.reportSize == 1) return kIOHIDElementTypeInput_Button;
  if (page == kGenericDesktopPage && id >= kX && id <= kWheel) return kIOHIDElementTypeInput_Axis;
  return kIOHIDElementTypeInput_Misc;
}

IOHIDElementType typeOf(const Field& f, std::uint32_t usage) {
  switch (f.reportType) {
    case ReportType::Output: return kIOHIDElementTypeOutput;
    case ReportType::Feature: return kIOHIDElementTypeFeature;
    case ReportType::Input: break;
  }
  return inputType(f, usage);
}

// Fills in what suits value 0 of a Variable field: a count of 1 and the field's own bit offset.
// The caller sets the parent, an Array's count and usage list, and later values' offsets; push
// sets the cookie.
Element fromField(const Field& f, std::size_t fieldIndex, std::uint32_t usage) {
  Element e;
  e.type = typeOf(f, usage);
  e.usagePage = usagePageOf(usage);
  e.usage = usageIdOf(usage);
  e.logicalMin = f.logicalMin;
  e.logicalMax = f.logicalMax;
  e.physicalMin = f.physicalMin;
  e.physicalMax = f.physicalMax;
  e.unit = f.unit;
  e.unitExponent = f.unitExponent;
  e.reportType = f.reportType;
  e.reportId = f.reportId;
  e.reportSize = f.reportSize;
  e.reportCount = 1;
  e.bitOffset = f.bitOffset;
  e.flags = f.flags;
  e.isRelative = f.isRelative();
  e.isArray = f.isArray();
  e.hasNullState = f.hasNullState();
  e.isConstant = f.isConstant();
  e.field = fieldIndex;
  return e;
}

}  // namespace

std::vector<Element> expandElements(const ReportDescriptor& d) {
  std::vector<Element> out;
  // The exact count first: the list is kept for the device's life, so it takes no
  // room beyond its elements.
  std::size_t count = d.collections.size();
  for (const Field& f : d.fields) {
    // Must match the padding test in the merge loop, or the reserved size is no longer exact.
    if (f.usages.empty() && f.isConstant()) continue;
    count += f.isArray() ? 1 : f.reportCount;
  }
  out.reserve(count);
  std::vector<std::uint32_t> collectionCookie(d.collections.size(), kNoElement);
  auto parentCookie = [&](std::int32_t collection) {
    return collection == kNoCollection ? kNoElement : collectionCookie[static_cast<std::size_t>(collection)];
  };
  auto push = [&](Element e) {
    e.cookie = static_cast<std::uint32_t>(out.size());
    out.push_back(std::move(e));
  };

  // Collections and fields are each in descriptor order; merge them by ordinal.
  std::size_t ci = 0;
  std::size_t fi = 0;
  while (ci < d.collections.size() || fi < d.fields.size()) {
    // The first test also keeps fields[fi] from being read once the fields run out. Collections
    // with ordinals 0 and 2 and fields with 1 and 3 come out as 0, 1, 2, 3.
    const bool takeCollection =
        fi == d.fields.size() || (ci < d.collections.size() && d.collections[ci].ordinal < d.fields[fi].ordinal);
    if (takeCollection) {
      const Collection& c = d.collections[ci];
      Element e;
      e.type = kIOHIDElementTypeCollection;
      e.collectionType = static_cast<IOHIDElementCollectionType>(c.type);
      e.usagePage = usagePageOf(c.usage);
      e.usage = usageIdOf(c.usage);
      e.parent = parentCookie(c.parent);
      e.collection = ci;
      // Equals the cookie that push is about to assign; it must be stored before any child looks
      // it up.
      collectionCookie[ci] = static_cast<std::uint32_t>(out.size());
      push(std::move(e));
      ++ci;
      continue;
    }
    const Field& f = d.fields[fi];
    if (f.usages.empty() && f.isConstant()) {  // padding
      ++fi;
      continue;
    }
    if (f.isArray()) {
      Element e = fromField(f, fi, f.usages.empty() ? 0 : f.usages.front());
      e.reportCount = f.reportCount;
      e.usages = f.usages;
      e.parent = parentCookie(f.collection);
      push(std::move(e));
    } else {
      for (std::uint32_t i = 0; i < f.reportCount; ++i) {
        // With usages {0x00010030, 0x00010031} and four values, values 1 to 3 all get 0x00010031.
        // The empty test keeps size() - 1 from wrapping.
        const std::uint32_t usage =
            f.usages.empty() ? 0 : f.usages[std::min<std::size_t>(i, f.usages.size() - 1)];
        Element e = fromField(f, fi, usage);
        // For a field at bit 8 with 8-bit values, value 2 starts at 8 + 2 * 8 = 24.
        e.bitOffset = f.bitOffset + i * f.reportSize;
        e.parent = parentCookie(f.collection);
        push(std::move(e));
      }
    }
    ++fi;
  }
  return out;
}

}  // namespace tw::hid
