// The in-process notification centre.
//
// A post calls the observers registered when it began, in registration order.
// Each registration is shared with the posts under way, and removing it marks it
// removed, so a registration removed during a post (by any handler) is skipped,
// and handlers may add, remove and post re-entrantly: a post iterates its own
// snapshot, never the live list. Registrations added during a post take part in
// the next post only.
#include <utility>
#include <vector>

#include "Foundation/NSNotification.h"

namespace {

struct Registration {
  const void* observer;
  std::string name;            // empty: every name
  CFRef<CFTypeRef> object;     // null: any sender; retained so that the filter never dangles
  NSNotificationHandler handler;
  bool removed = false;

  bool matches(const std::string& postedName, CFTypeRef postedObject) const {
    if (!name.empty() && name != postedName) return false;
    return !object || CFEqual(object.get(), postedObject);
  }
};

}  // namespace

struct NSNotificationCenter::Registry {
  std::vector<std::shared_ptr<Registration>> registrations;

  template <class Predicate>
  void removeIf(Predicate&& remove) {
    std::erase_if(registrations, [&](const std::shared_ptr<Registration>& r) {
      if (!remove(*r)) return false;
      r->removed = true;
      return true;
    });
  }
};

NSNotificationCenter* NSNotificationCenter::defaultCenter() {
  // Never destroyed: observers may still remove themselves during process exit.
  static auto* const center = new NSNotificationCenter;
  return center;
}

NSNotificationCenter::NSNotificationCenter() : m_registry(std::make_shared<Registry>()) {}

NSNotificationCenter::~NSNotificationCenter() {
  // Posts under way (a handler destroying its centre) skip what is left.
  for (auto& r : m_registry->registrations) r->removed = true;
}

void NSNotificationCenter::addObserver(const void* observer, NSNotificationHandler handler, const std::string& name,
                                       CFTypeRef object) {
  if (!handler) return;
  m_registry->registrations.push_back(std::make_shared<Registration>(
      Registration{observer, name, CFRef<CFTypeRef>::retain(object), std::move(handler)}));
}

void NSNotificationCenter::removeObserver(const void* observer) {
  m_registry->removeIf([&](const Registration& r) { return r.observer == observer; });
}

void NSNotificationCenter::removeObserver(const void* observer, const std::string& name, CFTypeRef object) {
  // An empty name or a null object does not narrow the removal.
  m_registry->removeIf([&](const Registration& r) {
    return r.observer == observer && (name.empty() || r.name == name) && (!object || CFEqual(r.object.get(), object));
  });
}

void NSNotificationCenter::postNotificationName(const std::string& name, CFTypeRef object,
                                                CFDictionaryRef userInfo) {
  const NSNotification notification(name, object, userInfo);
  // The snapshot keeps the registrations (and their handlers) alive while they run.
  const std::vector<std::shared_ptr<Registration>> snapshot = m_registry->registrations;
  for (const auto& r : snapshot) {
    if (!r->removed && r->matches(name, object)) r->handler(notification);
  }
}
