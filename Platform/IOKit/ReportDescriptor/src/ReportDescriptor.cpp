/*
 * Parses a HID report descriptor in one pass over its bytes and builds the lists of collections,
 * fields and reports. Parser::run splits the bytes into items and hands each to main, global or
 * local. Global state lasts until changed or popped, while local state gathers usages for the next
 * main item and is then cleared. A main item combines both into a Field or Collection. The first
 * error ends the parse and returns the offset where it was found, without the partly built
 * descriptor. Fixed limits and a budget tied to the input size bound the work.
 */
#include "IOKit/hid/ReportDescriptor.h"

#include <algorithm>
#include <array>
#include <optional>

namespace tw::hid {

std::string_view toString(ReportType type) noexcept {
  switch (type) {
    case ReportType::Input: return "Input";
    case ReportType::Output: return "Output";
    case ReportType::Feature: return "Feature";
  }
  return "?";
}

std::string_view toString(ParseError error) noexcept {
  switch (error) {
    case ParseError::None: return "no error";
    case ParseError::Empty: return "the descriptor is empty";
    case ParseError::DescriptorTooLong: return "the descriptor is too long";
    case ParseError::TruncatedItem: return "an item is truncated";
    case ParseError::CollectionTooDeep: return "collections are nested too deep";
    case ParseError::EndWithoutCollection: return "End Collection without an open collection";
    case ParseError::UnclosedCollection: return "a collection is not closed";
    case ParseError::PushTooDeep: return "too many Push items outstanding";
    case ParseError::PopWithoutPush: return "Pop without Push";
    case ParseError::ReportIdZero: return "Report ID 0 is reserved";
    case ParseError::ReportIdTooLarge: return "Report ID above 255";
    case ParseError::ReportSizeTooLarge: return "Report Size too large";
    case ParseError::ReportCountTooLarge: return "Report Count too large";
    case ParseError::ReportTooLong: return "a report is too long";
    case ParseError::TooManyUsages: return "too many usages for one main item";
    case ParseError::NestedDelimiter: return "unbalanced or nested delimiter";
    case ParseError::TooManyElements: return "too many usages or elements for the descriptor's size";
  }
  return "?";
}

// The pointer refers into reports, so a change to that vector can invalidate it. Null means that
// no report has this type and ID.
const ReportInfo* ReportDescriptor::findReport(ReportType type, std::uint8_t reportId) const noexcept {
  for (const ReportInfo& r : reports) {
    if (r.type == type && r.reportId == reportId) return &r;
  }
  return nullptr;
}

namespace {

enum ItemType : std::uint8_t { kMain = 0, kGlobal = 1, kLocal = 2, kReserved = 3 };

// A tag has meaning only together with the item type: 0x8 is Input in a main item but Report ID in
// a global one.
enum MainTag : std::uint8_t { kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB, kEndCollection = 0xC };

enum GlobalTag : std::uint8_t {
  kUsagePage = 0x0,
  kLogicalMinimum = 0x1,
  kLogicalMaximum = 0x2,
  kPhysicalMinimum = 0x3,
  kPhysicalMaximum = 0x4,
  kUnitExponent = 0x5,
  kUnit = 0x6,
  kReportSize = 0x7,
  kReportId = 0x8,
  kReportCount = 0x9,
  kPush = 0xA,
  kPop = 0xB,
};

enum LocalTag : std::uint8_t { kUsage = 0x0, kUsageMinimum = 0x1, kUsageMaximum = 0x2, kDelimiter = 0xA };

// This prefix must be tested before the short-item split, which would read it as tag 15 of the
// reserved type with 2 data bytes.
constexpr std::uint8_t kLongItemPrefix = 0xFE;

// A maximum whose signedness is decided only at the main item.
struct RawMaximum {
  std::uint32_t data = 0;
  std::uint8_t size = 0;  // bytes of data: 0, 1, 2 or 4

  // One data byte 0xFF resolves to 255 unsigned and to 0xFF - 0x100 = -1 signed. An item without
  // data has no sign bit, and the size test keeps bits - 1 from wrapping. The subtracted power is
  // 64 bits wide because a 4-byte item needs 1 << 32.
  std::int64_t resolve(bool asSigned) const noexcept {
    if (!asSigned || size == 0) return data;
    const unsigned bits = size * 8u;
    const std::uint32_t sign = 1u << (bits - 1);
    if ((data & sign) == 0) return data;
    return static_cast<std::int64_t>(data) - (std::int64_t{1} << bits);
  }
};

// The values that stay in force from one main item to the next. Push and Pop copy the struct as a
// whole, so a field added here is saved and restored too.
struct GlobalState {
  std::uint16_t usagePage = 0;
  std::int64_t logicalMin = 0;
  RawMaximum logicalMax;
  std::int64_t physicalMin = 0;
  RawMaximum physicalMax;
  std::int32_t unitExponent = 0;
  std::uint32_t unit = 0;
  std::uint32_t reportSize = 0;
  std::uint32_t reportId = 0;
  std::uint32_t reportCount = 0;
};

struct Item {
  std::uint8_t tag = 0;
  std::uint8_t type = 0;
  std::uint8_t size = 0;  // bytes of data
  std::uint32_t udata = 0;

  // The sign comes from the item's own width: 0xFF in one byte is -1, but 0x00FF in two bytes is
  // 255. An item without data gives 0.
  std::int32_t sdata() const noexcept {
    switch (size) {
      case 1: return static_cast<std::int8_t>(udata);
      case 2: return static_cast<std::int16_t>(udata);
      case 4: return static_cast<std::int32_t>(udata);
      default: return 0;
    }
  }
};

class Parser {
 public:
  // The budget grows with the input but stays between the two limits, so a short descriptor with
  // large counts cannot ask for unlimited elements.
  explicit Parser(std::span<const std::uint8_t> bytes)
      : m_bytes(bytes), m_budget(std::clamp(Limits::kBudgetPerByte * bytes.size(), Limits::kMinBudget, Limits::kMaxBudget)) {}

  // Call this once per Parser: success moves m_out away, and the parsing state is not reset.
  // Throughout the loop pos stays at or below the size, so the remaining length, size minus pos,
  // cannot wrap.
  ParseResult run() {
    ParseResult result;
    if (m_bytes.empty()) return fail(ParseError::Empty, 0);
    if (m_bytes.size() > Limits::kMaxDescriptorBytes) return fail(ParseError::DescriptorTooLong, 0);
    std::size_t pos = 0;
    while (pos < m_bytes.size()) {
      const std::size_t start = pos;
      const std::uint8_t prefix = m_bytes[pos++];
      if (prefix == kLongItemPrefix) {
        // Long item: bDataSize, bLongItemTag, then the data. No long item tags
        // are defined, so its content is skipped.
        if (m_bytes.size() - pos < 2) return fail(ParseError::TruncatedItem, start);
        const std::size_t dataSize = m_bytes[pos];
        pos += 2;
        if (m_bytes.size() - pos < dataSize) return fail(ParseError::TruncatedItem, start);
        pos += dataSize;
        continue;
      }
      Item item;
      // The prefix packs the tag in the high four bits, the type in the next two and the size code
      // in the low two. 0x05 splits into tag 0, type 1 and one data byte, which is Usage Page.
      item.tag = static_cast<std::uint8_t>(prefix >> 4);
      item.type = static_cast<std::uint8_t>((prefix >> 2) & 0x3);
      const std::uint8_t sizeCode = prefix & 0x3;
      // Size code 3 stands for four bytes; the other codes are the byte count itself.
      item.size = sizeCode == 3 ? 4 : sizeCode;
      if (m_bytes.size() - pos < item.size) return fail(ParseError::TruncatedItem, start);
      for (std::uint8_t i = 0; i < item.size; ++i) {
        // Data is little-endian: bytes 0x34 0x12 give 0x1234. The bytes above the item's size stay
        // zero.
        item.udata |= static_cast<std::uint32_t>(m_bytes[pos + i]) << (8 * i);
      }
      pos += item.size;

      ParseError e = ParseError::None;
      switch (item.type) {
        case kMain: e = main(item); break;
        case kGlobal: e = global(item); break;
        case kLocal: e = local(item); break;
        default: break;  // reserved item type: ignored
      }
      // The reported offset is that of the item's prefix byte, not of the data that caused the
      // error.
      if (e != ParseError::None) return fail(e, start);
    }
    if (!m_open.empty()) return fail(ParseError::UnclosedCollection, m_bytes.size());
    // A main item also closes an open delimiter through clearLocal, so this catches one opened
    // after the last main item.
    if (m_delimiterOpen) return fail(ParseError::NestedDelimiter, m_bytes.size());

    result.descriptor = std::move(m_out);
    // Each maximum is taken over all report IDs of its type and stays at its default if the type
    // has no report.
    for (const ReportInfo& r : result.descriptor.reports) {
      std::size_t* slot = r.type == ReportType::Input    ? &result.descriptor.maxInputReportSize
                          : r.type == ReportType::Output ? &result.descriptor.maxOutputReportSize
                                                         : &result.descriptor.maxFeatureReportSize;
      *slot = std::max(*slot, r.byteLength());
    }
    return result;
  }

 private:
  static ParseResult fail(ParseError e, std::size_t offset) {
    ParseResult r;
    r.error = e;
    r.errorOffset = offset;
    return r;
  }

  // The test comes before the subtraction so that the budget cannot wrap. A refused request leaves
  // it unchanged.
  bool spend(std::size_t n) {
    if (n > m_budget) return false;
    m_budget -= n;
    return true;
  }

  void clearLocal() {
    m_usages.clear();
    m_usageMin.reset();
    m_usageMax.reset();
    m_delimiterOpen = false;
    m_delimiterUsages = 0;
  }

  // A 1- or 2-byte usage takes the page in force now; a 4-byte one is kept.
  std::uint32_t fullUsage(const Item& item) const noexcept {
    if (item.size == 4) return item.udata;
    return makeUsage(m_global.usagePage, static_cast<std::uint16_t>(item.udata));
  }

  // Too many single usages fail the parse, whereas expandRange cuts an overlong range short.
  ParseError addUsage(std::uint32_t usage) {
    if (m_usages.size() >= Limits::kMaxUsagesPerItem) return ParseError::TooManyUsages;
    m_usages.push_back(usage);
    return ParseError::None;
  }

  // A usage range is read as Linux reads it, so that one odd range costs its own
  // usages and never the whole descriptor: a range whose Minimum lies above its
  // Maximum, or whose ends lie on two pages, names no usage; a range longer than
  // the room left for this main item is cut short at kMaxUsagesPerItem.
  void expandRange() {
    const std::uint32_t lo = *m_usageMin;
    const std::uint32_t hi = *m_usageMax;
    // Both ends are consumed before the range is checked; otherwise an end of a rejected range
    // would pair with the next Minimum or Maximum.
    m_usageMin.reset();
    m_usageMax.reset();
    if (usagePageOf(lo) != usagePageOf(hi) || usageIdOf(lo) > usageIdOf(hi)) return;
    // Both ends are included, so IDs 1 to 8 give 8 usages.
    const std::size_t wanted = std::size_t{usageIdOf(hi)} - usageIdOf(lo) + 1;
    // The subtraction cannot wrap, because addUsage and this method both keep m_usages within the
    // limit.
    const std::size_t n = std::min(wanted, Limits::kMaxUsagesPerItem - m_usages.size());
    for (std::size_t i = 0; i < n; ++i) m_usages.push_back(lo + static_cast<std::uint32_t>(i));
  }

  ParseError local(const Item& item) {
    switch (item.tag) {
      case kUsage:
        // Only the first usage inside a delimiter pair is kept. The counter advances only while
        // the pair is open, so usages outside are all added.
        if (m_delimiterOpen && m_delimiterUsages++ > 0) return ParseError::None;  // alternative usage
        return addUsage(fullUsage(item));
      case kUsageMinimum:
        // Whichever end arrives second triggers the expansion, so Minimum and Maximum may come in
        // either order, and the range takes its place among the usages at that point.
        m_usageMin = fullUsage(item);
        if (m_usageMax) expandRange();
        return ParseError::None;
      case kUsageMaximum:
        m_usageMax = fullUsage(item);
        if (m_usageMin) expandRange();
        return ParseError::None;
      case kDelimiter:
        if (item.udata == 1) {
          if (m_delimiterOpen) return ParseError::NestedDelimiter;
          m_delimiterOpen = true;
          m_delimiterUsages = 0;
        } else if (item.udata == 0) {
          if (!m_delimiterOpen) return ParseError::NestedDelimiter;
          m_delimiterOpen = false;
        }
        return ParseError::None;
      default:
        return ParseError::None;  // designators, strings, reserved: not used
    }
  }

  ParseError global(const Item& item) {
    switch (item.tag) {
      case kUsagePage: m_global.usagePage = static_cast<std::uint16_t>(item.udata); break;
      case kLogicalMinimum: m_global.logicalMin = item.sdata(); break;
      // The width is stored with the data because the sign cannot be settled yet: the matching
      // minimum may still follow or change.
      case kLogicalMaximum: m_global.logicalMax = {item.udata, item.size}; break;
      case kPhysicalMinimum: m_global.physicalMin = item.sdata(); break;
      case kPhysicalMaximum: m_global.physicalMax = {item.udata, item.size}; break;
      case kUnitExponent:
        // A 4-bit two's complement nibble (0xE is -2) when it fits one; otherwise
        // some devices give the exponent as a plain signed value.
        if ((item.udata & ~0xFu) == 0) {
          m_global.unitExponent = (item.udata & 0x8u) ? static_cast<std::int32_t>(item.udata) - 16
                                                      : static_cast<std::int32_t>(item.udata);
        } else {
          m_global.unitExponent = item.sdata();
        }
        break;
      case kUnit: m_global.unit = item.udata; break;
      case kReportSize:
        // This bound and the one on Report Count keep the product in field within 32 bits.
        if (item.udata > Limits::kMaxReportSize) return ParseError::ReportSizeTooLarge;
        m_global.reportSize = item.udata;
        break;
      case kReportId:
        if (item.udata == 0) return ParseError::ReportIdZero;
        // Later code narrows the ID to eight bits, so a larger one would otherwise be taken for
        // another report.
        if (item.udata > 0xFF) return ParseError::ReportIdTooLarge;
        m_global.reportId = item.udata;
        // One Report ID item sets this for the whole descriptor, and Pop does not undo it, since
        // it lies outside the global state.
        m_out.usesReportIds = true;
        break;
      case kReportCount:
        if (item.udata > Limits::kMaxReportCount) return ParseError::ReportCountTooLarge;
        m_global.reportCount = item.udata;
        break;
      case kPush:
        if (m_stackDepth >= Limits::kMaxPushDepth) return ParseError::PushTooDeep;
        // Push saves a copy and leaves the current values in force. Pop replaces all of them,
        // including the report ID, size and count.
        m_stack[m_stackDepth++] = m_global;
        break;
      case kPop:
        if (m_stackDepth == 0) return ParseError::PopWithoutPush;
        m_global = m_stack[--m_stackDepth];
        break;
      default: break;  // reserved
    }
    return ParseError::None;
  }

  ParseError main(const Item& item) {
    // Every main item takes a number, even End Collection, a reserved tag or a field of zero bits.
    // Ordinals thus follow descriptor order across fields and collections but can have gaps.
    const std::uint32_t ordinal = m_ordinal++;
    ParseError e = ParseError::None;
    switch (item.tag) {
      case kInput: e = field(ReportType::Input, item, ordinal); break;
      case kOutput: e = field(ReportType::Output, item, ordinal); break;
      case kFeature: e = field(ReportType::Feature, item, ordinal); break;
      case kCollection: e = collection(item, ordinal); break;
      case kEndCollection:
        if (m_open.empty()) return ParseError::EndWithoutCollection;
        m_open.pop_back();
        break;
      default: break;  // reserved main tag
    }
    // This must follow the switch, because field and collection read the gathered usages. Reserved
    // tags clear them as well.
    clearLocal();
    return e;
  }

  ParseError collection(const Item& item, std::uint32_t ordinal) {
    if (m_open.size() >= Limits::kMaxCollectionDepth) return ParseError::CollectionTooDeep;
    if (!spend(1)) return ParseError::TooManyElements;
    Collection c;
    c.type = static_cast<std::uint8_t>(item.udata);
    // A collection takes only the first usage gathered; zero stands for none.
    c.usage = m_usages.empty() ? 0 : m_usages.front();
    // Parent and depth are read before this collection joins m_open, so a top-level one gets
    // kNoCollection and depth 0.
    c.parent = m_open.empty() ? kNoCollection : m_open.back();
    c.depth = static_cast<std::uint32_t>(m_open.size());
    c.ordinal = ordinal;
    // The size before the append is the index that the new collection will have.
    m_open.push_back(static_cast<std::int32_t>(m_out.collections.size()));
    m_out.collections.push_back(c);
    return ParseError::None;
  }

  // Finds or creates the report for this type and ID. Input and Output reports with the same ID
  // are separate, each with its own bit count. The reference is good only until another report is
  // added, since that may move the vector's storage.
  ReportInfo& report(ReportType type, std::uint8_t id) {
    for (ReportInfo& r : m_out.reports) {
      if (r.type == type && r.reportId == id) return r;
    }
    m_out.reports.push_back(ReportInfo{type, id, 0});
    return m_out.reports.back();
  }

  ParseError field(ReportType type, const Item& item, std::uint32_t ordinal) {
    const std::uint32_t bits = m_global.reportSize * m_global.reportCount;  // both bounded: no overflow
    // A field without bits leaves no trace, not even an empty report.
    if (bits == 0) return ParseError::None;
    const auto id = static_cast<std::uint8_t>(m_global.reportId);
    ReportInfo& r = report(type, id);
    // Comparing with the room left avoids overflow in the sum; r.bits never exceeds the limit,
    // because each addition passes this test first.
    if (bits > Limits::kMaxReportBytes * 8u - r.bits) return ParseError::ReportTooLong;

    const bool variable = (item.udata & MainFlag::Variable) != 0;
    // The cost is the usages copied plus one unit per variable value, or one unit for a whole
    // array. Three usages with count 8 cost 11 as a variable field and 4 as an array.
    if (!spend(m_usages.size() + (variable ? m_global.reportCount : 1))) return ParseError::TooManyElements;

    Field f;
    f.reportType = type;
    f.reportId = id;
    // Fields are packed without gaps in the order they appear. Eight 1-bit values start at 0 and
    // bring the total to 8, so two 8-bit values that follow start at 8 and end at 24.
    f.bitOffset = r.bits;
    f.reportSize = m_global.reportSize;
    f.reportCount = m_global.reportCount;
    f.logicalMin = m_global.logicalMin;
    // A negative minimum makes the maximum signed. With minimum 0, a one-byte 0xFF is 255; with
    // minimum -10, it is -1.
    f.logicalMax = m_global.logicalMax.resolve(m_global.logicalMin < 0);
    f.physicalMin = m_global.physicalMin;
    f.physicalMax = m_global.physicalMax.resolve(m_global.physicalMin < 0);
    f.unit = m_global.unit;
    f.unitExponent = m_global.unitExponent;
    f.flags = item.udata & MainFlag::All;
    f.usages = m_usages;
    f.collection = m_open.empty() ? kNoCollection : m_open.back();
    f.ordinal = ordinal;
    r.bits += bits;
    m_out.fields.push_back(std::move(f));
    return ParseError::None;
  }

  std::span<const std::uint8_t> m_bytes;
  std::size_t m_budget;
  ReportDescriptor m_out;
  GlobalState m_global;
  std::array<GlobalState, Limits::kMaxPushDepth> m_stack{};
  // Entries below this depth are saved states, and the next Push overwrites the one at it.
  std::size_t m_stackDepth = 0;
  std::vector<std::uint32_t> m_usages;  // bounded by kMaxUsagesPerItem
  std::optional<std::uint32_t> m_usageMin;
  std::optional<std::uint32_t> m_usageMax;
  bool m_delimiterOpen = false;
  std::size_t m_delimiterUsages = 0;
  // The last index is the innermost open collection, which becomes the parent of new collections
  // and the owner of new fields.
  std::vector<std::int32_t> m_open;  // indices of the open collections, bounded by kMaxCollectionDepth
  std::uint32_t m_ordinal = 0;
};

}  // namespace

ParseResult parseReportDescriptor(std::span<const std::uint8_t> bytes) { return Parser(bytes).run(); }

}  // namespace tw::hid
