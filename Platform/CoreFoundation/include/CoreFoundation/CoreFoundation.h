// The CoreFoundation layer: reference-counted objects, numbers, booleans, text,
// arrays, dictionaries, file URLs, the run loop and the layers' diagnostics.
#pragma once

#include "CoreFoundation/CFArray.h"
#include "CoreFoundation/CFClasses.h"
#include "CoreFoundation/CFBase.h"
#include "CoreFoundation/CFDiagnostics.h"
#include "CoreFoundation/CFDictionary.h"
#include "CoreFoundation/CFNumber.h"
#include "CoreFoundation/CFRef.h"
#include "CoreFoundation/CFRunLoop.h"
#include "CoreFoundation/CFString.h"
#include "CoreFoundation/CFURL.h"
