// Fuzzes the check that udev's helper makes, as root, on any device's report
// descriptor: it never crashes or runs past the parser's limits, answers the same
// twice, names an error inside the descriptor, and calls a descriptor a handset
// only when one of its Input fields carries the Telephony Hook Switch usage.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "IOKit/hid/TelephonyHandset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const tw::hid::HandsetCheck check = tw::hid::checkTelephonyHandset(bytes);
  const tw::hid::HandsetCheck again = tw::hid::checkTelephonyHandset(bytes);
  if (check.error != again.error || check.handset != again.handset || check.errorOffset != again.errorOffset)
    std::abort();
  if (!check.ok()) {
    if (check.handset) std::abort();
    if (size > 0 && check.errorOffset > size) std::abort();
    return 0;
  }
  const tw::hid::ParseResult parsed = tw::hid::parseReportDescriptor(bytes);
  bool hook = false;
  for (const tw::hid::Field& f : parsed.descriptor.fields)
    if (f.reportType == tw::hid::ReportType::Input &&
        std::count(f.usages.begin(), f.usages.end(), tw::hid::kTelephonyHookSwitchUsage) > 0)
      hook = true;
  if (hook != check.handset) std::abort();
  return 0;
}
