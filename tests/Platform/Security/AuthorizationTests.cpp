#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Security/Authorization.h"
#include "Security/AuthorizationBackendScripted.h"

namespace {

using tw::sec::Answer;
using tw::sec::AuthorizationBackendScripted;

// The administrator right as the uninstaller asks for it.
struct AdminRight {
  char value[8] = "/bin/rm";
  AuthorizationItem item{kAuthorizationRightExecute, 7, value, 0};
  AuthorizationRights rights{1, &item};
};

class AuthorizationTest : public testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<AuthorizationBackendScripted>();
    tw::sec::setAuthorizationBackend(backend);
    ASSERT_EQ(AuthorizationCreate(&empty, nullptr, kAuthorizationFlagDefaults, &ref), errAuthorizationSuccess);
  }
  void TearDown() override {
    if (ref) AuthorizationFree(ref, kAuthorizationFlagDefaults);
    tw::sec::setAuthorizationBackend(nullptr);
  }

  OSStatus copy(AuthorizationFlags flags) {
    AuthorizationRights* granted = nullptr;
    const OSStatus status = AuthorizationCopyRights(ref, &admin.rights, nullptr, flags, &granted);
    if (status == errAuthorizationSuccess) {
      EXPECT_NE(granted, nullptr);
      if (granted) {
        EXPECT_EQ(granted->count, 1u);
        EXPECT_STREQ(granted->items[0].name, kAuthorizationRightExecute);
        EXPECT_EQ(std::string(static_cast<const char*>(granted->items[0].value), granted->items[0].valueLength),
                  "/bin/rm");
        EXPECT_EQ(AuthorizationFreeItemSet(granted), errAuthorizationSuccess);
      }
    } else {
      EXPECT_EQ(granted, nullptr);
    }
    return status;
  }

  static constexpr AuthorizationFlags kCheck = kAuthorizationFlagExtendRights;
  static constexpr AuthorizationFlags kAsk = kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;

  std::shared_ptr<AuthorizationBackendScripted> backend;
  AuthorizationRights empty{0, nullptr};
  AdminRight admin;
  AuthorizationRef ref = nullptr;
};

TEST_F(AuthorizationTest, CreatingAReferenceAsksNothing) {
  EXPECT_NE(ref, nullptr);
  EXPECT_TRUE(backend->dialogs().empty());
  EXPECT_TRUE(backend->silentChecks().empty());
}

TEST_F(AuthorizationTest, ACheckWithoutInteractionShowsNoDialog) {
  EXPECT_EQ(copy(kCheck), errAuthorizationInteractionNotAllowed);
  EXPECT_TRUE(backend->dialogs().empty());
  EXPECT_EQ(backend->silentChecks(), std::vector<std::string>{kAuthorizationRightExecute});
}

TEST_F(AuthorizationTest, ARightThatTheHostGrantsSilentlyNeedsNoDialog) {
  backend->setGrantedWithoutDialog(true);
  EXPECT_EQ(copy(kCheck), errAuthorizationSuccess);
  EXPECT_TRUE(backend->dialogs().empty());
}

TEST_F(AuthorizationTest, EachAnswerOfTheDialogGivesItsStatus) {
  const struct {
    Answer answer;
    OSStatus status;
  } cases[] = {
      {Answer::Granted, errAuthorizationSuccess},
      {Answer::Denied, errAuthorizationDenied},
      {Answer::Canceled, errAuthorizationCanceled},
      {Answer::InteractionRequired, errAuthorizationInteractionNotAllowed},
      {Answer::Error, errAuthorizationInternal},
  };
  for (const auto& c : cases) {
    AuthorizationRef fresh = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &fresh), errAuthorizationSuccess);
    backend->answerNextDialogs({c.answer});
    AuthorizationRights* granted = nullptr;
    EXPECT_EQ(AuthorizationCopyRights(fresh, &admin.rights, nullptr, kAsk, &granted), c.status);
    if (granted) AuthorizationFreeItemSet(granted);
    EXPECT_EQ(AuthorizationFree(fresh, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
  }
  EXPECT_EQ(backend->dialogs().size(), std::size(cases));
}

TEST_F(AuthorizationTest, AGrantedRightStaysWithTheReferenceUntilItIsFreed) {
  backend->answerNextDialogs({Answer::Granted});
  EXPECT_EQ(copy(kAsk), errAuthorizationSuccess);
  EXPECT_EQ(copy(kCheck), errAuthorizationSuccess);
  EXPECT_EQ(copy(kAuthorizationFlagDefaults), errAuthorizationSuccess);
  EXPECT_EQ(backend->dialogs().size(), 1u);
  EXPECT_TRUE(backend->silentChecks().empty());

  EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
  ref = nullptr;
  EXPECT_EQ(backend->revocations(), 1);
  ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref), errAuthorizationSuccess);
  EXPECT_EQ(copy(kCheck), errAuthorizationInteractionNotAllowed);
}

TEST_F(AuthorizationTest, RightsAreRevokedOnlyWhenAskedAndWhenSomeWereGranted) {
  EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
  ref = nullptr;
  EXPECT_EQ(backend->revocations(), 0) << "nothing was granted";

  AuthorizationRef kept = nullptr;
  ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &kept), errAuthorizationSuccess);
  backend->answerNextDialogs({Answer::Granted});
  ASSERT_EQ(AuthorizationCopyRights(kept, &admin.rights, nullptr, kAsk, nullptr), errAuthorizationSuccess);
  EXPECT_EQ(AuthorizationFree(kept, kAuthorizationFlagDefaults), errAuthorizationSuccess);
  EXPECT_EQ(backend->revocations(), 0) << "freed without destroying rights";
}

TEST_F(AuthorizationTest, WithoutExtendingRightsNothingIsAsked) {
  EXPECT_EQ(copy(kAuthorizationFlagInteractionAllowed), errAuthorizationDenied);
  EXPECT_TRUE(backend->dialogs().empty());
  EXPECT_TRUE(backend->silentChecks().empty());
}

TEST_F(AuthorizationTest, BadArgumentsAreRefused) {
  EXPECT_EQ(AuthorizationCopyRights(nullptr, &admin.rights, nullptr, kAsk, nullptr), errAuthorizationInvalidRef);
  EXPECT_EQ(AuthorizationCopyRights(ref, nullptr, nullptr, kAsk, nullptr), errAuthorizationInvalidSet);
  AuthorizationRights broken{1, nullptr};
  EXPECT_EQ(AuthorizationCopyRights(ref, &broken, nullptr, kAsk, nullptr), errAuthorizationInvalidSet);
  EXPECT_EQ(AuthorizationCopyRights(ref, &admin.rights, nullptr, 1u << 20, nullptr), errAuthorizationInvalidFlags);
  EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, 0, nullptr), errAuthorizationInvalidPointer);
  EXPECT_EQ(AuthorizationFree(nullptr, 0), errAuthorizationInvalidRef);
  EXPECT_EQ(AuthorizationFreeItemSet(nullptr), errAuthorizationInvalidSet);
  EXPECT_TRUE(backend->dialogs().empty());
}

TEST_F(AuthorizationTest, CreatingWithRightsAsksForThem) {
  AuthorizationRef asked = nullptr;
  backend->answerNextDialogs({Answer::Canceled});
  EXPECT_EQ(AuthorizationCreate(&admin.rights, nullptr, kAsk, &asked), errAuthorizationCanceled);
  EXPECT_EQ(asked, nullptr);
  backend->answerNextDialogs({Answer::Granted});
  ASSERT_EQ(AuthorizationCreate(&admin.rights, nullptr, kAsk, &asked), errAuthorizationSuccess);
  EXPECT_EQ(AuthorizationCopyRights(asked, &admin.rights, nullptr, kCheck, nullptr), errAuthorizationSuccess);
  AuthorizationFree(asked, kAuthorizationFlagDestroyRights);
  EXPECT_EQ(backend->dialogs().size(), 2u);
}

TEST_F(AuthorizationTest, AProgramStartsOnlyWithTheAdministratorRight) {
  char* const noArguments[] = {nullptr};
  EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "/opt/x/tool", kAuthorizationFlagDefaults, noArguments, nullptr),
            errAuthorizationDenied);
  EXPECT_TRUE(backend->started().empty());

  backend->answerNextDialogs({Answer::Granted});
  ASSERT_EQ(copy(kAsk), errAuthorizationSuccess);
  EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "/opt/x/tool", kAuthorizationFlagDefaults, noArguments, nullptr),
            errAuthorizationSuccess);
  char one[] = "one";
  char two[] = "two words";
  char* const twoArguments[] = {one, two, nullptr};
  EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "/opt/x/tool", kAuthorizationFlagDefaults, twoArguments, nullptr),
            errAuthorizationSuccess);
  ASSERT_EQ(backend->started().size(), 2u);
  EXPECT_EQ(backend->started()[0].program, "/opt/x/tool");
  EXPECT_TRUE(backend->started()[0].arguments.empty());
  EXPECT_EQ(backend->started()[1].arguments, (std::vector<std::string>{"one", "two words"}));
  EXPECT_EQ(backend->dialogs().size(), 1u);
}

TEST_F(AuthorizationTest, AStartThatFailsOrCannotBeMadeIsReported) {
  backend->answerNextDialogs({Answer::Granted});
  ASSERT_EQ(copy(kAsk), errAuthorizationSuccess);
  char* const noArguments[] = {nullptr};
  FILE* pipe = nullptr;
  EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "tool", 0, noArguments, nullptr), errAuthorizationInvalidPointer);
  EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, nullptr, 0, noArguments, nullptr), errAuthorizationInvalidPointer);
  EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "/opt/x/tool", 0, noArguments, &pipe),
            errAuthorizationInvalidPointer);
  EXPECT_EQ(AuthorizationExecuteWithPrivileges(nullptr, "/opt/x/tool", 0, noArguments, nullptr),
            errAuthorizationInvalidRef);
  backend->setStartSucceeds(false);
  EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "/opt/x/tool", 0, noArguments, nullptr),
            errAuthorizationToolExecuteFailure);
  EXPECT_TRUE(backend->started().empty());
}

}  // namespace
