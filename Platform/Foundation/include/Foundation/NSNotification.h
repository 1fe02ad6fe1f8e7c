// Notifications and the two notification centres.
//
// Thread contract: a centre is used from the thread whose run loop delivers its
// notifications (the main thread for the default centres). Observers are removed
// before they are destroyed; a removed observer is never called again, even by a
// delivery already under way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreFoundation/CoreFoundation.h"

class NSNotification {
 public:
  NSNotification(std::string name, CFTypeRef object, CFDictionaryRef userInfo);
  const std::string& name() const { return m_name; }
  // The sender object, or null for none (borrowed).
  CFTypeRef object() const { return m_object.get(); }
  // The user-info dictionary, or null for none (borrowed).
  CFDictionaryRef userInfo() const { return m_userInfo.get(); }

 private:
  std::string m_name;
  CFRef<CFTypeRef> m_object;
  CFRef<CFDictionaryRef> m_userInfo;
};

using NSNotificationHandler = std::function<void(const NSNotification&)>;

// The in-process centre: a post reaches every observer registered for its name
// (and its object, when the observer named one) before the post returns.
class NSNotificationCenter {
 public:
  static NSNotificationCenter* defaultCenter();
  NSNotificationCenter();
  ~NSNotificationCenter();

  // name empty: every name; object null: any sender.
  void addObserver(const void* observer, NSNotificationHandler handler, const std::string& name, CFTypeRef object);
  void removeObserver(const void* observer);
  void removeObserver(const void* observer, const std::string& name, CFTypeRef object);
  void postNotificationName(const std::string& name, CFTypeRef object, CFDictionaryRef userInfo);

 private:
  struct Registry;
  std::shared_ptr<Registry> m_registry;
};

namespace tw::ns {

// Carries distributed notifications between applications. The centre tells it
// which names it observes; the backend hands every notification of those names to
// the receiver, from the centre's run loop.
class DistributedNotificationBackend {
 public:
  class Receiver {
   public:
    // object: the sender's object name, or none. userInfo: null for none.
    virtual void received(const std::string& name, const std::optional<std::string>& object,
                          CFDictionaryRef userInfo) = 0;

   protected:
    ~Receiver() = default;
  };

  virtual ~DistributedNotificationBackend() = default;
  // Called once before anything else; the receiver outlives the backend's use.
  virtual void start(CFRunLoopRef runLoop, Receiver& receiver) = 0;
  virtual void startObserving(const std::string& name) = 0;
  virtual void stopObserving(const std::string& name) = 0;
  virtual void post(const std::string& name, const std::optional<std::string>& object, CFDictionaryRef userInfo) = 0;
};

// Sets the backend of the default distributed centre, process-wide, before its
// first use or in between tests; null restores the build's default backend.
void setDistributedNotificationBackend(std::shared_ptr<DistributedNotificationBackend> backend);
// The build's default backend, defined by the backend library that is linked in.
std::shared_ptr<DistributedNotificationBackend> makeDefaultDistributedNotificationBackend();

}  // namespace tw::ns

// The centre for notifications between applications: observe one name from any
// sender (or one sender), stop observing, post. Deliveries run on the run loop of
// the thread that first used the default centre.
class NSDistributedNotificationCenter {
 public:
  static NSDistributedNotificationCenter* defaultCenter();

  // object: none for any sender.
  void addObserver(const void* observer, NSNotificationHandler handler, const std::string& name,
                   const std::optional<std::string>& object);
  void removeObserver(const void* observer);
  void removeObserver(const void* observer, const std::string& name, const std::optional<std::string>& object);
  void postNotificationName(const std::string& name, const std::optional<std::string>& object,
                            CFDictionaryRef userInfo);

  struct Impl;

 private:
  NSDistributedNotificationCenter();
  std::unique_ptr<Impl> m_impl;
};
