// The distributed notification backend over the session D-Bus.
//
// A post is the signal Notification(s name, s object, a{sv} userInfo) of
// interface org.tarnwick.DistributedNotificationCenter on object
// /org/tarnwick/DistributedNotificationCenter, from any sender; an empty object
// means none, and an empty userInfo none. One match rule on arg0 per observed
// name. A signal of that name with another signature, or with user info that
// does not convert, is ignored with one log line.
//
// Thread contract: the thread of the connection's run loop, which must be the
// run loop the centre starts the backend with; deliveries are posted to it.
#pragma once

#include <memory>

#include "DBus/DBus.h"
#include "Foundation/NSNotification.h"

namespace tw::ns {

inline constexpr const char* kDistributedNotificationPath = "/org/tarnwick/DistributedNotificationCenter";
inline constexpr const char* kDistributedNotificationInterface = "org.tarnwick.DistributedNotificationCenter";
inline constexpr const char* kDistributedNotificationMember = "Notification";

std::shared_ptr<DistributedNotificationBackend> makeDistributedNotificationBackendDBus(
    std::shared_ptr<tw::dbus::Connection> connection);

}  // namespace tw::ns
