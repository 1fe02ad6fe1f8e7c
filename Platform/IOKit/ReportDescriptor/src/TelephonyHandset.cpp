#include "IOKit/hid/TelephonyHandset.h"

#include <algorithm>

namespace tw::hid {

bool hasTelephonyHookSwitchInput(const ReportDescriptor& descriptor) noexcept {
  return std::any_of(descriptor.fields.begin(), descriptor.fields.end(), [](const Field& field) {
    return field.reportType == ReportType::Input &&
           std::find(field.usages.begin(), field.usages.end(), kTelephonyHookSwitchUsage) != field.usages.end();
  });
}

HandsetCheck checkTelephonyHandset(std::span<const std::uint8_t> bytes) {
  const ParseResult parsed = parseReportDescriptor(bytes);
  HandsetCheck check;
  check.error = parsed.error;
  check.errorOffset = parsed.errorOffset;
  if (parsed.ok()) check.handset = hasTelephonyHookSwitchInput(parsed.descriptor);
  return check;
}

}  // namespace tw::hid
