// The softphone in memory. Every event is posted to the main run loop through the
// scope it belongs to, and dropped if the transport is gone, has no events sink when
// it runs, or (for attach outcomes and notifications) the attach it belongs to has
// ended.
//
// Thread contract: main thread only.
#include "Skype/SkypeTransportMemory.h"

#include <utility>

#include "CoreFoundation/CoreFoundation.h"

namespace tw::skype {

SkypeTransportMemory::SkypeTransportMemory() = default;

// Every scope drops what it posted as it goes.
SkypeTransportMemory::~SkypeTransportMemory() = default;

void SkypeTransportMemory::setEvents(Events* events) { m_events = events; }

void SkypeTransportMemory::notify(const std::string& line) {
  // The softphone sends notifications only to an attached client.
  if (!m_attached) return;
  postEvent(m_attachment, [line](Events& events) { events.notification(line); });
}

void SkypeTransportMemory::becomeAvailable() {
  running = available = true;
  postEvent(m_posted, [](Events& events) { events.becameAvailable(); });
}

void SkypeTransportMemory::becomeUnavailable() {
  running = available = false;
  postEvent(m_posted, [](Events& events) { events.becameUnavailable(); });
}

void SkypeTransportMemory::connect(const std::string& clientName) {
  ++connects;
  lastClientName = clientName;
  // A new attach supersedes the one in progress; the attachment (which carries
  // the notifications) lasts until disconnect.
  m_attach.drop();
  m_attached = true;
  if (!attachOutcome) return;
  postEvent(m_attach, [code = *attachOutcome](Events& events) { events.attachResponse(code); });
}

void SkypeTransportMemory::disconnect() {
  ++disconnects;
  m_attach.drop();
  m_attachment.drop();
  m_attached = false;
}

std::optional<std::string> SkypeTransportMemory::sendCommand(const std::string& command) {
  commands.push_back(command);
  if (onCommand) onCommand(command);
  const auto reply = replies.find(command);
  if (reply == replies.end()) return std::nullopt;
  return reply->second;
}

void SkypeTransportMemory::postEvent(tw::cf::PostedWork& scope, std::function<void(Events&)> event) {
  // The scopes are members: a transport that is gone has dropped the event.
  scope.perform(CFRunLoopGetMain(), [this, event = std::move(event)] {
    if (m_events) event(*m_events);
  });
}

}  // namespace tw::skype
