// The softphone's end of the softphone API, for the programs that serve it (the
// softphone simulator, the baresip bridge): the Invoke object, and Notify calls to the
// attached client. Header-only; the program links the D-Bus layer (shared or static).
#pragma once

#include <functional>
#include <string>

#include "DBus/DBus.h"
#include "Skype/SkypeDBusNames.h"

namespace tw::skype {

// Serves kSoftphonePath's Invoke(s) -> (s) while the slot lives; `onInvoke` answers each
// call (now or later). Empty slot, with `error` set, on failure.
inline tw::dbus::Slot exportSoftphone(tw::dbus::Connection& bus, std::function<void(tw::dbus::Message& call)> onInvoke,
                                      tw::dbus::Error* error) {
  return bus.exportObject(kSoftphonePath, kSoftphoneInterface, {{kInvokeMethod, "s", "s", std::move(onInvoke)}}, {},
                          error);
}

// Sends `line` to the client at unique name `client` as a Notify call, without waiting
// for its reply: the client may be inside a blocking Invoke of ours. False, with `error`
// set, when it cannot be sent.
inline bool notifyClient(tw::dbus::Connection& bus, const std::string& client, const std::string& line,
                         tw::dbus::Error* error) {
  tw::dbus::Message m = bus.newMethodCall(client, kClientPath, kClientInterface, kNotifyMethod, error);
  if (!m) return false;
  m.append(line).setNoReply();
  return bus.send(m, error);
}

}  // namespace tw::skype
