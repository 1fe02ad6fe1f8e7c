/*
 * Tints the area behind a standard box. Colour and opacity are stored apart and combined at each
 * draw, so either can change alone.
 */
#include "qvBox.h"

namespace {
const bool registered = tw::appkit::registerClass("qvBox", [] { return static_cast<NSObject*>(new qvBox); });
}  // namespace

qvBox* qvBox::initWithFrame(NSRect frame) {
  if (NSBox::initWithFrame(frame)) {
    setBackgroundColor(NSColor::whiteColor());
    setOpacity(0.7f);
    return this;
  }
  return nullptr;
}

void qvBox::awakeFromNib() {
  setBackgroundColor(NSColor::whiteColor());
  setOpacity(0.7f);
}

void qvBox::setOpacity(float opacity) { mOpacity = opacity; }

void qvBox::setBackgroundColor(NSColor* color) {
  // Retaining first matters when the same colour is set again: releasing first could destroy the
  // object about to be stored.
  if (color) color->retain();
  if (mBackgroundColor) mBackgroundColor->release();
  mBackgroundColor = color;
}

void qvBox::drawRect(NSRect dirtyRect) {
  if (mBackgroundColor) {
    CFRef<NSColor*> color = mBackgroundColor->colorWithAlphaComponent(static_cast<CGFloat>(mOpacity));
    color->set();
    NSBezierPath::fillRect(bounds());
  }
  NSBox::drawRect(dirtyRect);
}

qvBox::~qvBox() {
  if (mBackgroundColor) mBackgroundColor->release();
}
