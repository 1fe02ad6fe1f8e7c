// Reference-counted objects with type ids: the base of every object that the
// platform's containers hold.
//
// Ownership follows the create/copy/retain rule: whoever gets an object from a
// function with Create or Copy in its name, or retains one, releases it once.
// Getters hand out borrowed references. Retain counts are atomic, so objects may
// cross threads; everything else about an object belongs to the thread that uses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

using Boolean = bool;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFHashCode = unsigned long;
using CFOptionFlags = unsigned long;
using SInt8 = std::int8_t;
using SInt16 = std::int16_t;
using SInt32 = std::int32_t;
using SInt64 = std::int64_t;
using UInt8 = std::uint8_t;
using UInt16 = std::uint16_t;
using UInt32 = std::uint32_t;
using UInt64 = std::uint64_t;
using Float32 = float;
using Float64 = double;
using CFTimeInterval = double;

enum CFComparisonResult : CFIndex {
  kCFCompareLessThan = -1,
  kCFCompareEqualTo = 0,
  kCFCompareGreaterThan = 1,
};

inline constexpr CFTypeID _kCFRuntimeNotATypeID = 0;

// The root of every platform object. Objects are created with a retain count of
// one and destroyed when the count drops to zero. Immortal objects (constants)
// ignore retain and release.
class CFObject {
 public:
  CFObject(const CFObject&) = delete;
  CFObject& operator=(const CFObject&) = delete;

  virtual CFTypeID typeID() const noexcept = 0;
  // Value equality and a hash consistent with it; identity by default.
  virtual bool isEqual(const CFObject& other) const noexcept;
  virtual CFHashCode hash() const noexcept;
  // The text form of the object, as "%@" prints it.
  virtual std::string description() const;

  void retain() const noexcept;
  void release() const noexcept;
  CFIndex retainCount() const noexcept;

 protected:
  CFObject() = default;
  virtual ~CFObject();
  // Marks the object as a constant that is never destroyed.
  void makeImmortal() noexcept { m_immortal = true; }

 private:
  mutable std::atomic<CFIndex> m_refs{1};
  bool m_immortal = false;
};

using CFTypeRef = const CFObject*;

// Registers a new type under a name and returns its id (never 0).
CFTypeID CFRuntimeRegisterType(const char* name);
// The registered name of a type id, or "?" for an unknown id.
const char* CFRuntimeTypeName(CFTypeID type);

CFTypeID CFGetTypeID(CFTypeRef cf);  // 0 for null
CFTypeRef CFRetain(CFTypeRef cf);    // null is passed through
void CFRelease(CFTypeRef cf);        // null is ignored
CFIndex CFGetRetainCount(CFTypeRef cf);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);  // two nulls are equal
CFHashCode CFHash(CFTypeRef cf);

// The text form of an object, "(null)" for none.
std::string CFDescription(CFTypeRef cf);

// Allocators. kCFAllocatorDefault (null) stands for the current default
// allocator. An allocator here does not manage memory; it decides whether an
// object may be created, so that tests can make any creation fail.
class CFAllocator : public CFObject {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }
  // Whether an object of this type may be created.
  virtual bool allows(CFTypeID type) const noexcept;
};
using CFAllocatorRef = const CFAllocator*;

inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
extern const CFAllocatorRef kCFAllocatorSystemDefault;

CFAllocatorRef CFAllocatorGetDefault();
// Sets the allocator that kCFAllocatorDefault stands for, process-wide; retains it.
void CFAllocatorSetDefault(CFAllocatorRef allocator);
// An allocator that refuses every type for which `refuse` answers true.
CFAllocatorRef CFAllocatorCreateRefusing(std::function<bool(CFTypeID)> refuse);

namespace tw::cf {
// True when the allocator (or the default one it stands for) lets a `type` be created.
bool mayCreate(CFAllocatorRef allocator, CFTypeID type);
}  // namespace tw::cf
