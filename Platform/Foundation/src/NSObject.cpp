/*
 * Registers the type ID once, on the first call to typeIDStatic.
 */
#include "Foundation/NSObject.h"

CFTypeID NSObject::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("NSObject");
  return id;
}

NSObject::~NSObject() = default;
