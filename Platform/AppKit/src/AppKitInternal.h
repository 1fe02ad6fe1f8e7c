#pragma once

#include <QGroupBox>
#include <string>

class NSBox;
class NSObject;
class QWidget;

namespace tw::appkit {

// A new object of a class that an interface file can name (AppKit's own or a
// registered one), or null for an unknown name.
NSObject* makeObject(const std::string& name);
// Whether `name` is a class registered by the program (or one of AppKit's own).
bool isRegisteredClass(const std::string& name);

// Records `object` as the wrapper of `widget`.
void setObjectForWidget(QWidget* widget, NSObject* object);

// The widget of an NSBox: its painting runs the box's drawRect.
class BoxWidget : public QGroupBox {
 public:
  BoxWidget(NSBox* owner, QWidget* parent) : QGroupBox(parent), m_owner(owner) {}
  void styleOption(QStyleOptionGroupBox* option) const { initStyleOption(option); }
  void forget() { m_owner = nullptr; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  NSBox* m_owner;
};

}  // namespace tw::appkit
