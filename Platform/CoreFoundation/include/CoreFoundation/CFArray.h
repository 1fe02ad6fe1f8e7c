// Ordered lists of objects.
#pragma once

#include "CoreFoundation/CFBase.h"

class CFString;

struct CFArrayCallBacks {
  CFIndex version;
  CFTypeRef (*retain)(CFAllocatorRef allocator, CFTypeRef value);
  void (*release)(CFAllocatorRef allocator, CFTypeRef value);
  const CFString* (*copyDescription)(CFTypeRef value);
  Boolean (*equal)(CFTypeRef value1, CFTypeRef value2);
};
// Retains what the array holds and compares with CFEqual.
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

class CFArray;
using CFArrayRef = const CFArray*;
using CFMutableArrayRef = CFArray*;

CFTypeID CFArrayGetTypeID();
// callBacks null: the array neither retains nor releases and compares identity.
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const CFTypeRef* values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks);
CFIndex CFArrayGetCount(CFArrayRef theArray);
// Borrowed; null for an index out of range.
CFTypeRef CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
void CFArrayAppendValue(CFMutableArrayRef theArray, CFTypeRef value);
void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx);
void CFArrayRemoveAllValues(CFMutableArrayRef theArray);
