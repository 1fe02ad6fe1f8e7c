/*
 * Makes file URLs through tw::cf::createFileURL, adopting the result into a CFRef.
 */
#include "Foundation/NSURL.h"

CFRef<CFURLRef> NSURL::fileURLWithPath(const std::string& path) {
  return CFRef<CFURLRef>::adopt(tw::cf::createFileURL(path));
}
