// Key-value tables. Iteration follows insertion order.
#pragma once

#include "CoreFoundation/CFBase.h"

class CFString;

struct CFDictionaryKeyCallBacks {
  CFIndex version;
  CFTypeRef (*retain)(CFAllocatorRef allocator, CFTypeRef value);
  void (*release)(CFAllocatorRef allocator, CFTypeRef value);
  const CFString* (*copyDescription)(CFTypeRef value);
  Boolean (*equal)(CFTypeRef value1, CFTypeRef value2);
  CFHashCode (*hash)(CFTypeRef value);
};
struct CFDictionaryValueCallBacks {
  CFIndex version;
  CFTypeRef (*retain)(CFAllocatorRef allocator, CFTypeRef value);
  void (*release)(CFAllocatorRef allocator, CFTypeRef value);
  const CFString* (*copyDescription)(CFTypeRef value);
  Boolean (*equal)(CFTypeRef value1, CFTypeRef value2);
};
// Retain keys and values; compare and hash keys with CFEqual and CFHash.
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

class CFDictionary;
using CFDictionaryRef = const CFDictionary*;
using CFMutableDictionaryRef = CFDictionary*;
using CFDictionaryApplierFunction = void (*)(CFTypeRef key, CFTypeRef value, void* context);

CFTypeID CFDictionaryGetTypeID();
// Null callbacks: no retain or release, identity for equality and hashing.
// capacity 0 means no limit; a positive capacity is the most entries it takes.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const CFTypeRef* keys, const CFTypeRef* values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);
// Borrowed; null when the key is absent.
CFTypeRef CFDictionaryGetValue(CFDictionaryRef theDict, CFTypeRef key);
Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, CFTypeRef key);
// Adds only when the key is absent.
void CFDictionaryAddValue(CFMutableDictionaryRef theDict, CFTypeRef key, CFTypeRef value);
// Adds or replaces.
void CFDictionarySetValue(CFMutableDictionaryRef theDict, CFTypeRef key, CFTypeRef value);
void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, CFTypeRef key);
void CFDictionaryRemoveAllValues(CFMutableDictionaryRef theDict);
// Fills keys and values (either may be null) in iteration order; each must have room for the count.
void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, CFTypeRef* keys, CFTypeRef* values);
void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier, void* context);
