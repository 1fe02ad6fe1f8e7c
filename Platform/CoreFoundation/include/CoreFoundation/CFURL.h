// File URLs.
#pragma once

#include <string>

#include "CoreFoundation/CFString.h"

class CFURL;
using CFURLRef = const CFURL*;

enum CFURLPathStyle : CFIndex { kCFURLPOSIXPathStyle = 0 };

CFTypeID CFURLGetTypeID();
// A file URL for an absolute POSIX path; null for a null or relative path.
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory);
// The URL's path, owned by the caller.
CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle);

namespace tw::cf {
CFURLRef createFileURL(const std::string& path, CFAllocatorRef alloc = kCFAllocatorDefault);
const std::string& urlPath(CFURLRef url);
}  // namespace tw::cf
