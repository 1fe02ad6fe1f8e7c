// Bundles: the main bundle found from the executable's location.
//
// An executable at <bundle>.app/Contents/MacOS/<name> belongs to the bundle
// <bundle>.app; any other executable's bundle is the folder it lies in.
#pragma once

#include <optional>
#include <string>

class NSBundle {
 public:
  static NSBundle* mainBundle();
  explicit NSBundle(std::string bundlePath);

  // The bundle folder (the .app, not the executable inside it).
  const std::string& bundlePath() const { return m_bundlePath; }
  // <bundle>/Contents/Resources for an .app bundle, the bundle folder otherwise.
  std::string resourcePath() const;
  const std::string& executablePath() const { return m_executablePath; }

  // The bundle folder of the executable at `executablePath` (an absolute path):
  // <X>.app for <X>.app/Contents/MacOS/<name>, the executable's folder otherwise.
  static std::string bundlePathForExecutable(const std::string& executablePath);

 private:
  std::string m_bundlePath;
  std::string m_executablePath;
};
