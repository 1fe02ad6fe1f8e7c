/*
 * Turns the bytes of a .strings file into a table of keys and values. parseStringsFile picks the
 * encoding from the byte order mark and produces one UTF-8 string, which a Parser then walks once
 * from front to back. The parser's methods share the cursor m_pos: each starts where the last one
 * stopped, so their order of calls is the grammar. The first error ends the parse, and no partial
 * table is returned.
 */
#include "Foundation/NSStringsFile.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tw::ns {
namespace {

// The ranges give one to four bytes: U+00E9 becomes C3 A9. Surrogates are not checked here;
// callers pair or refuse them first.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 (little or big endian) to UTF-8; none for an odd length or a lone surrogate.
std::optional<std::string> utf16ToUtf8(std::span<const std::byte> bytes, bool bigEndian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const auto b0 = static_cast<std::uint16_t>(bytes[i]);
    const auto b1 = static_cast<std::uint16_t>(bytes[i + 1]);
    const char16_t unit = static_cast<char16_t>(bigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0);
    if (unit >= 0xD800 && unit < 0xDC00) {
      // A high surrogate in the last unit has no partner to read.
      if (i + 3 >= bytes.size()) return std::nullopt;
      const auto c0 = static_cast<std::uint16_t>(bytes[i + 2]);
      const auto c1 = static_cast<std::uint16_t>(bytes[i + 3]);
      const char16_t low = static_cast<char16_t>(bigEndian ? (c0 << 8) | c1 : (c1 << 8) | c0);
      if (low < 0xDC00 || low >= 0xE000) return std::nullopt;
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      appendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (unit >= 0xDC00 && unit < 0xE000) {
      return std::nullopt;
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

// Holds only a view, so the text must outlive the parser. The cursor is never reset, so one parser
// serves one parse.
class Parser {
 public:
  explicit Parser(std::string_view text) : m_text(text) {}

  std::optional<StringsTable> parse(std::string* error) {
    StringsTable table;
    while (true) {
      if (!skipSpaceAndComments()) return fail(error, "unterminated comment");
      // The end of the text is accepted only here, between entries; an empty text gives an empty
      // table.
      if (atEnd()) return table;
      auto key = token();
      if (!key) return fail(error, "expected a key");
      if (!skipSpaceAndComments()) return fail(error, "unterminated comment");
      if (peek() == ';') {
        ++m_pos;
        // A key without a value stands for itself: "OK"; maps OK to OK. Here as below, a repeated
        // key takes its last entry.
        table.insert_or_assign(*key, *key);
        continue;
      }
      if (peek() != '=') return fail(error, "expected '=' after the key");
      ++m_pos;
      if (!skipSpaceAndComments()) return fail(error, "unterminated comment");
      auto value = token();
      if (!value) return fail(error, "expected a value");
      if (!skipSpaceAndComments()) return fail(error, "unterminated comment");
      if (peek() != ';') return fail(error, "expected ';' after the value");
      ++m_pos;
      table.insert_or_assign(std::move(*key), std::move(*value));
    }
  }

 private:
  bool atEnd() const { return m_pos >= m_text.size(); }
  // The '\0' at the end matches no expected character, so a truncated entry fails in the caller's
  // ordinary check.
  char peek() const { return atEnd() ? '\0' : m_text[m_pos]; }

  std::optional<StringsTable> fail(std::string* error, const char* what) {
    if (error) {
      std::size_t line = 1;
      // Counts line breaks before the cursor, from 1. An unterminated comment is reported where it
      // opens, since the cursor has not moved past it; an unterminated string is reported at the
      // end of the text.
      for (std::size_t i = 0; i < m_pos && i < m_text.size(); ++i) line += m_text[i] == '\n';
      *error = std::string(what) + " on line " + std::to_string(line);
    }
    return std::nullopt;
  }

  // False for an unterminated block comment.
  bool skipSpaceAndComments() {
    while (!atEnd()) {
      const char c = m_text[m_pos];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++m_pos;
      } else if (m_text.substr(m_pos, 2) == "//") {
        const auto end = m_text.find('\n', m_pos);
        m_pos = end == std::string_view::npos ? m_text.size() : end + 1;
      } else if (m_text.substr(m_pos, 2) == "/*") {
        const auto end = m_text.find("*/", m_pos + 2);
        if (end == std::string_view::npos) return false;
        m_pos = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  // Slashes count as bare characters, so a//b is one word: comments are recognised only between
  // tokens.
  static bool isBareChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == ':' || c == '.' || c == '/' || c == '-';
  }

  // None means either that no token starts here or that a quoted one is malformed; the caller
  // reports both with the same message. An empty quoted string is a valid token.
  std::optional<std::string> token() {
    if (peek() == '"') return quoted();
    const std::size_t start = m_pos;
    while (!atEnd() && isBareChar(m_text[m_pos])) ++m_pos;
    if (m_pos == start) return std::nullopt;
    return std::string(m_text.substr(start, m_pos - start));
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Takes exactly four digits, so the value always fits in 16 bits. The cursor is left after the
  // digits read, even on failure.
  std::optional<char16_t> hexUnit() {
    if (m_pos + 4 > m_text.size()) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexValue(m_text[m_pos++]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<char16_t>(value);
  }

  // The cursor must be on the opening quote. Line breaks inside the quotes are kept as they are.
  std::optional<std::string> quoted() {
    ++m_pos;  // the opening quote
    std::string out;
    while (true) {
      if (atEnd()) return std::nullopt;
      const char c = m_text[m_pos++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) return std::nullopt;
      const char e = m_text[m_pos++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'u':
        case 'U': {
          const auto unit = hexUnit();
          if (!unit) return std::nullopt;
          if (*unit >= 0xD800 && *unit < 0xDC00) {
            // A high surrogate: its low half must follow as \uXXXX.
            if (m_text.substr(m_pos, 2) != "\\u" && m_text.substr(m_pos, 2) != "\\U") return std::nullopt;
            m_pos += 2;
            const auto low = hexUnit();
            if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
            // The same sum as in utf16ToUtf8, so an escaped pair and a UTF-16 pair give the same
            // bytes.
            appendUtf8(out, 0x10000 + ((static_cast<char32_t>(*unit) - 0xD800) << 10) + (*low - 0xDC00));
          } else if (*unit >= 0xDC00 && *unit < 0xE000) {
            return std::nullopt;
          } else {
            appendUtf8(out, *unit);
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            unsigned value = static_cast<unsigned>(e - '0');
            // At most three digits in all, fewer if another character comes first: \101 is 65, and
            // \18 is 1 followed by the character 8.
            for (int i = 0; i < 2 && !atEnd() && m_text[m_pos] >= '0' && m_text[m_pos] <= '7'; ++i) {
              value = value * 8 + static_cast<unsigned>(m_text[m_pos++] - '0');
            }
            // Three digits can reach 511, but one byte must hold the value, so \400 (256) is
            // refused.
            if (value > 0xFF) return std::nullopt;
            out += static_cast<char>(value);
          } else {
            out += e;
          }
      }
    }
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
};

}  // namespace

// On failure the reason goes to error, which may be null; on success error is left untouched.
std::optional<StringsTable> parseStringsFile(std::span<const std::byte> bytes, std::string* error) {
  std::string text;
  // Unsigned, so that bytes from 0x80 up compare equal to the mark's constants.
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) {
    auto converted = utf16ToUtf8(bytes.subspan(2), false);
    if (!converted) {
      if (error) *error = "malformed UTF-16";
      return std::nullopt;
    }
    text = std::move(*converted);
  } else if (bytes.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
    auto converted = utf16ToUtf8(bytes.subspan(2), true);
    if (!converted) {
      if (error) *error = "malformed UTF-16";
      return std::nullopt;
    }
    text = std::move(*converted);
  } else {
    // Without a UTF-16 mark the bytes are taken as they are, less a UTF-8 mark, which would
    // otherwise be read as the start of a key and fail.
    std::size_t skip = 0;
    if (bytes.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) skip = 3;
    text.assign(reinterpret_cast<const char*>(bytes.data()) + skip, bytes.size() - skip);
  }
  return Parser(text).parse(error);
}

}  // namespace tw::ns
