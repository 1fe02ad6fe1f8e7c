// The converter between D-Bus dictionaries of variants (a{sv}) and the
// CoreFoundation layer's dictionaries.
//
// Values: text (s, o, g) <-> CFString; booleans (b) <-> CFBoolean; integers
// (y n q i u x t) -> CFNumber (SInt64; t above INT64_MAX as Float64), double (d)
// <-> CFNumber; arrays and structs -> CFArray; dictionaries (a{..}) -> CFDictionary;
// variants are unwrapped. Going out, integer CFNumbers are x, floating ones d,
// CFArray is av and CFDictionary a{sv} (string keys only). Anything else (file
// descriptors, other object types) is refused. Containers nest at most
// kMaxNestingDepth deep counted from the outer dictionary (1); a variant adds no level
// (except one directly inside another variant); deeper content is refused as a whole.
// The writer and the reader count alike: what one accepts, the other does.
#pragma once

#include <string>

#include "CoreFoundation/CoreFoundation.h"
#include "CoreFoundation/CFRef.h"
#include "DBus/DBus.h"

namespace tw::dbus {

inline constexpr int kMaxNestingDepth = 16;

struct DictionaryResult {
  CFRef<CFDictionaryRef> dictionary;  // set on success (possibly empty)
  std::string error;                  // set on failure
};

// Reads one a{sv} (the message's next argument) into a new dictionary.
DictionaryResult readDictionary(Message& message, int maxDepth = kMaxNestingDepth);

// Appends `dictionary` as one a{sv}; null appends an empty one. On failure the
// message is unusable (its error() is set, and it is not sent) and `error` says
// why; returns false.
bool appendDictionary(Message& message, CFDictionaryRef dictionary, std::string* error = nullptr,
                      int maxDepth = kMaxNestingDepth);

}  // namespace tw::dbus
