/*
 * Checks the conversion between raw report bytes and element values in both directions, and the
 * filter that drops values that did not change. A test parses a descriptor, builds a ReportCodec
 * on it and keeps both alive together; decodeAll then gives the values of one report, while
 * ElementValues holds one number per slot and encodes whole reports from them. Elements are
 * addressed by cookie, which cookieOf looks up. ElementValues and ValueChangeFilter carry state
 * from call to call, so the order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "IOKit/hid/ReportCodec.h"
#include "TestDescriptors.h"

namespace tw::hid {
namespace {

using test::fixture;
using test::hex;

ReportDescriptor parsed(const std::vector<std::uint8_t>& bytes) {
  ParseResult r = parseReportDescriptor(bytes);
  EXPECT_TRUE(r.ok()) << toString(r.error);
  // The descriptor is a member of r and not a local variable of its own, so without std::move the
  // return would copy it.
  return std::move(r.descriptor);
}

// The type is part of the search because one usage can name both an input and a feature, as the
// lamps of the voice pad do. The first match wins; a miss records a failure and lets the caller go
// on with kNoElement.
std::uint32_t cookieOf(const ReportCodec& codec, ElementType type, std::uint32_t page, std::uint32_t usage) {
  for (const Element& e : codec.elements()) {
    if (e.type == type && e.usagePage == page && e.usage == usage) return e.cookie;
  }
  ADD_FAILURE() << "no element " << page << ":" << usage;
  return kNoElement;
}

std::vector<ReportValue> decodeAll(const ReportCodec& codec, ReportType type, const std::vector<std::uint8_t>& report) {
  // maxValuesPerReport gives room for the largest report of the descriptor, so one buffer size
  // fits whichever report comes in. The resize below cuts it to the values really decoded; after
  // an error the count is 0 and the result is empty.
  std::vector<ReportValue> out(codec.maxValuesPerReport());
  const DecodeResult r = codec.decode(type, report, out);
  EXPECT_TRUE(r.ok()) << toString(r.error);
  out.resize(r.count);
  return out;
}

// Slots that select nothing are passed over, since their usage does not name a value. The result
// points into the caller's vector and is null when the usage is missing.
const ReportValue* valueOf(const std::vector<ReportValue>& values, std::uint32_t usage) {
  for (const ReportValue& v : values) {
    if (v.usage == usage && v.present) return &v;
  }
  return nullptr;
}

// The value of that usage; a test failure and -999 when it is missing.
std::int64_t numberOf(const std::vector<ReportValue>& values, std::uint32_t usage) {
  const ReportValue* v = valueOf(values, usage);
  if (v == nullptr) {
    ADD_FAILURE() << "no value for usage " << std::hex << usage;
    return -999;
  }
  return v->value;
}

std::vector<std::uint8_t> encoded(const ElementValues& values, ReportType type, std::uint8_t reportId) {
  // Filled with AA rather than 0, so that a byte the encoder counts but does not write shows up in
  // the comparison instead of passing as a cleared byte.
  std::vector<std::uint8_t> out(64, 0xAA);
  const EncodeResult r = values.encode(type, reportId, out);
  EXPECT_TRUE(r.ok()) << toString(r.error);
  out.resize(r.length);
  return out;
}

class HeadsetReceiverCodec : public ::testing::Test {
 protected:
  ReportDescriptor descriptor = parsed(fixture(test::kHeadsetReceiver));
  // Members are initialised in the order they are declared, so the descriptor must stay above the
  // codec that is built from it. Each test gets a fresh pair, because googletest makes a new
  // fixture object per test.
  ReportCodec codec{descriptor};
};

TEST_F(HeadsetReceiverCodec, DecodesTheTelephonyInputReport) {
  struct Case {
    const char* name;
    const char* report;
    std::int64_t hook;
    std::int64_t programmable;
    std::int64_t keypad;       // raw slot value
    std::uint32_t keypadUsage;  // 0: the slot selects nothing
  };
  // Data bytes are read as one little-endian number. For 81 02 that is 0x0281: bit 0 is the hook
  // switch, and bits 7 to 10 give 5, which picks the sixth usage, B5. For 00 06 the slot is 12,
  // inside the logical range but past the 12 usages; for 80 07 it is 15, outside the range.
  // Neither selects a usage, yet the raw value is still reported.
  const Case cases[] = {
      {"idle", "02 00 00", 0, 0, 0, makeUsage(0x0B, 0xB0)},
      {"hook switch lifted", "02 01 00", 1, 0, 0, makeUsage(0x0B, 0xB0)},
      {"Programmable Button", "02 00 08", 0, 1, 0, makeUsage(0x0B, 0xB0)},
      {"key 5 across the byte boundary", "02 81 02", 1, 0, 5, makeUsage(0x0B, 0xB5)},
      {"in the logical range but past the usages", "02 00 06", 0, 0, 12, 0},
      {"out of the logical range: null state", "02 80 07", 0, 0, 15, 0},
      {"trailing bytes are ignored", "02 01 08 FF FF", 1, 1, 0, makeUsage(0x0B, 0xB0)},
  };
  const std::uint32_t keypad = cookieOf(codec, ElementType::InputMisc, 0x0B, 0xB0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ReportValue> values = decodeAll(codec, ReportType::Input, hex(c.report));
    ASSERT_EQ(values.size(), 9u) << "every element of Input 2, padding excluded";
    // Values come in the order of the element list. The comparison can be strict because each
    // element of this report has exactly one value.
    for (std::size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1].element, values[i].element);
    EXPECT_EQ(values[0].usage, makeUsage(0x0B, 0x20));
    EXPECT_EQ(values[0].value, c.hook);
    EXPECT_EQ(numberOf(values, makeUsage(0x0B, 0x07)), c.programmable);
    // The keypad slot is found by element and not by usage: an array slot carries the usage it
    // selects at the moment, so its usage differs from case to case and is 0 when nothing is
    // selected.
    const auto slot = std::find_if(values.begin(), values.end(), [&](const ReportValue& v) { return v.element == keypad; });
    ASSERT_NE(slot, values.end());
    EXPECT_EQ(slot->value, c.keypad);
    EXPECT_EQ(slot->present, c.keypadUsage != 0);
    EXPECT_EQ(slot->usage, c.keypadUsage);
  }
}

TEST_F(HeadsetReceiverCodec, EncodingOneLampKeepsTheOthers) {
  const std::uint32_t offHook = cookieOf(codec, ElementType::Output, 0x08, 0x17);
  const std::uint32_t ring = cookieOf(codec, ElementType::Output, 0x08, 0x18);
  const std::uint32_t ringer = cookieOf(codec, ElementType::Output, 0x0B, 0x9E);
  // A new store has its slots at 0, so the first encoding is the ID and two clear bytes. The
  // Output report is always written whole, and the lamps set earlier therefore have to come from
  // this store.
  ElementValues lamps(codec);
  // One ID byte and two data bytes: 8 lamp bits, then 8 bits of padding.
  EXPECT_EQ(codec.writeLength(ReportType::Output, 2), 3u);
  EXPECT_EQ(encoded(lamps, ReportType::Output, 2), hex("02 00 00"));
  ASSERT_TRUE(lamps.set(ring, 1));
  EXPECT_EQ(encoded(lamps, ReportType::Output, 2), hex("02 08 00"));
  ASSERT_TRUE(lamps.set(offHook, 1));
  EXPECT_EQ(encoded(lamps, ReportType::Output, 2), hex("02 09 00"));
  // Off-Hook stays at bit 0, Ring at bit 3 is cleared and Ringer at bit 7 is set, which turns 09
  // into 81.
  ASSERT_TRUE(lamps.set(ring, 0));
  ASSERT_TRUE(lamps.set(ringer, 1));
  EXPECT_EQ(encoded(lamps, ReportType::Output, 2), hex("02 81 00"));
  EXPECT_EQ(lamps.get(offHook), 1);
  EXPECT_EQ(lamps.get(ring), 0);
  // Cookies run from 0 to size - 1, so the size itself is the first one that must be refused.
  EXPECT_FALSE(lamps.set(static_cast<std::uint32_t>(codec.elements().size()), 1));
  EXPECT_FALSE(lamps.set(ring, 1, 1)) << "a variable element has one value";

  // The written report reads back as the same lamp values.
  const std::vector<ReportValue> back = decodeAll(codec, ReportType::Output, encoded(lamps, ReportType::Output, 2));
  // Seven LED bits and the Ringer; the padding byte gives no value.
  ASSERT_EQ(back.size(), 8u);
  for (const ReportValue& v : back) EXPECT_EQ(v.value, lamps.get(v.element)) << v.element;
}

TEST_F(HeadsetReceiverCodec, RefusesReportsThatDoNotFit) {
  struct Case {
    const char* name;
    ReportType type;
    std::vector<std::uint8_t> report;
    std::size_t room;
    CodecError error;
  };
  // Each case breaks one condition and meets the others. ID 2 exists for Input and Output but not
  // for Feature; report 5 needs 62 data bytes and is given none, with ample room for its values;
  // the last case offers 8 places for the 9 values of Input 2.
  const std::vector<Case> cases = {
      {"empty", ReportType::Input, {}, 16, CodecError::EmptyReport},
      {"unknown report ID", ReportType::Input, hex("09 00 00"), 16, CodecError::UnknownReport},
      {"ID of another report type", ReportType::Feature, hex("02 00 00"), 16, CodecError::UnknownReport},
      {"short report", ReportType::Input, hex("02 01"), 16, CodecError::ShortReport},
      {"ID byte only", ReportType::Input, hex("05"), 128, CodecError::ShortReport},
      {"too little room for the values", ReportType::Input, hex("02 01 00"), 8, CodecError::BufferTooSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 77 marks places the decoder has not touched, so that a partial result left behind by a
    // failed call would be noticed.
    std::vector<ReportValue> out(c.room, ReportValue{77, 0, 0, 77, false});
    const DecodeResult r = codec.decode(c.type, c.report, out);
    EXPECT_EQ(r.error, c.error) << toString(r.error);
    EXPECT_EQ(r.count, 0u);
    for (const ReportValue& v : out) EXPECT_EQ(v.value, 77) << "nothing written on error";
  }
}

TEST_F(HeadsetReceiverCodec, RefusesOutputsThatDoNotFit) {
  ElementValues values(codec);
  // One slot more than this codec has, as if the values had been kept for another descriptor.
  const std::vector<std::int64_t> wrongSlots(values.slots().size() + 1, 0);
  struct Case {
    const char* name;
    std::uint8_t reportId;
    // A view and not a copy: the store and wrongSlots have to live as long as the table.
    std::span<const std::int64_t> slots;
    std::size_t room;
    CodecError error;
  };
  const Case cases[] = {
      {"no such output report", 9, values.slots(), 64, CodecError::UnknownReport},
      {"no room for the ID byte and data", 2, values.slots(), 2, CodecError::BufferTooSmall},
      {"slots of another descriptor", 2, wrongSlots, 64, CodecError::WrongValueCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out(c.room, 0xAA);
    // The codec is called directly because ElementValues::encode passes its own slots and could
    // not produce a wrong count.
    const EncodeResult r = codec.encode(ReportType::Output, c.reportId, c.slots, out);
    EXPECT_EQ(r.error, c.error) << toString(r.error);
    EXPECT_EQ(r.length, 0u);
    // A count of AA equal to the room means that no byte was written before the error was found.
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xAA), static_cast<std::ptrdiff_t>(c.room));
  }
}

TEST_F(HeadsetReceiverCodec, ChangeFilterPassesChangesAndNonZeroRelativeValues) {
  // One filter serves all steps, since each report is judged against what the earlier ones left.
  // Reordering or removing a step changes what the later ones expect.
  ValueChangeFilter filter(codec);
  struct Step {
    const char* report;
    std::vector<std::uint32_t> changed;  // usages kept, in order
  };
  const std::uint16_t T = 0x0B;
  // In 09 the hook bit is still 1 and Phone Mute at bit 3 is added. The hook is unchanged and
  // dropped, while the relative toggle counts as an event and passes again in the next, identical
  // report. In 80 02 the keypad slot goes from 0 to 5.
  const std::vector<Step> steps = {
      {"02 01 00", {makeUsage(T, 0x20)}},         // first report compared with 0
      {"02 01 00", {}},                           // nothing changed
      {"02 09 00", {makeUsage(T, 0x2F)}},         // Phone Mute is relative
      {"02 09 00", {makeUsage(T, 0x2F)}},         // ... and is passed every time it is non-zero
      {"02 00 00", {makeUsage(T, 0x20)}},         // hook down; relative 0 is not passed
      {"02 80 02", {makeUsage(T, 0xB5)}},         // keypad slot changed
      {"02 00 00", {0}},                          // back to raw 0: a change (usage B0, Phone Key 0)
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<ReportValue> values = decodeAll(codec, ReportType::Input, hex(steps[i].report));
    // The values that pass are moved to the front in their old order and counted; what lies behind
    // that count has no meaning.
    const std::size_t kept = filter.filter(values);
    ASSERT_EQ(kept, steps[i].changed.size());
    for (std::size_t k = 0; k < kept; ++k) {
      if (steps[i].changed[k] == 0) {
        EXPECT_EQ(values[k].usage, makeUsage(T, 0xB0));
      } else {
        EXPECT_EQ(values[k].usage, steps[i].changed[k]);
      }
    }
  }
}

TEST(ReportCodec, LampArrayHeadsetLampReport) {
  const ReportDescriptor d = parsed(fixture(test::kHeadsetLampArray));
  const ReportCodec codec(d);
  ElementValues lamps(codec);
  ASSERT_TRUE(lamps.set(cookieOf(codec, ElementType::Output, 0x08, 0x18), 1));
  // Ring is bit 2 of the single data byte and gives 04; adding Off-Hook at bit 0 gives 05.
  EXPECT_EQ(encoded(lamps, ReportType::Output, 5), hex("05 04"));
  ASSERT_TRUE(lamps.set(cookieOf(codec, ElementType::Output, 0x08, 0x17), 1));
  EXPECT_EQ(encoded(lamps, ReportType::Output, 5), hex("05 05"));

  // 81 sets bit 0, the hook switch, and bit 7, the Programmable Button; Phone Mute at bit 1 stays
  // 0.
  const std::vector<ReportValue> in = decodeAll(codec, ReportType::Input, hex("05 81"));
  EXPECT_EQ(numberOf(in, makeUsage(0x0B, 0x20)), 1);
  EXPECT_EQ(numberOf(in, makeUsage(0x0B, 0x07)), 1);
  EXPECT_EQ(numberOf(in, makeUsage(0x0B, 0x2F)), 0);
}

TEST(ReportCodec, DeviceWithoutReportIdsReadsDataOnlyAndWritesAZeroFirst) {
  const ReportDescriptor d = parsed(fixture(test::kVoicePad));
  const ReportCodec codec(d);
  // With no report IDs the byte is data from the start: 81 sets the first and the eighth button,
  // usages 11 and 18.
  const std::vector<ReportValue> in = decodeAll(codec, ReportType::Input, hex("81"));
  ASSERT_EQ(in.size(), 8u);
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(in[i].usage, makeUsage(0x09, static_cast<std::uint16_t>(0x11 + i)));
    EXPECT_EQ(in[i].value, (i == 0 || i == 7) ? 1 : 0) << i;
  }
  ElementValues lamps(codec);
  ASSERT_TRUE(lamps.set(cookieOf(codec, ElementType::Feature, 0x09, 0x12), 1));
  ASSERT_TRUE(lamps.set(cookieOf(codec, ElementType::Feature, 0xFFFF, 0x01), 1));
  // The leading 00 stands where the report ID would be. Usage 12 is bit 1 and the vendor usage is
  // bit 7, so the data byte is 82.
  EXPECT_EQ(encoded(lamps, ReportType::Feature, 0), hex("00 82"));
  std::vector<std::uint8_t> out(8);
  // Without IDs the one valid report number is 0, and even that needs a report of the asked type;
  // this device has no Output report.
  EXPECT_EQ(lamps.encode(ReportType::Feature, 3, out).error, CodecError::UnknownReport);
  EXPECT_EQ(lamps.encode(ReportType::Output, 0, out).error, CodecError::UnknownReport);
}

TEST(ReportCodec, SignExtendsOnlyWhenLogicalMinimumIsNegative) {
  // X and Y: 8-bit signed; Wheel: 12-bit signed across bytes 2-3; 4 bits padding.
  // Then on report 2: an 8-bit and a 32-bit unsigned field, and a 32-bit signed one.
  const ReportDescriptor d = parsed(hex(
      "05 01 85 01 09 30 09 31 15 81 25 7F 75 08 95 02 81 06 09 38 16 01 F8 26 FF 07 75 0C 95 01 81 06 "
      "75 04 95 01 81 01 "
      "85 02 09 30 15 00 26 FF 00 75 08 95 01 81 02 09 31 15 00 27 FF FF FF FF 75 20 81 02 "
      "09 32 17 00 00 00 80 27 FF FF FF 7F 81 02"));
  const ReportCodec codec(d);
  struct Case {
    const char* report;
    std::vector<std::int64_t> values;
  };
  // The wheel's bytes 00 08 make 0x800, whose top bit of 12 is set, hence -2048; FF 07 makes 2047.
  // In 01 F0 the upper four bits are padding and the wheel reads 1. Y reads -128 for 80 although
  // its Logical Minimum is -127: the number is sign-extended, not clamped to the logical range.
  const Case cases[] = {
      {"01 FF 80 00 08", {-1, -128, -2048}},
      {"01 01 7F FF 07", {1, 127, 2047}},
      {"01 00 00 01 F0", {0, 0, 1}},  // padding bits are not part of the wheel
      {"02 FF FF FF FF FF 00 00 00 80", {255, 4294967295LL, -2147483648LL}},
      {"02 7F 01 00 00 00 FF FF FF FF", {127, 1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    const std::vector<ReportValue> values = decodeAll(codec, ReportType::Input, hex(c.report));
    ASSERT_EQ(values.size(), c.values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i].value, c.values[i]) << i;

    // Encoding the decoded values gives the report back (padding as 0).
    ElementValues again(codec);
    // The index goes along with the element because an element may have more than one slot.
    for (const ReportValue& v : values) ASSERT_TRUE(again.set(v.element, v.value, v.index));
    std::vector<std::uint8_t> want = hex(c.report);
    // Byte 4 of report 1 holds the wheel's upper four bits below the padding. The encoder writes
    // padding as 0, so F0 must come back as 00.
    if (want[0] == 1) want[4] &= 0x0F;
    EXPECT_EQ(encoded(again, ReportType::Input, want[0]), want);
  }
}

// A 64-bit field: unsigned when its Logical Minimum is not negative, whatever its bits.
TEST(ReportCodec, DecodesSixtyFourBitFieldsAsUnsignedUnlessLogicalMinimumIsNegative) {
  const std::uint64_t kAllOnes = ~std::uint64_t{0};
  struct Case {
    const char* name;
    const char* logical;
    const char* report;
    std::uint64_t bits;
    std::int64_t value;
    bool isSigned;
  };
  // bits keeps the raw pattern, while value is an int64_t and stops at its maximum when an
  // unsigned number does not fit. The pattern with all bits but the top one set is exactly that
  // maximum. With a Logical Minimum of -1 the same patterns read as -1 and as the smallest
  // int64_t.
  const Case cases[] = {
      {"unsigned, every bit set", "15 00 27 FF FF FF FF", "FF FF FF FF FF FF FF FF", kAllOnes,
       std::numeric_limits<std::int64_t>::max(), false},
      {"unsigned, top bit alone", "15 00 27 FF FF FF FF", "00 00 00 00 00 00 00 80", std::uint64_t{1} << 63,
       std::numeric_limits<std::int64_t>::max(), false},
      {"unsigned, below the top bit", "15 00 27 FF FF FF FF", "FF FF FF FF FF FF FF 7F", kAllOnes >> 1,
       std::numeric_limits<std::int64_t>::max(), false},
      {"unsigned, small", "15 00 27 FF FF FF FF", "05 00 00 00 00 00 00 00", 5, 5, false},
      {"signed, every bit set", "15 FF 25 01", "FF FF FF FF FF FF FF FF", kAllOnes, -1, true},
      {"signed, top bit alone", "15 FF 25 01", "00 00 00 00 00 00 00 80", std::uint64_t{1} << 63,
       std::numeric_limits<std::int64_t>::min(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The field is one value of 0x40 = 64 bits without a report ID, so each report is just its
    // eight data bytes.
    const ReportDescriptor d = parsed(hex(std::string("05 01 09 30 ") + c.logical + " 75 40 95 01 81 02"));
    const ReportCodec codec(d);
    const std::vector<ReportValue> values = decodeAll(codec, ReportType::Input, hex(c.report));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].bits, c.bits);
    EXPECT_EQ(values[0].value, c.value);
    EXPECT_EQ(values[0].isSigned, c.isSigned);
  }
}

TEST(ReportCodec, ChangeFilterTellsApartUnsignedValuesAboveTheSignedRange) {
  const ReportDescriptor d = parsed(hex("05 01 09 30 15 00 27 FF FF FF FF 75 40 95 01 81 02"));
  const ReportCodec codec(d);
  ValueChangeFilter filter(codec);
  const char* const reports[] = {"FF FF FF FF FF FF FF FF", "FE FF FF FF FF FF FF FF", "FE FF FF FF FF FF FF FF"};
  // The first two reports both lie above the int64_t range and give the same value, so a filter
  // that compared value alone would miss the second. The third repeats the second and must not
  // pass.
  const std::size_t expected[] = {1, 1, 0};
  for (std::size_t i = 0; i < std::size(reports); ++i) {
    SCOPED_TRACE(reports[i]);
    std::vector<ReportValue> values = decodeAll(codec, ReportType::Input, hex(reports[i]));
    EXPECT_EQ(filter.filter(values), expected[i]);
  }
}

// Every report of every captured descriptor survives encode then decode, with
// every slot at its logical minimum and then at its logical maximum.
TEST(ReportCodec, RoundTripsEveryReportOfTheCapturedDescriptors) {
  for (const char* name : {test::kHeadsetReceiver, test::kHeadsetLampArray, test::kVoicePad}) {
    SCOPED_TRACE(name);
    const ReportDescriptor d = parsed(fixture(name));
    const ReportCodec codec(d);
    for (const bool atMax : {false, true}) {
      ElementValues values(codec);
      for (const Element& e : codec.elements()) {
        // An element can own several slots, so each one is set, not just the first.
        for (std::uint32_t k = 0; k < e.valueCount(); ++k) {
          ASSERT_TRUE(values.set(e.cookie, atMax ? e.logicalMax : e.logicalMin, k));
        }
      }
      for (const ReportInfo& r : d.reports) {
        SCOPED_TRACE(std::string(toString(r.type)) + " " + std::to_string(r.reportId));
        // The buffer has exactly the length the codec asks for, which also shows that this length
        // is enough for encode.
        std::vector<std::uint8_t> out(codec.writeLength(r.type, r.reportId));
        ASSERT_EQ(out.size(), ReportDescriptor::hidrawWriteLength(r));
        ASSERT_TRUE(values.encode(r.type, r.reportId, out).ok());
        // Read form: the ID byte only on devices that use IDs.
        const std::span<const std::uint8_t> read =
            d.usesReportIds ? std::span<const std::uint8_t>(out) : std::span<const std::uint8_t>(out).subspan(1);
        // What is read back has the ID byte on devices with IDs; on the others the leading 0 of
        // the written form is cut off first, so the two lengths differ by one.
        ASSERT_EQ(read.size(), d.hidrawReadLength(r));
        std::vector<ReportValue> decoded(codec.maxValuesPerReport());
        const DecodeResult result = codec.decode(r.type, read, decoded);
        ASSERT_TRUE(result.ok()) << toString(result.error);
        // Without this check a decode that returned nothing would pass, as the loop below would
        // not run.
        ASSERT_GT(result.count, 0u);
        for (std::size_t i = 0; i < result.count; ++i) {
          EXPECT_EQ(decoded[i].value, values.get(decoded[i].element, decoded[i].index));
        }
      }
    }
  }
}

TEST(ReportCodec, EveryErrorHasAText) {
  // The bound is the last enumerator, so an error added behind WrongValueCount is not covered
  // until the bound moves.
  for (int e = 0; e <= static_cast<int>(CodecError::WrongValueCount); ++e) {
    EXPECT_NE(toString(static_cast<CodecError>(e)), "?") << e;
  }
}

}  // namespace
}  // namespace tw::hid
