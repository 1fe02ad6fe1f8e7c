/*
 * Decodes image files with QImage and keeps the bundle's images in a cache that holds the
 * reference behind the borrowed pointer imageNamed returns.
 */
#include "AppKit/NSImage.h"

#include <cstdio>
#include <map>

CFTypeID NSImage::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("NSImage");
  return id;
}

CFRef<NSImage*> NSImage::imageWithContentsOfFile(const std::string& path) {
  QImage image;
  if (!image.load(QString::fromStdString(path))) {
    std::fprintf(stderr, "NSImage: cannot decode %s\n", path.c_str());
    return {};
  }
  const auto slash = path.find_last_of('/');
  return CFRef<NSImage*>::adopt(new NSImage(std::move(image), slash == std::string::npos ? path : path.substr(slash + 1)));
}

NSImage* NSImage::imageNamed(const std::string& name) {
  // Keyed by the resource's path, so a test that changes the main bundle gets its images.
  static std::map<std::string, CFRef<NSImage*>> cache;
  const auto path = NSBundle::mainBundle()->pathForImageResource(name);
  if (!path) return nullptr;
  auto found = cache.find(*path);
  // A failed decode is cached too, as an empty reference, so later calls return null without
  // reading the file again.
  if (found == cache.end()) found = cache.emplace(*path, imageWithContentsOfFile(*path)).first;
  return found->second.get();
}
