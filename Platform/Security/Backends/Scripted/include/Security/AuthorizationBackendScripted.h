// A backend for tests: each dialog is answered as scripted, and every dialog shown,
// program started and revocation is recorded.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Security/AuthorizationBackend.h"

namespace tw::sec {

class AuthorizationBackendScripted : public AuthorizationBackend {
 public:
  struct Started {
    std::string program;
    std::vector<std::string> arguments;
  };

  // The answers of the next dialogs, in order; with none left, a dialog is cancelled.
  void answerNextDialogs(std::vector<Answer> answers) { m_answers.assign(answers.begin(), answers.end()); }
  // Whether a request without a dialog is granted (as after "keep" at the host).
  void setGrantedWithoutDialog(bool granted) { m_grantedWithoutDialog = granted; }
  // Whether starting a program succeeds.
  void setStartSucceeds(bool succeeds) { m_startSucceeds = succeeds; }
  // Runs at each start, before it is recorded (tests check ordering there).
  void onStart(std::function<void(const Started&)> hook) { m_onStart = std::move(hook); }

  // The right of every dialog shown, in order.
  const std::vector<std::string>& dialogs() const { return m_dialogs; }
  // Requests without a dialog, in order.
  const std::vector<std::string>& silentChecks() const { return m_silentChecks; }
  const std::vector<Started>& started() const { return m_started; }
  int revocations() const { return m_revocations; }

  Answer requestRight(const std::string& right, bool allowInteraction) override;
  bool startPrivileged(const std::string& program, const std::vector<std::string>& arguments) override;
  void revokeRights() override;

 private:
  std::deque<Answer> m_answers;
  bool m_grantedWithoutDialog = false;
  bool m_startSucceeds = true;
  std::function<void(const Started&)> m_onStart;
  std::vector<std::string> m_dialogs;
  std::vector<std::string> m_silentChecks;
  std::vector<Started> m_started;
  int m_revocations = 0;
};

}  // namespace tw::sec
