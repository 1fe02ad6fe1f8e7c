// Windows: wrappers of top-level widgets. Main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include "Foundation/Foundation.h"


class NSWindow;

class NSWindowDelegate {
 public:
  // The window is about to close (the user closed it, or close() was sent).
  virtual void windowWillClose(const NSNotification& notification) = 0;

 protected:
  ~NSWindowDelegate() = default;
};

class NSWindow : public NSObject {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }
  static CFRef<NSWindow*> create();

  void attach(QWidget* widget);
  QWidget* widget() const { return m_widget.data(); }
  // The delegate is borrowed; null removes it.
  void setDelegate(NSWindowDelegate* delegate) { m_delegate = delegate; }
  NSWindowDelegate* delegate() const { return m_delegate; }
  // Shows the window, raises it and gives it the keyboard.
  void makeKeyAndOrderFront(NSObject* sender);
  void close();
  bool isVisible() const;

  // Called by the close filter.
  void willClose();

 protected:
  NSWindow() = default;
  ~NSWindow() override;

 private:
  QPointer<QWidget> m_widget;
  NSWindowDelegate* m_delegate = nullptr;
  QObject* m_closeFilter = nullptr;
};

class NSPanel : public NSWindow {
 public:
  static CFRef<NSPanel*> create();
};
