// File URLs (the CoreFoundation layer's CFURL).
#pragma once

#include <string>

#include "CoreFoundation/CoreFoundation.h"

class NSURL {
 public:
  // A file URL for an absolute path; empty for a relative one.
  static CFRef<CFURLRef> fileURLWithPath(const std::string& path);
  static const std::string& path(CFURLRef url) { return tw::cf::urlPath(url); }
};
