#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Foundation/Foundation.h"

namespace {

TEST(NSBundle, DerivesTheBundleFromTheExecutablePath) {
  struct Case {
    std::string executable;
    std::string bundle;
  };
  const std::vector<Case> cases = {
      {"/Applications/HXBSkypePlugIn/HXBSkypePlugIn.app/Contents/MacOS/TarnwickApp",
       "/Applications/HXBSkypePlugIn/HXBSkypePlugIn.app"},
      {"/opt/x/Uninstaller.app/Contents/MacOS/Uninstaller", "/opt/x/Uninstaller.app"},
      {"/HXBSkypePlugIn.app/Contents/MacOS/TarnwickApp", "/HXBSkypePlugIn.app"},
      {"/usr/bin/x", "/usr/bin"},
      {"/x", "/"},
      {"/srv/build/tests/FoundationTests", "/srv/build/tests"},
      // Not the bundle layout: the executable's own folder.
      {"/a/HXBSkypePlugIn.app/Contents/Resources/tool", "/a/HXBSkypePlugIn.app/Contents/Resources"},
      {"/a/HXBSkypePlugIn.app/MacOS/TarnwickApp", "/a/HXBSkypePlugIn.app/MacOS"},
      {"/a/HXBSkypePlugIn/Contents/MacOS/TarnwickApp", "/a/HXBSkypePlugIn/Contents/MacOS"},
      {"/a/.app/Contents/MacOS/TarnwickApp", "/a/.app/Contents/MacOS"},
      {"/a/HXBSkypePlugIn.apps/Contents/MacOS/TarnwickApp", "/a/HXBSkypePlugIn.apps/Contents/MacOS"},
      {"/a/HXBSkypePlugIn.app/Contents/MacOS/Helper.app/Contents/MacOS/Helper",
       "/a/HXBSkypePlugIn.app/Contents/MacOS/Helper.app"},
  };
  for (const auto& c : cases) EXPECT_EQ(NSBundle::bundlePathForExecutable(c.executable), c.bundle) << c.executable;
}

TEST(NSBundle, FindsResourcesInsideAnAppBundleAndBesideOtherExecutables) {
  struct Case {
    std::string bundle;
    std::string resources;
  };
  const std::vector<Case> cases = {
      {"/Applications/HXBSkypePlugIn/Uninstaller.app", "/Applications/HXBSkypePlugIn/Uninstaller.app/Contents/Resources"},
      {"/usr/bin", "/usr/bin"},
      {"/opt/.app", "/opt/.app"},
  };
  for (const auto& c : cases) {
    const NSBundle bundle(c.bundle);
    EXPECT_EQ(bundle.bundlePath(), c.bundle);
    EXPECT_EQ(bundle.resourcePath(), c.resources) << c.bundle;
  }
}

TEST(NSBundle, AStringsTableThatCannotBeParsedIsReportedToTheSystemLogNotToStandardError) {
  char pattern[] = "/tmp/NSBundleTests.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  const std::filesystem::path lproj = root / "Broken.app/Contents/Resources/en.lproj";
  std::filesystem::create_directories(lproj);
  std::ofstream(lproj / "Localizable.strings") << "\"key\" = \"never closed";

  std::vector<std::string> diagnostics;
  tw::cf::setDiagnosticSink([&](const std::string& line) { diagnostics.push_back(line); });
  testing::internal::CaptureStderr();
  const NSBundle bundle((root / "Broken.app").string());
  const std::string text = bundle.localizedStringForKey("key", "fallback", std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  tw::cf::setDiagnosticSink(nullptr);
  std::filesystem::remove_all(root);

  EXPECT_EQ(text, "fallback");
  EXPECT_EQ(err, "");
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].rfind("NSBundle: cannot read the strings table ", 0), 0u) << diagnostics[0];
}

TEST(NSBundle, TheMainBundleHoldsTheRunningExecutable) {
  NSBundle* main = NSBundle::mainBundle();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main, NSBundle::mainBundle());
  const std::string& executable = main->executablePath();
  ASSERT_FALSE(executable.empty());
  EXPECT_EQ(executable.front(), '/');
  EXPECT_TRUE(executable.ends_with("/FoundationTests")) << executable;
  // The test program is not inside an .app bundle: its bundle is its folder.
  EXPECT_EQ(main->bundlePath() + "/FoundationTests", executable);
  EXPECT_EQ(main->resourcePath(), main->bundlePath());
}

TEST(NSURL, MakesFileURLsForAbsolutePathsOnly) {
  struct Case {
    std::string path;
    bool made;
  };
  const std::vector<Case> cases = {
      {"/Applications/HXBSkypePlugIn/HXBSkypePlugIn.app", true},
      {"/", true},
      {"/path with spaces/ü.app", true},
      {"relative/HXBSkypePlugIn.app", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const CFRef<CFURLRef> url = NSURL::fileURLWithPath(c.path);
    ASSERT_EQ(static_cast<bool>(url), c.made) << c.path;
    if (!url) continue;
    EXPECT_EQ(CFGetTypeID(url.get()), CFURLGetTypeID());
    EXPECT_EQ(NSURL::path(url.get()), c.path);
    EXPECT_EQ(CFGetRetainCount(url.get()), 1) << "the caller owns the one reference";
  }
}

class Controller : public NSObject {
 public:
  explicit Controller(bool& destroyed) : m_destroyed(destroyed) {}
  ~Controller() override { m_destroyed = true; }

 private:
  bool& m_destroyed;
};

TEST(NSObject, SubclassesAreReferenceCountedPlatformObjects) {
  bool destroyed = false;
  auto* controller = new Controller(destroyed);
  EXPECT_EQ(controller->init(), controller);
  EXPECT_EQ(CFGetTypeID(controller), NSObject::typeIDStatic());
  EXPECT_STREQ(CFRuntimeTypeName(NSObject::typeIDStatic()), "NSObject");

  // A dictionary retains it as it retains any other object.
  CFMutableDictionaryRef table =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(table, CFSTR("controller"), controller);
  EXPECT_EQ(CFGetRetainCount(controller), 2);
  controller->release();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(CFRetain(controller), controller);
  CFRelease(controller);
  EXPECT_EQ(controller->retain(), controller);
  CFRelease(controller);
  EXPECT_FALSE(destroyed);
  CFDictionaryRemoveValue(table, CFSTR("controller"));
  EXPECT_TRUE(destroyed);
  CFRelease(table);
}

}  // namespace
