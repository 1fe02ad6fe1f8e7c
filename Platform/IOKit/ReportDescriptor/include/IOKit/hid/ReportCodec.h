// The report codec: one report's bytes to element values, and element values to
// one report's bytes, for a parsed descriptor.
//
// Reports are in hidraw form. A report read from the device starts with its report
// ID byte on a device that uses report IDs and with its data otherwise; a report
// written to the device always starts with byte 0, the report ID or 0 on a device
// without IDs. Bits are little-endian within the report: bit n of the data is bit
// n % 8 of data byte n / 8, and a value's lowest bit comes first.
//
// Values. Every element of a report has one value slot, an Array element one per
// report count. A slot's value is sign-extended from its Report Size when the
// element's Logical Minimum is negative, and zero-extended (unsigned) otherwise;
// only the low 64 bits of a wider value are read or written. An unsigned value
// keeps all its 64 bits in `ReportValue::bits`; `ReportValue::value` holds it as a
// signed 64-bit number, so an unsigned value above INT64_MAX reads there as
// INT64_MAX, never as a negative number. An Array slot holds the raw index
// that the device sent; it selects usages[value - logicalMin] when that is in the
// logical range and in the usage list, and nothing otherwise (its Null State).
//
// Thread: a codec is immutable after construction and may be shared between
// threads; a ValueChangeFilter or ElementValues belongs to one thread.
// Allocation: the codec allocates at construction only, in proportion to the
// descriptor; decoding and encoding never allocate. Copies of a codec share its
// element list, which is immutable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "IOKit/hid/Elements.h"
#include "IOKit/hid/ReportDescriptor.h"

namespace tw::hid {

struct ReportValue {
  std::uint32_t element = 0;  // cookie
  std::uint32_t index = 0;    // slot within an Array element; 0 otherwise
  std::uint32_t usage = 0;    // full page:id: the element's, or for an Array slot the one it selects (0 if none)
  std::int64_t value = 0;     // the slot's value (raw index for an Array slot); see "Values" above
  std::uint64_t bits = 0;     // the slot's low 64 bits as read, sign- or zero-extended
  bool isSigned = false;      // the element's Logical Minimum is negative
  bool present = true;        // false for an Array slot that selects no usage

  friend bool operator==(const ReportValue&, const ReportValue&) = default;
};

enum class CodecError : std::uint8_t {
  None = 0,
  EmptyReport,      // no bytes at all
  UnknownReport,    // no report of that type with that ID in the descriptor
  ShortReport,      // fewer data bytes than the report's length
  BufferTooSmall,   // the output span cannot hold the result
  WrongValueCount,  // the value slots do not match the codec's slotCount()
};

std::string_view toString(CodecError error) noexcept;

struct DecodeResult {
  CodecError error = CodecError::None;
  std::size_t count = 0;  // values written
  bool ok() const noexcept { return error == CodecError::None; }
};

struct EncodeResult {
  CodecError error = CodecError::None;
  std::size_t length = 0;  // bytes written, report ID byte included
  bool ok() const noexcept { return error == CodecError::None; }
};

class ReportCodec {
 public:
  explicit ReportCodec(const ReportDescriptor& descriptor);

  std::span<const Element> elements() const noexcept { return *m_elements; }
  // The same elements, shared: the HID manager's element objects keep them alive.
  std::shared_ptr<const std::vector<Element>> sharedElements() const noexcept { return m_elements; }
  bool usesReportIds() const noexcept { return m_usesReportIds; }
  // Value slots of all elements together; slot of (cookie, index) is slotOf(cookie) + index.
  std::size_t slotCount() const noexcept { return m_slotCount; }
  std::size_t slotOf(std::uint32_t cookie) const noexcept { return m_firstSlot[cookie]; }
  // The most values decode() can write for any one report.
  std::size_t maxValuesPerReport() const noexcept { return m_maxValues; }

  // Decodes one report as read from hidraw (ID byte first when IDs are used) into
  // one ReportValue per slot of every element of that report, in element order.
  // Bytes beyond the report's length are ignored. On error nothing is written.
  DecodeResult decode(ReportType type, std::span<const std::uint8_t> report, std::span<ReportValue> out) const;

  // Encodes the report (type, reportId) in hidraw write form from the current
  // values of every slot (`slots` has slotCount() entries; only the slots of that
  // report are read). Byte 0 is the report ID (0 on devices without IDs); bits no
  // element covers (padding) are 0. On error nothing is written.
  EncodeResult encode(ReportType type, std::uint8_t reportId, std::span<const std::int64_t> slots,
                      std::span<std::uint8_t> out) const;

  // The report's hidraw write length (ID byte included), or 0 if there is no such report.
  std::size_t writeLength(ReportType type, std::uint8_t reportId) const noexcept;

 private:
  struct Report {
    ReportType type;
    std::uint8_t reportId;
    std::size_t bytes;                   // data bytes, ID excluded
    std::size_t values;                  // slots of its elements
    std::vector<std::uint32_t> elements;  // cookies, in element order
  };
  const Report* find(ReportType type, std::uint8_t reportId) const noexcept;

  std::shared_ptr<const std::vector<Element>> m_elements;  // never null
  std::vector<std::size_t> m_firstSlot;
  std::vector<Report> m_reports;
  std::size_t m_slotCount = 0;
  std::size_t m_maxValues = 0;
  bool m_usesReportIds = false;
};

// The current value of every slot, for building output reports: setting one lamp
// and encoding keeps every other lamp of the same report at its last value.
class ElementValues {
 public:
  explicit ElementValues(const ReportCodec& codec) : m_codec(&codec), m_slots(codec.slotCount(), 0) {}
  // False (and nothing changed) for an unknown cookie or an index past the element's values.
  bool set(std::uint32_t cookie, std::int64_t value, std::uint32_t index = 0);
  std::int64_t get(std::uint32_t cookie, std::uint32_t index = 0) const;
  std::span<const std::int64_t> slots() const noexcept { return m_slots; }
  EncodeResult encode(ReportType type, std::uint8_t reportId, std::span<std::uint8_t> out) const {
    return m_codec->encode(type, reportId, m_slots, out);
  }

 private:
  const ReportCodec* m_codec;  // borrowed: must outlive this object
  std::vector<std::int64_t> m_slots;
};

// Keeps one previous value per slot and passes on only what changed: a value is
// kept when its bits differ from the slot's previous ones (every slot starts at 0,
// so the first report is compared with 0); a Relative element's value is kept
// every time it is non-zero.
class ValueChangeFilter {
 public:
  explicit ValueChangeFilter(const ReportCodec& codec) : m_codec(&codec), m_previous(codec.slotCount(), 0) {}
  // Compacts `values` (from codec.decode) to the changed ones, in order, and
  // returns how many there are; remembers every value it saw.
  std::size_t filter(std::span<ReportValue> values);

 private:
  const ReportCodec* m_codec;  // borrowed: must outlive this object
  std::vector<std::uint64_t> m_previous;
};

}  // namespace tw::hid
