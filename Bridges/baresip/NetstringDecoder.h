// The netstring frame decoder of baresip's control port: "<decimal length>:<payload>,".
//
// Pure: bytes go in through append(), whole frames come out of next(). A frame's
// payload is at most kMaxFrame bytes; a longer announced length, a length that is
// not decimal digits, a missing ':' or ',' is malformed. After a malformed frame
// the decoder stays failed until reset().
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace tw::bridge {

inline constexpr std::size_t kMaxFrame = 64 * 1024;

class NetstringDecoder {
 public:
  enum class Status { Frame, NeedMore, Malformed };
  struct Result {
    Status status;
    std::string payload;  // set for Frame
    std::string error;    // set for Malformed
  };

  void append(std::span<const char> bytes);
  // The next whole frame, or NeedMore, or Malformed (with the reason).
  Result next();
  void reset();
  // Bytes held that belong to no whole frame yet.
  std::size_t buffered() const noexcept { return m_buffer.size() - m_start; }

 private:
  Result fail(std::string reason);

  std::string m_buffer;
  std::size_t m_start = 0;
  std::string m_error;
};

// One payload as a netstring frame.
std::string encodeNetstring(const std::string& payload);

}  // namespace tw::bridge
