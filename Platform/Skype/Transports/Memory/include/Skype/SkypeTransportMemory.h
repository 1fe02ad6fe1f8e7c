// A softphone in memory, for tests: scripted (running, available, a reply per
// command or none, the attach outcome), records every command, and delivers
// notifications and availability events on the main run loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreFoundation/CFRunLoop.h"
#include "Skype/SkypeTransport.h"

namespace tw::skype {

class SkypeTransportMemory final : public SkypeTransport {
 public:
  SkypeTransportMemory();
  ~SkypeTransportMemory() override;

  // ---- script ----
  bool running = false;
  bool available = false;
  // Reply per exact command line; a command not listed gets none.
  std::map<std::string, std::optional<std::string>> replies;
  // Posted after each connect; none: the softphone never answers.
  std::optional<unsigned int> attachOutcome = 1u;

  // ---- record ----
  std::vector<std::string> commands;
  int connects = 0;
  int disconnects = 0;
  std::string lastClientName;
  // Called for every command as it is sent.
  std::function<void(const std::string&)> onCommand;

  // ---- softphone side: queued, delivered on the run loop ----
  // Sent only to an attached client (between connect and disconnect); dropped
  // otherwise, and also when the attachment ends before it is delivered.
  void notify(const std::string& line);
  void becomeAvailable();    // running = available = true, then the event
  void becomeUnavailable();  // running = available = false, then the event

  // SkypeTransport
  void setEvents(Events* events) override;
  bool isRunning() override { return running; }
  bool isAvailable() override { return available; }
  void connect(const std::string& clientName) override;
  void disconnect() override;
  std::optional<std::string> sendCommand(const std::string& command) override;

 private:
  void postEvent(tw::cf::PostedWork& scope, std::function<void(Events&)> event);
  Events* m_events = nullptr;
  // Availability events.
  tw::cf::PostedWork m_posted;
  // The outcome of the attach started by the last connect; dropped at the next
  // connect or disconnect.
  tw::cf::PostedWork m_attach;
  // Notifications, which belong to the attachment: from the first connect to
  // disconnect.
  tw::cf::PostedWork m_attachment;
  bool m_attached = false;
};

}  // namespace tw::skype
