// A framed box that paints a translucent background colour (white at opacity
// 0.7) under the box's ordinary frame and title. Main thread only.
#pragma once

#include "AppKit/AppKit.h"

class qvBox : public NSBox {
 public:
  qvBox() = default;

  // Base initialisation with the frame, then the default colour and opacity.
  qvBox* initWithFrame(NSRect frame);
  // When loaded from an interface file: the default colour and opacity,
  // replacing whatever was set before.
  void awakeFromNib() override;
  // Alpha given to the background colour when drawing; not clamped. No redraw.
  void setOpacity(float opacity);
  // Keeps its own reference to the colour (taken before the old one is given up).
  // No redraw.
  void setBackgroundColor(NSColor* color);
  // Fills the whole bounds with the colour at the opacity, blending over what lies
  // beneath, then draws the box as usual over it.
  void drawRect(NSRect dirtyRect) override;

  float opacity() const { return mOpacity; }
  NSColor* backgroundColor() const { return mBackgroundColor; }

 protected:
  ~qvBox() override;

 private:
  float mOpacity = 0;
  NSColor* mBackgroundColor = nullptr;
};
