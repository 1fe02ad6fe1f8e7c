// Numbers and booleans.
#pragma once

#include "CoreFoundation/CFBase.h"

enum CFNumberType : CFIndex {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberCharType = 7,
  kCFNumberShortType = 8,
  kCFNumberIntType = 9,
  kCFNumberLongType = 10,
  kCFNumberLongLongType = 11,
  kCFNumberFloatType = 12,
  kCFNumberDoubleType = 13,
  kCFNumberCFIndexType = 14,
};

class CFNumber;
using CFNumberRef = const CFNumber*;

CFTypeID CFNumberGetTypeID();
// A number of the given type read from *valuePtr, or null for an unknown type,
// a null valuePtr or an allocator that refuses.
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void* valuePtr);
CFNumberType CFNumberGetType(CFNumberRef number);
Boolean CFNumberIsFloatType(CFNumberRef number);
// Converts the number to theType into *valuePtr. True only when the conversion is
// exact. Otherwise *valuePtr holds the approximation: an integer too wide for the
// target keeps its low bits; a float going to an integer is truncated toward zero
// and saturated at the target's limits (NaN gives 0); a float going to Float32 is
// rounded.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);
CFComparisonResult CFNumberCompare(CFNumberRef a, CFNumberRef b, void* context);

class CFBoolean;
using CFBooleanRef = const CFBoolean*;
CFTypeID CFBooleanGetTypeID();
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef boolean);
