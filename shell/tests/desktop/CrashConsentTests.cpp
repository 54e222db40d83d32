// The crash-report consent alert the application gives the store helper: its texts and buttons, and
// each answer reaching the crash service as its value.
#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/testing/GuiTest.h"
#include "shell/QVTelemetryStart.h"
#include "shell/ZKStoreHelper.h"
#include "uikit/DDDarkTheme.h"
#include "uikit/DDLightTheme.h"
#include "uikit/QVApplicationTheme.h"
#include "uikit/ZKAlert.h"
#include "uikit/ZKScriptedAlertPresenter.h"
#include "uikit/ZKThemeManager.h"

namespace {

class CrashConsentTest : public qvtesting::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    presenter = std::make_shared<ZKScriptedAlertPresenter>();
    ZKAlertPresenter::setShared(presenter);
    ZKStoreHelper::sharedHelper()->setConfirmationSink([this](int value) { confirmations.push_back(value); });
    QVInstallCrashConsentAlert();
  }
  void TearDown() override {
    ZKStoreHelper::sharedHelper()->setCrashConsentAlert(nullptr);
    ZKStoreHelper::sharedHelper()->setConfirmationSink(nullptr);
    ZKAlertPresenter::setShared(nullptr);
    GuiTest::TearDown();
  }

  std::shared_ptr<ZKScriptedAlertPresenter> presenter;
  std::vector<int> confirmations;
};

TEST_F(CrashConsentTest, EachAnswerReachesTheCrashServiceAsItsValue) {
  const struct {
    ZKModalResponse response;
    std::vector<int> passed;
  } cases[] = {
      {ZKAlertFirstButtonReturn, {2}},   // "Always Send"
      {ZKAlertSecondButtonReturn, {1}},  // "Send"
      {ZKAlertThirdButtonReturn, {0}},   // "Don't Send"
      {999, {}},                         // anything else leaves the reports waiting
  };
  for (const auto& c : cases) {
    confirmations.clear();
    presenter->script({{c.response}});
    EXPECT_TRUE(ZKStoreHelper::sharedHelper()->promptUserForCrashHandlingConfirmation());
    EXPECT_EQ(confirmations, c.passed) << c.response;
  }
  ASSERT_EQ(presenter->presented().size(), 4u);
  const auto& alert = *presenter->presented().front()->alert;
  EXPECT_EQ(alert.alertStyle, ZKAlert::Style::Warning);
  EXPECT_TRUE(alert.messageText.endsWith(QStringLiteral(" encountered a problem and crashed")));
  EXPECT_EQ(
      alert.informativeText,
      QStringLiteral("Would you like to send an anonymous crash report so that we can fix this issue?"));
  EXPECT_EQ(alert.buttonTitles, (QStringList{QStringLiteral("Always Send"), QStringLiteral("Send"),
                                             QStringLiteral("Don't Send")}));
}

// ---- The consent alert in the theme ----

// The alert as the application shows it (the message-box presenter, the theme installed as the
// application's palette), rendered in each theme: its surface is the theme's and its texts read.
class CrashConsentThemeTest : public CrashConsentTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    CrashConsentTest::SetUp();
    ZKThemeManager::sharedManager().registerTheme(DDLightTheme::sharedTheme());
    ZKThemeManager::sharedManager().registerTheme(DDDarkTheme::sharedTheme());
    ZKThemeManager::sharedManager().changeTheme(QString::fromLatin1(GetParam()));
    QVApplicationTheme::install();
    ZKAlertPresenter::setShared(std::make_shared<ZKMessageBoxPresenter>());
  }
  void TearDown() override {
    ZKThemeManager::sharedManager().changeTheme(QStringLiteral("DDLightTheme"));
    CrashConsentTest::TearDown();
  }
  bool dark() const { return QString::fromLatin1(GetParam()) == u"DDDarkTheme"; }
};

TEST_P(CrashConsentThemeTest, TheAlertIsInTheThemeAndReadable) {
  QImage image;
  QMessageBox* shown = nullptr;
  // The alert waits in a loop of its own: it is read and answered from a timer of that loop.
  QTimer::singleShot(0, [&] {
    QTimer* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
      for (auto* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) shown = box;
      if (!shown) return;
      poll->deleteLater();
      image = shown->grab().toImage();
      for (auto* button : shown->buttons())
        if (button->text() == QStringLiteral("Don't Send")) button->click();
    });
    poll->start(50);
  });
  EXPECT_TRUE(ZKStoreHelper::sharedHelper()->promptUserForCrashHandlingConfirmation());
  ASSERT_FALSE(image.isNull()) << "the alert was not shown";
  EXPECT_EQ(confirmations, std::vector<int>{0});
  qvtesting::saveImage(image, "shell", std::string("CrashConsentThemeTest-") + (dark() ? "dark" : "light"));

  // The surface: the most common colour; the text: the colour that stands out most from it.
  QHash<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) | 0xFF000000u];
  QRgb surface = 0;
  int most = 0;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > most) most = it.value(), surface = it.key();
  EXPECT_EQ(QColor(surface).lightnessF() < 0.5, dark()) << QColor(surface).name().toStdString();
  const QColor window = ZKThemeManager::sharedManager().colorForKey(QStringLiteral("windowColor"));
  EXPECT_LT(zk_contrastRatio(QColor(surface), window), 1.2) << "the alert is not on the theme's surface";
  double best = 1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    best = std::max(best, zk_contrastRatio(QColor(it.key()), QColor(surface)));
  EXPECT_GE(best, 4.5) << "the alert's texts do not read on its surface";
}

INSTANTIATE_TEST_SUITE_P(Themes, CrashConsentThemeTest, ::testing::Values("DDLightTheme", "DDDarkTheme"));

}  // namespace
