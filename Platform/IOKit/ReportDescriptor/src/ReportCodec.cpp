/*
 * Converts between raw report bytes and element values, using the bit layout taken from a parsed
 * descriptor. The constructor numbers one slot per element value across the whole descriptor and
 * groups element cookies by report, so decode and encode walk only the elements of the report at
 * hand. ElementValues and ValueChangeFilter keep their arrays in the same slot numbering, so each
 * depends on the codec it holds.
 */
#include "IOKit/hid/ReportCodec.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tw::hid {

std::string_view toString(CodecError error) noexcept {
  switch (error) {
    case CodecError::None: return "no error";
    case CodecError::EmptyReport: return "the report is empty";
    case CodecError::UnknownReport: return "the descriptor has no such report";
    case CodecError::ShortReport: return "the report is shorter than its descriptor says";
    case CodecError::BufferTooSmall: return "the output buffer is too small";
    case CodecError::WrongValueCount: return "the value slots do not match the descriptor";
  }
  return "?";
}

namespace {

constexpr std::uint32_t kValueBits = 64;

// Reads `size` bits (at most 64) starting at bit `offset` of `data`, lowest first.
std::uint64_t readBits(std::span<const std::uint8_t> data, std::size_t offset, std::uint32_t size) {
  std::uint64_t v = 0;
  std::uint32_t done = 0;
  while (done < size) {
    // Each pass takes what is left of one byte. With offset 6 and size 4, it takes bits 6 and 7 of
    // byte 0, then bits 0 and 1 of byte 1, which land at bits 2 and 3 of the result.
    const std::size_t bit = offset + done;
    const unsigned shift = static_cast<unsigned>(bit % 8);
    const std::uint32_t take = std::min<std::uint32_t>(8u - shift, size - done);
    const std::uint64_t chunk = (static_cast<std::uint64_t>(data[bit / 8]) >> shift) & ((1u << take) - 1u);
    v |= chunk << done;
    done += take;
  }
  return v;
}

// Writes the low `size` bits (at most 64) of `v` starting at bit `offset`.
void writeBits(std::span<std::uint8_t> data, std::size_t offset, std::uint32_t size, std::uint64_t v) {
  std::uint32_t done = 0;
  while (done < size) {
    const std::size_t bit = offset + done;
    const unsigned shift = static_cast<unsigned>(bit % 8);
    const std::uint32_t take = std::min<std::uint32_t>(8u - shift, size - done);
    const auto mask = static_cast<std::uint8_t>(((1u << take) - 1u) << shift);
    const auto bits = static_cast<std::uint8_t>(((v >> done) << shift) & mask);
    // Bits outside the mask keep their value, because neighbouring fields can share the byte.
    // Offset 6 with size 4 uses mask 0xC0 in the first byte and 0x03 in the next.
    data[bit / 8] = static_cast<std::uint8_t>((data[bit / 8] & ~mask) | bits);
    done += take;
  }
}

// The slot's bits widened to 64: sign-extended for a signed element, zero-extended otherwise.
std::uint64_t widen(std::uint64_t raw, std::uint32_t size, bool isSigned) {
  // An 8-bit 0xFF becomes all ones, which is -1. The size tests keep both shifts defined: size 0
  // would wrap size - 1, and size 64 would shift by the full width.
  if (isSigned && size > 0 && size < kValueBits && (raw >> (size - 1) & 1u) != 0) raw |= ~std::uint64_t{0} << size;
  return raw;
}

std::int64_t toValue(std::uint64_t bits, bool isSigned) {
  constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (isSigned) return static_cast<std::int64_t>(bits);
  // An unsigned value above the signed maximum is clamped here so that it does not turn negative;
  // the exact bits stay in ReportValue::bits.
  return static_cast<std::int64_t>(std::min(bits, kLargest));
}

}  // namespace

ReportCodec::ReportCodec(const ReportDescriptor& descriptor)
    : m_elements(std::make_shared<const std::vector<Element>>(expandElements(descriptor))),
      m_usesReportIds(descriptor.usesReportIds) {
  m_firstSlot.reserve(m_elements->size());
  m_reports.reserve(descriptor.reports.size());
  for (const ReportInfo& r : descriptor.reports) {
    m_reports.push_back(Report{r.type, r.reportId, r.byteLength(), 0, {}});
  }
  for (const Element& e : *m_elements) {
    // Collections get an entry too, so that m_firstSlot can be indexed by cookie. Elements with 1,
    // 3 and 1 values start at slots 0, 1 and 4, and m_slotCount ends at 5.
    m_firstSlot.push_back(m_slotCount);
    m_slotCount += e.valueCount();
    if (e.type == ElementType::Collection) continue;
    for (Report& r : m_reports) {
      if (r.type == e.reportType && r.reportId == e.reportId) {
        r.elements.push_back(e.cookie);
        r.values += e.valueCount();
        break;
      }
    }
  }
  for (const Report& r : m_reports) m_maxValues = std::max(m_maxValues, r.values);
}

const ReportCodec::Report* ReportCodec::find(ReportType type, std::uint8_t reportId) const noexcept {
  for (const Report& r : m_reports) {
    if (r.type == type && r.reportId == reportId) return &r;
  }
  return nullptr;
}

std::size_t ReportCodec::writeLength(ReportType type, std::uint8_t reportId) const noexcept {
  const Report* r = find(type, reportId);
  // The extra byte holds the report ID, which encode writes even when the descriptor uses no IDs.
  // Zero means that there is no such report.
  return r == nullptr ? 0 : r->bytes + 1;
}

DecodeResult ReportCodec::decode(ReportType type, std::span<const std::uint8_t> report,
                                 std::span<ReportValue> out) const {
  if (report.empty()) return {CodecError::EmptyReport, 0};
  // An incoming report carries an ID byte only if the descriptor uses IDs; otherwise its data
  // starts at the first byte and the report is looked up under ID 0.
  const std::uint8_t id = m_usesReportIds ? report[0] : 0;
  const std::span<const std::uint8_t> data = m_usesReportIds ? report.subspan(1) : report;
  const Report* r = find(type, id);
  if (r == nullptr) return {CodecError::UnknownReport, 0};
  // Both sizes are checked before the loop, so a failed decode leaves the output untouched. Bytes
  // beyond the report's length are ignored.
  if (data.size() < r->bytes) return {CodecError::ShortReport, 0};
  if (out.size() < r->values) return {CodecError::BufferTooSmall, 0};

  std::size_t n = 0;
  for (const std::uint32_t cookie : r->elements) {
    const Element& e = (*m_elements)[cookie];
    // Only the low 64 bits of a wider field are read, but the offset below still advances by the
    // full reportSize.
    const std::uint32_t size = std::min(e.reportSize, kValueBits);
    for (std::uint32_t k = 0; k < e.valueCount(); ++k) {
      const std::size_t offset = std::size_t{e.bitOffset} + std::size_t{k} * e.reportSize;
      ReportValue v;
      v.element = cookie;
      v.index = k;
      v.isSigned = e.isSigned();
      v.bits = widen(readBits(data, offset, size), size, v.isSigned);
      v.value = toValue(v.bits, v.isSigned);
      if (e.isArray) {
        // An array value selects a usage by its distance from logicalMin: with logicalMin 1, value
        // 3 selects usages[2]. The lower bound is tested first so that the difference is not
        // negative when cast to unsigned.
        v.present = v.value >= e.logicalMin && v.value <= e.logicalMax &&
                    static_cast<std::uint64_t>(v.value - e.logicalMin) < e.usages.size();
        v.usage = v.present ? e.usages[static_cast<std::size_t>(v.value - e.logicalMin)] : 0;
      } else {
        v.usage = makeUsage(static_cast<std::uint16_t>(e.usagePage), static_cast<std::uint16_t>(e.usage));
      }
      out[n++] = v;
    }
  }
  return {CodecError::None, n};
}

EncodeResult ReportCodec::encode(ReportType type, std::uint8_t reportId, std::span<const std::int64_t> slots,
                                 std::span<std::uint8_t> out) const {
  // The caller passes the slots of the whole descriptor, not just those of this report, because
  // m_firstSlot indexes them below.
  if (slots.size() != m_slotCount) return {CodecError::WrongValueCount, 0};
  const Report* r = find(type, m_usesReportIds ? reportId : 0);
  if (r == nullptr || (!m_usesReportIds && reportId != 0)) return {CodecError::UnknownReport, 0};
  const std::size_t length = r->bytes + 1;
  if (out.size() < length) return {CodecError::BufferTooSmall, 0};

  // Clearing first makes padding bits, which belong to no element written below, go out as zero.
  std::fill_n(out.begin(), length, std::uint8_t{0});
  out[0] = reportId;
  const std::span<std::uint8_t> data = out.subspan(1, r->bytes);
  for (const std::uint32_t cookie : r->elements) {
    const Element& e = (*m_elements)[cookie];
    const std::uint32_t size = std::min(e.reportSize, kValueBits);
    for (std::uint32_t k = 0; k < e.valueCount(); ++k) {
      const std::size_t offset = std::size_t{e.bitOffset} + std::size_t{k} * e.reportSize;
      // The value is cut to the field's low bits: -1 in an 8-bit field is written as 0xFF, and 256
      // as 0.
      writeBits(data, offset, size, static_cast<std::uint64_t>(slots[m_firstSlot[cookie] + k]));
    }
  }
  return {CodecError::None, length};
}

bool ElementValues::set(std::uint32_t cookie, std::int64_t value, std::uint32_t index) {
  const auto elements = m_codec->elements();
  // The cookie is tested before it indexes elements, and the index test stops a write from
  // reaching the next element's slots.
  if (cookie >= elements.size() || index >= elements[cookie].valueCount()) return false;
  m_slots[m_codec->slotOf(cookie) + index] = value;
  return true;
}

std::int64_t ElementValues::get(std::uint32_t cookie, std::uint32_t index) const {
  const auto elements = m_codec->elements();
  // A bad cookie or index gives the same 0 as a slot that holds zero.
  if (cookie >= elements.size() || index >= elements[cookie].valueCount()) return 0;
  return m_slots[m_codec->slotOf(cookie) + index];
}

std::size_t ValueChangeFilter::filter(std::span<ReportValue> values) {
  const auto elements = m_codec->elements();
  std::size_t kept = 0;
  for (const ReportValue& v : values) {
    if (v.element >= elements.size() || v.index >= elements[v.element].valueCount()) continue;
    std::uint64_t& previous = m_previous[m_codec->slotOf(v.element) + v.index];
    // Raw bits are compared because large unsigned values can share one clamped value. After a
    // previous 5, an absolute 5 is dropped and 7 is kept; a relative element keeps every nonzero
    // movement, even a repeated one.
    const bool changed = elements[v.element].isRelative ? v.bits != 0 : v.bits != previous;
    previous = v.bits;
    // Kept values are packed to the front in order. kept never passes the read position, so no
    // unread value is overwritten.
    if (changed) values[kept++] = v;
  }
  return kept;
}

}  // namespace tw::hid
