// The agent's entry and its watch over the HID bus: one controller per supported
// handset, input values routed to it, the softphone connection handed to a
// remaining controller when a handset goes away.
//
// Thread: everything runs on the main thread's run loop, one callback at a time.
#pragma once

#include <cstdint>

#include "IOKit/hid/IOHIDLib.h"

// The device-matching callback; context is the device table.
void Handle_DeviceMatchingCallback(void* context, IOReturn result, void* sender, IOHIDDeviceRef device);
// The device-removal callback; context is the device table.
void Handle_RemovalCallback(void* context, IOReturn result, void* sender, IOHIDDeviceRef device);
// The input-value callback of a served device; context is its controller.
void Handle_IOHIDInputValueCallback(void* context, IOReturn result, void* sender, IOHIDValueRef value);
// A new element matching dictionary ("UsagePage", then "Usage" when non-zero) that
// the caller releases, or null.
CFMutableDictionaryRef hu_CreateMatchingDictionaryUsagePageUsage(std::uint32_t inUsagePage, std::uint32_t inUsage);

namespace xid {
// The agent's entry: ignores its arguments and always returns 0.
int main(int argc, const char* argv[]);
}  // namespace xid
