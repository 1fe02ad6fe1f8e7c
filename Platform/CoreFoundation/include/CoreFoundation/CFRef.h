// CFRef<T>: an owning holder of one reference to a platform object, for C++ code
// that wants RAII instead of paired CFRelease calls.
#pragma once

#include <utility>

#include "CoreFoundation/CoreFoundation.h"

template <class T>
class CFRef {
 public:
  CFRef() = default;
  // Takes over a reference that the caller owns (from a Create or Copy function).
  static CFRef adopt(T object) noexcept { return CFRef(object); }
  // Takes a new reference to a borrowed object.
  static CFRef retain(T object) noexcept {
    if (object) CFRetain(object);
    return CFRef(object);
  }

  CFRef(const CFRef& other) noexcept : m_object(other.m_object) {
    if (m_object) CFRetain(m_object);
  }
  CFRef(CFRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  CFRef& operator=(CFRef other) noexcept {
    std::swap(m_object, other.m_object);
    return *this;
  }
  ~CFRef() { reset(); }

  T get() const noexcept { return m_object; }
  T operator->() const noexcept { return m_object; }
  explicit operator bool() const noexcept { return m_object != nullptr; }
  // Gives the reference to the caller, who now owns it.
  [[nodiscard]] T release() noexcept { return std::exchange(m_object, nullptr); }
  void reset() noexcept {
    if (m_object) CFRelease(std::exchange(m_object, nullptr));
  }

 private:
  explicit CFRef(T object) noexcept : m_object(object) {}
  T m_object = nullptr;
};
