// Views: thin wrappers of Qt widgets. A view borrows its widget (the widget tree
// owns it) unless it made the widget itself without a parent. Everything here is
// used on the main (GUI) thread.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>

#include "AppKit/NSGeometry.h"
#include "Foundation/Foundation.h"


class QAbstractButton;
class NSImage;
class NSWindow;

class NSView : public NSObject {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }

  // Wraps an existing widget.
  void attach(QWidget* widget);
  QWidget* widget() const { return m_widget.data(); }

  void setHidden(bool hidden);
  bool isHidden() const;
  // The window the view lies in, or null.
  NSWindow* window() const;
  // Redraws the view at once, before returning.
  void display();
  NSRect bounds() const;
  NSRect frame() const;
  // Sent once after the view was loaded from an interface file.
  virtual void awakeFromNib() {}
  // Draws the view; `dirtyRect` is the part that needs it.
  virtual void drawRect(NSRect dirtyRect);

 protected:
  NSView() = default;
  ~NSView() override;
  // For views that make their own widget: the view owns it while it has no parent.
  void adopt(QWidget* widget);

 private:
  QPointer<QWidget> m_widget;
  bool m_ownsWidget = false;
};

class NSControl : public NSView {
 public:
  void setEnabled(bool enabled);
  bool isEnabled() const;
  virtual void setStringValue(const std::string& value);
  virtual std::string stringValue() const;
};

// A push button. Its action is sent with the button as sender when it is clicked,
// or when its key equivalent is typed in its window while it is shown and enabled.
class NSButton : public NSControl {
 public:
  static CFRef<NSButton*> create();  // an empty wrapper for attach()
  void setTitle(const std::string& title);
  std::string title() const;
  // "\r" is the Return (and Enter) key; "" removes the equivalent.
  void setKeyEquivalent(const std::string& key);
  const std::string& keyEquivalent() const { return m_keyEquivalent; }
  void setAction(std::function<void(NSObject* sender)> action);
  // Acts as if the user clicked the button (nothing when hidden or disabled).
  void performClick(NSObject* sender);

  void setStringValue(const std::string& value) override { setTitle(value); }
  std::string stringValue() const override { return title(); }

  // The button clicked by a key typed in `window`, if any (for the key filter).
  static NSButton* buttonForKey(QWidget* window, const std::string& key);

 protected:
  ~NSButton() override;

 private:
  QAbstractButton* button() const;
  std::string m_keyEquivalent;
  std::function<void(NSObject*)> m_action;
  bool m_connected = false;
};

// A line of text (a label).
class NSTextField : public NSControl {
 public:
  static CFRef<NSTextField*> create();
  void setStringValue(const std::string& value) override;
  std::string stringValue() const override;
};

// A read-only text area.
class NSTextView : public NSView {
 public:
  static CFRef<NSTextView*> create();
  void setString(const std::string& text);
  std::string string() const;
};

class NSImageView : public NSView {
 public:
  static CFRef<NSImageView*> create();
  // Shows the image scaled into the view (aspect kept); null shows none. The view
  // keeps its own reference.
  void setImage(NSImage* image);
  NSImage* image() const { return m_image.get(); }

 private:
  CFRef<NSImage*> m_image;
};

class NSProgressIndicator : public NSView {
 public:
  static CFRef<NSProgressIndicator*> create();
  // An indeterminate bar: moving while animating, empty otherwise.
  void startAnimation(NSObject* sender);
  void stopAnimation(NSObject* sender);
  bool isAnimating() const { return m_animating; }

 private:
  bool m_animating = false;
};

// A framed box with a title. Subclasses override drawRect and call the base to
// draw the frame and title over what they drew first.
class NSBox : public NSView {
 public:
  static CFRef<NSBox*> create();
  // Makes the box's own widget with `frame` as geometry; returns the box.
  NSBox* initWithFrame(NSRect frame);
  void drawRect(NSRect dirtyRect) override;
  // Makes the widget that stands for this box in a widget tree (used by the loader).
  QWidget* makeWidget(QWidget* parent);
};

namespace tw::appkit {
// The wrapper of a widget, or null.
NSObject* objectForWidget(const QWidget* widget);
}  // namespace tw::appkit
