/*
 * Tests for the web sharing preferences pane: which port texts it accepts, how it starts and stops
 * sharing through a QVServerHelper, and what it shows when the chosen port is held.
 * WebSharingListener opens a real socket, either to find a port nobody uses or to keep one busy.
 * SetUp makes the helper, opens the window, fetches the pane, hands it the helper, selects its row
 * and then takes its form, so every test starts on a pane wired to a fresh helper.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "PreferencesTestSupport.h"
#include "app/QVServerPreferencesController.h"
#include "engine/QVDashboardModuleManager.h"
#include "shell/QVWebPages.h"
#include "ui_QVServerPreferencesController.h"

namespace {

// A TCP socket listening on every IPv4 address at a port the kernel picks; closed when dropped.
class WebSharingListener {
 public:
  WebSharingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The zeroed sin_port asks the kernel for any free port; if socket or bind fails, port_ stays
    // 0, which the tests reject with ASSERT_GT.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0)
      return;
    // Reads back the port the kernel picked, since bind was given 0.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~WebSharingListener() { close(); }
  // Closing twice is harmless because fd_ is reset to -1 after the first close.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class WebSharingPaneTest : public preferencestesting::PreferencesTest {
 protected:
  void SetUp() override {
    PreferencesTest::SetUp();
    helper = QVServerHelper::make(QVDashboardModuleManager::make(), std::nullopt);
    openWindow(PMMainWindowController::ModuleConfigRow);
    sharing = pane<QVServerPreferencesController>(PMMainWindowController::WebSharingRow);
    ASSERT_NE(sharing, nullptr);
    sharing->setServerHelper(helper);
    controller->selectModuleAtRow(PMMainWindowController::WebSharingRow);
    form = sharing->form();
  }
  void TearDown() override {
    // Stops the helper before the base teardown, so a server a test started does not outlive the
    // test.
    helper->stop();
    PreferencesTest::TearDown();
  }

  // A port nobody listens on now.
  static int freePort() {
    // The listener closes when this returns, so the port is free but not reserved afterwards.
    WebSharingListener listener;
    return listener.port();
  }

  void typePortAndEnable(const QString& text) {
    form->serverPortTextField->setText(text);
    form->enableButton->click();
  }

  QVServerHelper::Pointer helper;
  QVServerPreferencesController* sharing = nullptr;
  Ui::QVServerPreferencesController* form = nullptr;
};

TEST_F(WebSharingPaneTest, OnlyPortsFromOneTo65535AreAccepted) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> port;
  };
  // Surrounding spaces are accepted (" 1 " gives 1); a sign, a fraction, inner spaces, non-ASCII
  // digits, 0, 65536 and a twenty-digit number that overflows 64 bits are all refused.
  const std::vector<Case> cases{{"8080", 8080},          {" 1 ", 1},
                                {"65535", 65535},        {"0", std::nullopt},
                                {"65536", std::nullopt}, {"70000", std::nullopt},
                                {"-1", std::nullopt},    {"abc", std::nullopt},
                                {"", std::nullopt},      {"80 80", std::nullopt},
                                {"8.5", std::nullopt},   {"+80", std::nullopt},
                                {"٨٠", std::nullopt},    {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(QVServerPreferencesController::portFromText(QString::fromUtf8(c.text)), c.port) << c.text;
  }

  // Through the pane: every refused text shows the alert and stores nothing.
  defaults()->setServerPort(9123);
  // Counts the alerts so far, so each refused text must add exactly one more alert.
  std::size_t shown = 0;
  for (const auto& c : cases) {
    if (c.port) continue;
    SCOPED_TRACE(c.text);
    typePortAndEnable(QString::fromUtf8(c.text));
    // The alert can appear after the click returns, so the test waits for it instead of checking
    // at once.
    ASSERT_TRUE(runUntil([&] { return alerts->presented().size() == shown + 1; }));
    EXPECT_EQ(alerts->presented()[shown]->alert->messageText, QStringLiteral("Invalid port"));
    ++shown;
    // The port stored before the loop (9123) must survive every refused text.
    EXPECT_EQ(defaults()->serverPort(), 9123);
    EXPECT_FALSE(defaults()->serverEnabled());
    EXPECT_FALSE(helper->enabled());
    EXPECT_EQ(sharing->currentView(), form->disabledView);
  }
}

TEST_F(WebSharingPaneTest, SharingStartsShowsItsAddressAndStopsAgain) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  typePortAndEnable(QString::number(port));
  ASSERT_TRUE(helper->enabled());
  EXPECT_TRUE(defaults()->serverEnabled());
  EXPECT_EQ(defaults()->serverPort(), port);
  EXPECT_EQ(sharing->currentView(), form->enableView);
  EXPECT_TRUE(form->enableView->isVisible());
  EXPECT_FALSE(form->disabledView->isVisible());
  // value() throws if the helper has no URL, which fails the test; for port 8123 the URL must end
  // in ":8123/".
  const QString url = QString::fromStdString(helper->serverURL().value());
  EXPECT_TRUE(url.endsWith(QStringLiteral(":%1/").arg(port))) << url.toStdString();
  EXPECT_TRUE(form->hostTextField->text().contains(url));
  qvtesting::saveGrab(controller->window(), "preferences", "web-sharing-running");

  form->openButton->click();
  ASSERT_EQ(desktop->openedURLs.size(), 1u);
  EXPECT_EQ(desktop->openedURLs[0].toString(), url);

  form->disableButton->click();
  EXPECT_FALSE(helper->enabled());
  EXPECT_FALSE(defaults()->serverEnabled());
  EXPECT_EQ(sharing->currentView(), form->disabledView);
  // After stopping, the field still holds the port that sharing used.
  EXPECT_EQ(form->serverPortTextField->text(), QString::number(port));

  // Started again on the same port: the same address.
  form->enableButton->click();
  ASSERT_TRUE(helper->enabled());
  EXPECT_EQ(QString::fromStdString(helper->serverURL().value()), url);
  EXPECT_TRUE(alerts->presented().empty());
}

TEST_F(WebSharingPaneTest, ABusyPortShowsTheAlertAndLeavesSharingOff) {
  // Holds the port for the whole test, so the helper's bind on it fails.
  WebSharingListener busy;
  ASSERT_GT(busy.port(), 0);
  typePortAndEnable(QString::number(busy.port()));
  ASSERT_TRUE(runUntil([&] { return alerts->presented().size() == 1; }));
  const auto& alert = *alerts->presented()[0]->alert;
  EXPECT_EQ(alert.messageText, QStringLiteral("Could not start server"));
  // The advice, then why: the port is held.
  EXPECT_EQ(alert.informativeText,
            QStringLiteral("Please make sure the selected port is available and try again\n\n"
                           "Port %1 is already in use by another program.")
                .arg(busy.port()));
  EXPECT_FALSE(helper->enabled());
  EXPECT_FALSE(defaults()->serverEnabled());
  // The pane says it too, under the port field.
  EXPECT_FALSE(form->failureLabel->isHidden());
  EXPECT_EQ(form->failureLabel->text(),
            QStringLiteral("Sharing could not start. Port %1 is already in use by another program.")
                .arg(busy.port()));
  // The port that was tried stays stored and shows the next time the pane refreshes.
  EXPECT_EQ(defaults()->serverPort(), busy.port());
  sharing->updateUI();
  EXPECT_EQ(form->serverPortTextField->text(), QString::number(busy.port()));
  EXPECT_EQ(sharing->currentView(), form->disabledView);
}

TEST_F(WebSharingPaneTest, SharingSwitchedOnButNotRunningShowsThePort) {
  defaults()->setServerEnabled(true);
  // Stored as enabled, but nothing was started, so the pane must stay on the disabled view.
  defaults()->setServerPort(8181);
  sharing->updateUI();
  EXPECT_EQ(sharing->currentView(), form->disabledView);
  EXPECT_EQ(form->serverPortTextField->text(), QStringLiteral("8181"));
  // Nothing was tried: no reason is shown.
  EXPECT_TRUE(form->failureLabel->isHidden());

  // Tried at launch on a held port: the pane shows the port and why sharing is off.
  {
    // The listener lives only in this block: the port is busy while startIfNeeded runs and is free
    // again before updateUI, yet the failure reason is still shown.
    WebSharingListener busy;
    defaults()->setServerPort(busy.port());
    helper->startIfNeeded();
    ASSERT_FALSE(helper->enabled());
  }
  sharing->updateUI();
  EXPECT_EQ(sharing->currentView(), form->disabledView);
  EXPECT_FALSE(form->failureLabel->isHidden());
  EXPECT_TRUE(form->failureLabel->text().contains(QStringLiteral("is already in use by another program")))
      << form->failureLabel->text().toStdString();
  qvtesting::saveGrab(controller->window(), "preferences", "web-sharing-failed-at-launch");
  // Stopped, the reason goes with the failed server.
  helper->stop();
  sharing->updateUI();
  EXPECT_TRUE(form->failureLabel->isHidden());

  form->helpButton->click();
  ASSERT_EQ(desktop->openedURLs.size(), 1u);
  // The help button opens exactly one URL, the web sharing help page.
  EXPECT_EQ(desktop->openedURLs[0].toString(), QString::fromLatin1(QVWebPages::kWebSharingHelp));
}

}  // namespace
