// The root fast path: polkitd authorizes root, but only while it runs, so a
// process whose effective uid is 0 holds every right without asking anybody and
// starts programs itself.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Security/AuthorizationBackend.h"

namespace tw::sec {
namespace {

class RootBackend final : public AuthorizationBackend {
 public:
  Answer requestRight(const std::string&, bool) override { return Answer::Granted; }
  bool startPrivileged(const std::string& program, const std::vector<std::string>& arguments) override {
    return spawnDetached(program, arguments);
  }
  void revokeRights() override {}
};

}  // namespace

std::shared_ptr<AuthorizationBackend> makeRootAuthorizationBackend() { return std::make_shared<RootBackend>(); }

std::shared_ptr<AuthorizationBackend> makeDefaultAuthorizationBackend() {
  // polkitd authorizes root, but only while it runs: root needs no answer from it.
  if (::geteuid() == 0) return makeRootAuthorizationBackend();
  return makePolkitAuthorizationBackend();
}

}  // namespace tw::sec
