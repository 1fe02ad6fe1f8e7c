// The device property accessors: integer getters that default to 0, raw getters
// that hand back the stored object, and the transaction setter.
#include <gtest/gtest.h>

#include "IOHIDDevice_.h"
#include "IOHIDTestDevice.h"

namespace {

using Memory = tw::hid::HIDBackendMemory;

class IOHIDDeviceAccessors : public twktest::OneDevice {};

using IntegerGetter = std::int32_t (*)(IOHIDDeviceRef);
struct IntegerCase {
  const char* key;
  IntegerGetter get;
};
const IntegerCase kIntegerGetters[] = {
    {"VendorID", IOHIDDevice_GetVendorID},
    {"ProductID", IOHIDDevice_GetProductID},
    {"DeviceTransaction", IOHIDDevice_GetTransaction},
    {"PrimaryUsagePage", IOHIDDevice_GetPrimaryUsagePage},
    {"PrimaryUsage", IOHIDDevice_GetPrimaryUsage},
    {"DeviceUsagePage", IOHIDDevice_GetUsagePage},
    {"DeviceUsage", IOHIDDevice_GetUsage},
    {"LocationID", IOHIDDevice_GetLocationID},
    {"VersionNumber", IOHIDDevice_GetVersionNumber},
};

TEST_F(IOHIDDeviceAccessors, IntegerGettersReadTheirKeyAndGiveZeroForMissingOrTextOrNull) {
  Memory::DeviceSpec numbers;
  Memory::DeviceSpec texts;
  long long value = 1000;
  for (const IntegerCase& c : kIntegerGetters) {
    numbers.properties.emplace_back(c.key, Memory::number(++value));
    texts.properties.emplace_back(c.key, Memory::text("12"));
  }
  IOHIDDeviceRef withNumbers = plug(numbers);
  IOHIDDeviceRef withTexts = plug(texts);
  IOHIDDeviceRef withNothing = plug({});
  ASSERT_TRUE(withNumbers && withTexts && withNothing);
  value = 1000;
  for (const IntegerCase& c : kIntegerGetters) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.get(withNumbers), ++value) << "reads its own key";
    EXPECT_EQ(c.get(withTexts), 0) << "text is no number";
    EXPECT_EQ(c.get(withNothing), 0) << "missing";
    EXPECT_EQ(c.get(nullptr), 0) << "null device";
  }
}

TEST_F(IOHIDDeviceAccessors, ANumberTooWideGivesItsApproximation) {
  IOHIDDeviceRef device = plug({{{"LocationID", Memory::number(0x1'0000'0005LL)}}, {}});
  EXPECT_EQ(IOHIDDevice_GetLocationID(device), 5) << "the low 32 bits";
}

using RawGetter = CFTypeRef (*)(IOHIDDeviceRef);
struct RawCase {
  const char* key;
  RawGetter get;
};
const RawCase kRawGetters[] = {
    {"Transport", IOHIDDevice_GetTransport},
    {"ReportInterval", IOHIDDevice_GetReportInterval},
    {"MaxFeatureReportSize", IOHIDDevice_GetMaxFeatureReportSize},
    {"MaxOutputReportSize", IOHIDDevice_GetMaxOutputReportSize},
    {"MaxInputReportSize", IOHIDDevice_GetMaxInputReportSize},
    {"DeviceUsagePairs", IOHIDDevice_GetUsagePairs},
    {"CountryCode", IOHIDDevice_GetCountryCode},
    {"SerialNumber", IOHIDDevice_GetSerialNumber},
    {"Product", IOHIDDevice_GetProduct},
    {"Manufacturer", IOHIDDevice_GetManufacturer},
    {"VendorIDSource", IOHIDDevice_GetVendorIDSource},
};

TEST_F(IOHIDDeviceAccessors, RawGettersHandBackTheStoredObjectOfTheirKey) {
  Memory::DeviceSpec spec;
  std::vector<CFRef<CFTypeRef>> stored;
  int i = 0;
  for (const RawCase& c : kRawGetters) {
    // Alternate numbers and texts: a raw getter does not look at the type.
    stored.push_back(i++ % 2 == 0 ? Memory::number(i) : Memory::text(c.key));
    spec.properties.emplace_back(c.key, stored.back());
  }
  IOHIDDeviceRef device = plug(spec);
  IOHIDDeviceRef bare = plug({});
  i = 0;
  for (const RawCase& c : kRawGetters) {
    SCOPED_TRACE(c.key);
    CFTypeRef got = c.get(device);
    EXPECT_TRUE(CFEqual(got, stored[static_cast<std::size_t>(i++)].get()));
    EXPECT_EQ(got, IOHIDDeviceGetProperty(device, CFStringMakeConstantString(c.key))) << "the object itself";
    EXPECT_EQ(c.get(bare), nullptr);
  }
  const long long retained = CFGetRetainCount(IOHIDDevice_GetReportInterval(device));
  EXPECT_EQ(CFGetRetainCount(IOHIDDevice_GetReportInterval(device)), retained) << "borrowed, not retained";
}

TEST_F(IOHIDDeviceAccessors, SetTransactionStoresANumberThatTheGetterReads) {
  IOHIDDeviceRef device = plug({});
  for (std::int32_t value : {0, 7, -1, 2147483647}) {
    IOHIDDevice_SetTransaction(device, value);
    EXPECT_EQ(IOHIDDevice_GetTransaction(device), value);
  }
  CFTypeRef stored = IOHIDDeviceGetProperty(device, CFSTR("DeviceTransaction"));
  ASSERT_EQ(CFGetTypeID(stored), CFNumberGetTypeID());
  EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(stored)), kCFNumberSInt32Type);
}

TEST_F(IOHIDDeviceAccessors, SetTransactionWritesNothingWhenNoNumberCanBeMade) {
  IOHIDDeviceRef device = plug({});
  IOHIDDevice_SetTransaction(device, 3);
  CFAllocatorRef refusing = CFAllocatorCreateRefusing([](CFTypeID type) { return type == CFNumberGetTypeID(); });
  CFAllocatorRef previous = CFAllocatorGetDefault();
  CFRetain(previous);
  CFAllocatorSetDefault(refusing);
  IOHIDDevice_SetTransaction(device, 9);
  CFAllocatorSetDefault(previous);
  CFRelease(previous);
  CFRelease(refusing);
  EXPECT_EQ(IOHIDDevice_GetTransaction(device), 3);
}

}  // namespace
