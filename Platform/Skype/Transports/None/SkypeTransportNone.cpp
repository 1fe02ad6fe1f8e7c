// The transport of a process without a session bus: there is no softphone. Nothing runs, no command
// gets a reply, and every attach fails: its outcome 0 arrives on the main run loop.
//
// Thread contract: main thread only.
#include <memory>
#include <utility>

#include "CoreFoundation/CoreFoundation.h"
#include "Skype/SkypeTransport.h"

namespace tw::skype {
namespace {

class SkypeTransportNone final : public SkypeTransport {
 public:
  ~SkypeTransportNone() override { endAttach(); }

  void setEvents(Events* events) override { m_events = events; }
  bool isRunning() override { return false; }
  bool isAvailable() override { return false; }

  void connect(const std::string&) override {
    endAttach();
    m_attach = std::make_shared<bool>(true);
    // The attach flag is cleared by a later connect, disconnect or destruction, so
    // a queued outcome never reaches anybody after those.
    CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode, [this, attach = m_attach] {
      if (*attach && m_events) m_events->attachResponse(0);
    });
  }

  void disconnect() override { endAttach(); }

  std::optional<std::string> sendCommand(const std::string&) override { return std::nullopt; }

 private:
  void endAttach() {
    if (m_attach) *std::exchange(m_attach, nullptr) = false;
  }

  Events* m_events = nullptr;
  std::shared_ptr<bool> m_attach;
};

}  // namespace

std::shared_ptr<SkypeTransport> makeSkypeTransportNone() { return std::make_shared<SkypeTransportNone>(); }

}  // namespace tw::skype
