// The softphone transport over the session D-Bus, and the build's default
// transport.
//
// Owner tracking: a match on NameOwnerChanged for com.Skype.API, and
// GetNameOwner once at start; the unique owner is the only peer whose Notify is
// accepted and the destination of every command. A new owner makes
// becameAvailable, a lost one becameUnavailable; so does an attached client's
// USERSTATUS notification that crosses between logged in and logged out.
//
// User status poll: while there is an owner and its user is not known to be
// logged in, a repeating run loop timer asks "GET USERSTATUS" asynchronously
// (one call at a time); a logged-in answer makes becameAvailable. Every change
// of the owner or of the known status re-decides whether the timer is armed, so
// in every other state there is none.
//
// Thread contract: main thread (the connection's run loop) only. sd-bus callbacks
// only update the owner and post events; events run later on the run loop and
// check, when they run, that the transport, its events sink and (for attach
// outcomes and notifications) their attach still exist.
#include "Skype/SkypeTransportDBus.h"

#include <utility>

#include "CoreFoundation/CoreFoundation.h"

namespace tw::skype {

// The transport that finds no softphone, for a process without a session bus.
std::shared_ptr<SkypeTransport> makeSkypeTransportNone();

namespace {

constexpr const char* kSoftphoneName = "com.Skype.API";
constexpr const char* kSoftphonePath = "/com/Skype";
constexpr const char* kSoftphoneInterface = "com.Skype.API";
constexpr const char* kClientPath = "/com/Skype/Client";
constexpr const char* kClientInterface = "com.Skype.API.Client";

std::shared_ptr<bool> liveFlag() { return std::make_shared<bool>(true); }

void clear(std::shared_ptr<bool>& flag) {
  if (flag) *std::exchange(flag, nullptr) = false;
}

// Logged in: any USERSTATUS but these.
bool isLoggedIn(const std::string& status) {
  return status != "OFFLINE" && status != "LOGGEDOUT" && status != "UNKNOWN";
}

std::optional<std::string> userStatusOf(const std::string& line) {
  static const std::string prefix = "USERSTATUS ";
  if (line.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return line.substr(prefix.size());
}

class SkypeTransportDBus final : public SkypeTransport, public std::enable_shared_from_this<SkypeTransportDBus> {
 public:
  SkypeTransportDBus(std::shared_ptr<tw::dbus::Connection> connection, SkypeTransportDBusOptions options)
      : m_connection(std::move(connection)), m_options(options) {}

  ~SkypeTransportDBus() override {
    clear(m_attach);
    clear(m_attachment);
    if (m_closedToken) m_connection->removeClosedHandler(m_closedToken);
  }

  void start() {
    if (!m_connection->isOpen()) return;
    sd_bus* bus = m_connection->bus();
    const std::string rule = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                             "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
                             std::string(kSoftphoneName) + "'";
    sd_bus_slot* slot = nullptr;
    // Before GetNameOwner, so that no change falls between the two.
    if (sd_bus_add_match(bus, &slot, rule.c_str(), &SkypeTransportDBus::onNameOwnerChanged, this) >= 0)
      m_ownerMatch.reset(slot);
    slot = nullptr;
    if (sd_bus_add_object_vtable(bus, &slot, kClientPath, kClientInterface, kClientVTable, this) >= 0)
      m_clientObject.reset(slot);
    m_owner = currentOwner();
    m_closedToken = m_connection->addClosedHandler([this] { connectionClosed(); });
    m_connection->schedule();
    updateUserStatusPoll();
  }

  void setEvents(Events* events) override { m_events = events; }

  bool isRunning() override { return m_connection->isOpen() && !m_owner.empty(); }

  bool isAvailable() override {
    if (!isRunning()) return false;
    const std::optional<std::string> reply = sendCommand("GET USERSTATUS");
    const std::optional<std::string> status = reply ? userStatusOf(*reply) : std::nullopt;
    if (!status) return false;
    m_loggedIn = isLoggedIn(*status);
    updateUserStatusPoll();
    return *m_loggedIn;
  }

  void connect(const std::string& clientName) override {
    // A new attach supersedes the one in progress; the attachment, which carries
    // the notifications, lasts until disconnect.
    clear(m_attach);
    m_attachCall.reset();
    m_attach = liveFlag();
    if (!m_attachment) m_attachment = liveFlag();
    m_attachDeadline = std::chrono::steady_clock::now() + m_options.attachTimeout;
    if (!isRunning() || !invokeAsync("NAME " + clientName, &SkypeTransportDBus::onNameReply)) attachOutcome(0);
  }

  void disconnect() override {
    clear(m_attach);
    clear(m_attachment);
    m_attachCall.reset();
  }

  std::optional<std::string> sendCommand(const std::string& command) override {
    if (!isRunning()) return std::nullopt;
    tw::dbus::Message call = invokeMessage(command);
    if (!call) return std::nullopt;
    tw::dbus::Error error;
    tw::dbus::Message reply = m_connection->call(call.get(), m_options.commandTimeout, error);
    if (!reply) return std::nullopt;
    const char* text = nullptr;
    if (sd_bus_message_read(reply.get(), "s", &text) < 0 || !text) return std::nullopt;
    return std::string(text);
  }

 private:
  static const sd_bus_vtable kClientVTable[];

  std::string currentOwner() {
    tw::dbus::Error error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(m_connection->bus(), &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetNameOwner") < 0)
      return {};
    tw::dbus::Message call(raw);
    if (sd_bus_message_append(call.get(), "s", kSoftphoneName) < 0) return {};
    tw::dbus::Message reply = m_connection->call(call.get(), m_options.commandTimeout, error);
    const char* owner = nullptr;
    if (!reply || sd_bus_message_read(reply.get(), "s", &owner) < 0 || !owner) return {};
    return owner;
  }

  tw::dbus::Message invokeMessage(const std::string& command) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(m_connection->bus(), &raw, m_owner.c_str(), kSoftphonePath,
                                       kSoftphoneInterface, "Invoke") < 0)
      return nullptr;
    tw::dbus::Message call(raw);
    // Text that D-Bus cannot carry (not UTF-8) is refused here.
    if (sd_bus_message_append(call.get(), "s", command.c_str()) < 0) return nullptr;
    return call;
  }

  bool invokeAsync(const std::string& command, sd_bus_message_handler_t handler) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_attachDeadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    tw::dbus::Message call = invokeMessage(command);
    if (!call) return false;
    m_attachCall = m_connection->callAsync(call.get(), handler, this, left);
    return m_attachCall != nullptr;
  }

  // The reply text of an attach step, or none for an error reply.
  static std::optional<std::string> replyText(sd_bus_message* reply) {
    if (sd_bus_message_is_method_error(reply, nullptr)) return std::nullopt;
    const char* text = nullptr;
    if (sd_bus_message_read(reply, "s", &text) < 0 || !text) return std::nullopt;
    return std::string(text);
  }

  static int onNameReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SkypeTransportDBus*>(userdata);
    tw::dbus::Slot done = std::move(self->m_attachCall);
    const std::optional<std::string> text = replyText(reply);
    if (!text || *text != "OK" || !self->invokeAsync("PROTOCOL 8", &SkypeTransportDBus::onProtocolReply))
      self->attachOutcome(0);
    return 0;
  }

  static int onProtocolReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SkypeTransportDBus*>(userdata);
    tw::dbus::Slot done = std::move(self->m_attachCall);
    const std::optional<std::string> text = replyText(reply);
    self->attachOutcome(text && text->rfind("PROTOCOL ", 0) == 0 ? 1u : 0u);
    return 0;
  }

  static int onNotify(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<SkypeTransportDBus*>(userdata);
    const char* sender = sd_bus_message_get_sender(message);
    if (self->m_owner.empty() || !sender || self->m_owner != sender)
      return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Notify is accepted only from com.Skype.API");
    const char* line = nullptr;
    const int r = sd_bus_message_read(message, "s", &line);
    if (r < 0) return r;
    self->notification(line ? line : "");
    return sd_bus_reply_method_return(message, "");
  }

  static int onNameOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SkypeTransportDBus*>(userdata);
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    if (!name || std::string(name) != kSoftphoneName) return 0;
    const std::string previous = std::exchange(self->m_owner, newOwner ? newOwner : "");
    if (!previous.empty()) self->ownerLost();
    if (!self->m_owner.empty()) self->post([](SkypeTransportDBus&, Events& events) { events.becameAvailable(); });
    self->updateUserStatusPoll();
    return 0;
  }

  void ownerLost() {
    m_loggedIn.reset();
    post([](SkypeTransportDBus&, Events& events) { events.becameUnavailable(); });
  }

  void connectionClosed() {
    m_closedToken = 0;
    if (!std::exchange(m_owner, {}).empty()) ownerLost();
    updateUserStatusPoll();
    // A pending attach step got its error reply while the bus closed.
  }

  // Arms the poll while an owner is there and its user is not known to be logged
  // in; cancels it (and a call in flight) otherwise.
  void updateUserStatusPoll() {
    const bool wanted = isRunning() && !(m_loggedIn && *m_loggedIn);
    if (!wanted) {
      m_statusTimer.reset();
      m_statusCall.reset();
      return;
    }
    if (m_statusTimer) return;
    m_statusTimer = tw::cf::scheduleTimer(m_connection->runLoop(), m_options.userStatusInterval,
                                          m_options.userStatusInterval, [this] { askUserStatus(); });
  }

  void askUserStatus() {
    if (m_statusCall || !isRunning()) return;  // the last question is still open
    tw::dbus::Message call = invokeMessage("GET USERSTATUS");
    if (!call) return;
    m_statusCall = m_connection->callAsync(call.get(), &SkypeTransportDBus::onUserStatusReply, this,
                                           std::chrono::duration_cast<std::chrono::microseconds>(m_options.commandTimeout));
  }

  static int onUserStatusReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SkypeTransportDBus*>(userdata);
    tw::dbus::Slot done = std::move(self->m_statusCall);
    const std::optional<std::string> text = replyText(reply);
    const std::optional<std::string> status = text ? userStatusOf(*text) : std::nullopt;
    if (!status) return 0;  // no answer: asked again at the next tick
    const bool loggedIn = isLoggedIn(*status);
    const bool cameIn = loggedIn && !(self->m_loggedIn && *self->m_loggedIn);
    self->m_loggedIn = loggedIn;
    if (cameIn) self->post([](SkypeTransportDBus&, Events& events) { events.becameAvailable(); });
    self->updateUserStatusPoll();
    return 0;
  }

  void notification(const std::string& line) {
    std::shared_ptr<bool> attachment = m_attachment;
    if (!attachment) return;  // the softphone talks to a client that has not attached
    post([line, attachment](SkypeTransportDBus& self, Events& events) {
      if (!*attachment) return;
      // Read before delivering: the delegate may change everything.
      const std::optional<std::string> status = userStatusOf(line);
      std::optional<bool> crossed;
      if (status) {
        const bool loggedIn = isLoggedIn(*status);
        if (self.m_loggedIn && *self.m_loggedIn != loggedIn) crossed = loggedIn;
        self.m_loggedIn = loggedIn;
        self.updateUserStatusPoll();
      }
      events.notification(line);
      if (crossed) {
        self.post([loggedIn = *crossed](SkypeTransportDBus&, Events& e) {
          loggedIn ? e.becameAvailable() : e.becameUnavailable();
        });
      }
    });
  }

  void attachOutcome(unsigned int code) {
    std::shared_ptr<bool> attach = m_attach;
    if (!attach) return;
    post([code, attach](SkypeTransportDBus&, Events& events) {
      if (*attach) events.attachResponse(code);
    });
  }

  template <class F>
  void post(F event) {
    std::weak_ptr<SkypeTransportDBus> weak = weak_from_this();
    CFRunLoopPerformBlock(m_connection->runLoop(), kCFRunLoopDefaultMode, [weak, event = std::move(event)] {
      std::shared_ptr<SkypeTransportDBus> self = weak.lock();
      if (self && self->m_events) event(*self, *self->m_events);
    });
  }

  std::shared_ptr<tw::dbus::Connection> m_connection;
  SkypeTransportDBusOptions m_options;
  Events* m_events = nullptr;
  std::string m_owner;  // unique name owning com.Skype.API, empty: none
  std::optional<bool> m_loggedIn;
  std::shared_ptr<bool> m_attach;
  std::shared_ptr<bool> m_attachment;
  std::chrono::steady_clock::time_point m_attachDeadline;
  int m_closedToken = 0;
  tw::cf::Timer m_statusTimer;
  // Slots last: they go first, so no sd-bus callback sees a half-destroyed transport.
  tw::dbus::Slot m_attachCall;
  tw::dbus::Slot m_statusCall;
  tw::dbus::Slot m_ownerMatch;
  tw::dbus::Slot m_clientObject;
};

const sd_bus_vtable SkypeTransportDBus::kClientVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "s", "", &SkypeTransportDBus::onNotify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

std::shared_ptr<SkypeTransport> makeSkypeTransportDBus(std::shared_ptr<tw::dbus::Connection> connection,
                                                       SkypeTransportDBusOptions options) {
  if (!connection) return makeSkypeTransportNone();
  auto transport = std::make_shared<SkypeTransportDBus>(std::move(connection), options);
  transport->start();
  return transport;
}

std::shared_ptr<SkypeTransport> makeDefaultSkypeTransport() {
  // Without a session bus there is no softphone to find.
  std::shared_ptr<tw::dbus::Connection> connection = tw::dbus::Connection::openSession(CFRunLoopGetMain());
  if (!connection) return makeSkypeTransportNone();
  return makeSkypeTransportDBus(std::move(connection));
}

}  // namespace tw::skype
