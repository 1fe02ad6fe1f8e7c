// Colours and filling, drawn through the current graphics context: the painter of
// the view whose drawRect is running.
#pragma once

#include <QColor>

#include "AppKit/NSGeometry.h"
#include "Foundation/Foundation.h"

class QPainter;

class NSColor : public NSObject {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }

  // A shared constant, never destroyed (retain and release do nothing).
  static NSColor* whiteColor();
  // A new colour (the caller owns it).
  static CFRef<NSColor*> colorWithCalibratedRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
  // A new colour like this one with `alpha` as its alpha component (not clamped
  // here; drawing clamps it to 0…1).
  CFRef<NSColor*> colorWithAlphaComponent(CGFloat alpha) const;
  CGFloat alphaComponent() const { return m_alpha; }
  // Makes this the fill colour of the current graphics context.
  void set() const;
  // The colour as drawn (alpha clamped).
  QColor qColor() const;

 protected:
  NSColor(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
  ~NSColor() override;

 private:
  CGFloat m_red, m_green, m_blue, m_alpha;
};

class NSBezierPath {
 public:
  // Fills the rectangle with the current fill colour, blending over what is there.
  static void fillRect(NSRect rect);
};

namespace tw::appkit {
// The painter that drawing goes to while a view draws; null outside drawing.
QPainter* currentPainter();
// Makes `painter` the current graphics context for the life of the object (they nest).
class DrawingScope {
 public:
  explicit DrawingScope(QPainter& painter);
  DrawingScope(const DrawingScope&) = delete;
  DrawingScope& operator=(const DrawingScope&) = delete;
  ~DrawingScope();

 private:
  QPainter* m_previous;
  QColor m_previousFill;
};
}  // namespace tw::appkit
