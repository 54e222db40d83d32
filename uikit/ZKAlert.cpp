/*
 * Shows a ZKAlert as a QMessageBox through a replaceable, process-wide presenter and reports the
 * chosen button to a completion as ZKAlertFirstButtonReturn plus that button's index.
 * zk_beginSheetModalForWindow defers presentation through the event loop, after an optional delay.
 * beginSheet then builds the box, opens it without blocking and answers from its finished signal.
 */
#include "uikit/ZKAlert.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <cmath>
#include <mutex>

namespace {
// This mutex guards gPresenter. shared() creates the message-box presenter on first use.
std::mutex gPresenterMutex;
std::shared_ptr<ZKAlertPresenter> gPresenter;

QMessageBox::Icon iconFor(ZKAlert::Style style) {
  switch (style) {
    case ZKAlert::Style::Critical:
      return QMessageBox::Critical;
    case ZKAlert::Style::Informational:
      return QMessageBox::Information;
    case ZKAlert::Style::Warning:
      break;
  }
  // Warning, and any value not listed above, gives the warning icon.
  return QMessageBox::Warning;
}
}  // namespace

ZKAlertPresenter& ZKAlertPresenter::shared() {
  std::lock_guard lock(gPresenterMutex);
  if (!gPresenter) gPresenter = std::make_shared<ZKMessageBoxPresenter>();
  return *gPresenter;
}

void ZKAlertPresenter::setShared(std::shared_ptr<ZKAlertPresenter> presenter) {
  std::lock_guard lock(gPresenterMutex);
  gPresenter = std::move(presenter);
}

void ZKMessageBoxPresenter::beginSheet(const std::shared_ptr<ZKAlert>& alert, QWidget* window,
                                       Completion completion) {
  auto* box = new QMessageBox(window);
  // The box deletes itself once closed, so nothing else owns it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  box->setIcon(iconFor(alert->alertStyle));
  box->setText(alert->messageText);
  box->setInformativeText(alert->informativeText);
  // Like a sheet, the alert carries its window's title (the message is in the box already).
  box->setWindowTitle(window ? window->window()->windowTitle() : QGuiApplication::applicationDisplayName());
  const QStringList titles = alert->effectiveButtonTitles();
  QList<QAbstractButton*> buttons;
  for (int i = 0; i < titles.size(); ++i) {
    // The first button is the default; roles only order the buttons, so all take one role and keep
    // the alert's order.
    auto* button = box->addButton(titles.at(i), QMessageBox::ActionRole);
    buttons.push_back(button);
    if (i == 0) box->setDefaultButton(button);
    // Each title equal to "Cancel" becomes the escape button in turn, so the last such button
    // wins.
    if (titles.at(i) == QStringLiteral("Cancel")) box->setEscapeButton(button);
  }
  // Escape is "Cancel"; an alert without one that offers "Close" closes on Escape as well.
  if (!box->escapeButton()) {
    const auto close = titles.indexOf(QStringLiteral("Close"));
    if (close >= 0) box->setEscapeButton(buttons.at(close));
  }
  if (alert->showsSuppressionButton) {
    auto* check = new QCheckBox(alert->suppressionButtonTitle, box);
    check->setChecked(alert->suppressionButtonState);
    box->setCheckBox(check);
  }
  QObject::connect(box, &QMessageBox::finished, box, [box, alert, buttons, completion] {
    QAbstractButton* clicked = box->clickedButton();
    // A box closed without a clicked button answers as its escape button, or failing that as its
    // last button. Example: with OK, Cancel and Close, and Cancel as the escape button, the index
    // is 1. With no buttons at all the index is -1.
    qsizetype index = clicked ? buttons.indexOf(clicked) : -1;
    if (index < 0) {
      index = box->escapeButton() ? buttons.indexOf(box->escapeButton()) : buttons.size() - 1;
    }
    // The checkbox state is written back before the completion runs, so the completion finds it on
    // the alert.
    if (box->checkBox()) alert->suppressionButtonState = box->checkBox()->isChecked();
    if (completion) completion(ZKAlertFirstButtonReturn + index);
  });
  box->open();
}

void zk_beginSheetModalForWindow(const std::shared_ptr<ZKAlert>& alert, QWidget* window, double delay,
                                 ZKAlertPresenter::Completion completion) {
  // The QPointer turns null if the window is destroyed before the timer fires.
  QPointer<QWidget> guarded(window);
  const bool hadWindow = window != nullptr;
  // Seconds become milliseconds, rounded: 0.25 gives 250. Zero or a negative delay gives 0, which
  // still waits for the event loop.
  const int milliseconds = delay > 0 ? static_cast<int>(std::lround(delay * 1000)) : 0;
  QTimer::singleShot(milliseconds, QCoreApplication::instance(), [alert, guarded, hadWindow, completion] {
    // A window that closed meanwhile leaves the alert modal to the application: it still asks.
    QWidget* target = hadWindow ? guarded.data() : nullptr;
    ZKAlertPresenter::shared().beginSheet(alert, target, completion);
  });
}

void zk_beginSheetModalForWindow(const std::shared_ptr<ZKAlert>& alert, QWidget* window,
                                 ZKAlertPresenter::Completion completion) {
  zk_beginSheetModalForWindow(alert, window, 0, std::move(completion));
}
