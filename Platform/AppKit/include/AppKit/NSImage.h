// Images of the application's resources.
#pragma once

#include <QImage>
#include <string>

#include "Foundation/Foundation.h"

class NSImage : public NSObject {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }

  // The image resource of the main bundle named `name` (with its extension),
  // loaded once and kept for the process; null when there is no such resource or
  // it cannot be decoded. The caller does not own it.
  static NSImage* imageNamed(const std::string& name);
  // A new image of a file (the caller owns it), or null.
  static CFRef<NSImage*> imageWithContentsOfFile(const std::string& path);

  const QImage& qImage() const { return m_image; }
  const std::string& name() const { return m_name; }

 private:
  explicit NSImage(QImage image, std::string name) : m_image(std::move(image)), m_name(std::move(name)) {}
  QImage m_image;
  std::string m_name;
};
