// Fuzzes the frame decoder with a stream of bytes. Every frame it accepts must encode
// back to exactly the same bytes (the format has one encoding per value), and decoding
// must never crash, leak or read out of bounds.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "xpc/XPCWire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = tw::xpc::wire;
  const std::span<const std::uint8_t> bytes(data, size);
  std::size_t offset = 0;
  while (offset < size) {
    wire::Decoded frame = wire::decodeFrame(bytes.subspan(offset));
    if (frame.status != wire::Status::Complete) break;
    std::vector<std::uint8_t> again;
    if (!wire::encodeFrame(frame.kind, frame.id, frame.body, again)) __builtin_trap();
    if (again.size() != frame.size || std::memcmp(again.data(), data + offset, frame.size) != 0) __builtin_trap();
    xpc_release(frame.body);
    offset += frame.size;
  }
  return 0;
}
