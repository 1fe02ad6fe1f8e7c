// The softphone in memory. Every event is posted to the main run loop and checked
// when it runs: dropped if the transport is gone, has no events sink, or (for attach
// outcomes and notifications) the attach it belongs to has ended.
//
// Thread contract: main thread only.
#include "Skype/SkypeTransportMemory.h"

#include <utility>

#include "CoreFoundation/CoreFoundation.h"

namespace tw::skype {
namespace {

std::shared_ptr<bool> liveFlag() { return std::make_shared<bool>(true); }

void clear(std::shared_ptr<bool>& flag) {
  if (flag) *std::exchange(flag, nullptr) = false;
}

}  // namespace

SkypeTransportMemory::SkypeTransportMemory() : m_alive(liveFlag()) {}

SkypeTransportMemory::~SkypeTransportMemory() {
  *m_alive = false;
  clear(m_attach);
  clear(m_attachment);
}

void SkypeTransportMemory::setEvents(Events* events) { m_events = events; }

void SkypeTransportMemory::notify(const std::string& line) {
  // The softphone sends notifications only to an attached client.
  std::shared_ptr<bool> attachment = m_attachment;
  if (!attachment) return;
  postEvent([line, attachment](Events& events) {
    if (*attachment) events.notification(line);
  });
}

void SkypeTransportMemory::becomeAvailable() {
  running = available = true;
  postEvent([](Events& events) { events.becameAvailable(); });
}

void SkypeTransportMemory::becomeUnavailable() {
  running = available = false;
  postEvent([](Events& events) { events.becameUnavailable(); });
}

void SkypeTransportMemory::connect(const std::string& clientName) {
  ++connects;
  lastClientName = clientName;
  // A new attach supersedes the one in progress; the attachment (which carries
  // the notifications) lasts until disconnect.
  clear(m_attach);
  m_attach = liveFlag();
  if (!m_attachment) m_attachment = liveFlag();
  if (!attachOutcome) return;
  postEvent([code = *attachOutcome, attach = m_attach](Events& events) {
    if (*attach) events.attachResponse(code);
  });
}

void SkypeTransportMemory::disconnect() {
  ++disconnects;
  clear(m_attach);
  clear(m_attachment);
}

std::optional<std::string> SkypeTransportMemory::sendCommand(const std::string& command) {
  commands.push_back(command);
  if (onCommand) onCommand(command);
  const auto reply = replies.find(command);
  if (reply == replies.end()) return std::nullopt;
  return reply->second;
}

void SkypeTransportMemory::postEvent(std::function<void(Events&)> event) {
  CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode,
                        [this, alive = m_alive, event = std::move(event)] {
                          if (*alive && m_events) event(*m_events);
                        });
}

}  // namespace tw::skype
