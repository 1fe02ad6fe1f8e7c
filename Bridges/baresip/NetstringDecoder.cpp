/*
 * Cuts a byte stream into length-prefixed frames and wraps payloads in the same form. append()
 * adds received bytes to m_buffer, and next() is called until it gives NeedMore, with m_start
 * marking how much has been handed out. The first malformed frame leaves its reason in m_error,
 * which blocks both methods until reset().
 */
#include "NetstringDecoder.h"

namespace tw::bridge {

namespace {
// Digits of the largest length allowed ("65536").
constexpr std::size_t kMaxLengthDigits = 5;
}  // namespace

void NetstringDecoder::append(std::span<const char> bytes) {
  if (!m_error.empty()) return;
  // Consumed bytes are dropped before new ones are added, so the buffer holds at
  // most one partial frame plus what arrived with it.
  if (m_start > 0) {
    m_buffer.erase(0, m_start);
    m_start = 0;
  }
  m_buffer.append(bytes.data(), bytes.size());
}

NetstringDecoder::Result NetstringDecoder::fail(std::string reason) {
  m_error = std::move(reason);
  return {Status::Malformed, {}, m_error};
}

NetstringDecoder::Result NetstringDecoder::next() {
  if (!m_error.empty()) return {Status::Malformed, {}, m_error};
  const std::size_t available = m_buffer.size() - m_start;
  std::size_t length = 0;
  std::size_t digits = 0;
  for (; digits < available; ++digits) {
    const char c = m_buffer[m_start + digits];
    if (c == ':') break;
    if (c < '0' || c > '9') return fail("frame length is not a decimal number");
    // Refuses a sixth digit before it is added, so length stays at or below 99999 and cannot
    // overflow.
    if (digits == kMaxLengthDigits) return fail("frame longer than 65536 bytes");
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  if (digits == available) return {Status::NeedMore, {}, {}};
  if (digits == 0) return fail("frame without a length");
  if (digits > 1 && m_buffer[m_start] == '0') return fail("frame length with a leading zero");
  if (length > kMaxFrame) return fail("frame longer than 65536 bytes");
  // Digits, colon, payload and comma: "5:hello," needs 1 + 1 + 5 + 1 = 8 bytes.
  const std::size_t total = digits + 1 + length + 1;
  if (available < total) return {Status::NeedMore, {}, {}};
  if (m_buffer[m_start + total - 1] != ',') return fail("frame does not end with ','");
  Result result{Status::Frame, m_buffer.substr(m_start + digits + 1, length), {}};
  m_start += total;
  return result;
}

void NetstringDecoder::reset() {
  m_buffer.clear();
  m_start = 0;
  m_error.clear();
}

std::string encodeNetstring(const std::string& payload) {
  return std::to_string(payload.size()) + ":" + payload + ",";
}

}  // namespace tw::bridge
