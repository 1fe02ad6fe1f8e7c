// The interface between SkypeAPI and the way it reaches a softphone (the session
// bus, or memory in tests). SkypeAPI owns the connection state and the delegate;
// a transport only talks.
//
// Thread contract: a transport is used from the main thread and calls its Events
// only from the main thread's run loop: never from inside connect, disconnect or
// sendCommand. Notifications that arrive during sendCommand are delivered after it,
// in order.
//
// Attachments: each connect starts an attach that supersedes the one in progress;
// disconnect ends it. An attach outcome of a superseded or ended attach, and a
// notification of an ended attachment, that has not been delivered yet is dropped
// by the transport: SkypeAPI cannot tell from an event which attach it belongs to.
// (SkypeAPI itself drops attach outcomes and notifications while it is not
// connected.) Availability events belong to no attachment.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tw::skype {

class SkypeTransport {
 public:
  class Events {
   public:
    virtual void attachResponse(unsigned int code) = 0;
    virtual void notification(const std::string& line) = 0;
    virtual void becameAvailable() = 0;
    virtual void becameUnavailable() = 0;

   protected:
    ~Events() = default;
  };

  virtual ~SkypeTransport() = default;
  // Where events go; null: nowhere. Set by SkypeAPI when the transport is installed.
  virtual void setEvents(Events* events) = 0;
  virtual bool isRunning() = 0;
  virtual bool isAvailable() = 0;
  // Starts attaching; the outcome (1 attached, 0 refused or no answer) comes later as attachResponse.
  virtual void connect(const std::string& clientName) = 0;
  virtual void disconnect() = 0;
  // The reply to one command, or none (no softphone, an error, no answer in time).
  virtual std::optional<std::string> sendCommand(const std::string& command) = 0;
};

// Installs the transport that SkypeAPI uses, process-wide; null restores the
// build's default transport. Resets SkypeAPI's connection state; keeps its delegate.
void installSkypeTransport(std::shared_ptr<SkypeTransport> transport);
// The build's default transport, defined by the transport library that is linked in.
std::shared_ptr<SkypeTransport> makeDefaultSkypeTransport();

}  // namespace tw::skype
