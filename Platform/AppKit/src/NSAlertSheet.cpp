// The critical alert sheet: a window-modal message box over its document window,
// which reports the button that ended it to the sheet's handlers.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "AppKit/NSApplication.h"
#include "AppKit/NSWindow.h"

namespace {

// The document window of a sheet's message box, while the sheet is open.
constexpr const char* kSheetProperty = "_tarnwick_sheet_of";

}  // namespace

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

}  // namespace tw::appkit
