// The uninstall script, built with paths under a fake root in the build tree
// (TARNWICK_TEST_FAKE_ROOT); variants with an empty, "/" or relative path, and one whose
// documentation folder is the system's own.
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

// The installation's paths as this build fixes them, relative, to be put under a fake root.
fs::path rel(const std::string& absolute) { return fs::path(absolute).relative_path(); }
const fs::path kApplications = rel(TARNWICK_TEST_APPLICATIONS_DIR);
const fs::path kFolder = kApplications / "HXBSkypePlugIn";
const fs::path kUnits = rel(TARNWICK_TEST_SYSTEMD_USER_UNIT_DIR);
const fs::path kServiceDir = rel(TARNWICK_TEST_SERVICE_DIR);
const fs::path kDocDir = rel(TARNWICK_TEST_DOC_DIR);

// What an installation puts on the machine.
void install(const fs::path& kRoot) {
  fs::remove_all(kRoot);
  tw::test::makeFakeBundle(kRoot / kFolder / "HXBSkypePlugIn.app");
  writeFile(kRoot / kFolder / "HXBSkypePlugIn.app/Contents/Frameworks/libSkype.so", "so");
  tw::test::makeFakeBundle(kRoot / kFolder / "Uninstaller.app", "Uninstaller");
  writeFile(kRoot / kFolder / "Uninstaller.app/Contents/Resources/UninstallScript.sh", "#!/bin/sh\n", fs::perms(0755));
  writeFile(kRoot / rel(TARNWICK_TEST_UDEV_RULE), "rule\n");
  writeFile(kRoot / rel(TARNWICK_TEST_POLKIT_ACTION), "<policyconfig/>\n");
  writeFile(kRoot / kUnits / TARNWICK_TEST_SERVICE_NAME ".socket", "[Socket]\n");
  writeFile(kRoot / kUnits / TARNWICK_TEST_SERVICE_NAME ".service", "[Service]\n");
  writeFile(kRoot / rel(TARNWICK_TEST_DESKTOP_ENTRY), "[Desktop Entry]\n");
  writeFile(kRoot / rel(TARNWICK_TEST_ICON), "png");
  writeFile(kRoot / kServiceDir / "TarnwickService", "elf", fs::perms(0755));
  writeFile(kRoot / kDocDir / "README.md", "docs");
}

const std::vector<fs::path> kOurs = {
    kFolder,
    rel(TARNWICK_TEST_UDEV_RULE),
    rel(TARNWICK_TEST_POLKIT_ACTION),
    kUnits / TARNWICK_TEST_SERVICE_NAME ".socket",
    kUnits / TARNWICK_TEST_SERVICE_NAME ".service",
    rel(TARNWICK_TEST_DESKTOP_ENTRY),
    rel(TARNWICK_TEST_ICON),
    kServiceDir,
    kDocDir,
};

// Neighbours that are not ours, in the same folders.
const std::vector<fs::path> kNotOurs = {
    kApplications / "Other.app/Contents/MacOS/Other",
    rel(TARNWICK_TEST_UDEV_RULE).parent_path() / "71-other.rules",
    rel(TARNWICK_TEST_POLKIT_ACTION).parent_path() / "org.other.policy",
    kUnits / "Other.service",
    rel(TARNWICK_TEST_DESKTOP_ENTRY).parent_path() / "Other.desktop",
    rel(TARNWICK_TEST_ICON).parent_path() / "other.png",
    kServiceDir.parent_path() / "other/helper",
    kDocDir.parent_path() / "other/README",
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
  EXPECT_TRUE(fs::exists(kRoot / kApplications)) << "something else lies in it";
  EXPECT_TRUE(fs::exists(kRoot / rel(TARNWICK_TEST_UDEV_RULE).parent_path()));
  EXPECT_TRUE(fs::exists(kRoot / kUnits));

  const ScriptRun second = run(script);
  EXPECT_EQ(second.exitCode, 0) << second.output;
  for (const auto& other : kNotOurs) EXPECT_TRUE(fs::exists(kRoot / other)) << other;

  // The folder that held the bundles stays when something else lies in it.
  install(kRoot);
  writeFile(kRoot / kFolder / "Notes.txt", "mine");
  const ScriptRun third = run(script);
  EXPECT_EQ(third.exitCode, 0) << third.output;
  EXPECT_FALSE(fs::exists(kRoot / kFolder / "HXBSkypePlugIn.app"));
  EXPECT_FALSE(fs::exists(kRoot / kFolder / "Uninstaller.app"));
  EXPECT_TRUE(fs::exists(kRoot / kFolder / "Notes.txt"));

  // With nothing else in it, an applications folder of ours goes too; one of the system's stays.
  install(kRoot);
  const ScriptRun fourth = run(script);
  EXPECT_EQ(fourth.exitCode, 0) << fourth.output;
  EXPECT_EQ(fs::exists(kRoot / kApplications), !TARNWICK_TEST_APPLICATIONS_DIR_IS_OURS);
}

TEST(UninstallScript, RefusesToRunWithAnEmptyRootOrRelativePath) {
  const fs::path& kRoot = kRefusalRoot;
  for (const char* variant : {"UninstallScript-empty.sh", "UninstallScript-root.sh", "UninstallScript-relative.sh",
                              "UninstallScript-foreign.sh"}) {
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
  for (const std::string& line : std::vector<std::string>{
           "APPLICATIONS_FOLDER='" TARNWICK_TEST_APPLICATIONS_DIR "/HXBSkypePlugIn'",
        "UDEV_RULES_DIR='" + fs::path(TARNWICK_TEST_UDEV_RULE).parent_path().string() + "'",
        std::string("SERVICE_DIR='" TARNWICK_TEST_SERVICE_DIR "'"), std::string("DOC_DIR='" TARNWICK_TEST_DOC_DIR "'")}) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line;
  }
  EXPECT_EQ(text.find('@'), std::string::npos) << "an unsubstituted variable is left";
}

}  // namespace

namespace {

// The assembled bundle holds everything it needs, its frameworks included.
TEST(UninstallerBundle, HoldsItsProgramResourcesAndOwnFrameworks) {
  const fs::path contents = fs::path(TARNWICK_UNINSTALLER_BUNDLE) / "Contents";
  for (const char* file : {"MacOS/Uninstaller", "Frameworks/libCoreFoundation.so", "Frameworks/libFoundation.so",
                           "Frameworks/libDBus.so", "Resources/MainMenu.ui", "Resources/en.lproj/Localizable.strings", "Resources/Image.png",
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
  EXPECT_EQ(output.find("not found"), std::string::npos) << output;
  for (const char* library : {"libFoundation.so => ", "libCoreFoundation.so => ", "libDBus.so => "}) {
    const auto at = output.find(library);
    ASSERT_NE(at, std::string::npos) << output;
    const std::string resolved = output.substr(at, output.find('\n', at) - at);
    EXPECT_NE(resolved.find("Uninstaller.app/Contents/MacOS/../Frameworks/"), std::string::npos) << resolved;
  }
}

}  // namespace
