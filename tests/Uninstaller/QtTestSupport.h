// The QApplication of the Qt tests, on the offscreen platform.
#pragma once

#include <QApplication>
#include <QImage>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tw::test {

inline QApplication& application() {
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "UninstallerTests";
    static char* argv[] = {name, nullptr};
    auto* made = new QApplication(argc, argv);
    QApplication::setStyle("Fusion");
    return made;
  }();
  return *app;
}

// Writes a picture for review into the build tree's screenshots folder.
inline void saveScreenshot(const QImage& image, const std::string& name) {
  const std::filesystem::path dir = TARNWICK_SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  image.save(QString::fromStdString((dir / (name + ".png")).string()), "PNG");
}

}  // namespace tw::test
