// The application: its main, its delegate, termination, the critical alert sheet
// and the loading of the main interface file.
//
// The main interface file is the resource "MainMenu.ui" of the main bundle, a Qt
// Designer file loaded at run time. Its top-level widget is the window and names,
// in the dynamic property "nsOwnerClass", the class of the object that owns the
// interface (created with the factory registered under that name); the owner is
// made the application's delegate when it is one. Widgets become AppKit views by
// their Qt class (QPushButton: NSButton, QLabel: NSTextField, QTextEdit:
// NSTextView, QProgressBar: NSProgressIndicator, QGroupBox: NSBox), or by the
// registered class named in their property "nsClass" or as their custom widget
// class. The owner's outlets are connected by object name; a button's property
// "nsAction" names the owner's action that it sends, and "nsTarget" = "NSApp"
// sends it to the application instead (only "terminate:"). A widget whose property
// "nsKeepsPlaceWhenHidden" is true keeps its place in its layout while hidden, as
// an AppKit view keeps its frame. In the main interface file, the window's
// "nsDesktopFileName" is the application's desktop entry (without ".desktop") and
// its window icon becomes the application's.
//
// Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppKit/NSWindow.h"
#include "Foundation/Foundation.h"

class NSApplication;
class NSView;

class NSApplicationDelegate {
 public:
  virtual void applicationDidFinishLaunching(const NSNotification& notification) = 0;
  virtual bool applicationShouldTerminateAfterLastWindowClosed(NSApplication* sender) = 0;

 protected:
  ~NSApplicationDelegate() = default;
};

// What the loader needs of the object that owns an interface file.
class NSNibOwner {
 public:
  // Connects the outlet `name`; false when the owner has no such outlet or the
  // object is of the wrong kind.
  virtual bool setOutlet(const std::string& name, NSObject* object) = 0;
  // The action named by a selector ("performAction:"), or an empty function.
  virtual std::function<void(NSObject* sender)> actionForSelector(const std::string& selector) = 0;
  // The outlets still unconnected after loading (then the load fails).
  virtual std::vector<std::string> unconnectedOutlets() const = 0;
  virtual void awakeFromNib() {}

 protected:
  ~NSNibOwner() = default;
};

class NSApplication : public NSObject {
 public:
  static CFTypeID typeIDStatic();
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }
  static NSApplication* sharedApplication();

  // Borrowed; null removes it.
  void setDelegate(NSApplicationDelegate* delegate);
  NSApplicationDelegate* delegate() const { return m_delegate; }
  // Ends the application: the event loop ends and NSApplicationMain returns 0.
  void terminate(NSObject* sender);
  bool isTerminated() const { return m_terminated; }
  // How many times terminate: was sent (tests count it).
  int terminateCount() const { return m_terminateCount; }
  void activateIgnoringOtherApps(bool flag);
  // Sends applicationDidFinishLaunching: to the delegate.
  void finishLaunching();

 private:
  NSApplication();
  NSApplicationDelegate* m_delegate = nullptr;
  bool m_terminated = false;
  int m_terminateCount = 0;
  bool m_watchesLastWindow = false;
};

// The shared application (null before its first use).
extern NSApplication* NSApp;

// Makes a QApplication, loads the main interface file, finishes launching and runs
// the event loop; the exit status (1, reason on standard error, when the interface
// cannot be loaded).
int NSApplicationMain(int argc, char* argv[]);

inline constexpr int NSAlertDefaultReturn = 1;
inline constexpr int NSAlertAlternateReturn = 0;
inline constexpr int NSAlertOtherReturn = -1;

using NSSheetEndHandler = std::function<void(NSWindow* sheet, int returnCode, void* contextInfo)>;

// Shows a critical alert as a sheet over `docWindow` (modal to that window only)
// and returns at once. When a button is pressed the sheet closes and didEnd runs
// with NSAlertDefaultReturn, NSAlertAlternateReturn or NSAlertOtherReturn, then
// didDismiss. Buttons with empty titles are left out; an empty default title gives
// "OK". The sheet shows the caution sign, the title as its main text (and window
// title) and the message below it, as given (no format arguments).
void NSBeginCriticalAlertSheet(const std::string& title, const std::string& defaultButton,
                               const std::string& alternateButton, const std::string& otherButton,
                               NSWindow* docWindow, NSObject* modalDelegate, NSSheetEndHandler didEnd,
                               NSSheetEndHandler didDismiss, void* contextInfo, const std::string& message);

namespace tw::appkit {

using ObjectFactory = std::function<NSObject*()>;
// Registers the class `name` for interface files; true (for use in a static initialiser).
bool registerClass(const std::string& name, ObjectFactory factory);

// A loaded interface file: its widgets, the views and owner made for them.
class Nib {
 public:
  Nib() = default;
  Nib(const Nib&) = delete;
  Nib& operator=(const Nib&) = delete;
  ~Nib();
  // Loads the file; false with the reason in *error.
  bool load(const std::string& path, std::string* error);
  QWidget* topLevel() const { return m_topLevel; }
  NSObject* owner() const { return m_owner; }
  NSWindow* window() const { return m_window; }
  // The wrapper of the widget named `name`, or null.
  NSObject* objectNamed(const std::string& name) const;

 private:
  QWidget* m_topLevel = nullptr;
  NSObject* m_owner = nullptr;
  NSWindow* m_window = nullptr;
  std::map<std::string, NSObject*> m_objects;
  std::vector<NSObject*> m_unnamed;
};

// Loads the main bundle's "MainMenu.ui" and sets the application up as
// NSApplicationMain does (delegate, desktop entry name, window icon), without
// running the event loop (tests run it themselves). Null, with the reason on
// standard error, on failure.
std::unique_ptr<Nib> loadMainInterface();

// The sheet now shown over `window`, or null.
QWidget* currentSheet(NSWindow* window);

}  // namespace tw::appkit
