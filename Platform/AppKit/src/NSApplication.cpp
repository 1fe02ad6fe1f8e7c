#include "AppKit/NSApplication.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QUiLoader>
#include <cstdio>
#include <memory>

#include "AppKit/NSView.h"
#include "AppKitInternal.h"

NSApplication* NSApp = nullptr;

namespace {

template <typename T>
NSObject* makeWrapper() {
  return T::create().release();
}

// The classes an interface file can name: AppKit's own, and those registered.
std::map<std::string, tw::appkit::ObjectFactory>& registry() {
  static std::map<std::string, tw::appkit::ObjectFactory> classes{
      {"NSButton", makeWrapper<NSButton>},
      {"NSTextField", makeWrapper<NSTextField>},
      {"NSTextView", makeWrapper<NSTextView>},
      {"NSImageView", makeWrapper<NSImageView>},
      {"NSProgressIndicator", makeWrapper<NSProgressIndicator>},
      {"NSWindow", makeWrapper<NSWindow>},
      {"NSPanel", makeWrapper<NSPanel>},
  };
  return classes;
}

NSObject* makeObject(const std::string& name) {
  const auto found = registry().find(name);
  return found == registry().end() ? nullptr : found->second();
}

constexpr const char* kSheetProperty = "_tarnwick_sheet_of";

}  // namespace

// ---- NSApplication ----

CFTypeID NSApplication::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("NSApplication");
  return id;
}

NSApplication::NSApplication() { makeImmortal(); }

NSApplication* NSApplication::sharedApplication() {
  if (!NSApp) NSApp = new NSApplication;
  return NSApp;
}

void NSApplication::setDelegate(NSApplicationDelegate* delegate) { m_delegate = delegate; }

void NSApplication::terminate(NSObject*) {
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

// ---- the critical alert sheet ----

void NSBeginCriticalAlertSheet(const std::string& title, const std::string& defaultButton,
                               const std::string& alternateButton, const std::string& otherButton,
                               NSWindow* docWindow, NSObject*, NSSheetEndHandler didEnd, NSSheetEndHandler didDismiss,
                               void* contextInfo, const std::string& message) {
  QWidget* parent = docWindow ? docWindow->widget() : nullptr;
  // The title is the alert's main text, in the sheet itself (a window manager may show
  // no title on a dialog), and the message its informative text below. A critical
  // alert shows the caution sign, as it does where sheets come from; an error cross
  // would say that something already went wrong.
  auto* box = new QMessageBox(parent);
  box->setIcon(QMessageBox::Warning);
  box->setWindowTitle(QString::fromStdString(title));
  box->setText(QString::fromStdString(title));
  box->setInformativeText(QString::fromStdString(message));
  box->setTextFormat(Qt::PlainText);
  // The title stands out over the message, and the message gets room for a few words a
  // line rather than a narrow column.
  if (auto* titleLabel = box->findChild<QLabel*>("qt_msgbox_label")) {
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
  }
  if (auto* messageLabel = box->findChild<QLabel*>("qt_msgbox_informativelabel")) {
    messageLabel->setMinimumWidth(messageLabel->fontMetrics().averageCharWidth() * 44);
  }
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  box->setProperty(kSheetProperty, QVariant::fromValue(static_cast<void*>(docWindow)));
  QPushButton* defaultB =
      box->addButton(QString::fromStdString(defaultButton.empty() ? "OK" : defaultButton), QMessageBox::AcceptRole);
  QPushButton* alternateB =
      alternateButton.empty() ? nullptr
                              : box->addButton(QString::fromStdString(alternateButton), QMessageBox::RejectRole);
  QPushButton* otherB =
      otherButton.empty() ? nullptr : box->addButton(QString::fromStdString(otherButton), QMessageBox::ActionRole);
  box->setDefaultButton(defaultB);
  box->setEscapeButton(alternateB ? alternateB : defaultB);

  CFRef<NSPanel*> sheet = NSPanel::create();
  sheet->attach(box);
  QObject::connect(box, &QMessageBox::finished, box,
                   [box, defaultB, alternateB, otherB, sheet, didEnd, didDismiss, contextInfo](int) {
                     QAbstractButton* clicked = box->clickedButton();
                     int code = NSAlertAlternateReturn;
                     if (clicked == defaultB) code = NSAlertDefaultReturn;
                     if (otherB && clicked == otherB) code = NSAlertOtherReturn;
                     if (alternateB && clicked == alternateB) code = NSAlertAlternateReturn;
                     box->setProperty(kSheetProperty, QVariant());
                     if (didEnd) didEnd(sheet.get(), code, contextInfo);
                     if (didDismiss) didDismiss(sheet.get(), code, contextInfo);
                   });
  box->open();
}

namespace tw::appkit {

QWidget* currentSheet(NSWindow* window) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(top);
    if (box && box->isVisible() && box->property(kSheetProperty).value<void*>() == static_cast<void*>(window)) {
      return box;
    }
  }
  return nullptr;
}

bool registerClass(const std::string& name, ObjectFactory factory) {
  registry()[name] = std::move(factory);
  return true;
}

// ---- the interface loader ----

namespace {

// Makes the boxes of registered classes (subclasses of NSBox) while Qt's loader
// builds the widget tree.
class Loader : public QUiLoader {
 public:
  std::map<QWidget*, NSObject*> made;
  std::string error;

  QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override {
    const std::string cls = className.toStdString();
    if (registry().contains(cls)) {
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
  if (view) view->attach(widget);
  return view;
}

}  // namespace

NSObject* Nib::objectNamed(const std::string& name) const {
  if (m_window && m_topLevel && m_topLevel->objectName().toStdString() == name) return m_window;
  const auto found = m_objects.find(name);
  return found == m_objects.end() ? nullptr : found->second;
}

Nib::~Nib() {
  for (auto& [name, object] : m_objects) object->release();
  for (NSObject* object : m_unnamed) object->release();
  delete m_topLevel;
  if (m_window) m_window->release();
  if (m_owner) m_owner->release();
}

bool Nib::load(const std::string& path, std::string* error) {
  const auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return false;
  };
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return fail(file.errorString().toStdString());
  Loader loader;
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos) loader.setWorkingDirectory(QDir(QString::fromStdString(path.substr(0, slash))));
  m_topLevel = loader.load(&file, nullptr);
  if (!m_topLevel) {
    for (auto& [widget, object] : loader.made) object->release();
    return fail(loader.error.empty() ? loader.errorString().toStdString() : loader.error);
  }
  if (!loader.error.empty()) return fail(loader.error);

  // Wrappers, in the order of the widget tree.
  std::vector<NSObject*> inOrder;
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
    if (const auto found = loader.made.find(widget); found != loader.made.end()) {
      object = found->second;
    } else {
      const std::string name = widget->objectName().toStdString();
      if (name.empty() || name.starts_with("qt_")) continue;
      object = wrapperFor(widget, widget == m_topLevel);
    }
    if (!object) continue;
    inOrder.push_back(object);
    const std::string name = widget->objectName().toStdString();
    if (widget == m_topLevel) m_window = dynamic_cast<NSWindow*>(object);
    if (object == m_window) continue;  // kept apart, released last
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
    if (!owner) return fail("no owner class " + cls + " is registered");
    const std::string windowName = m_topLevel->objectName().toStdString();
    if (!owner->setOutlet(windowName, m_window)) return fail("outlet " + windowName + " is of the wrong kind");
    for (const auto& [name, object] : m_objects) {
      if (!owner->setOutlet(name, object)) return fail("outlet " + name + " is of the wrong kind");
    }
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
    if (button->widget()->property("nsTarget").toString() == "NSApp") {
      if (selector != "terminate:") return fail("the application has no action " + selector);
      button->setAction([](NSObject* sender) { NSApplication::sharedApplication()->terminate(sender); });
      continue;
    }
    auto handler = owner ? owner->actionForSelector(selector) : nullptr;
    if (!handler) return fail("button " + name + " sends the unknown action " + selector);
    button->setAction(std::move(handler));
  }
  for (NSObject* object : inOrder) {
    if (auto* view = dynamic_cast<NSView*>(object)) view->awakeFromNib();
  }
  if (owner) owner->awakeFromNib();
  if (auto* delegate = dynamic_cast<NSApplicationDelegate*>(m_owner)) {
    NSApplication::sharedApplication()->setDelegate(delegate);
  }
  return true;
}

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

int NSApplicationMain(int argc, char* argv[]) {
  static int args = argc;  // QApplication keeps a reference to the count
  QApplication app(args, argv);
  auto nib = tw::appkit::loadMainInterface();
  if (!nib) return 1;
  NSApplication* application = NSApplication::sharedApplication();
  application->finishLaunching();
  if (application->isTerminated()) return 0;
  const int status = QApplication::exec();
  application->setDelegate(nullptr);
  nib.reset();
  return status;
}
