// The distributed notification centre: observers by name (and optionally by
// sender), a backend that carries the notifications between applications.
//
// Thread contract: the default centre belongs to the thread that first asked for
// it; its backend delivers on that thread's run loop, and every call (including
// setDistributedNotificationBackend once the centre exists) is made there.
// Delivery follows the in-process centre's rules: the observers registered when
// the notification arrived, in registration order, skipping any removed since.
#include <map>
#include <utility>
#include <vector>

#include "Foundation/NSNotification.h"

namespace {

struct Registration {
  const void* observer;
  std::string name;
  std::optional<std::string> object;  // none: any sender
  NSNotificationHandler handler;
  bool removed = false;
};

// Set before the default centre exists; taken over by it when it is made.
std::shared_ptr<tw::ns::DistributedNotificationBackend>& pendingBackend() {
  static std::shared_ptr<tw::ns::DistributedNotificationBackend> backend;
  return backend;
}

NSDistributedNotificationCenter::Impl*& defaultCenterImpl() {
  static NSDistributedNotificationCenter::Impl* impl = nullptr;
  return impl;
}

}  // namespace

struct NSDistributedNotificationCenter::Impl final : tw::ns::DistributedNotificationBackend::Receiver {
  CFRef<CFRunLoopRef> runLoop;
  std::shared_ptr<tw::ns::DistributedNotificationBackend> backend;
  std::vector<std::shared_ptr<Registration>> registrations;
  std::map<std::string, std::size_t> observedNames;  // name -> live registrations

  void attach(std::shared_ptr<tw::ns::DistributedNotificationBackend> next) {
    if (!next) next = tw::ns::makeDefaultDistributedNotificationBackend();
    if (backend) {
      // The old backend must not deliver any more, even work it has already queued.
      for (const auto& [name, count] : observedNames) backend->stopObserving(name);
    }
    backend = std::move(next);
    backend->start(runLoop.get(), *this);
    for (const auto& [name, count] : observedNames) backend->startObserving(name);
  }

  void add(std::shared_ptr<Registration> registration) {
    const std::string name = registration->name;
    registrations.push_back(std::move(registration));
    if (observedNames[name]++ == 0) backend->startObserving(name);
  }

  template <class Predicate>
  void removeIf(Predicate&& remove) {
    std::vector<std::string> emptied;
    std::erase_if(registrations, [&](const std::shared_ptr<Registration>& r) {
      if (!remove(*r)) return false;
      r->removed = true;
      const auto it = observedNames.find(r->name);
      if (it != observedNames.end() && --it->second == 0) {
        observedNames.erase(it);
        emptied.push_back(r->name);
      }
      return true;
    });
    for (const auto& name : emptied) backend->stopObserving(name);
  }

  void received(const std::string& name, const std::optional<std::string>& object,
                CFDictionaryRef userInfo) override {
    if (!observedNames.contains(name)) return;  // nobody observes it (any more)
    CFRef<CFStringRef> sender;
    if (object) sender = CFRef<CFStringRef>::adopt(tw::cf::createString(*object));
    if (object && !sender) return;  // a sender name that is not text cannot be shown to anyone
    const NSNotification notification(name, sender.get(), userInfo);
    const std::vector<std::shared_ptr<Registration>> snapshot = registrations;
    for (const auto& r : snapshot) {
      if (r->removed || r->name != name) continue;
      if (r->object && r->object != object) continue;
      r->handler(notification);
    }
  }
};

NSDistributedNotificationCenter* NSDistributedNotificationCenter::defaultCenter() {
  // Never destroyed: a backend may hold on to the centre as its receiver.
  static auto* const center = [] {
    auto* made = new NSDistributedNotificationCenter;
    made->m_impl->attach(std::move(pendingBackend()));
    defaultCenterImpl() = made->m_impl.get();
    return made;
  }();
  return center;
}

NSDistributedNotificationCenter::NSDistributedNotificationCenter() : m_impl(std::make_unique<Impl>()) {
  m_impl->runLoop = CFRef<CFRunLoopRef>::retain(CFRunLoopGetCurrent());
}

void NSDistributedNotificationCenter::addObserver(const void* observer, NSNotificationHandler handler,
                                                  const std::string& name, const std::optional<std::string>& object) {
  if (!handler) return;
  m_impl->add(std::make_shared<Registration>(Registration{observer, name, object, std::move(handler)}));
}

void NSDistributedNotificationCenter::removeObserver(const void* observer) {
  m_impl->removeIf([&](const Registration& r) { return r.observer == observer; });
}

void NSDistributedNotificationCenter::removeObserver(const void* observer, const std::string& name,
                                                     const std::optional<std::string>& object) {
  // An empty name or no object does not narrow the removal.
  m_impl->removeIf([&](const Registration& r) {
    return r.observer == observer && (name.empty() || r.name == name) && (!object || r.object == object);
  });
}

void NSDistributedNotificationCenter::postNotificationName(const std::string& name,
                                                           const std::optional<std::string>& object,
                                                           CFDictionaryRef userInfo) {
  m_impl->backend->post(name, object, userInfo);
}

namespace tw::ns {

void setDistributedNotificationBackend(std::shared_ptr<DistributedNotificationBackend> backend) {
  if (auto* impl = defaultCenterImpl()) {
    impl->attach(std::move(backend));
  } else {
    pendingBackend() = std::move(backend);
  }
}

}  // namespace tw::ns
