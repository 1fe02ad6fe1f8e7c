// The root class of the system's objects: a platform object (CFObject), so that
// dictionaries can hold them and retain counts own them.
#pragma once

#include "CoreFoundation/CoreFoundation.h"

class NSObject : public CFObject {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }

  // Base initialisation; returns the object, or null when it fails (then the caller
  // releases the allocation).
  NSObject* init() { return this; }
  NSObject* retain() {
    CFObject::retain();
    return this;
  }
  void release() { CFObject::release(); }

 protected:
  NSObject() = default;
  ~NSObject() override;
};
