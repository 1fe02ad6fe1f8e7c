// libFuzzer target: arbitrary bytes as a HID report descriptor; when they parse,
// every report of the descriptor goes through the codec, built from the same bytes.
//
// Checks, beyond "no crash, no leak, no undefined behaviour":
// * every field lies inside its report and every report within the limits;
// * decoding a report, storing the values and encoding them again gives a report
//   that decodes to the same values;
// * the input bytes read as a report of each type decode or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <vector>

#include "IOKit/hid/ReportCodec.h"
#include "IOKit/hid/ReportDescriptor.h"

namespace {

using namespace tw::hid;

void check(bool condition) {
  if (!condition) std::abort();
}

// A value read back after it was written equals the one first read. Written values are
// 64-bit signed, so an unsigned field read above INT64_MAX (its value saturated there)
// is written as INT64_MAX: its raw bits cannot come back; everything else must.
bool sameWhatTheCodecCanWrite(const ReportValue& back, const ReportValue& first) {
  if (!first.isSigned && first.value == std::numeric_limits<std::int64_t>::max()) {
    ReportValue expected = first;
    expected.bits = back.bits;
    return back == expected && back.bits == static_cast<std::uint64_t>(first.value);
  }
  return back == first;
}

void checkLayout(const ReportDescriptor& d) {
  for (const Field& f : d.fields) {
    const ReportInfo* r = d.findReport(f.reportType, f.reportId);
    check(r != nullptr);
    check(f.bitLength() > 0);
    check(std::uint64_t{f.bitOffset} + f.bitLength() <= r->bits);
    check(f.usages.size() <= Limits::kMaxUsagesPerItem);
    check(f.collection == kNoCollection || static_cast<std::size_t>(f.collection) < d.collections.size());
  }
  for (const ReportInfo& r : d.reports) check(r.byteLength() <= Limits::kMaxReportBytes);
  for (std::size_t i = 0; i < d.collections.size(); ++i) {
    check(d.collections[i].parent < static_cast<std::int32_t>(i));
    check(d.collections[i].depth < Limits::kMaxCollectionDepth);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const ParseResult parsed = parseReportDescriptor(bytes);
  if (!parsed.ok()) {
    check(parsed.descriptor.fields.empty() && parsed.descriptor.collections.empty());
    return 0;
  }
  const ReportDescriptor& d = parsed.descriptor;
  checkLayout(d);

  const ReportCodec codec(d);
  std::vector<ReportValue> values(codec.maxValuesPerReport());
  std::vector<ReportValue> again(codec.maxValuesPerReport());
  ValueChangeFilter filter(codec);
  ElementValues current(codec);

  for (const ReportType type : {ReportType::Input, ReportType::Output, ReportType::Feature}) {
    (void)codec.decode(type, bytes, values);
  }

  for (const ReportInfo& r : d.reports) {
    // A report in read form, its data taken from the descriptor's own bytes.
    std::vector<std::uint8_t> report(d.hidrawReadLength(r));
    for (std::size_t i = 0; i < report.size(); ++i) report[i] = data[i % size];
    if (d.usesReportIds) report[0] = r.reportId;
    const DecodeResult decoded = codec.decode(r.type, report, values);
    check(decoded.ok());
    for (std::size_t i = 0; i < decoded.count; ++i) {
      check(current.set(values[i].element, values[i].value, values[i].index));
    }
    std::vector<ReportValue> copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(decoded.count));
    (void)filter.filter(copy);

    std::vector<std::uint8_t> written(codec.writeLength(r.type, r.reportId));
    check(written.size() == ReportDescriptor::hidrawWriteLength(r));
    const EncodeResult encoded = current.encode(r.type, r.reportId, written);
    check(encoded.ok() && encoded.length == written.size());
    const std::span<const std::uint8_t> readBack =
        d.usesReportIds ? std::span<const std::uint8_t>(written) : std::span<const std::uint8_t>(written).subspan(1);
    const DecodeResult redecoded = codec.decode(r.type, readBack, again);
    check(redecoded.ok() && redecoded.count == decoded.count);
    for (std::size_t i = 0; i < decoded.count; ++i) check(sameWhatTheCodecCanWrite(again[i], values[i]));
  }
  return 0;
}
