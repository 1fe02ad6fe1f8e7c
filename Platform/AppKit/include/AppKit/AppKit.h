#pragma once

#include "AppKit/NSApplication.h"
#include "AppKit/NSColor.h"
#include "AppKit/NSGeometry.h"
#include "AppKit/NSImage.h"
#include "AppKit/NSView.h"
#include "AppKit/NSWindow.h"
