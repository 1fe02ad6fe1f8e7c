// The classes an interface file can name: AppKit's own wrappers, and the classes
// that the program registers (its boxes and the owner of its interface file).
#include <map>
#include <string>

#include "AppKit/NSApplication.h"
#include "AppKit/NSView.h"
#include "AppKitInternal.h"

namespace {

template <typename T>
NSObject* makeWrapper() {
  return T::create().release();
}

// The classes an interface file can name: AppKit's own, and those registered.
std::map<std::string, tw::appkit::ObjectFactory>& registry() {
  static std::map<std::string, tw::appkit::ObjectFactory> classes{
      {"NSButton", makeWrapper<NSButton>},
      {"NSTextField", makeWrapper<NSTextField>},
      {"NSTextView", makeWrapper<NSTextView>},
      {"NSImageView", makeWrapper<NSImageView>},
      {"NSProgressIndicator", makeWrapper<NSProgressIndicator>},
      {"NSWindow", makeWrapper<NSWindow>},
      {"NSPanel", makeWrapper<NSPanel>},
  };
  return classes;
}

}  // namespace

namespace tw::appkit {

NSObject* makeObject(const std::string& name) {
  const auto found = registry().find(name);
  return found == registry().end() ? nullptr : found->second();
}

bool isRegisteredClass(const std::string& name) { return registry().contains(name); }

bool registerClass(const std::string& name, ObjectFactory factory) {
  registry()[name] = std::move(factory);
  return true;
}

}  // namespace tw::appkit

