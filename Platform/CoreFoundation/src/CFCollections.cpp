#include <algorithm>

#include "CoreFoundation/CoreFoundation.h"

namespace {

CFTypeRef retainCallBack(CFAllocatorRef, CFTypeRef value) { return CFRetain(value); }
void releaseCallBack(CFAllocatorRef, CFTypeRef value) { CFRelease(value); }
Boolean equalCallBack(CFTypeRef a, CFTypeRef b) { return CFEqual(a, b); }
CFHashCode hashCallBack(CFTypeRef value) { return CFHash(value); }

// The text form of an element inside a collection: strings quoted when needed.
std::string elementText(CFTypeRef value) {
  if (CFGetTypeID(value) == CFString::typeIDStatic())
    return tw::cf::quotedText(static_cast<const CFString*>(value)->text());
  return CFDescription(value);
}

}  // namespace

const CFArrayCallBacks kCFTypeArrayCallBacks = {0, retainCallBack, releaseCallBack, nullptr, equalCallBack};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0,       retainCallBack, releaseCallBack,
                                                                nullptr, equalCallBack,  hashCallBack};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, retainCallBack, releaseCallBack, nullptr,
                                                                    equalCallBack};

// ---- arrays -----------------------------------------------------------------

CFTypeID CFArray::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("CFArray");
  return id;
}

CFArray::CFArray(const CFArrayCallBacks* callBacks) {
  if (callBacks) m_callBacks = *callBacks;
}

CFArray::~CFArray() { clear(); }

bool CFArray::isEqual(const CFObject& other) const noexcept {
  if (other.typeID() != typeIDStatic()) return false;
  const auto& theirs = static_cast<const CFArray&>(other).m_values;
  if (theirs.size() != m_values.size()) return false;
  for (std::size_t i = 0; i < m_values.size(); ++i) {
    const bool same = m_callBacks.equal ? m_callBacks.equal(m_values[i], theirs[i]) : m_values[i] == theirs[i];
    if (!same) return false;
  }
  return true;
}

std::string CFArray::description() const {
  std::string out = "(";
  for (std::size_t i = 0; i < m_values.size(); ++i) {
    if (i) out += ", ";
    out += elementText(m_values[i]);
  }
  return out + ")";
}

void CFArray::append(CFTypeRef value) {
  m_values.push_back(m_callBacks.retain ? m_callBacks.retain(nullptr, value) : value);
}

void CFArray::removeAt(std::size_t index) {
  CFTypeRef value = m_values[index];
  m_values.erase(m_values.begin() + static_cast<std::ptrdiff_t>(index));
  if (m_callBacks.release) m_callBacks.release(nullptr, value);
}

void CFArray::clear() {
  auto values = std::move(m_values);
  m_values.clear();
  if (m_callBacks.release)
    for (CFTypeRef v : values) m_callBacks.release(nullptr, v);
}

CFTypeID CFArrayGetTypeID() { return CFArray::typeIDStatic(); }

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const CFTypeRef* values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks) {
  if (numValues < 0 || (numValues > 0 && !values)) return nullptr;
  CFArray* array = cfNew<CFArray>(allocator, callBacks);
  if (!array) return nullptr;
  for (CFIndex i = 0; i < numValues; ++i) array->append(values[i]);
  return array;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex, const CFArrayCallBacks* callBacks) {
  return cfNew<CFArray>(allocator, callBacks);
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
  return theArray ? static_cast<CFIndex>(theArray->values().size()) : 0;
}

CFTypeRef CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  if (!theArray || idx < 0 || static_cast<std::size_t>(idx) >= theArray->values().size()) return nullptr;
  return theArray->values()[static_cast<std::size_t>(idx)];
}

void CFArrayAppendValue(CFMutableArrayRef theArray, CFTypeRef value) {
  if (theArray) theArray->append(value);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx) {
  if (!theArray || idx < 0 || static_cast<std::size_t>(idx) >= theArray->values().size()) return;
  theArray->removeAt(static_cast<std::size_t>(idx));
}

void CFArrayRemoveAllValues(CFMutableArrayRef theArray) {
  if (theArray) theArray->clear();
}

// ---- dictionaries -----------------------------------------------------------

CFTypeID CFDictionary::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("CFDictionary");
  return id;
}

CFDictionary::CFDictionary(CFIndex capacity, const CFDictionaryKeyCallBacks* keyCallBacks,
                           const CFDictionaryValueCallBacks* valueCallBacks)
    : m_capacity(capacity) {
  if (keyCallBacks) m_keyCallBacks = *keyCallBacks;
  if (valueCallBacks) m_valueCallBacks = *valueCallBacks;
}

CFDictionary::~CFDictionary() { clear(); }

CFHashCode CFDictionary::hashKey(CFTypeRef key) const {
  if (m_keyCallBacks.hash) return m_keyCallBacks.hash(key);
  auto bits = reinterpret_cast<std::uintptr_t>(key);
  return static_cast<CFHashCode>(bits ^ (bits >> 4));
}

bool CFDictionary::equalKeys(CFTypeRef a, CFTypeRef b) const {
  return m_keyCallBacks.equal ? m_keyCallBacks.equal(a, b) : a == b;
}

std::list<CFDictionary::Entry>::iterator CFDictionary::findIt(CFTypeRef key) {
  auto [first, last] = m_index.equal_range(hashKey(key));
  for (auto it = first; it != last; ++it)
    if (equalKeys(it->second->key, key)) return it->second;
  return m_entries.end();
}

const CFDictionary::Entry* CFDictionary::find(CFTypeRef key) const {
  auto* self = const_cast<CFDictionary*>(this);
  auto it = self->findIt(key);
  return it == self->m_entries.end() ? nullptr : &*it;
}

void CFDictionary::put(CFTypeRef key, CFTypeRef value, bool add, bool replace) {
  auto it = findIt(key);
  auto retainValue = [&](CFTypeRef v) { return m_valueCallBacks.retain ? m_valueCallBacks.retain(nullptr, v) : v; };
  if (it != m_entries.end()) {
    if (!replace) return;
    CFTypeRef old = it->value;
    it->value = retainValue(value);
    if (m_valueCallBacks.release) m_valueCallBacks.release(nullptr, old);
    return;
  }
  if (!add) return;
  if (m_capacity > 0 && static_cast<CFIndex>(m_entries.size()) >= m_capacity) return;
  CFTypeRef k = m_keyCallBacks.retain ? m_keyCallBacks.retain(nullptr, key) : key;
  m_entries.push_back({k, retainValue(value)});
  m_index.emplace(hashKey(k), std::prev(m_entries.end()));
}

void CFDictionary::remove(CFTypeRef key) {
  const CFHashCode h = hashKey(key);
  auto [first, last] = m_index.equal_range(h);
  for (auto it = first; it != last; ++it) {
    if (!equalKeys(it->second->key, key)) continue;
    Entry entry = *it->second;
    m_entries.erase(it->second);
    m_index.erase(it);
    // Release after the table is consistent: releasing may destroy objects that look at it.
    if (m_keyCallBacks.release) m_keyCallBacks.release(nullptr, entry.key);
    if (m_valueCallBacks.release) m_valueCallBacks.release(nullptr, entry.value);
    return;
  }
}

void CFDictionary::clear() {
  auto entries = std::move(m_entries);
  m_entries.clear();
  m_index.clear();
  for (const Entry& e : entries) {
    if (m_keyCallBacks.release) m_keyCallBacks.release(nullptr, e.key);
    if (m_valueCallBacks.release) m_valueCallBacks.release(nullptr, e.value);
  }
}

bool CFDictionary::isEqual(const CFObject& other) const noexcept {
  if (other.typeID() != typeIDStatic()) return false;
  const auto& theirs = static_cast<const CFDictionary&>(other);
  if (theirs.m_entries.size() != m_entries.size()) return false;
  for (const Entry& e : m_entries) {
    const Entry* match = theirs.find(e.key);
    if (!match) return false;
    const bool same = m_valueCallBacks.equal ? m_valueCallBacks.equal(e.value, match->value) : e.value == match->value;
    if (!same) return false;
  }
  return true;
}

std::string CFDictionary::description() const {
  // One line, keys sorted by their text so that the form does not depend on insertion order.
  std::vector<std::pair<std::string, std::string>> parts;
  parts.reserve(m_entries.size());
  for (const Entry& e : m_entries) parts.emplace_back(elementText(e.key), elementText(e.value));
  std::sort(parts.begin(), parts.end());
  std::string out = "{";
  for (const auto& [k, v] : parts) out += k + " = " + v + "; ";
  if (!parts.empty()) out.pop_back();
  return out + "}";
}

CFTypeID CFDictionaryGetTypeID() { return CFDictionary::typeIDStatic(); }

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  if (capacity < 0) return nullptr;
  return cfNew<CFDictionary>(allocator, capacity, keyCallBacks, valueCallBacks);
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const CFTypeRef* keys, const CFTypeRef* values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  if (numValues < 0 || (numValues > 0 && (!keys || !values))) return nullptr;
  CFDictionary* dict = cfNew<CFDictionary>(allocator, 0, keyCallBacks, valueCallBacks);
  if (!dict) return nullptr;
  for (CFIndex i = 0; i < numValues; ++i) dict->put(keys[i], values[i], true, true);
  return dict;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
  return theDict ? static_cast<CFIndex>(theDict->entries().size()) : 0;
}

CFTypeRef CFDictionaryGetValue(CFDictionaryRef theDict, CFTypeRef key) {
  if (!theDict) return nullptr;
  const auto* e = theDict->find(key);
  return e ? e->value : nullptr;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, CFTypeRef key) {
  return theDict && theDict->find(key) != nullptr;
}

void CFDictionaryAddValue(CFMutableDictionaryRef theDict, CFTypeRef key, CFTypeRef value) {
  if (theDict) theDict->put(key, value, true, false);
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, CFTypeRef key, CFTypeRef value) {
  if (theDict) theDict->put(key, value, true, true);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, CFTypeRef key) {
  if (theDict) theDict->remove(key);
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef theDict) {
  if (theDict) theDict->clear();
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, CFTypeRef* keys, CFTypeRef* values) {
  if (!theDict) return;
  std::size_t i = 0;
  for (const auto& e : theDict->entries()) {
    if (keys) keys[i] = e.key;
    if (values) values[i] = e.value;
    ++i;
  }
}

void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier, void* context) {
  if (!theDict || !applier) return;
  for (const auto& e : theDict->entries()) applier(e.key, e.value, context);
}
