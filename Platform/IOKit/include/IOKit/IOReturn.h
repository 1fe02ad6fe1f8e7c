// Status codes of the HID layer, with the host's values.
#pragma once

#include <cstdint>

using IOReturn = std::int32_t;
using IOOptionBits = std::uint32_t;

inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xe00002bcu);         // general error
inline constexpr IOReturn kIOReturnNoMemory = static_cast<IOReturn>(0xe00002bdu);      // cannot allocate
inline constexpr IOReturn kIOReturnNoResources = static_cast<IOReturn>(0xe00002beu);   // out of resources
inline constexpr IOReturn kIOReturnNoDevice = static_cast<IOReturn>(0xe00002c0u);      // no such device
inline constexpr IOReturn kIOReturnNotPrivileged = static_cast<IOReturn>(0xe00002c1u); // privilege violation
inline constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xe00002c2u);   // invalid argument
inline constexpr IOReturn kIOReturnExclusiveAccess = static_cast<IOReturn>(0xe00002c5u);
inline constexpr IOReturn kIOReturnUnsupported = static_cast<IOReturn>(0xe00002c7u);
inline constexpr IOReturn kIOReturnIOError = static_cast<IOReturn>(0xe00002cau);       // general I/O error
inline constexpr IOReturn kIOReturnNotOpen = static_cast<IOReturn>(0xe00002cdu);       // device not open
inline constexpr IOReturn kIOReturnNotPermitted = static_cast<IOReturn>(0xe00002e2u);  // not permitted
inline constexpr IOReturn kIOReturnNotFound = static_cast<IOReturn>(0xe00002f0u);      // data not found
