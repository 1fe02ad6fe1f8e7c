// The application object: the one NSApplication of the process, its delegate's
// launch and last-window decisions, and NSApplicationMain.
#include "AppKit/NSApplication.h"

#include <QApplication>
#include <memory>

NSApplication* NSApp = nullptr;

CFTypeID NSApplication::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("NSApplication");
  return id;
}

// The shared object is never destroyed, so retain and release on it do nothing.
NSApplication::NSApplication() { makeImmortal(); }

NSApplication* NSApplication::sharedApplication() {
  if (!NSApp) NSApp = new NSApplication;
  return NSApp;
}

void NSApplication::setDelegate(NSApplicationDelegate* delegate) { m_delegate = delegate; }

void NSApplication::terminate(NSObject*) {
  // The flag is kept beside the exit request, because exit has no effect before the event loop
  // runs; NSApplicationMain reads it after launching.
  m_terminated = true;
  ++m_terminateCount;
  if (QCoreApplication::instance()) QCoreApplication::exit(0);
}

void NSApplication::activateIgnoringOtherApps(bool) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->isVisible() && !top->parentWidget()) {
      top->raise();
      top->activateWindow();
    }
  }
}

void NSApplication::finishLaunching() {
  if (!m_delegate) return;
  // After the last window closes, the delegate decides whether the application ends.
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  // The flag keeps a second finishLaunching from connecting again, which would ask the delegate
  // twice about one closed window. Qt's own quitting is turned off so that the delegate's answer
  // decides.
  if (app && !m_watchesLastWindow) {
    m_watchesLastWindow = true;
    app->setQuitOnLastWindowClosed(false);
    QObject::connect(app, &QGuiApplication::lastWindowClosed, app, [this] {
      if (m_delegate && m_delegate->applicationShouldTerminateAfterLastWindowClosed(this)) terminate(this);
    });
  }
  const NSNotification notification("NSApplicationDidFinishLaunchingNotification", this, nullptr);
  m_delegate->applicationDidFinishLaunching(notification);
}

int NSApplicationMain(int argc, char* argv[]) {
  static int args = argc;  // QApplication keeps a reference to the count
  QApplication app(args, argv);
  auto nib = tw::appkit::loadMainInterface();
  if (!nib) return 1;
  NSApplication* application = NSApplication::sharedApplication();
  application->finishLaunching();
  // A delegate that terminates during launch ends the program here with status 0; exec would start
  // a fresh loop and wait.
  if (application->isTerminated()) return 0;
  const int status = QApplication::exec();
  // Cleared before the interface is released, so a last-window signal during that release finds no
  // delegate to ask.
  application->setDelegate(nullptr);
  nib.reset();
  return status;
}
