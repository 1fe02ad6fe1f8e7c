// The uninstall script, built with paths under a fake root in the build tree
// (TARNWICK_TEST_FAKE_ROOT); variants with an empty, "/" or relative path.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "UninstallerTestSupport.h"

namespace {

namespace fs = std::filesystem;
using tw::test::writeFile;

// Each test has a fake root of its own, since tests run in parallel.
const fs::path kRemovalRoot = TARNWICK_TEST_FAKE_ROOT "/removal";
const fs::path kRefusalRoot = TARNWICK_TEST_FAKE_ROOT "/refusal";
const fs::path kScripts = TARNWICK_TEST_SCRIPTS_DIR;

struct ScriptRun {
  int exitCode;
  std::string output;
};

// Runs the script as a program of its own, with no arguments, and reads its standard error.
ScriptRun run(const fs::path& script) {
  const std::string command = "'" + script.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// What an installation puts on the machine, and neighbours that are not ours.
void install(const fs::path& kRoot) {
  fs::remove_all(kRoot);
  tw::test::makeFakeBundle(kRoot / "Applications/HXBSkypePlugIn/HXBSkypePlugIn.app");
  writeFile(kRoot / "Applications/HXBSkypePlugIn/HXBSkypePlugIn.app/Contents/Frameworks/libSkype.so", "so");
  tw::test::makeFakeBundle(kRoot / "Applications/HXBSkypePlugIn/Uninstaller.app", "Uninstaller");
  writeFile(kRoot / "Applications/HXBSkypePlugIn/Uninstaller.app/Contents/Resources/UninstallScript.sh", "#!/bin/sh\n",
            fs::perms(0755));
  writeFile(kRoot / "etc/udev/rules.d/70-tarnwick.rules", "rule\n");
  writeFile(kRoot / "usr/share/polkit-1/actions/org.tarnwick.uninstall.policy", "<policyconfig/>\n");
  writeFile(kRoot / "usr/lib/systemd/user/TarnwickService.socket", "[Socket]\n");
  writeFile(kRoot / "usr/lib/systemd/user/TarnwickService.service", "[Service]\n");
  writeFile(kRoot / "usr/share/applications/Uninstaller.desktop", "[Desktop Entry]\n");
}

const std::vector<fs::path> kOurs = {
    "Applications/HXBSkypePlugIn",
    "etc/udev/rules.d/70-tarnwick.rules",
    "usr/share/polkit-1/actions/org.tarnwick.uninstall.policy",
    "usr/lib/systemd/user/TarnwickService.socket",
    "usr/lib/systemd/user/TarnwickService.service",
    "usr/share/applications/Uninstaller.desktop",
};

const std::vector<fs::path> kNotOurs = {
    "Applications/Other.app/Contents/MacOS/Other",
    "etc/udev/rules.d/71-other.rules",
    "usr/share/polkit-1/actions/org.other.policy",
    "usr/lib/systemd/user/Other.service",
    "usr/share/applications/Other.desktop",
};

TEST(UninstallScript, RemovesEverythingInstalledAndNothingElseAndCanRunTwice) {
  const fs::path& kRoot = kRemovalRoot;
  install(kRoot);
  for (const auto& other : kNotOurs) writeFile(kRoot / other, "x");
  const fs::path script = kScripts / "UninstallScript.sh";
  ASSERT_EQ(fs::status(script).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  const ScriptRun first = run(script);
  EXPECT_EQ(first.exitCode, 0) << first.output;
  for (const auto& ours : kOurs) EXPECT_FALSE(fs::exists(kRoot / ours)) << ours;
  for (const auto& other : kNotOurs) EXPECT_TRUE(fs::exists(kRoot / other)) << other;
  EXPECT_TRUE(fs::exists(kRoot / "Applications"));
  EXPECT_TRUE(fs::exists(kRoot / "etc/udev/rules.d"));
  EXPECT_TRUE(fs::exists(kRoot / "usr/lib/systemd/user"));

  const ScriptRun second = run(script);
  EXPECT_EQ(second.exitCode, 0) << second.output;
  for (const auto& other : kNotOurs) EXPECT_TRUE(fs::exists(kRoot / other)) << other;

  // The folder that held the bundles stays when something else lies in it.
  install(kRoot);
  writeFile(kRoot / "Applications/HXBSkypePlugIn/Notes.txt", "mine");
  const ScriptRun third = run(script);
  EXPECT_EQ(third.exitCode, 0) << third.output;
  EXPECT_FALSE(fs::exists(kRoot / "Applications/HXBSkypePlugIn/HXBSkypePlugIn.app"));
  EXPECT_FALSE(fs::exists(kRoot / "Applications/HXBSkypePlugIn/Uninstaller.app"));
  EXPECT_TRUE(fs::exists(kRoot / "Applications/HXBSkypePlugIn/Notes.txt"));
}

TEST(UninstallScript, RefusesToRunWithAnEmptyRootOrRelativePath) {
  const fs::path& kRoot = kRefusalRoot;
  for (const char* variant : {"UninstallScript-empty.sh", "UninstallScript-root.sh", "UninstallScript-relative.sh"}) {
    install(kRoot);
    const ScriptRun result = run(kScripts / variant);
    EXPECT_EQ(result.exitCode, 2) << variant;
    EXPECT_NE(result.output.find("not removing anything"), std::string::npos) << result.output;
    for (const auto& ours : kOurs) EXPECT_TRUE(fs::exists(kRoot / ours)) << variant << ": " << ours;
  }
}

TEST(UninstallScript, TheBundledScriptIsExecutableAndNamesTheBuildsPaths) {
  const fs::path bundled = fs::path(TARNWICK_UNINSTALLER_BUNDLE) / "Contents/Resources/UninstallScript.sh";
  ASSERT_TRUE(fs::exists(bundled));
  EXPECT_EQ(fs::status(bundled).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  const std::string text = tw::test::readFile(bundled);
  EXPECT_EQ(text.rfind("#!/bin/sh\n", 0), 0u);
  EXPECT_NE(text.find("APPLICATIONS_FOLDER='" TARNWICK_TEST_APPLICATIONS_DIR "/HXBSkypePlugIn'"), std::string::npos);
  EXPECT_EQ(text.find('@'), std::string::npos) << "an unsubstituted variable is left";
}

}  // namespace

namespace {

// The assembled bundle holds everything it needs, its frameworks included.
TEST(UninstallerBundle, HoldsItsProgramResourcesAndOwnFrameworks) {
  const fs::path contents = fs::path(TARNWICK_UNINSTALLER_BUNDLE) / "Contents";
  for (const char* file : {"MacOS/Uninstaller", "Frameworks/libCoreFoundation.so", "Frameworks/libFoundation.so",
                           "Resources/MainMenu.ui", "Resources/en.lproj/Localizable.strings", "Resources/Image.png",
                           "Resources/Caution.tiff", "Resources/UninstallScript.sh"}) {
    EXPECT_TRUE(fs::is_regular_file(contents / file)) << file;
  }
  // The program finds the frameworks in its own bundle, not in the agent's.
  FILE* pipe = ::popen(("ldd '" + (contents / "MacOS/Uninstaller").string() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  ::pclose(pipe);
  for (const char* library : {"libFoundation.so => ", "libCoreFoundation.so => "}) {
    const auto at = output.find(library);
    ASSERT_NE(at, std::string::npos) << output;
    const std::string resolved = output.substr(at, output.find('\n', at) - at);
    EXPECT_NE(resolved.find("Uninstaller.app/Contents/MacOS/../Frameworks/"), std::string::npos) << resolved;
  }
}

}  // namespace
