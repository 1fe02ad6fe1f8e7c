// Whether a report descriptor describes a telephony handset: one with a
// Telephony-page Hook Switch (0x0B:0x20) among its Input fields' usages (a
// Constant field counts: some headsets mark the hook switch Constant).
//
// Pure: no I/O, no globals; the parser's limits bound every allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "IOKit/hid/ReportDescriptor.h"

namespace tw::hid {

inline constexpr std::uint32_t kTelephonyHookSwitchUsage = makeUsage(0x0B, 0x20);

bool hasTelephonyHookSwitchInput(const ReportDescriptor& descriptor) noexcept;

struct HandsetCheck {
  bool handset = false;              // valid only when error is ParseError::None
  ParseError error = ParseError::None;
  std::size_t errorOffset = 0;       // of the item that failed
  bool ok() const noexcept { return error == ParseError::None; }
};

// Parses `bytes` and answers whether they describe a telephony handset, or why
// the descriptor is malformed.
HandsetCheck checkTelephonyHandset(std::span<const std::uint8_t> bytes);

}  // namespace tw::hid
