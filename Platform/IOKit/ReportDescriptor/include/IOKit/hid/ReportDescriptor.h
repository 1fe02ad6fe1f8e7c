// The HID report descriptor parser: the bytes of a device's report descriptor in,
// its collections, main-item fields and reports out, or a clear error.
//
// Pure: no I/O, no globals, no platform objects; safe to call from any thread.
//
// Decisions a caller can rely on:
//
// * Usage pages. A 1- or 2-byte Usage, Usage Minimum or Usage Maximum takes the
//   Usage Page in force when that local item is read, not the one in force at the
//   main item that consumes it (Chromium's parser reads them the same way). Every
//   usage is stored as a full 32-bit value, page << 16 | id, so a field may mix
//   pages: `09 07 05 09 81 02` read on the Telephony page gives usage 0x000B0007
//   (Programmable Button), not Button 7; that is how a headset receiver's button
//   reaches the agent as the Telephony Programmable Button.
//   Linux and hid-tools decide otherwise: they bind such usages to the page in
//   force at the main item. Where a device relies on that, this parser differs:
//   a keyboard that declares `05 08 19 00 2a ff 00 05 07 ... 81 00` means Keyboard
//   keys 0x00..0xFF, and gets LED usages 0x08:0000..0x08:00FF here.
//   A 4-byte (extended) usage is kept exactly as given, whatever the current page.
// * Usage ranges, read as Linux reads them: a range longer than the room left for
//   its main item (Limits::kMaxUsagesPerItem) is cut short there and parsing goes
//   on; a range whose Minimum lies above its Maximum, or whose ends lie on two
//   pages, gives no usage for that item, and the descriptor is still accepted.
// * Signedness. Logical Minimum and Physical Minimum are read signed. Logical
//   Maximum is read signed only when the Logical Minimum in force at the main item
//   is negative, unsigned otherwise (`15 00 25 FF` is 0..255, `15 81 25 7F` is
//   -127..127). Physical Maximum follows Physical Minimum the same way.
// * Report IDs. A field declared before any Report ID item belongs to report 0.
//   Input, Output and Feature reports with the same ID are different reports.
//   Bit offsets count from the first bit after the report ID byte.
// * Report sizes. `ReportInfo::bits` and `byteLength()` and the three
//   `max...ReportSize` figures count the report's data only, never the report ID
//   byte. A hidraw read of a report is `byteLength() + 1` bytes on a device that
//   uses report IDs, `byteLength()` otherwise; a hidraw write is always
//   `byteLength() + 1` (byte 0 is the ID, or 0): see `hidrawReadLength` and
//   `hidrawWriteLength`.
// * Constant fields are kept like any other: a Constant field may carry data.
//   Fields of zero bits (Report Size or Report Count 0) are not recorded.
// * Long items are skipped. Reserved item tags are ignored (a reserved main item
//   still clears the local state). Delimiter sets keep their first usage only.
//
// Limits (a descriptor beyond them is refused with an error, never truncated;
// usage ranges, cut as said above, are the one exception): descriptor length,
// collection nesting depth, Push depth, single Usage items per main item,
// Report Size, Report Count, report length, and the total number of stored usages
// and elements, which is bounded by a fixed multiple of the descriptor's length
// and by a fixed cap. So a hostile descriptor cannot make the parser allocate more
// than a bound proportional to its own size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tw::hid {

enum class ReportType : std::uint8_t { Input = 0, Output = 1, Feature = 2 };

std::string_view toString(ReportType type) noexcept;

// The Collection item's data byte. Values 0x07..0x7F are reserved and 0x80..0xFF
// vendor-defined; both are kept as given.
enum class CollectionType : std::uint8_t {
  Physical = 0,
  Application = 1,
  Logical = 2,
  Report = 3,
  NamedArray = 4,
  UsageSwitch = 5,
  UsageModifier = 6,
};

// Main-item (Input, Output, Feature) data bits. A clear bit means the opposite:
// Data, Array, Absolute, No Wrap, Linear, Preferred State, No Null Position,
// Non Volatile, Bit Field.
namespace MainFlag {
inline constexpr std::uint32_t Constant = 1u << 0;
inline constexpr std::uint32_t Variable = 1u << 1;
inline constexpr std::uint32_t Relative = 1u << 2;
inline constexpr std::uint32_t Wrap = 1u << 3;
inline constexpr std::uint32_t NonLinear = 1u << 4;
inline constexpr std::uint32_t NoPreferred = 1u << 5;
inline constexpr std::uint32_t NullState = 1u << 6;
inline constexpr std::uint32_t Volatile = 1u << 7;  // Output and Feature only
inline constexpr std::uint32_t BufferedBytes = 1u << 8;
inline constexpr std::uint32_t All = (1u << 9) - 1;
}  // namespace MainFlag

// Full usage helpers: page in the high 16 bits, id in the low 16 bits.
constexpr std::uint32_t makeUsage(std::uint16_t page, std::uint16_t id) noexcept {
  return static_cast<std::uint32_t>(page) << 16 | id;
}
constexpr std::uint16_t usagePageOf(std::uint32_t usage) noexcept { return static_cast<std::uint16_t>(usage >> 16); }
constexpr std::uint16_t usageIdOf(std::uint32_t usage) noexcept { return static_cast<std::uint16_t>(usage & 0xFFFFu); }

inline constexpr std::int32_t kNoCollection = -1;

struct Collection {
  std::uint8_t type = 0;            // a CollectionType value, or reserved/vendor as given
  std::uint32_t usage = 0;          // full page:id of the first usage before the item, 0 if none
  std::int32_t parent = kNoCollection;  // index in ReportDescriptor::collections
  std::uint32_t depth = 0;          // 0 for a top-level collection
  std::uint32_t ordinal = 0;        // position among the descriptor's main items

  CollectionType collectionType() const noexcept { return static_cast<CollectionType>(type); }
};

// One Input, Output or Feature main item.
struct Field {
  ReportType reportType = ReportType::Input;
  std::uint8_t reportId = 0;        // 0 on devices without report IDs
  std::uint32_t bitOffset = 0;      // within the report, after the report ID byte
  std::uint32_t reportSize = 0;     // bits per value
  std::uint32_t reportCount = 0;    // number of values
  std::int64_t logicalMin = 0;
  std::int64_t logicalMax = 0;
  std::int64_t physicalMin = 0;     // both 0: the physical range is the logical one
  std::int64_t physicalMax = 0;
  std::uint32_t unit = 0;
  std::int32_t unitExponent = 0;
  std::uint32_t flags = 0;          // MainFlag bits
  // The usages declared for the item in order, ranges expanded, each full page:id.
  // For a Variable field, value i has usages[min(i, size - 1)] (the last repeats);
  // for an Array field, value v selects usages[v - logicalMin].
  std::vector<std::uint32_t> usages;
  std::int32_t collection = kNoCollection;  // innermost enclosing collection
  std::uint32_t ordinal = 0;        // position among the descriptor's main items

  std::uint32_t bitLength() const noexcept { return reportSize * reportCount; }
  bool has(std::uint32_t flag) const noexcept { return (flags & flag) != 0; }
  bool isConstant() const noexcept { return has(MainFlag::Constant); }
  bool isVariable() const noexcept { return has(MainFlag::Variable); }
  bool isArray() const noexcept { return !isVariable(); }
  bool isRelative() const noexcept { return has(MainFlag::Relative); }
  bool hasNullState() const noexcept { return has(MainFlag::NullState); }
};

// One report: a (type, ID) pair and the number of data bits its fields cover.
struct ReportInfo {
  ReportType type = ReportType::Input;
  std::uint8_t reportId = 0;
  std::uint32_t bits = 0;           // data bits, without the report ID byte

  std::size_t byteLength() const noexcept { return (bits + 7u) / 8u; }
};

struct ReportDescriptor {
  std::vector<Collection> collections;  // in descriptor order; parents precede children
  std::vector<Field> fields;            // in descriptor order
  std::vector<ReportInfo> reports;      // in order of first appearance
  bool usesReportIds = false;           // a Report ID item appeared
  // The longest report of each type, in bytes of data, report ID byte excluded.
  std::size_t maxInputReportSize = 0;
  std::size_t maxOutputReportSize = 0;
  std::size_t maxFeatureReportSize = 0;

  // The report of this type and ID, or null.
  const ReportInfo* findReport(ReportType type, std::uint8_t reportId) const noexcept;
  // Bytes of one report as hidraw reads it (ID byte first when IDs are used).
  std::size_t hidrawReadLength(const ReportInfo& report) const noexcept {
    return report.byteLength() + (usesReportIds ? 1u : 0u);
  }
  // Bytes of one report as hidraw writes it (byte 0 is the ID, or 0).
  static std::size_t hidrawWriteLength(const ReportInfo& report) noexcept { return report.byteLength() + 1u; }
};

enum class ParseError : std::uint8_t {
  None = 0,
  Empty,                 // no bytes
  DescriptorTooLong,     // more than Limits::kMaxDescriptorBytes
  TruncatedItem,         // an item's data runs past the end
  CollectionTooDeep,     // more than Limits::kMaxCollectionDepth open collections
  EndWithoutCollection,  // End Collection with no open collection
  UnclosedCollection,    // the descriptor ends inside a collection
  PushTooDeep,           // more than Limits::kMaxPushDepth pushes outstanding
  PopWithoutPush,
  ReportIdZero,          // Report ID 0 is reserved
  ReportIdTooLarge,      // Report ID above 255
  ReportSizeTooLarge,    // more than Limits::kMaxReportSize bits per value
  ReportCountTooLarge,   // more than Limits::kMaxReportCount values
  ReportTooLong,         // a report beyond Limits::kMaxReportBytes
  TooManyUsages,         // more than Limits::kMaxUsagesPerItem single Usage items for one main item
  NestedDelimiter,       // a Delimiter set opened inside another, or closed unopened
  TooManyElements,       // the element/usage budget for this descriptor's size is spent
};

std::string_view toString(ParseError error) noexcept;

namespace Limits {
inline constexpr std::size_t kMaxDescriptorBytes = 4096;  // the kernel's own bound
inline constexpr std::size_t kMaxCollectionDepth = 32;
inline constexpr std::size_t kMaxPushDepth = 16;
inline constexpr std::size_t kMaxUsagesPerItem = 12288;
inline constexpr std::uint32_t kMaxReportSize = 256;     // bits per value
inline constexpr std::uint32_t kMaxReportCount = 12288;
inline constexpr std::uint32_t kMaxReportBytes = 16384;  // hidraw's largest report
// Stored usages plus expanded elements (one per value of a Variable field, one
// per Array field, one per collection) may not exceed
// kBudgetPerByte * descriptor length, clamped to [kMinBudget, kMaxBudget] (the
// floor lets a short descriptor declare a full Consumer or keyboard usage range).
inline constexpr std::size_t kBudgetPerByte = 32;
inline constexpr std::size_t kMinBudget = 16384;
inline constexpr std::size_t kMaxBudget = 65536;
}  // namespace Limits

struct ParseResult {
  ReportDescriptor descriptor;  // empty unless ok()
  ParseError error = ParseError::None;
  std::size_t errorOffset = 0;  // byte offset of the item that failed

  bool ok() const noexcept { return error == ParseError::None; }
};

// Parses a whole report descriptor. On failure the result holds no descriptor,
// the error and the offset of the offending item.
ParseResult parseReportDescriptor(std::span<const std::uint8_t> bytes);

}  // namespace tw::hid
