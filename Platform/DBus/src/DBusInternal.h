// The layer's own access to the sd-bus objects behind its owners.
#pragma once

#include <systemd/sd-bus.h>

#include "DBus/DBus.h"

namespace tw::dbus {

struct MessageAccess {
  static sd_bus_message* get(const Message& message) noexcept { return message.m_message; }
  // Takes over one reference.
  static Message adopt(sd_bus_message* message) noexcept { return Message(message); }
  // Adds a reference.
  static Message borrow(sd_bus_message* message) noexcept { return Message(sd_bus_message_ref(message)); }
  static void setError(Message& message, std::string text) {
    if (message.m_error.empty()) message.m_error = std::move(text);
  }
};

struct SlotAccess {
  static Slot adopt(sd_bus_slot* slot, std::weak_ptr<Connection> connection) noexcept {
    return Slot(slot, std::move(connection));
  }
};

}  // namespace tw::dbus
