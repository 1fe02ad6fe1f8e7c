/*
 * Keeps colours as four numbers and fills rectangles with the current one. A DrawingScope installs
 * a painter; while it lives, set() stores the fill and fillRect() paints with both. When the scope
 * ends, painter and fill go back to their earlier values, so nested painting leaves the outer
 * drawing's colour alone.
 */
#include "AppKit/NSColor.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {
QPainter* gPainter = nullptr;
QColor gFill = Qt::black;

// Clamps, then rounds to a whole number from 0 to 255: 0.5 gives 127.5 and so 128, and 1.2 gives
// 255.
int channel(CGFloat value) { return static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0)); }
}  // namespace

CFTypeID NSColor::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("NSColor");
  return id;
}

NSColor::NSColor(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha)
    : m_red(red), m_green(green), m_blue(blue), m_alpha(alpha) {}
NSColor::~NSColor() = default;

NSColor* NSColor::whiteColor() {
  static NSColor* const white = [] {
    auto* made = new NSColor(1, 1, 1, 1);
    made->makeImmortal();
    return made;
  }();
  return white;
}

CFRef<NSColor*> NSColor::colorWithCalibratedRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha) {
  return CFRef<NSColor*>::adopt(new NSColor(red, green, blue, alpha));
}

CFRef<NSColor*> NSColor::colorWithAlphaComponent(CGFloat alpha) const {
  return CFRef<NSColor*>::adopt(new NSColor(m_red, m_green, m_blue, alpha));
}

QColor NSColor::qColor() const { return QColor(channel(m_red), channel(m_green), channel(m_blue), channel(m_alpha)); }

void NSColor::set() const { gFill = qColor(); }

void NSBezierPath::fillRect(NSRect rect) {
  if (!gPainter) return;
  gPainter->fillRect(QRectF(rect.origin.x, rect.origin.y, rect.size.width, rect.size.height), gFill);
}

namespace tw::appkit {
QPainter* currentPainter() { return gPainter; }

// The fill is saved but not reset, so a nested scope starts with the outer one's colour.
DrawingScope::DrawingScope(QPainter& painter) : m_previous(gPainter), m_previousFill(gFill) { gPainter = &painter; }
DrawingScope::~DrawingScope() {
  gPainter = m_previous;
  gFill = m_previousFill;
}
}  // namespace tw::appkit
