// The D-Bus layer: sd-bus behind RAII owners, and a bus connection that is a
// source of a CFRunLoop (its fd watched by the run loop, its timeouts on a run
// loop timer; no thread, no polling).
//
// Thread contract: a Connection belongs to the thread of the run loop it was
// opened on; every call on it, and every sd-bus call on its bus, is made there.
// sd-bus callbacks registered on the bus run from inside Connection's
// processing, on that run loop. Code that must not run inside sd-bus processing
// (anything that may make a blocking call or close the connection) posts itself
// to the run loop with CFRunLoopPerformBlock.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "CoreFoundation/CoreFoundation.h"
#include "CoreFoundation/CFRef.h"

namespace tw::dbus {

struct BusUnref {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};
// Owners of one reference each.
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
// Destroying a slot removes what it registered (match, object, pending call).
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// An sd_bus_error that frees itself.
class Error {
 public:
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { sd_bus_error_free(&m_error); }
  sd_bus_error* get() noexcept { return &m_error; }
  bool isSet() const noexcept { return sd_bus_error_is_set(&m_error) > 0; }
  std::string name() const { return m_error.name ? m_error.name : ""; }
  std::string message() const { return m_error.message ? m_error.message : ""; }
  // "name: message", or the text of errno `r` when no error is set.
  std::string describe(int r = 0) const;

 private:
  sd_bus_error m_error = SD_BUS_ERROR_NULL;
};

// The text of a negative errno as sd-bus returns it.
std::string errnoText(int r);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The user's session bus ($DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus),
  // attached to `runLoop`. Null when there is none; `error` then says why.
  static std::shared_ptr<Connection> openSession(CFRunLoopRef runLoop, std::string* error = nullptr);
  // A bus at a D-Bus address ("unix:path=..."), as a bus client.
  static std::shared_ptr<Connection> openAddress(const std::string& address, CFRunLoopRef runLoop,
                                                 std::string* error = nullptr);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The bus (borrowed); still valid after the connection has closed, where every
  // call on it fails.
  sd_bus* bus() const noexcept { return m_bus.get(); }
  CFRunLoopRef runLoop() const noexcept { return m_runLoop.get(); }
  // False once the bus has gone away (the peer closed, a read or write failed).
  bool isOpen() const noexcept { return m_open; }
  const std::string& uniqueName() const noexcept { return m_uniqueName; }

  // A blocking method call bounded by `timeout`. Messages that arrive meanwhile
  // stay queued and are dispatched afterwards, in order, on the run loop. Returns
  // the reply, or null with `error` set (a D-Bus error, the timeout, a closed bus).
  Message call(sd_bus_message* message, std::chrono::microseconds timeout, Error& error);
  // Sends a message (a signal, a reply) without waiting. Returns the sd-bus result.
  int send(sd_bus_message* message);
  // An asynchronous call; `callback` runs from processing with the reply or an
  // error reply (also on timeout or when the bus closes). Empty slot on failure.
  Slot callAsync(sd_bus_message* message, sd_bus_message_handler_t callback, void* userdata,
                 std::chrono::microseconds timeout, int* result = nullptr);
  // Processing resumes on the run loop soon. Call after using the bus directly
  // (anything that queues an outgoing message or reads incoming ones).
  void schedule();

  // Called once, from the run loop, when the connection closes. Returns a token
  // for removeClosedHandler.
  int addClosedHandler(std::function<void()> handler);
  void removeClosedHandler(int token);

  // Dispatches everything that is ready, then re-arms the fd watch and the
  // timer. Run loop handlers call it; so may tests.
  void process();

 private:
  Connection(BusPtr bus, CFRunLoopRef runLoop);
  static std::shared_ptr<Connection> start(BusPtr bus, CFRunLoopRef runLoop, std::string* error);
  void rearm();
  void close();

  BusPtr m_bus;
  CFRef<CFRunLoopRef> m_runLoop;
  std::string m_uniqueName;
  bool m_open = true;
  bool m_processing = false;
  bool m_scheduled = false;
  tw::cf::FdWatch m_watch;
  std::uint32_t m_watchEvents = 0;
  tw::cf::Timer m_timer;
  std::uint64_t m_timerDeadline = UINT64_MAX;
  std::map<int, std::function<void()>> m_closedHandlers;
  int m_nextToken = 1;
};

// A match rule value in single quotes, with quotes inside escaped as the match
// rule grammar wants ('\'' ends, escapes and reopens the quoted text).
std::string quoteMatchValue(const std::string& value);

}  // namespace tw::dbus
