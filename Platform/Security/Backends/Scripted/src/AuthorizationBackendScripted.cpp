/*
 * Answers authorization requests from preset values and records what was asked, without showing a
 * dialog or starting a program.
 */
#include "Security/AuthorizationBackendScripted.h"

namespace tw::sec {

Answer AuthorizationBackendScripted::requestRight(const std::string& right, bool allowInteraction) {
  // Takes precedence over allowInteraction and leaves the queued answers untouched.
  if (m_grantedWithoutDialog) {
    m_silentChecks.push_back(right);
    return Answer::Granted;
  }
  if (!allowInteraction) {
    m_silentChecks.push_back(right);
    return Answer::InteractionRequired;
  }
  // Recorded before the answer is chosen, so cancelled dialogs count too.
  m_dialogs.push_back(right);
  if (m_answers.empty()) return Answer::Canceled;
  const Answer answer = m_answers.front();
  m_answers.pop_front();
  return answer;
}

bool AuthorizationBackendScripted::startPrivileged(const std::string& program,
                                                   const std::vector<std::string>& arguments) {
  Started started{program, arguments};
  if (m_onStart) m_onStart(started);
  // The hook has already run by now, but a failed start is not recorded.
  if (!m_startSucceeds) return false;
  m_started.push_back(std::move(started));
  return true;
}

void AuthorizationBackendScripted::revokeRights() { ++m_revocations; }

}  // namespace tw::sec
