// Points, sizes and rectangles, in a view's own coordinates (origin at its top left).
#pragma once

using CGFloat = double;

struct NSPoint {
  CGFloat x = 0;
  CGFloat y = 0;
};
struct NSSize {
  CGFloat width = 0;
  CGFloat height = 0;
};
struct NSRect {
  NSPoint origin;
  NSSize size;
  bool operator==(const NSRect& other) const {
    return origin.x == other.origin.x && origin.y == other.origin.y && size.width == other.size.width &&
           size.height == other.size.height;
  }
};

inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h) { return NSRect{{x, y}, {w, h}}; }
