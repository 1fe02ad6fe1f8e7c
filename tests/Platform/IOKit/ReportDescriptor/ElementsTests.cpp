/*
 * Checks how a parsed report descriptor is laid out as a flat list of elements. elementsOf parses
 * the bytes and expands the result, and the tests then pick elements by usage with find or by
 * position. Positions matter because an element's cookie is its index in the list, and its parent
 * is the cookie of the collection around it. The input is either a captured fixture or a short hex
 * string made for one rule, and the tests share no state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "IOKit/hid/Elements.h"
#include "TestDescriptors.h"

namespace tw::hid {
namespace {

using test::fixture;
using test::hex;

std::vector<Element> elementsOf(const std::vector<std::uint8_t>& bytes) {
  const ParseResult r = parseReportDescriptor(bytes);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, so it cannot stand in a
  // function that returns one. A failed parse is reported and the expansion still runs.
  EXPECT_TRUE(r.ok()) << toString(r.error);
  return expandElements(r.descriptor);
}

// The elements with this usage, in list order.
std::vector<const Element*> find(const std::vector<Element>& elements, std::uint32_t page, std::uint32_t usage) {
  // The pointers lead into the caller's list, which has to outlive them and must not be resized
  // meanwhile.
  std::vector<const Element*> out;
  for (const Element& e : elements) {
    if (e.usagePage == page && e.usage == usage) out.push_back(&e);
  }
  return out;
}

TEST(Elements, HeadsetReceiverPresentsTheTelephonyElements) {
  const std::vector<Element> elements = elementsOf(fixture(test::kHeadsetReceiver));
  for (std::size_t i = 0; i < elements.size(); ++i) EXPECT_EQ(elements[i].cookie, i);

  struct Row {
    const char* name;
    std::uint32_t page;
    std::uint32_t usage;
    ElementType type;
    std::uint8_t reportId;
    std::uint32_t bitOffset;
    std::uint32_t reportSize;
    std::uint32_t reportCount;
    bool isConstant;
    bool isRelative;
    bool isArray;
    bool hasNullState;
  };
  // Offsets count data bits after the report ID byte: the 4-bit keypad covers bits 7 to 10, so the
  // Programmable Button follows at 11. Input and Output offsets run separately, which is why the
  // hook switch and the Off-Hook lamp both sit at 0.
  const Row rows[] = {
      {"Hook Switch, Constant but data", 0x0B, 0x20, ElementType::InputButton, 2, 0, 1, 1, true, false, false, false},
      {"Line", 0x0B, 0x2A, ElementType::InputButton, 2, 2, 1, 1, true, false, false, false},
      {"Phone Mute, a toggle", 0x0B, 0x2F, ElementType::InputButton, 2, 3, 1, 1, true, true, false, false},
      {"Speed Dial", 0x0B, 0x50, ElementType::InputButton, 2, 6, 1, 1, true, true, false, false},
      {"keypad array", 0x0B, 0xB0, ElementType::InputMisc, 2, 7, 4, 1, false, false, true, true},
      {"Programmable Button on the Telephony page", 0x0B, 0x07, ElementType::InputButton, 2, 11, 1, 1, false,
       false, false, false},
      {"Off-Hook lamp", 0x08, 0x17, ElementType::Output, 2, 0, 1, 1, false, false, false, false},
      {"Ring lamp", 0x08, 0x18, ElementType::Output, 2, 3, 1, 1, false, false, false, false},
      {"Ringer", 0x0B, 0x9E, ElementType::Output, 2, 7, 1, 1, false, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<const Element*> found = find(elements, row.page, row.usage);
    // Calling front() on an empty vector is undefined, so a missing row has to end the test here.
    ASSERT_FALSE(found.empty());
    const Element& e = *found.front();
    EXPECT_EQ(e.type, row.type);
    EXPECT_EQ(e.reportId, row.reportId);
    EXPECT_EQ(e.bitOffset, row.bitOffset);
    EXPECT_EQ(e.reportSize, row.reportSize);
    EXPECT_EQ(e.reportCount, row.reportCount);
    EXPECT_EQ(e.isConstant, row.isConstant);
    EXPECT_EQ(e.isRelative, row.isRelative);
    EXPECT_EQ(e.isArray, row.isArray);
    EXPECT_EQ(e.hasNullState, row.hasNullState);
  }
  // The descriptor names usage 07 under the Telephony page and switches to the Button page before
  // the main item. Applying the page at the main item would wrongly give 09:07.
  EXPECT_TRUE(find(elements, 0x09, 0x07).empty()) << "the Programmable Button is not read as Button 7";

  // The keypad is one element with its whole usage list and range, inside the
  // Logical collection element, inside the Telephony application element.
  const Element& keypad = *find(elements, 0x0B, 0xB0).front();
  // B0 to BB are 12 usages, while the logical range 0 to 12 has 13 values, so raw value 12 selects
  // no usage.
  EXPECT_EQ(keypad.usages.size(), 12u);
  EXPECT_EQ(keypad.logicalMin, 0);
  EXPECT_EQ(keypad.logicalMax, 12);
  ASSERT_NE(keypad.parent, kNoElement);
  // A parent works as an index because cookies were shown above to equal positions; kNoElement has
  // to be ruled out before it is used this way.
  const Element& logical = elements[keypad.parent];
  EXPECT_EQ(logical.type, ElementType::Collection);
  EXPECT_EQ(logical.collectionType, static_cast<std::uint8_t>(CollectionType::Logical));
  EXPECT_EQ(logical.usage, 0x06u);
  ASSERT_NE(logical.parent, kNoElement);
  const Element& application = elements[logical.parent];
  EXPECT_EQ(application.cookie, 0u);
  EXPECT_EQ(application.collectionType, static_cast<std::uint8_t>(CollectionType::Application));
  EXPECT_EQ(application.usagePage, 0x0Bu);
  EXPECT_EQ(application.usage, 0x05u);
  EXPECT_EQ(application.parent, kNoElement);

  // Input 2: 3 + 4 single bits, the keypad, the Programmable Button; no padding element.
  std::size_t input2 = 0;
  for (const Element& e : elements) {
    if (e.type != ElementType::Collection && e.reportType == ReportType::Input && e.reportId == 2) ++input2;
  }
  EXPECT_EQ(input2, 9u);
}

// One field lists two usages, 0B:07 and then 09:01, for a single bit. The second has no value to
// name, so it must not appear in the list.
TEST(Elements, LampArrayHeadsetProgrammableButtonTakesItsFirstUsage) {
  const std::vector<Element> elements = elementsOf(fixture(test::kHeadsetLampArray));
  const std::vector<const Element*> button = find(elements, 0x0B, 0x07);
  ASSERT_EQ(button.size(), 1u);
  EXPECT_EQ(button[0]->bitOffset, 7u);
  EXPECT_EQ(button[0]->reportId, 5);
  EXPECT_TRUE(find(elements, 0x09, 0x07).empty());
  EXPECT_TRUE(find(elements, 0x09, 0x01).empty()) << "count 1: only the first usage gets a value";
  const std::vector<const Element*> ring = find(elements, 0x08, 0x18);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0]->type, ElementType::Output);
  EXPECT_EQ(ring[0]->bitOffset, 2u);
}

TEST(Elements, VoicePadLampsAreFeatureElements) {
  const std::vector<Element> elements = elementsOf(fixture(test::kVoicePad));
  const std::vector<const Element*> lamp = find(elements, 0x09, 0x11);
  // The same usage names an input bit and a feature bit, so a lookup by usage alone finds both,
  // the input first.
  ASSERT_EQ(lamp.size(), 2u);
  EXPECT_EQ(lamp[0]->type, ElementType::InputButton);
  EXPECT_EQ(lamp[1]->type, ElementType::Feature);
  EXPECT_EQ(lamp[1]->flags, 0xA2u);
  EXPECT_EQ(lamp[1]->reportId, 0);
}

TEST(Elements, ChoosesTheElementTypeFromReportTypeUsageAndSize) {
  struct Case {
    const char* name;
    const char* bytes;
    ElementType type;
  };
  // Report type goes first: a 1-bit LED field is Output or Feature, although a 1-bit input is a
  // button. Among the inputs, the 8-bit field on the Button page is still a button, and the vendor
  // field is a button at 1 bit but not at 8. The Keyboard page gives scan codes for an array and
  // buttons for the 1-bit modifiers.
  const Case cases[] = {
      {"Generic Desktop X", "05 01 09 30 15 81 25 7F 75 08 95 01 81 06", ElementType::InputAxis},
      {"Generic Desktop Wheel", "05 01 09 38 15 81 25 7F 75 08 95 01 81 06", ElementType::InputAxis},
      {"Generic Desktop Hat Switch is not an axis", "05 01 09 39 15 00 25 07 75 04 95 01 81 42",
       ElementType::InputMisc},
      {"Button page, wide", "05 09 09 01 15 00 25 7F 75 08 95 01 81 02", ElementType::InputButton},
      {"any 1-bit field", "06 00 FF 09 01 15 00 25 01 75 01 95 01 81 02", ElementType::InputButton},
      {"8-bit vendor field", "06 00 FF 09 01 15 00 26 FF 00 75 08 95 01 81 02", ElementType::InputMisc},
      {"keyboard array", "05 07 19 00 29 65 15 00 25 65 75 08 95 06 81 00", ElementType::InputScanCodes},
      {"keyboard modifiers are buttons", "05 07 19 E0 29 E7 15 00 25 01 75 01 95 08 81 02",
       ElementType::InputButton},
      {"output", "05 08 09 18 15 00 25 01 75 01 95 01 91 02", ElementType::Output},
      {"feature", "05 08 09 18 15 00 25 01 75 01 95 01 B1 02", ElementType::Feature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Element> elements = elementsOf(hex(c.bytes));
    ASSERT_FALSE(elements.empty());
    // Each descriptor has one main item and no collection, so one expected type holds for the
    // whole list; the modifiers, for instance, expand to eight buttons.
    for (const Element& e : elements) EXPECT_EQ(e.type, c.type);
  }
}

TEST(Elements, VariableFieldGivesOneElementPerValueWithTheLastUsageRepeated) {
  const std::vector<Element> elements =
      elementsOf(hex("05 09 09 01 09 02 15 00 25 03 75 02 95 04 81 02 75 08 95 01 81 03"));
  ASSERT_EQ(elements.size(), 4u) << "the Constant field without usages is padding";
  // Four values but two usages: the first two take 1 and 2, and the other two repeat 2. At 2 bits
  // each they start at bits 0, 2, 4 and 6.
  const std::uint32_t usages[] = {1, 2, 2, 2};
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(elements[i].usage, usages[i]);
    EXPECT_EQ(elements[i].bitOffset, 2 * i);
    EXPECT_EQ(elements[i].reportCount, 1u);
    EXPECT_EQ(elements[i].field, 0u);
    EXPECT_EQ(elements[i].parent, kNoElement);
  }
}

TEST(Elements, CollectionsComeBeforeWhatTheyHoldAndKeepTheirType) {
  // The LED page set before the inner collection stays in force after it closes, because End
  // Collection does not restore global items. The last input is therefore 08:21 and not 0B:21.
  const std::vector<Element> elements =
      elementsOf(hex("05 0B 09 05 A1 01 09 20 75 01 95 01 81 02 05 08 09 3A A1 02 09 18 91 02 C0 09 21 81 02 C0"));
  ASSERT_EQ(elements.size(), 5u);
  EXPECT_EQ(elements[0].type, ElementType::Collection);
  EXPECT_EQ(elements[1].usage, 0x20u);
  EXPECT_EQ(elements[2].type, ElementType::Collection);
  EXPECT_EQ(elements[2].collectionType, static_cast<std::uint8_t>(CollectionType::Logical));
  EXPECT_EQ(elements[2].parent, 0u);
  EXPECT_EQ(elements[3].usage, 0x18u);
  EXPECT_EQ(elements[3].parent, 2u);
  EXPECT_EQ(elements[4].usagePage, 0x08u);
  EXPECT_EQ(elements[4].usage, 0x21u);
  EXPECT_EQ(elements[4].parent, 0u);
  // The second Input bit of the report: the LED between the two inputs is an Output and does not
  // move the Input offset.
  EXPECT_EQ(elements[4].bitOffset, 1u);
}

}  // namespace
}  // namespace tw::hid
