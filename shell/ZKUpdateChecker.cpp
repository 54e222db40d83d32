/*
 * Runs update checks away from the GUI thread and shows what they find in a dialog.
 * configureUpdaterWithURL stores the feed address as a default and, for a non-empty address,
 * starts a daily timer whose checks are quiet; checkForUpdates starts a check the user asked for.
 * startCheck reads the address back through feedURL, runs QVUpdateFeed::check on a serial dispatch
 * queue, then returns to the GUI thread to clear checking_, call showResult and emit
 * checkDidFinish. showResult keeps at most one result window, closing the previous one before
 * building the next.
 */
#include "shell/ZKUpdateChecker.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "platform/Bundle.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/ThreadChecks.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/desktop/QtText.h"
#include "shell/QVUpdateConfiguration.h"
#include "shell/QVUserDefaults.h"
#include "shell/QVWebPages.h"
#include "shell/ZKStoreHelper.h"

namespace {

// 24 × 60 × 60 × 1000 = 86,400,000 ms, one day, which still fits in an int.
constexpr int kAutomaticCheckMilliseconds = 24 * 60 * 60 * 1000;

}  // namespace

ZKUpdateChecker& ZKUpdateChecker::sharedChecker() {
  QV_ASSERT_MAIN_THREAD();
  // Built on the first call as a child of qApp, so it is deleted with the application object;
  // later calls return the same checker.
  static ZKUpdateChecker* helper = new ZKUpdateChecker(qApp);
  return *helper;
}

ZKUpdateChecker::ZKUpdateChecker(QObject* parent)
    : QObject(parent), queue_(platform::DispatchQueue::serial("com.quorvane.dashboard.updates")) {
  QV_ASSERT_MAIN_THREAD();
  // The static makes the registration run once; it lets QVUpdateCheckResult travel in
  // checkDidFinish over queued connections.
  static const int registered = qRegisterMetaType<QVUpdateCheckResult>();
  (void)registered;
  automaticChecks_.setInterval(kAutomaticCheckMilliseconds);
  connect(&automaticChecks_, &QTimer::timeout, this, [this] { startCheck(false); });
}

ZKUpdateChecker::~ZKUpdateChecker() {
  // The result window has no parent, so the checker deletes it itself; the QPointer is already
  // null when the window was closed and deleted.
  if (resultWindow_) delete resultWindow_.data();
}

void ZKUpdateChecker::configureUpdaterWithURL(const std::string& address) {
  QV_ASSERT_MAIN_THREAD();
  QVUserDefaults::standardUserDefaults()->userDefaults().registerDefaults(
      {{kZKUpdateFeedURLKey, platform::PropertyList(address)}});
  configured_ = true;
  // QTimer's first timeout comes one interval after start, so the first automatic check runs a day
  // after configuring, not at once.
  if (!address.empty()) automaticChecks_.start();
}

std::string ZKUpdateChecker::feedURL() const {
  QV_ASSERT_MAIN_THREAD();
  const auto value = QVUserDefaults::standardUserDefaults()->userDefaults().stringForKey(kZKUpdateFeedURLKey);
  return value.value_or(std::string());
}

void ZKUpdateChecker::checkForUpdates() {
  QV_ASSERT_MAIN_THREAD();
  startCheck(true);
}

void ZKUpdateChecker::startCheck(bool userInitiated) {
  const std::string url = feedURL();
  // A request while a check runs is dropped, not queued: the running check's userInitiated alone
  // decides whether a window shows.
  if (url.empty() || checking_) return;
  checking_ = true;
  // The worker captures copies of the address and version and a guarded pointer; if the checker is
  // destroyed before the feed answers, the result is dropped.
  QPointer<ZKUpdateChecker> self(this);
  const std::string version = platform::Bundle::shortVersionString();
  queue_->async([self, url, version, userInitiated] {
    QVUpdateCheckResult result = QVUpdateFeed::check(url, version);
    // A functor given to invokeMethod runs on qApp's thread through its event loop, so the result
    // is handled on the GUI thread.
    QMetaObject::invokeMethod(qApp, [self, result, userInitiated] {
      if (!self) return;
      // Cleared before showResult and the signal, so their handlers can already start another
      // check.
      self->checking_ = false;
      self->showResult(result, userInitiated);
      Q_EMIT self->checkDidFinish(result);
    });
  });
}

void ZKUpdateChecker::showResult(const QVUpdateCheckResult& result, bool userInitiated) {
  QV_ASSERT_MAIN_THREAD();
  // A quiet check says something only when there is something new.
  if (!userInitiated && result.status != QVUpdateCheckResult::Status::UpdateAvailable) return;
  if (resultWindow_) resultWindow_->close();
  auto* window = new QDialog();
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QStringLiteral("Software Update"));
  window->setMinimumWidth(420);
  auto* layout = new QVBoxLayout(window);
  auto* title = new QLabel(window);
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.15);
  title->setFont(bold);
  auto* message = new QLabel(window);
  message->setWordWrap(true);
  message->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* buttons = new QDialogButtonBox(window);
  const QString current = platform::toQString(platform::Bundle::shortVersionString());
  switch (result.status) {
    case QVUpdateCheckResult::Status::UpdateAvailable: {
      // result.item is dereferenced here, so an UpdateAvailable result must carry an item.
      const QString offered = platform::toQString(result.item->version);
      title->setText(QStringLiteral("A new version of Quorvane Dashboard is available!"));
      QString text = QStringLiteral(
                         "Quorvane Dashboard %1 is available; you have %2. Updates are installed with "
                         "your system's package manager: the download page tells how.")
                         .arg(offered, current);
      if (!result.item->notes.empty())
        text += QStringLiteral("\n\n") + platform::toQString(result.item->notes);
      message->setText(text);
      QString page = platform::toQString(result.item->downloadURL);
      const QUrl pageURL(page, QUrl::TolerantMode);
      // Only a web page is opened from the feed's word.
      if (!pageURL.isValid() ||
          (pageURL.scheme() != QLatin1String("https") && pageURL.scheme() != QLatin1String("http")))
        page = QString::fromLatin1(QVWebPages::kDownloadPage);
      auto* open = buttons->addButton(QStringLiteral("Open Download Page"), QDialogButtonBox::AcceptRole);
      open->setDefault(true);
      // The window is the connection's context, so the handler goes away with the window.
      connect(open, &QPushButton::clicked, window, [window, page] {
        platform::DesktopServices::shared().openURL(QUrl(page, QUrl::TolerantMode));
        window->close();
      });
      buttons->addButton(QStringLiteral("Later"), QDialogButtonBox::RejectRole);
      break;
    }
    case QVUpdateCheckResult::Status::UpToDate:
      title->setText(QStringLiteral("You're up to date!"));
      message->setText(
          QStringLiteral("Quorvane Dashboard %1 is currently the newest version available.").arg(current));
      buttons->addButton(QDialogButtonBox::Ok);
      break;
    case QVUpdateCheckResult::Status::Failed:
      title->setText(QStringLiteral("Update Error!"));
      message->setText(
          QStringLiteral("An error occurred in retrieving update information. Please try again later.\n\n") +
          platform::toQString(result.error));
      buttons->addButton(QDialogButtonBox::Ok);
      break;
  }
  // Buttons in either role close the window; WA_DeleteOnClose then deletes it, which nulls
  // resultWindow_.
  connect(buttons, &QDialogButtonBox::rejected, window, &QWidget::close);
  connect(buttons, &QDialogButtonBox::accepted, window, &QWidget::close);
  layout->addWidget(title);
  layout->addWidget(message);
  layout->addWidget(buttons);
  resultWindow_ = window;
  window->show();
  window->raise();
  window->activateWindow();
}

void ZKUpdateChecker::sendFeedback() {
  QV_ASSERT_MAIN_THREAD();
  platform::DesktopServices::shared().openURL(QUrl(QString::fromLatin1(QVWebPages::kSupportRequest)));
}

void ZKUpdateChecker::updaterWillRelaunchApplication() {
  QV_ASSERT_MAIN_THREAD();
  platform::NotificationCenter::defaultCenter().postNotificationName(ZKUpdaterWillInstallUpdateNotification);
}
