#pragma once

#include <QGroupBox>

class NSBox;
class NSObject;
class QWidget;

namespace tw::appkit {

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
