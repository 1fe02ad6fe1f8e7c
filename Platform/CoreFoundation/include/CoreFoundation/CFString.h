// Immutable text, held as UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "CoreFoundation/CFBase.h"

class CFString;
using CFStringRef = const CFString*;

using CFStringEncoding = UInt32;
inline constexpr CFStringEncoding kCFStringEncodingASCII = 0x0600;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

CFTypeID CFStringGetTypeID();
// Null when the bytes are not valid in the encoding (UTF-8 or ASCII).
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
// Length in UTF-16 code units, as the host counts it.
CFIndex CFStringGetLength(CFStringRef theString);
// Copies the text with a terminating NUL; false when it does not fit or the encoding cannot hold it.
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
// Plain comparison of the code points (byte order of UTF-8 is code-point order).
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options);

// An immortal, interned string for a literal.
CFStringRef CFStringMakeConstantString(const char* cStr);
#define CFSTR(s) CFStringMakeConstantString("" s "")

namespace tw::cf {
// A new string from UTF-8 text; null when the text is not valid UTF-8.
CFStringRef createString(std::string_view utf8, CFAllocatorRef alloc = kCFAllocatorDefault);
// The text of a string; empty for null.
const std::string& stringValue(CFStringRef string);
// True when `text` is valid UTF-8.
bool isValidUTF8(std::string_view text);
// The old-style property-list form of text: bare when it holds only letters,
// digits, '_' and '.', otherwise quoted with every quote, backslash and control
// character escaped. Never spans more than one line.
std::string quotedText(std::string_view text);
// True when `text` holds a line break or any other control character: a C0
// control, DEL, a C1 control or the line or paragraph separator (U+2028, U+2029),
// as UTF-8. Text that goes into a line of a file or a command is refused for it.
bool hasControlCharacter(std::string_view text);
}  // namespace tw::cf
