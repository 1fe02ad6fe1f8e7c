#pragma once

#include "Foundation/NSBundle.h"
#include "Foundation/NSLog.h"
#include "Foundation/NSNotification.h"
#include "Foundation/NSObject.h"
#include "Foundation/NSURL.h"
