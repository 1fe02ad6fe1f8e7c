// The concrete classes behind the value refs. Include CoreFoundation/CoreFoundation.h.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "CoreFoundation/CFArray.h"
#include "CoreFoundation/CFDictionary.h"
#include "CoreFoundation/CFNumber.h"
#include "CoreFoundation/CFString.h"
#include "CoreFoundation/CFURL.h"

// A number kept either as a 64-bit integer or as a double. The constructor chosen sets m_isFloat,
// and the field not in use stays 0, so check isFloat before reading: a number built from the
// integer 5 has floatValue() 0, not 5.
class CFNumber final : public CFObject {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }
  // The value's C++ type picks the constructor. A plain int converts equally well to both, which
  // makes the call ambiguous, so cast it to std::int64_t or double first.
  CFNumber(CFNumberType type, std::int64_t value) : m_type(type), m_isFloat(false), m_int(value) {}
  CFNumber(CFNumberType type, double value) : m_type(type), m_isFloat(true), m_float(value) {}
  bool isEqual(const CFObject& other) const noexcept override;
  CFHashCode hash() const noexcept override;
  std::string description() const override;

  CFNumberType type() const noexcept { return m_type; }
  bool isFloat() const noexcept { return m_isFloat; }
  std::int64_t intValue() const noexcept { return m_int; }
  double floatValue() const noexcept { return m_float; }

 private:
  CFNumberType m_type;
  bool m_isFloat;
  std::int64_t m_int = 0;
  double m_float = 0;
};

// Immortal from construction, so retain and release have no effect on it. Equality is the identity
// inherited from CFObject: two separate objects built from true are not equal.
class CFBoolean final : public CFObject {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }
  explicit CFBoolean(bool value) : m_value(value) { makeImmortal(); }
  std::string description() const override { return m_value ? "1" : "0"; }
  bool value() const noexcept { return m_value; }

 private:
  bool m_value;
};

// The text is fixed at construction, since no method changes it; the immortal flag is for
// constants.
class CFString final : public CFObject {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }
  explicit CFString(std::string text, bool immortal = false) : m_text(std::move(text)) {
    if (immortal) makeImmortal();
  }
  bool isEqual(const CFObject& other) const noexcept override;
  CFHashCode hash() const noexcept override;
  std::string description() const override { return m_text; }
  const std::string& text() const noexcept { return m_text; }

 private:
  std::string m_text;
};

class CFArray final : public CFObject {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }
  explicit CFArray(const CFArrayCallBacks* callBacks);
  ~CFArray() override;
  bool isEqual(const CFObject& other) const noexcept override;
  // Only the length counts, so any two arrays of two values both hash to 2 and isEqual must tell
  // them apart. The hash changes when the array grows or shrinks, so leave its length alone while
  // it serves as a key hashed by value.
  CFHashCode hash() const noexcept override { return m_values.size(); }
  std::string description() const override;

  void append(CFTypeRef value);
  void removeAt(std::size_t index);
  void clear();
  // A view of the live vector: append, removeAt and clear can invalidate iterators and references
  // taken from it.
  const std::vector<CFTypeRef>& values() const noexcept { return m_values; }

 private:
  // Held by value, so the caller's struct need not outlive the array. The empty default has null
  // function pointers.
  CFArrayCallBacks m_callBacks{};
  std::vector<CFTypeRef> m_values;
};

// Entries live in a list, which keeps insertion order, and m_index finds them by hash. The two
// must change together: an entry erased from the list alone would leave a dangling iterator in the
// index.
class CFDictionary final : public CFObject {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }
  CFDictionary(CFIndex capacity, const CFDictionaryKeyCallBacks* keyCallBacks,
               const CFDictionaryValueCallBacks* valueCallBacks);
  ~CFDictionary() override;
  bool isEqual(const CFObject& other) const noexcept override;
  CFHashCode hash() const noexcept override { return m_entries.size(); }
  std::string description() const override;

  struct Entry {
    CFTypeRef key;
    CFTypeRef value;
  };
  // The pointer leads into the list and is good until that entry is removed or the table is
  // cleared.
  const Entry* find(CFTypeRef key) const;
  // add: only when absent; replace: only when present.
  void put(CFTypeRef key, CFTypeRef value, bool add, bool replace);
  void remove(CFTypeRef key);
  void clear();
  const std::list<Entry>& entries() const noexcept { return m_entries; }

 private:
  std::list<Entry>::iterator findIt(CFTypeRef key);
  CFHashCode hashKey(CFTypeRef key) const;
  bool equalKeys(CFTypeRef a, CFTypeRef b) const;

  CFIndex m_capacity;
  CFDictionaryKeyCallBacks m_keyCallBacks{};
  CFDictionaryValueCallBacks m_valueCallBacks{};
  std::list<Entry> m_entries;
  // List iterators stay valid while other entries come and go, so they can be stored here. It is a
  // multimap because different keys may share a hash; equalKeys then decides.
  std::unordered_multimap<CFHashCode, std::list<Entry>::iterator> m_index;
};

class CFURL final : public CFObject {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }
  explicit CFURL(std::string path) : m_path(std::move(path)) {}
  bool isEqual(const CFObject& other) const noexcept override;
  CFHashCode hash() const noexcept override;
  std::string description() const override;
  const std::string& path() const noexcept { return m_path; }

 private:
  std::string m_path;
};

// Creates T with `args` when the allocator allows it; null otherwise.
template <class T, class... Args>
T* cfNew(CFAllocatorRef allocator, Args&&... args) {
  // Asked before anything is built, so a refusal constructs no object. T must offer typeIDStatic.
  if (!tw::cf::mayCreate(allocator, T::typeIDStatic())) return nullptr;
  // The new object starts with a retain count of one, which belongs to the caller.
  return new T(std::forward<Args>(args)...);
}
