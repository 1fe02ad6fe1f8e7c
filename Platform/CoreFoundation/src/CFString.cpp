/*
 * Keeps strings as UTF-8 bytes and answers the CF calls from them, counting UTF-16 units only when
 * a length is asked for. Creation from caller text goes through isValidUTF8, so malformed bytes
 * give null instead of a string. Constant strings take another path, through a locked table that
 * keeps one object per text. Two helpers serve output: one quotes text for display, the other
 * finds control characters and line breaks.
 */
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "CoreFoundation/CoreFoundation.h"

CFTypeID CFString::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("CFString");
  return id;
}

bool CFString::isEqual(const CFObject& other) const noexcept {
  return other.typeID() == typeIDStatic() && static_cast<const CFString&>(other).m_text == m_text;
}

// Built from the same bytes that isEqual compares, so equal strings have equal hashes.
CFHashCode CFString::hash() const noexcept { return std::hash<std::string>{}(m_text); }

namespace tw::cf {

// Reads the length from the lead byte, then adds six bits per continuation byte. E2 82 AC starts
// with 2, becomes 0x82, then 0x20AC. C0 80 decodes to 0, below the two-byte minimum of 0x80, and
// is refused as overlong.
bool isValidUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1Fu; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0Fu; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07u; }
    else return false;
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

CFStringRef createString(std::string_view utf8, CFAllocatorRef alloc) {
  if (!isValidUTF8(utf8)) return nullptr;
  return cfNew<CFString>(alloc, std::string(utf8));
}

// The reference is good only as long as the string lives; null gives a shared empty text.
const std::string& stringValue(CFStringRef string) {
  static const std::string empty;
  return string ? string->text() : empty;
}

// Text made only of ASCII letters, digits, underscores and dots comes back bare; anything else,
// the empty text included, is quoted. Other non-ASCII bytes are copied unchanged, so accented
// letters stay readable.
std::string quotedText(std::string_view text) {
  auto bare = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  };
  bool needsQuotes = text.empty();
  for (unsigned char c : text) needsQuotes = needsQuotes || !bare(c);
  if (!needsQuotes) return std::string(text);

  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    char esc[8];
    if (c < 0x20 || c == 0x7F) {
      // Four hex digits in lower case: the escape byte 0x1B becomes \U001b.
      std::snprintf(esc, sizeof esc, "\\U%04x", c);
      out += esc;
      continue;
    }
    // U+0085, U+2028 and U+2029 break lines in some log viewers.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\U0085";
      ++i;
      continue;
    }
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\U2028" : "\\U2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

// Besides ASCII controls this finds U+0080 to U+009F, encoded as C2 80 to C2 9F, and the
// separators U+2028 and U+2029.
bool hasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
    if (c == 0xE2 && next == 0x80 && i + 2 < text.size()) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third == 0xA8 || third == 0xA9) return true;
    }
  }
  return false;
}

}  // namespace tw::cf

CFTypeID CFStringGetTypeID() { return CFString::typeIDStatic(); }

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding) {
  if (!cStr) return nullptr;
  const std::string_view text(cStr);
  if (encoding == kCFStringEncodingASCII) {
    for (unsigned char c : text)
      if (c >= 0x80) return nullptr;
  } else if (encoding != kCFStringEncodingUTF8) {
    return nullptr;
  }
  return tw::cf::createString(text, alloc);
}

// Counts UTF-16 units, not bytes: a plain letter, an accented one and an emoji take 1 + 2 + 4
// bytes and give 1 + 1 + 2 = 4.
CFIndex CFStringGetLength(CFStringRef theString) {
  if (!theString) return 0;
  CFIndex units = 0;
  for (unsigned char c : theString->text()) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;      // four-byte forms are surrogate pairs in UTF-16
  }
  return units;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  if (!theString || !buffer || bufferSize <= 0) return false;
  const std::string& text = theString->text();
  if (encoding == kCFStringEncodingASCII) {
    for (unsigned char c : text)
      if (c >= 0x80) return false;
  } else if (encoding != kCFStringEncodingUTF8) {
    return false;
  }
  // The terminator needs room too: three bytes of text want a buffer of 4. Text that does not fit
  // is refused, not cut, and the buffer stays untouched.
  if (static_cast<CFIndex>(text.size()) + 1 > bufferSize) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// Orders by bytes, which for UTF-8 is code point order. Null compares as empty text, and the
// options have no effect.
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags) {
  const int c = tw::cf::stringValue(a).compare(tw::cf::stringValue(b));
  return c < 0 ? kCFCompareLessThan : (c > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo);
}

// The same text gives the same pointer each time, from any thread. cStr must not be null, as it is
// turned into the table key unchecked.
CFStringRef CFStringMakeConstantString(const char* cStr) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::unique_ptr<CFString>> table;
  std::lock_guard lock(mutex);
  auto& slot = table[cStr];
  if (!slot) slot = std::make_unique<CFString>(cStr, /*immortal=*/true);
  return slot.get();
}
