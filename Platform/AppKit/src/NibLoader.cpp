// The interface loader: reads a Qt Designer .ui file with Qt's loader, wraps its
// widgets in AppKit objects, connects the owner's outlets and actions and wakes
// the objects, as a nib is loaded.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QUiLoader>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AppKit/NSApplication.h"
#include "AppKit/NSView.h"
#include "AppKitInternal.h"

namespace tw::appkit {

namespace {

// Makes the boxes of registered classes (subclasses of NSBox) while Qt's loader
// builds the widget tree.
class Loader : public QUiLoader {
 public:
  // The box behind each widget made here, with the reference from makeObject. Nib::load looks
  // widgets up here so that it does not wrap them a second time.
  std::map<QWidget*, NSObject*> made;
  // Set when createWidget refuses a class; load checks it even if Qt's loader returns a tree.
  std::string error;

  QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override {
    const std::string cls = className.toStdString();
    if (isRegisteredClass(cls)) {
      NSObject* object = makeObject(cls);
      auto* box = dynamic_cast<NSBox*>(object);
      if (!box) {
        error = "class " + cls + " is not a box and cannot be a custom widget";
        if (object) object->release();
        return nullptr;
      }
      QWidget* widget = box->makeWidget(parent);
      widget->setObjectName(name);
      made[widget] = box;
      return widget;
    }
    return QUiLoader::createWidget(className, parent, name);
  }
};

// Returns an object whose reference passes to the caller, or null for a widget that gets no
// wrapper. An nsClass property decides before anything else, even for the top-level widget.
NSObject* wrapperFor(QWidget* widget, bool topLevel) {
  const QVariant nsClass = widget->property("nsClass");
  if (nsClass.isValid()) {
    NSObject* object = makeObject(nsClass.toString().toStdString());
    if (!object) std::fprintf(stderr, "NSApplicationMain: no class %s\n", nsClass.toString().toLocal8Bit().constData());
    if (auto* view = dynamic_cast<NSView*>(object)) {
      view->attach(widget);
    } else if (auto* window = dynamic_cast<NSWindow*>(object)) {
      window->attach(widget);
    }
    return object;
  }
  if (topLevel) {
    NSWindow* window = NSWindow::create().release();
    window->attach(widget);
    return window;
  }
  // Reached only below the top level: a QDialog at the root of the file has already become a plain
  // NSWindow, while one nested in it becomes a panel.
  if (qobject_cast<QDialog*>(widget)) {
    NSPanel* panel = NSPanel::create().release();
    panel->attach(widget);
    return panel;
  }
  NSView* view = nullptr;
  if (qobject_cast<QPushButton*>(widget)) {
    view = NSButton::create().release();
  } else if (qobject_cast<QLabel*>(widget) || qobject_cast<QLineEdit*>(widget)) {
    view = NSTextField::create().release();
  } else if (qobject_cast<QTextEdit*>(widget)) {
    view = NSTextView::create().release();
  } else if (qobject_cast<QProgressBar*>(widget)) {
    view = NSProgressIndicator::create().release();
  } else if (qobject_cast<QGroupBox*>(widget)) {
    view = NSBox::create().release();
  }
  // Other kinds, such as a bare QWidget used as a container, leave view null, and load passes over
  // them.
  if (view) view->attach(widget);
  return view;
}

}  // namespace

// The window is not in m_objects, so its name is compared first. The result is borrowed from the
// nib.
NSObject* Nib::objectNamed(const std::string& name) const {
  if (m_window && m_topLevel && m_topLevel->objectName().toStdString() == name) return m_window;
  const auto found = m_objects.find(name);
  return found == m_objects.end() ? nullptr : found->second;
}

// The wrappers go first, while the widgets they are attached to still exist; then the widget tree,
// the window and the owner.
Nib::~Nib() {
  for (auto& [name, object] : m_objects) object->release();
  for (NSObject* object : m_unnamed) object->release();
  delete m_topLevel;
  if (m_window) m_window->release();
  if (m_owner) m_owner->release();
}

// Builds the widgets, wraps them, connects outlets, then actions, and wakes the objects last, so
// that awakeFromNib finds everything connected. Once the wrappers are recorded in the members, a
// failure leaves them there for the destructor to free.
bool Nib::load(const std::string& path, std::string* error) {
  const auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return false;
  };
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return fail(file.errorString().toStdString());
  Loader loader;
  const auto slash = path.find_last_of('/');
  // Relative paths inside the file are resolved from its own directory: "ui/MainMenu.ui" gives
  // "ui".
  if (slash != std::string::npos) loader.setWorkingDirectory(QDir(QString::fromStdString(path.substr(0, slash))));
  m_topLevel = loader.load(&file, nullptr);
  if (!m_topLevel) {
    // The nib's tables do not hold these boxes yet, so their references are given up here.
    for (auto& [widget, object] : loader.made) object->release();
    return fail(loader.error.empty() ? loader.errorString().toStdString() : loader.error);
  }
  if (!loader.error.empty()) return fail(loader.error);

  // Wrappers, in the order of the widget tree.
  std::vector<NSObject*> inOrder;
  // findChildren leaves out the widget it is called on, so the top level is put in front; m_window
  // is thus set before any other widget is looked at.
  QList<QWidget*> widgets{m_topLevel};
  widgets += m_topLevel->findChildren<QWidget*>();
  for (QWidget* widget : widgets) {
    // A view keeps its place in the layout when hidden, as views do in AppKit, when the
    // file asks for it: the lines around it then do not move between states.
    if (widget->property("nsKeepsPlaceWhenHidden").toBool()) {
      QSizePolicy policy = widget->sizePolicy();
      policy.setRetainSizeWhenHidden(true);
      widget->setSizePolicy(policy);
    }
    NSObject* object = nullptr;
    // Boxes made by the loader are kept even without a name; the name test below applies to the
    // other widgets only.
    if (const auto found = loader.made.find(widget); found != loader.made.end()) {
      object = found->second;
    } else {
      const std::string name = widget->objectName().toStdString();
      // Qt gives its internal children names such as qt_scrollarea_viewport. The top-level widget
      // needs a name too: without one it is skipped here, m_window stays null and the load fails.
      if (name.empty() || name.starts_with("qt_")) continue;
      object = wrapperFor(widget, widget == m_topLevel);
    }
    if (!object) continue;
    inOrder.push_back(object);
    const std::string name = widget->objectName().toStdString();
    if (widget == m_topLevel) m_window = dynamic_cast<NSWindow*>(object);
    if (object == m_window) continue;  // kept apart, released last
    // The first widget in tree order keeps a name. If two buttons are called "ok", the second is
    // still owned and woken, but gets no outlet or action and objectNamed does not find it.
    if (name.empty() || m_objects.contains(name)) {
      m_unnamed.push_back(object);
    } else {
      m_objects[name] = object;
    }
  }
  if (!m_window) return fail("the top-level widget is not a window");

  const QVariant ownerClass = m_topLevel->property("nsOwnerClass");
  NSNibOwner* owner = nullptr;
  if (ownerClass.isValid()) {
    const std::string cls = ownerClass.toString().toStdString();
    m_owner = makeObject(cls);
    owner = dynamic_cast<NSNibOwner*>(m_owner);
    // The cast gives null both for an unregistered class and for one that is not an NSNibOwner. In
    // the second case m_owner still holds the object, and the destructor releases it.
    if (!owner) return fail("no owner class " + cls + " is registered");
    const std::string windowName = m_topLevel->objectName().toStdString();
    if (!owner->setOutlet(windowName, m_window)) return fail("outlet " + windowName + " is of the wrong kind");
    for (const auto& [name, object] : m_objects) {
      if (!owner->setOutlet(name, object)) return fail("outlet " + name + " is of the wrong kind");
    }
    // Asked only after every named object has been offered. Each name brings its own leading
    // space, so missing "status" and "bar" read "no widget for the outlets status bar".
    if (const auto missing = owner->unconnectedOutlets(); !missing.empty()) {
      std::string names;
      for (const auto& name : missing) names += " " + name;
      return fail("no widget for the outlets" + names);
    }
  }
  for (const auto& [name, object] : m_objects) {
    auto* button = dynamic_cast<NSButton*>(object);
    if (!button) continue;
    const QVariant action = button->widget()->property("nsAction");
    if (!action.isValid()) continue;
    const std::string selector = action.toString().toStdString();
    // A button aimed at NSApp bypasses the owner, and terminate: is the one selector accepted for
    // it.
    if (button->widget()->property("nsTarget").toString() == "NSApp") {
      if (selector != "terminate:") return fail("the application has no action " + selector);
      button->setAction([](NSObject* sender) { NSApplication::sharedApplication()->terminate(sender); });
      continue;
    }
    // Without an owner there is nobody to supply a handler, so any other button with an nsAction
    // fails the load.
    auto handler = owner ? owner->actionForSelector(selector) : nullptr;
    if (!handler) return fail("button " + name + " sends the unknown action " + selector);
    button->setAction(std::move(handler));
  }
  // Views wake in tree order and the owner after them, so the owner's awakeFromNib can rely on
  // views that are already awake.
  for (NSObject* object : inOrder) {
    if (auto* view = dynamic_cast<NSView*>(object)) view->awakeFromNib();
  }
  if (owner) owner->awakeFromNib();
  if (auto* delegate = dynamic_cast<NSApplicationDelegate*>(m_owner)) {
    NSApplication::sharedApplication()->setDelegate(delegate);
  }
  return true;
}

// Returns null after one line on standard error when the file is missing or does not load; a
// half-loaded nib is destroyed on the way out.
std::unique_ptr<Nib> loadMainInterface() {
  NSApplication::sharedApplication();
  const auto path = NSBundle::mainBundle()->pathForResource("MainMenu", "ui");
  if (!path) {
    std::fprintf(stderr, "NSApplicationMain: no MainMenu.ui in %s\n", NSBundle::mainBundle()->resourcePath().c_str());
    return nullptr;
  }
  auto nib = std::make_unique<Nib>();
  std::string error;
  if (!nib->load(*path, &error)) {
    std::fprintf(stderr, "NSApplicationMain: cannot load the main interface: %s\n", error.c_str());
    return nullptr;
  }
  // The application's identity for the desktop: its desktop entry (which names the
  // window class and icon that docks and task bars match) and the icon of its windows,
  // sheets included.
  const QVariant desktopFileName = nib->topLevel()->property("nsDesktopFileName");
  if (desktopFileName.isValid()) QGuiApplication::setDesktopFileName(desktopFileName.toString());
  if (!nib->topLevel()->windowIcon().isNull() && qobject_cast<QApplication*>(QCoreApplication::instance())) {
    QApplication::setWindowIcon(nib->topLevel()->windowIcon());
  }
  return nib;
}

}  // namespace tw::appkit
