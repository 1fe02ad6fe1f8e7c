/*
 * Holds file URLs as plain absolute paths and percent-encodes them only for the text form.
 * Creation goes through createFileURL, which turns away other paths, and equality and hash use the
 * stored path as it is, so two spellings of one location differ.
 */
#include <functional>

#include "CoreFoundation/CoreFoundation.h"

CFTypeID CFURL::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("CFURL");
  return id;
}

bool CFURL::isEqual(const CFObject& other) const noexcept {
  return other.typeID() == typeIDStatic() && static_cast<const CFURL&>(other).m_path == m_path;
}

CFHashCode CFURL::hash() const noexcept { return std::hash<std::string>{}(m_path); }

std::string CFURL::description() const {
  // Percent-encode what may not stand in a URL, so the text form stays one line.
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : m_path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first, then the low four: a space, 0x20, becomes %20, and a two-byte
      // character gives two such groups.
      out += hex[c >> 4u];
      out += hex[c & 15u];
    }
  }
  return out;
}

CFTypeID CFURLGetTypeID() { return CFURL::typeIDStatic(); }

namespace tw::cf {
// Returns null for an empty or relative path and for bytes that are not UTF-8.
CFURLRef createFileURL(const std::string& path, CFAllocatorRef alloc) {
  if (path.empty() || path.front() != '/' || !isValidUTF8(path)) return nullptr;
  return cfNew<CFURL>(alloc, path);
}

const std::string& urlPath(CFURLRef url) {
  static const std::string empty;
  return url ? url->path() : empty;
}
}  // namespace tw::cf

// Only the POSIX path style is taken, and the directory flag is ignored.
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath, CFURLPathStyle pathStyle,
                                       Boolean) {
  if (!filePath || pathStyle != kCFURLPOSIXPathStyle) return nullptr;
  return tw::cf::createFileURL(filePath->text(), allocator);
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle) {
  if (!anURL || pathStyle != kCFURLPOSIXPathStyle) return nullptr;
  return tw::cf::createString(anURL->path());
}
