// Report descriptors for memory-backend test devices, written item by item, and a
// minimal telephony handset: the devices that tests plug are made from these bytes
// by the same parser as real devices, so they have the same elements.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace twktest {

// Writes the short items of a report descriptor. Each value takes the fewest
// bytes (1, 2 or 4) that hold it; signed items are written signed.
class DescriptorWriter {
 public:
  DescriptorWriter& usagePage(std::uint32_t page) { return unsignedItem(0x04, page); }
  DescriptorWriter& usage(std::uint32_t id) { return unsignedItem(0x08, id); }
  DescriptorWriter& logical(std::int64_t min, std::int64_t max) { return signedItem(0x14, min).signedItem(0x24, max); }
  DescriptorWriter& physical(std::int64_t min, std::int64_t max) { return signedItem(0x34, min).signedItem(0x44, max); }
  DescriptorWriter& reportSize(std::uint32_t bits) { return unsignedItem(0x74, bits); }
  DescriptorWriter& reportCount(std::uint32_t count) { return unsignedItem(0x94, count); }
  DescriptorWriter& reportId(std::uint32_t id) { return unsignedItem(0x84, id); }
  DescriptorWriter& collection(std::uint8_t type) { return raw({0xA1, type}); }
  DescriptorWriter& application() { return collection(0x01); }
  DescriptorWriter& endCollection() { return raw({0xC0}); }
  // Main items; `flags` are the item's data bits (0x02: Data, Variable, Absolute).
  DescriptorWriter& input(std::uint32_t flags = 0x02) { return unsignedItem(0x80, flags); }
  DescriptorWriter& output(std::uint32_t flags = 0x02) { return unsignedItem(0x90, flags); }
  DescriptorWriter& feature(std::uint32_t flags = 0x02) { return unsignedItem(0xB0, flags); }
  // A Constant field of `bits` one-bit values with no usage: padding, no element.
  DescriptorWriter& padInput(std::uint32_t bits) { return reportSize(1).reportCount(bits).input(0x01); }
  DescriptorWriter& padOutput(std::uint32_t bits) { return reportSize(1).reportCount(bits).output(0x01); }
  DescriptorWriter& padFeature(std::uint32_t bits) { return reportSize(1).reportCount(bits).feature(0x01); }
  DescriptorWriter& raw(std::initializer_list<std::uint8_t> bytes) {
    m_bytes.insert(m_bytes.end(), bytes);
    return *this;
  }
  std::vector<std::uint8_t> bytes() const { return m_bytes; }

 private:
  // `prefix` is the item's tag and type; its size bits are added here.
  DescriptorWriter& unsignedItem(std::uint8_t prefix, std::uint32_t value) {
    const int size = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : 4;
    return item(prefix, value, size);
  }
  DescriptorWriter& signedItem(std::uint8_t prefix, std::int64_t value) {
    const int size = value >= -128 && value <= 127 ? 1 : value >= -32768 && value <= 32767 ? 2 : 4;
    return item(prefix, static_cast<std::uint32_t>(value), size);
  }
  DescriptorWriter& item(std::uint8_t prefix, std::uint32_t value, int size) {
    m_bytes.push_back(static_cast<std::uint8_t>(prefix | (size == 4 ? 3 : size)));
    for (int i = 0; i < size; ++i) m_bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }

  std::vector<std::uint8_t> m_bytes;
};

inline constexpr std::uint32_t kTelephonyPage = 0x0B;
inline constexpr std::uint32_t kLEDPage = 0x08;

// A minimal telephony handset, without report IDs: one Application collection
// (Telephony Headset) holding the Hook Switch and Programmable Button inputs
// (bits 0 and 1 of the input report), then the Off-Hook and Ring lamps (bits 0
// and 1 of the output report). Its elements, in order: the collection, Hook
// Switch, Programmable Button, Off-Hook, Ring.
inline DescriptorWriter handsetDescriptorWriter() {
  DescriptorWriter d;
  d.usagePage(kTelephonyPage).usage(0x05).application();
  d.logical(0, 1).reportSize(1).reportCount(1);
  d.usage(0x20).input().usage(0x07).input().padInput(6);
  d.usagePage(kLEDPage).logical(0, 1).reportSize(1).reportCount(1);
  d.usage(0x17).output().usage(0x18).output().padOutput(6);
  return d;
}

// The handset's descriptor with `extra` items inside its collection, after the lamps.
inline std::vector<std::uint8_t> handsetDescriptor(const DescriptorWriter& extra = {}) {
  std::vector<std::uint8_t> bytes = handsetDescriptorWriter().bytes();
  const std::vector<std::uint8_t> more = extra.bytes();
  bytes.insert(bytes.end(), more.begin(), more.end());
  bytes.push_back(0xC0);  // End Collection
  return bytes;
}

}  // namespace twktest
