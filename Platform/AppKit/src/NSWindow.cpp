/*
 * Ties a window object to a Qt widget. Requests to show, raise or close go straight to the widget,
 * and a close event comes back through an event filter that tells the delegate. Until attach has
 * supplied a widget, those requests do nothing and the window counts as not visible.
 */
#include "AppKit/NSWindow.h"

#include <QEvent>
#include <QWidget>

#include "AppKitInternal.h"

namespace {

// Tells the window wrapper that its widget is closing.
class CloseFilter : public QObject {
 public:
  explicit CloseFilter(NSWindow* window) : m_window(window) {}
  void forget() { m_window = nullptr; }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Close && m_window) m_window->willClose();
    // False lets the event travel on to the widget. The delegate therefore hears of a close before
    // the widget handles it, even if the widget then refuses to close.
    return false;
  }

 private:
  NSWindow* m_window;
};

}  // namespace

CFTypeID NSWindow::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("NSWindow");
  return id;
}

CFRef<NSWindow*> NSWindow::create() { return CFRef<NSWindow*>::adopt(new NSWindow); }
CFRef<NSPanel*> NSPanel::create() { return CFRef<NSPanel*>::adopt(new NSPanel); }

NSWindow::~NSWindow() {
  if (m_widget) {
    tw::appkit::setObjectForWidget(m_widget, nullptr);
    if (auto* filter = dynamic_cast<CloseFilter*>(m_closeFilter)) {
      filter->forget();
      m_widget->removeEventFilter(filter);
      delete filter;
    }
  }
}

void NSWindow::attach(QWidget* widget) {
  m_widget = widget;
  if (!widget) return;
  tw::appkit::setObjectForWidget(widget, this);
  auto* filter = new CloseFilter(this);
  // The widget owns the filter, so the filter goes with it if the widget is destroyed first.
  filter->setParent(widget);
  widget->installEventFilter(filter);
  m_closeFilter = filter;
}

void NSWindow::makeKeyAndOrderFront(NSObject*) {
  if (!m_widget) return;
  m_widget->show();
  m_widget->raise();
  m_widget->activateWindow();
}

void NSWindow::close() {
  if (m_widget) m_widget->close();
}

bool NSWindow::isVisible() const { return m_widget && m_widget->isVisible(); }

void NSWindow::willClose() {
  if (!m_delegate) return;
  const NSNotification notification("NSWindowWillCloseNotification", this, nullptr);
  m_delegate->windowWillClose(notification);
}
