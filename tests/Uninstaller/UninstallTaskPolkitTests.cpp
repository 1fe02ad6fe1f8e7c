// qvUninstallTask over the polkit backend, with fake pkcheck and pkexec programs:
// the fake pkexec really starts the bundle's script, which records how it was
// started.
#include <gtest/gtest.h>

#include <string>

#include "Security/AuthorizationBackend.h"
#include "TWKLoginItemUtilities.h"
#include "UninstallerTestSupport.h"
#include "qvUninstallTask.h"

namespace {

namespace fs = std::filesystem;
using tw::test::readFile;
using tw::test::writeFile;

class UninstallTaskOverPolkit : public testing::Test {
 protected:
  void SetUp() override {
    writeFile(bundle.script(),
              "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + (tools / "script.tmp").string() + "'\nmv '" +
                  (tools / "script.tmp").string() + "' '" + record.string() + "'\n",
              fs::perms(0755));
    // pkexec: drops its own option, then becomes the program, as the real one does.
    writeFile(tools / "pkexec",
              "#!/bin/sh\necho \"$@\" > '" + (tools / "pkexec.args").string() +
                  "'\n[ \"$1\" = --disable-internal-agent ] || exit 127\nshift\nexec \"$@\"\n",
              fs::perms(0755));
    tw::test::writeLoginItem(home / "autostart", "HXBSkypePlugIn.desktop", TWKLoginItemUtilities::targetPath());
  }
  void TearDown() override {
    qvUninstallTask::sharedInstance()->deauthenticate();
    tw::sec::setAuthorizationBackend(nullptr);
  }
  void usePkcheckExiting(int code) {
    writeFile(tools / "pkcheck", "#!/bin/sh\nexit " + std::to_string(code) + "\n", fs::perms(0755));
    tw::sec::PolkitOptions options;
    options.pkcheckPath = (tools / "pkcheck").string();
    options.pkexecPath = (tools / "pkexec").string();
    tw::sec::setAuthorizationBackend(tw::sec::makePolkitAuthorizationBackend(options));
    qvUninstallTask::sharedInstance()->deauthenticate();
  }
  bool loginItemThere() { return fs::exists(home / "autostart/HXBSkypePlugIn.desktop"); }

  tw::test::TestBundle bundle;
  tw::test::TempDir tools;
  tw::test::TempDir home;
  tw::test::ScopedEnv config{"XDG_CONFIG_HOME", home.path().string()};
  fs::path record = tools / "script.record";
};

TEST_F(UninstallTaskOverPolkit, TheScriptRunsThroughPkexecWithNoArguments) {
  usePkcheckExiting(0);
  ASSERT_TRUE(qvUninstallTask::sharedInstance()->execute());
  EXPECT_FALSE(loginItemThere());
  ASSERT_TRUE(tw::test::waitUntil([&] { return fs::exists(record); }));
  EXPECT_EQ(readFile(record), "0\n") << "the argument count, and no arguments after it";
  EXPECT_EQ(readFile(tools / "pkexec.args"), "--disable-internal-agent " + bundle.script().string() + "\n");
}

TEST_F(UninstallTaskOverPolkit, ADismissedRefusedOrUnreachableAuthorityStartsNothing) {
  for (int code : {1, 2, 3, 126, 127}) {
    usePkcheckExiting(code);
    EXPECT_FALSE(qvUninstallTask::sharedInstance()->execute()) << code;
    EXPECT_TRUE(loginItemThere()) << code;
  }
  EXPECT_FALSE(fs::exists(tools / "pkexec.args"));
}

TEST_F(UninstallTaskOverPolkit, AMissingPkexecIsAFailedStart) {
  usePkcheckExiting(0);
  fs::remove(tools / "pkexec");
  EXPECT_FALSE(qvUninstallTask::sharedInstance()->execute());
}

}  // namespace
