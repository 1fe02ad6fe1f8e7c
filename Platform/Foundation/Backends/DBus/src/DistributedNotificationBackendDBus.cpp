// Distributed notifications as D-Bus signals, and the build's default backend.
//
// Thread contract: the connection's run loop only. The signal callback converts
// the message and posts the delivery; the delivery checks, when it runs, that the
// backend still lives and still observes the name.
#include "Foundation/DistributedNotificationBackendDBus.h"

#include <map>
#include <utility>

#include "DBus/DBusDictionary.h"
#include "Foundation/NSLog.h"

namespace tw::ns {

// The backend of a process without a session bus: observes nothing, posts nowhere.
std::shared_ptr<DistributedNotificationBackend> makeDistributedNotificationBackendNone();

namespace {

class DistributedNotificationBackendDBus final : public DistributedNotificationBackend,
                                                 public std::enable_shared_from_this<DistributedNotificationBackendDBus> {
 public:
  explicit DistributedNotificationBackendDBus(std::shared_ptr<tw::dbus::Connection> connection)
      : m_connection(std::move(connection)) {}

  void start(CFRunLoopRef runLoop, Receiver& receiver) override {
    if (runLoop != m_connection->runLoop()) {
      NSLog("Distributed notifications: the centre's run loop is not the bus connection's; none will arrive");
      return;
    }
    m_receiver = &receiver;
  }

  void startObserving(const std::string& name) override {
    if (!m_receiver || m_matches.contains(name) || !m_connection->isOpen()) return;
    const std::string rule = std::string("type='signal',path='") + kDistributedNotificationPath +
                             "',interface='" + kDistributedNotificationInterface + "',member='" +
                             kDistributedNotificationMember + "',arg0=" + tw::dbus::quoteMatchValue(name);
    sd_bus_slot* slot = nullptr;
    // Synchronous: once this returns the bus routes the name's signals here.
    const int r = sd_bus_add_match(m_connection->bus(), &slot, rule.c_str(),
                                   &DistributedNotificationBackendDBus::onSignal, this);
    m_connection->schedule();
    if (r < 0) {
      NSLog("Distributed notifications: cannot observe %s: %s", name.c_str(), tw::dbus::errnoText(r).c_str());
      return;
    }
    m_matches.emplace(name, tw::dbus::Slot(slot));
  }

  void stopObserving(const std::string& name) override {
    m_matches.erase(name);
    m_connection->schedule();
  }

  void post(const std::string& name, const std::optional<std::string>& object, CFDictionaryRef userInfo) override {
    if (!m_connection->isOpen()) return;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_signal(m_connection->bus(), &raw, kDistributedNotificationPath,
                                      kDistributedNotificationInterface, kDistributedNotificationMember);
    if (r < 0) {
      NSLog("Distributed notifications: cannot post %s: %s", name.c_str(), tw::dbus::errnoText(r).c_str());
      return;
    }
    tw::dbus::Message signal(raw);
    std::string error;
    if ((r = sd_bus_message_append(signal.get(), "ss", name.c_str(), object ? object->c_str() : "")) < 0) {
      error = tw::dbus::errnoText(r);
    } else if (!tw::dbus::appendDictionary(signal.get(), userInfo, &error)) {
    } else if ((r = m_connection->send(signal.get())) < 0) {
      error = tw::dbus::errnoText(r);
    }
    if (!error.empty()) NSLog("Distributed notifications: cannot post %s: %s", name.c_str(), error.c_str());
  }

 private:
  static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<DistributedNotificationBackendDBus*>(userdata);
    if (sd_bus_message_has_signature(message, "ssa{sv}") <= 0) {
      const char* signature = sd_bus_message_get_signature(message, 1);
      NSLog("Distributed notifications: ignored a notification with signature %s", signature ? signature : "?");
      return 0;
    }
    const char *name = nullptr, *object = nullptr;
    if (sd_bus_message_read(message, "ss", &name, &object) < 0 || !name || !object) return 0;
    tw::dbus::DictionaryResult info = tw::dbus::readDictionary(message);
    if (!info.dictionary) {
      NSLog("Distributed notifications: ignored %s: its user info %s", name, info.error.c_str());
      return 0;
    }
    CFRef<CFDictionaryRef> userInfo;
    if (CFDictionaryGetCount(info.dictionary.get()) > 0) userInfo = std::move(info.dictionary);
    std::optional<std::string> sender;
    if (*object) sender = object;
    std::weak_ptr<DistributedNotificationBackendDBus> weak = self->weak_from_this();
    CFRunLoopPerformBlock(self->m_connection->runLoop(), kCFRunLoopDefaultMode,
                          [weak, n = std::string(name), sender = std::move(sender), userInfo = std::move(userInfo)] {
                            auto backend = weak.lock();
                            if (backend && backend->m_receiver && backend->m_matches.contains(n))
                              backend->m_receiver->received(n, sender, userInfo.get());
                          });
    return 0;
  }

  std::shared_ptr<tw::dbus::Connection> m_connection;
  Receiver* m_receiver = nullptr;
  std::map<std::string, tw::dbus::Slot> m_matches;  // observed name -> its match
};

}  // namespace

std::shared_ptr<DistributedNotificationBackend> makeDistributedNotificationBackendDBus(
    std::shared_ptr<tw::dbus::Connection> connection) {
  if (!connection) return makeDistributedNotificationBackendNone();
  return std::make_shared<DistributedNotificationBackendDBus>(std::move(connection));
}

std::shared_ptr<DistributedNotificationBackend> makeDefaultDistributedNotificationBackend() {
  // The default centre lives on the main thread; without a session bus nothing
  // reaches it from other applications.
  return makeDistributedNotificationBackendDBus(tw::dbus::Connection::openSession(CFRunLoopGetMain()));
}

}  // namespace tw::ns
