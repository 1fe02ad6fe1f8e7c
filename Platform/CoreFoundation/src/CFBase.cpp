#include "CoreFoundation/CFBase.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <vector>

// ---- objects ----------------------------------------------------------------

CFObject::~CFObject() = default;

bool CFObject::isEqual(const CFObject& other) const noexcept { return this == &other; }

CFHashCode CFObject::hash() const noexcept {
  auto bits = reinterpret_cast<std::uintptr_t>(this);
  return static_cast<CFHashCode>(bits ^ (bits >> 4));
}

std::string CFObject::description() const {
  char text[96];
  std::snprintf(text, sizeof text, "<%s %p>", CFRuntimeTypeName(typeID()), static_cast<const void*>(this));
  return text;
}

void CFObject::retain() const noexcept {
  if (!m_immortal) m_refs.fetch_add(1, std::memory_order_relaxed);
}

void CFObject::release() const noexcept {
  if (m_immortal) return;
  if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

CFIndex CFObject::retainCount() const noexcept { return m_refs.load(std::memory_order_relaxed); }

// ---- type registry ----------------------------------------------------------

namespace {
std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<const char*>& registry() {
  static std::vector<const char*> names{"NotAType"};
  return names;
}
}  // namespace

CFTypeID CFRuntimeRegisterType(const char* name) {
  std::lock_guard lock(registryMutex());
  registry().push_back(name);
  return registry().size() - 1;
}

const char* CFRuntimeTypeName(CFTypeID type) {
  std::lock_guard lock(registryMutex());
  return type < registry().size() ? registry()[type] : "?";
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf ? cf->typeID() : _kCFRuntimeNotATypeID; }

CFTypeRef CFRetain(CFTypeRef cf) {
  if (cf) cf->retain();
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (cf) cf->release();
}

CFIndex CFGetRetainCount(CFTypeRef cf) { return cf ? cf->retainCount() : 0; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->isEqual(*b);
}

CFHashCode CFHash(CFTypeRef cf) { return cf ? cf->hash() : 0; }

std::string CFDescription(CFTypeRef cf) { return cf ? cf->description() : "(null)"; }

// ---- allocators -------------------------------------------------------------

CFTypeID CFAllocator::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("CFAllocator");
  return id;
}

bool CFAllocator::allows(CFTypeID) const noexcept { return true; }

namespace {

class SystemAllocator final : public CFAllocator {
 public:
  SystemAllocator() { makeImmortal(); }
};

class RefusingAllocator final : public CFAllocator {
 public:
  explicit RefusingAllocator(std::function<bool(CFTypeID)> refuse) : m_refuse(std::move(refuse)) {}
  bool allows(CFTypeID type) const noexcept override { return !(m_refuse && m_refuse(type)); }

 private:
  std::function<bool(CFTypeID)> m_refuse;
};

SystemAllocator gSystemAllocator;
std::mutex gDefaultMutex;
CFAllocatorRef gDefaultAllocator = &gSystemAllocator;

}  // namespace

const CFAllocatorRef kCFAllocatorSystemDefault = &gSystemAllocator;

CFAllocatorRef CFAllocatorGetDefault() {
  std::lock_guard lock(gDefaultMutex);
  return gDefaultAllocator;
}

void CFAllocatorSetDefault(CFAllocatorRef allocator) {
  if (!allocator) allocator = &gSystemAllocator;
  CFRetain(allocator);
  CFAllocatorRef old;
  {
    std::lock_guard lock(gDefaultMutex);
    old = gDefaultAllocator;
    gDefaultAllocator = allocator;
  }
  CFRelease(old);
}

CFAllocatorRef CFAllocatorCreateRefusing(std::function<bool(CFTypeID)> refuse) {
  return new RefusingAllocator(std::move(refuse));
}

namespace tw::cf {
bool mayCreate(CFAllocatorRef allocator, CFTypeID type) {
  if (allocator) return allocator->allows(type);
  std::lock_guard lock(gDefaultMutex);
  return gDefaultAllocator->allows(type);
}
}  // namespace tw::cf
