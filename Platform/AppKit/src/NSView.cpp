/*
 * Forwards view calls to Qt widgets and brings Qt's painting and key events back to the wrappers.
 * A view holds its widget through a QPointer, which turns null when Qt deletes the widget, and the
 * widget holds its wrapper in a dynamic property. A box paints from paintEvent through a
 * DrawingScope into drawRect. A typed key goes from the application's event filter to buttonForKey
 * and performClick, and so reaches the action by the same clicked signal as the mouse.
 */
#include "AppKit/NSView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionGroupBox>
#include <QTextEdit>
#include <algorithm>
#include <vector>

#include "AppKit/NSColor.h"
#include "AppKit/NSImage.h"
#include "AppKit/NSWindow.h"
#include "AppKitInternal.h"

namespace tw::appkit {

constexpr const char* kObjectProperty = "_tarnwick_nsobject";

void setObjectForWidget(QWidget* widget, NSObject* object) {
  // The pointer is stored as an NSObject pointer and must be read back as one, since void* keeps
  // no type. A widget without the property reads as null.
  widget->setProperty(kObjectProperty, QVariant::fromValue(static_cast<void*>(object)));
}

NSObject* objectForWidget(const QWidget* widget) {
  if (!widget) return nullptr;
  return static_cast<NSObject*>(widget->property(kObjectProperty).value<void*>());
}

void BoxWidget::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  // Declared after the painter so that it is destroyed first: the global pointer is restored
  // before this painter goes away.
  DrawingScope scope(painter);
  const QRect dirty = event->rect();
  // The owner is null once the box object has died before its widget; then nothing is drawn, the
  // frame included.
  if (m_owner) {
    m_owner->drawRect(NSMakeRect(dirty.x(), dirty.y(), dirty.width(), dirty.height()));
  }
}

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Types the key equivalents of shown, enabled buttons in their windows.
class KeyEquivalentFilter : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The filter sits on the application and so sees events of other objects too, such as the
    // native window that gets a key before its widget does. Those pass through.
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Enter on the keypad carries the keypad modifier, so that one is ignored. With any other
    // modifier, Shift included, the key passes on.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    const bool isReturn = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    const std::string text = isReturn ? std::string(1, '\r') : key->text().toStdString();
    if (text.empty()) return false;
    NSButton* button = NSButton::buttonForKey(static_cast<QWidget*>(watched)->window(), text);
    if (!button) return false;
    button->performClick(button);
    // Stops the event, so the focused widget does not handle the same key as well.
    return true;
  }
};

std::vector<NSButton*>& buttonsWithKeys() {
  static std::vector<NSButton*> buttons;
  return buttons;
}

void installKeyFilter() {
  static QObject* filter = nullptr;
  // One filter serves the process. Without an application nothing is recorded, so the next
  // setKeyEquivalent tries again.
  if (filter || !qApp) return;
  filter = new KeyEquivalentFilter;
  filter->setParent(qApp);
  qApp->installEventFilter(filter);
}

}  // namespace
}  // namespace tw::appkit

using tw::appkit::qs;

// ---- NSView ----

CFTypeID NSView::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("NSView");
  return id;
}

NSView::~NSView() {
  // The widget may outlive the view, so both ways back to this object, the box's owner and the
  // property, are cut first. The cast is dynamic_cast because BoxWidget has no Q_OBJECT, which
  // qobject_cast needs.
  if (auto* box = dynamic_cast<tw::appkit::BoxWidget*>(m_widget.data())) box->forget();
  if (m_widget) tw::appkit::setObjectForWidget(m_widget, nullptr);
  // A widget that has gained a parent since adopt() is left for that parent to delete.
  if (m_ownsWidget && m_widget && !m_widget->parent()) delete m_widget.data();
}

void NSView::attach(QWidget* widget) {
  m_widget = widget;
  if (widget) tw::appkit::setObjectForWidget(widget, this);
}

void NSView::adopt(QWidget* widget) {
  attach(widget);
  m_ownsWidget = true;
}

void NSView::setHidden(bool hidden) {
  if (m_widget) m_widget->setHidden(hidden);
}

// A view without a widget counts as hidden. Otherwise this is the widget's own state: a child that
// was not hidden itself reports false even while its window is not shown.
bool NSView::isHidden() const { return !m_widget || m_widget->isHidden(); }

NSWindow* NSView::window() const {
  if (!m_widget) return nullptr;
  // Null also when the top-level widget has no wrapper or its wrapper is not an NSWindow.
  return dynamic_cast<NSWindow*>(tw::appkit::objectForWidget(m_widget->window()));
}

void NSView::display() {
  if (m_widget) m_widget->repaint();
}

NSRect NSView::bounds() const {
  if (!m_widget) return {};
  return NSMakeRect(0, 0, m_widget->width(), m_widget->height());
}

NSRect NSView::frame() const {
  if (!m_widget) return {};
  // Relative to the parent widget, whereas bounds() starts at 0, 0.
  const QRect g = m_widget->geometry();
  return NSMakeRect(g.x(), g.y(), g.width(), g.height());
}

void NSView::drawRect(NSRect) {}

// ---- NSControl ----

void NSControl::setEnabled(bool enabled) {
  if (widget()) widget()->setEnabled(enabled);
}
bool NSControl::isEnabled() const { return widget() && widget()->isEnabled(); }
void NSControl::setStringValue(const std::string&) {}
std::string NSControl::stringValue() const { return {}; }

// ---- NSButton ----

CFRef<NSButton*> NSButton::create() { return CFRef<NSButton*>::adopt(new NSButton); }

// The key list holds plain pointers, so a dying button must leave it before the next key is looked
// up.
NSButton::~NSButton() { std::erase(tw::appkit::buttonsWithKeys(), this); }

QAbstractButton* NSButton::button() const { return qobject_cast<QAbstractButton*>(widget()); }

void NSButton::setTitle(const std::string& title) {
  if (auto* b = button()) b->setText(qs(title));
}
std::string NSButton::title() const { return button() ? button()->text().toStdString() : std::string(); }

void NSButton::setKeyEquivalent(const std::string& key) {
  m_keyEquivalent = key;
  auto& buttons = tw::appkit::buttonsWithKeys();
  // Removing first keeps a button from being listed twice. It also moves the button to the end,
  // which matters when two share a key, as buttonForKey takes the first match.
  std::erase(buttons, this);
  if (!key.empty()) {
    buttons.push_back(this);
    tw::appkit::installKeyFilter();
  }
  // Return is shown as the default button's look.
  if (auto* push = qobject_cast<QPushButton*>(widget())) push->setDefault(key == "\r");
}

void NSButton::setAction(std::function<void(NSObject* sender)> action) {
  m_action = std::move(action);
  // Connected once, and the action is looked up at click time, so a later setAction replaces the
  // old one instead of adding to it. The widget must be attached before this call, or no
  // connection is made.
  if (!m_connected && button()) {
    m_connected = true;
    QObject::connect(button(), &QAbstractButton::clicked, button(), [this] {
      if (m_action) m_action(this);
    });
  }
}

void NSButton::performClick(NSObject*) {
  QAbstractButton* b = button();
  // isVisibleTo asks whether the button would show if its window did, so a click also works while
  // the window itself is not shown.
  if (!b || !b->isEnabled() || !b->isVisibleTo(b->window())) return;
  b->click();
}

NSButton* NSButton::buttonForKey(QWidget* window, const std::string& key) {
  for (NSButton* candidate : tw::appkit::buttonsWithKeys()) {
    QAbstractButton* b = candidate->button();
    if (b && candidate->m_keyEquivalent == key && b->window() == window && b->isEnabled() &&
        b->isVisibleTo(window)) {
      return candidate;
    }
  }
  return nullptr;
}

// ---- NSTextField ----

CFRef<NSTextField*> NSTextField::create() { return CFRef<NSTextField*>::adopt(new NSTextField); }

void NSTextField::setStringValue(const std::string& value) {
  if (auto* label = qobject_cast<QLabel*>(widget())) label->setText(qs(value));
  if (auto* line = qobject_cast<QLineEdit*>(widget())) line->setText(qs(value));
}

std::string NSTextField::stringValue() const {
  if (auto* label = qobject_cast<QLabel*>(widget())) return label->text().toStdString();
  if (auto* line = qobject_cast<QLineEdit*>(widget())) return line->text().toStdString();
  return {};
}

// ---- NSTextView ----

CFRef<NSTextView*> NSTextView::create() { return CFRef<NSTextView*>::adopt(new NSTextView); }

void NSTextView::setString(const std::string& text) {
  if (auto* edit = qobject_cast<QTextEdit*>(widget())) edit->setPlainText(qs(text));
  if (auto* plain = qobject_cast<QPlainTextEdit*>(widget())) plain->setPlainText(qs(text));
}

std::string NSTextView::string() const {
  if (auto* edit = qobject_cast<QTextEdit*>(widget())) return edit->toPlainText().toStdString();
  if (auto* plain = qobject_cast<QPlainTextEdit*>(widget())) return plain->toPlainText().toStdString();
  return {};
}

// ---- NSImageView ----

CFRef<NSImageView*> NSImageView::create() { return CFRef<NSImageView*>::adopt(new NSImageView); }

void NSImageView::setImage(NSImage* image) {
  // Kept before the widget is checked, so image() returns it even when there is no label to show
  // it.
  m_image = CFRef<NSImage*>::retain(image);
  auto* label = qobject_cast<QLabel*>(widget());
  if (!label) return;
  if (!image) {
    label->clear();
    return;
  }
  QImage shown = image->qImage();
  const QSize room = label->size();
  // Images are shrunk but not enlarged: 400 by 200 in a 100 by 100 label becomes 100 by 50, while
  // 50 by 50 stays as it is. A label with no size yet gets the full image.
  if (room.width() > 0 && room.height() > 0 && (shown.width() > room.width() || shown.height() > room.height())) {
    shown = shown.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  label->setAlignment(Qt::AlignCenter);
  label->setPixmap(QPixmap::fromImage(shown));
}

// ---- NSProgressIndicator ----

CFRef<NSProgressIndicator*> NSProgressIndicator::create() {
  return CFRef<NSProgressIndicator*>::adopt(new NSProgressIndicator);
}

void NSProgressIndicator::startAnimation(NSObject*) {
  m_animating = true;
  // A range of 0 to 0 makes Qt show a busy bar.
  if (auto* bar = qobject_cast<QProgressBar*>(widget())) bar->setRange(0, 0);
}

void NSProgressIndicator::stopAnimation(NSObject*) {
  m_animating = false;
  if (auto* bar = qobject_cast<QProgressBar*>(widget())) {
    // A real range ends the busy look, and value 0 leaves the bar empty.
    bar->setRange(0, 1);
    bar->setValue(0);
  }
}

// ---- NSBox ----

CFRef<NSBox*> NSBox::create() { return CFRef<NSBox*>::adopt(new NSBox); }

NSBox* NSBox::initWithFrame(NSRect frame) {
  QWidget* made = makeWidget(nullptr);
  // Fractions are cut off, not rounded: 10.9 becomes 10.
  made->setGeometry(static_cast<int>(frame.origin.x), static_cast<int>(frame.origin.y),
                    static_cast<int>(frame.size.width), static_cast<int>(frame.size.height));
  // makeWidget has already attached the widget; this adds ownership, as there is no parent to
  // delete it.
  adopt(made);
  return this;
}

QWidget* NSBox::makeWidget(QWidget* parent) {
  auto* box = new tw::appkit::BoxWidget(this, parent);
  attach(box);
  return box;
}

void NSBox::drawRect(NSRect) {
  auto* box = dynamic_cast<tw::appkit::BoxWidget*>(widget());
  // Draws with the painter that paintEvent opened, so the frame lands over what a subclass has
  // just drawn. Outside painting it is null and nothing happens.
  QPainter* painter = tw::appkit::currentPainter();
  if (!box || !painter) return;
  QStyleOptionGroupBox option;
  box->styleOption(&option);
  box->style()->drawComplexControl(QStyle::CC_GroupBox, &option, painter, box);
}
