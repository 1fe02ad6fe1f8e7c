// The bus connection as a run loop source.
//
// Processing: sd_bus_process until it returns 0 (or fails), then the fd watch gets
// the events sd_bus_get_events asks for and the timer the deadline of
// sd_bus_get_timeout (absolute CLOCK_MONOTONIC; 0 means "process again now",
// e.g. when a blocking call left messages in the read queue). With nothing
// pending there is no timer, so an idle connection never wakes the thread.
//
// Thread contract: the thread of the connection's run loop only.
#include "DBus/DBus.h"

#include <poll.h>
#include <sys/epoll.h>
#include <time.h>

#include <cstring>
#include <utility>
#include <vector>

namespace tw::dbus {

std::string errnoText(int r) { return std::strerror(r < 0 ? -r : r); }

std::string Error::describe(int r) const {
  if (isSet()) return name() + ": " + message();
  return errnoText(r);
}

std::string quoteMatchValue(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

namespace {

std::uint64_t monotonicNowUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

std::shared_ptr<Connection> Connection::openSession(CFRunLoopRef runLoop, std::string* error) {
  sd_bus* raw = nullptr;
  const int r = sd_bus_open_user(&raw);
  if (r < 0) {
    setError(error, "cannot open the session bus: " + errnoText(r));
    return nullptr;
  }
  return start(BusPtr(raw), runLoop, error);
}

std::shared_ptr<Connection> Connection::openAddress(const std::string& address, CFRunLoopRef runLoop,
                                                    std::string* error) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) {
    setError(error, "sd_bus_new: " + errnoText(r));
    return nullptr;
  }
  BusPtr bus(raw);
  if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0 || (r = sd_bus_set_bus_client(bus.get(), 1)) < 0 ||
      (r = sd_bus_start(bus.get())) < 0) {
    setError(error, "cannot connect to the bus at " + address + ": " + errnoText(r));
    return nullptr;
  }
  return start(std::move(bus), runLoop, error);
}

std::shared_ptr<Connection> Connection::start(BusPtr bus, CFRunLoopRef runLoop, std::string* error) {
  // Waits for the bus's Hello: a bus that accepts the socket but never answers
  // is no bus. sd-bus bounds that wait with its default method timeout.
  const char* unique = nullptr;
  const int r = sd_bus_get_unique_name(bus.get(), &unique);
  if (r < 0) {
    setError(error, "the bus did not accept the connection: " + errnoText(r));
    return nullptr;
  }
  std::shared_ptr<Connection> connection(new Connection(std::move(bus), runLoop));
  connection->m_uniqueName = unique;
  const int fd = sd_bus_get_fd(connection->bus());
  if (fd < 0) {
    setError(error, "sd_bus_get_fd: " + errnoText(fd));
    return nullptr;
  }
  std::weak_ptr<Connection> weak = connection;
  connection->m_watch = tw::cf::watchFd(runLoop, fd, EPOLLIN, [weak](std::uint32_t) {
    if (auto self = weak.lock()) self->process();
  });
  if (!connection->m_watch) {
    setError(error, "the run loop cannot watch the bus");
    return nullptr;
  }
  connection->m_watchEvents = EPOLLIN;
  connection->process();
  return connection;
}

Connection::Connection(BusPtr bus, CFRunLoopRef runLoop)
    : m_bus(std::move(bus)), m_runLoop(CFRef<CFRunLoopRef>::retain(runLoop)) {}

Connection::~Connection() {
  m_watch.reset();
  m_timer.reset();
}

void Connection::process() {
  if (!m_open || m_processing) return;
  // A callback may drop the last other reference to this connection.
  std::shared_ptr<Connection> keep = shared_from_this();
  m_processing = true;
  int r = 0;
  while ((r = sd_bus_process(m_bus.get(), nullptr)) > 0) {
  }
  m_processing = false;
  if (r < 0) {
    close();
    return;
  }
  rearm();
}

void Connection::rearm() {
  const int events = sd_bus_get_events(m_bus.get());
  if (events < 0) {
    close();
    return;
  }
  std::uint32_t wanted = 0;
  if (events & POLLIN) wanted |= EPOLLIN;
  if (events & POLLOUT) wanted |= EPOLLOUT;
  if (wanted != m_watchEvents) {
    m_watch.setEvents(wanted);
    m_watchEvents = wanted;
  }

  std::uint64_t deadline = UINT64_MAX;
  if (sd_bus_get_timeout(m_bus.get(), &deadline) < 0) deadline = UINT64_MAX;
  if (deadline == UINT64_MAX) {
    m_timer.reset();
    m_timerDeadline = UINT64_MAX;
    return;
  }
  const std::uint64_t now = monotonicNowUsec();
  if (deadline <= now) {
    m_timer.reset();
    m_timerDeadline = UINT64_MAX;
    schedule();
    return;
  }
  if (m_timer && deadline == m_timerDeadline) return;
  m_timerDeadline = deadline;
  std::weak_ptr<Connection> weak = weak_from_this();
  m_timer = tw::cf::scheduleTimer(m_runLoop.get(), std::chrono::microseconds(deadline - now), [weak] {
    if (auto self = weak.lock()) {
      self->m_timerDeadline = UINT64_MAX;
      self->process();
    }
  });
}

void Connection::schedule() {
  if (!m_open || m_scheduled) return;
  m_scheduled = true;
  std::weak_ptr<Connection> weak = weak_from_this();
  CFRunLoopPerformBlock(m_runLoop.get(), kCFRunLoopDefaultMode, [weak] {
    if (auto self = weak.lock()) {
      self->m_scheduled = false;
      self->process();
    }
  });
}

void Connection::close() {
  if (!m_open) return;
  m_open = false;
  m_watch.reset();
  m_timer.reset();
  m_timerDeadline = UINT64_MAX;
  std::vector<std::function<void()>> handlers;
  for (auto& [token, handler] : std::exchange(m_closedHandlers, {})) handlers.push_back(std::move(handler));
  std::shared_ptr<Connection> keep = shared_from_this();
  for (auto& handler : handlers) handler();
}

Message Connection::call(sd_bus_message* message, std::chrono::microseconds timeout, Error& error) {
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call(m_bus.get(), message, static_cast<std::uint64_t>(timeout.count()), error.get(), &reply);
  // What arrived during the call waits in the read queue: dispatch it next.
  schedule();
  if (r < 0) {
    if (!error.isSet()) sd_bus_error_set_errno(error.get(), r);
    return nullptr;
  }
  return Message(reply);
}

int Connection::send(sd_bus_message* message) {
  const int r = sd_bus_send(m_bus.get(), message, nullptr);
  schedule();
  return r;
}

Slot Connection::callAsync(sd_bus_message* message, sd_bus_message_handler_t callback, void* userdata,
                           std::chrono::microseconds timeout, int* result) {
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_call_async(m_bus.get(), &slot, message, callback, userdata,
                                  static_cast<std::uint64_t>(timeout.count()));
  if (result) *result = r;
  schedule();
  if (r < 0) return nullptr;
  return Slot(slot);
}

int Connection::addClosedHandler(std::function<void()> handler) {
  const int token = m_nextToken++;
  m_closedHandlers.emplace(token, std::move(handler));
  return token;
}

void Connection::removeClosedHandler(int token) { m_closedHandlers.erase(token); }

}  // namespace tw::dbus
