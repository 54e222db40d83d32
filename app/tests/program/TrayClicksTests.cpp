// The tray icon: a plain click toggles the dashboard, a right click or a Control-click only opens the
// menu, and the icon is lit while the dashboard is the active window, whatever brought it there.

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtGui/QColor>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPalette>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "app/tests/program/ProgramTest.h"
#include "shell/QVUserDefaults.h"

namespace {

using qvprogram::ProgramTest;
namespace fs = std::filesystem;

// The hot key the tests give the program: Control-Option-H.
constexpr std::uint64_t kControlOption = (1ull << 18) | (1ull << 19);
constexpr std::int64_t kHotKeyCode = 0x04;

class TrayClicksXvfbTest : public ProgramTest {
 protected:
  // The tray icon as it is on the screen now (a change of its light is drawn a moment later: read it
  // with readUntil).
  QImage trayIconImage() {
    const QRect icon = trayIcon();
    if (icon.isEmpty()) return {};
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, icon.x(), icon.y(), icon.width(), icon.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
  }

  // The share of the icon's pixels in the highlight colour the item draws behind a lit icon (the
  // desktop's highlight colour, the same for this process as for the program). About a fifth of the
  // icon when lit (the rest is the white icon and the tray's margin); none when not.
  static double litShare(const QImage& image) {
    if (image.isNull()) return 0.0;
    const QColor highlight = QGuiApplication::palette().color(QPalette::Highlight);
    int lit = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        if (std::abs(pixel.red() - highlight.red()) + std::abs(pixel.green() - highlight.green()) +
                std::abs(pixel.blue() - highlight.blue()) <
            24)
          ++lit;
      }
    }
    return double(lit) / double(image.width() * image.height());
  }

  bool trayIconIsLit() { return litShare(trayIconImage()) > 0.1; }
  // Reads the icon until it is lit or not as `lit` says; whether it came to be.
  bool trayIconBecomes(bool lit) {
    return runUntil([&] { return trayIconIsLit() == lit; }, 5);
  }

  // Starts the program and hides the dashboard with a plain click on the tray icon.
  void launchWithTheDashboardHidden() {
    launchAndWaitForDashboard();
    clickTrayIcon();
    ASSERT_TRUE(runUntil([&] { return dashboardWindow().isEmpty(); }, 5)) << "a click did not hide it";
    // Well apart from the next click, which would otherwise make a double click with this one.
    runFor(0.5);
  }
};

TEST_F(TrayClicksXvfbTest, RightAndControlClicksOpenTheMenuAndLeaveTheDashboardAway) {
  launchWithTheDashboardHidden();
  struct Case {
    const char* name;
    int button;
    QStringList modifiers;
  };
  const Case cases[] = {
      {"right-click", 3, {}},
      {"control-click", 1, {QStringLiteral("ctrl")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QStringList before = windows();
    clickTrayIcon(c.button, c.modifiers);
    const QString menu = waitForPopup(before);
    EXPECT_FALSE(menu.isEmpty()) << "no menu opened";
    EXPECT_TRUE(trayIconBecomes(true)) << "the icon is not lit while its menu is open";
    screenshot(std::string(c.name) + "-menu");
    EXPECT_TRUE(dashboardWindow().isEmpty()) << "the dashboard dropped down with the menu";
    key(QStringLiteral("Escape"));
    EXPECT_TRUE(runUntil([&] { return popupWindow(before).isEmpty(); }, 5))
        << "Escape did not close the menu";
    EXPECT_TRUE(trayIconBecomes(false)) << "the light stayed after the menu";
    EXPECT_TRUE(dashboardWindow().isEmpty()) << "the dashboard came when the menu closed";
    // Well apart from the next click.
    runFor(0.5);
  }
  // A plain click still brings the dashboard.
  clickTrayIcon();
  EXPECT_TRUE(runUntil([&] { return !dashboardWindow().isEmpty(); }, 5));
}

TEST_F(TrayClicksXvfbTest, TheIconIsLitWhileTheDashboardIsShownHoweverItCame) {
  {
    auto settings = settingsFile();
    settings->setInteger(kHotKeyCode, QVHotKeyCodeKey);
    settings->setInteger(static_cast<std::int64_t>(kControlOption), QVHotKeyModifierKey);
    settings->synchronize();
  }
  launchWithTheDashboardHidden();
  // The light goes with the dashboard.
  const QImage plain = readUntil([&] { return trayIconImage(); },
                                 [](const QImage& image) { return litShare(image) < 0.01; }, 5);
  qvtesting::saveImage(plain, "program", "TrayClicksXvfbTest-icon-plain");
  EXPECT_LT(litShare(plain), 0.01) << "lit with the dashboard away";

  struct Case {
    const char* name;
    std::function<void()> bringTheDashboard;
  };
  const Case cases[] = {
      {"second-start", [&] { ASSERT_EQ(runSecondStart({}), 0); }},
      {"hot-key", [&] { key(QStringLiteral("ctrl+alt+h")); }},
      {"dock-window",
       [&] {
         clickTrayIcon();
         ASSERT_TRUE(runUntil([&] { return !dashboardWindow().isEmpty(); }, 5));
         const QString dashboard = dashboardWindow();
         ASSERT_FALSE(waitUntilLaidOut(dashboard).isEmpty()) << "the dashboard went away";
         const QStringList before = windows();
         clickInWindow(dashboard, QPoint(windowGeometry(dashboard).width() - 40, 30));
         ASSERT_FALSE(waitForPopup(before).isEmpty()) << "the settings menu did not open";
         screenshot("settings-menu");
         key(QStringLiteral("Down"));  // "Dock Window"
         key(QStringLiteral("Return"));
         // Docked, the window hangs from the tray's edge.
         ASSERT_TRUE(runUntil([&] { return windowGeometry(dashboard).top() <= trayIcon().bottom() + 4; }, 5))
             << "the window did not dock";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.bringTheDashboard();
    ASSERT_TRUE(runUntil([&] { return !dashboardWindow().isEmpty(); }, 5)) << "the dashboard did not come";
    ASSERT_TRUE(runUntil([&] { return focusedWindow() == dashboardWindow(); }, 5));
    const QImage lit = readUntil([&] { return trayIconImage(); },
                                 [](const QImage& image) { return litShare(image) > 0.1; }, 5);
    qvtesting::saveImage(lit, "program", std::string("TrayClicksXvfbTest-icon-") + c.name);
    screenshot(c.name);
    EXPECT_GT(litShare(lit), 0.1) << "not lit with the dashboard shown";

    // Escape hides the dashboard: the light goes with it.
    key(QStringLiteral("Escape"));
    ASSERT_TRUE(runUntil([&] { return dashboardWindow().isEmpty(); }, 5));
    EXPECT_TRUE(trayIconBecomes(false)) << "still lit with the dashboard away";
    runFor(0.3);  // the next click well apart
  }
}

// The program turning active only because a window it opened itself took the focus (here the
// question about a package a second start handed over, as the module configuration chosen in the tray
// menu does on a busy desktop) leaves the hidden dashboard hidden: the user did not come back to it.
TEST_F(TrayClicksXvfbTest, AWindowTheProgramOpensItselfBringsNoHiddenDashboardWithIt) {
  launchWithTheDashboardHidden();
  // The focus goes to the screen's root window: the program is no longer the active application.
  QProcess info;
  info.start(QStringLiteral("xwininfo"), {QStringLiteral("-root")});
  ASSERT_TRUE(info.waitForFinished(waitBoundMilliseconds(10)));
  const QString said = QString::fromUtf8(info.readAllStandardOutput());
  const auto found = QRegularExpression(QStringLiteral("Window id: (0x[0-9a-fA-F]+)")).match(said);
  ASSERT_TRUE(found.hasMatch()) << said.toStdString();
  const QString rootWindow = QString::number(found.captured(1).toULongLong(nullptr, 16));
  xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), rootWindow});
  ASSERT_TRUE(runUntil([&] { return !windows().contains(focusedWindow()); }, 10))
      << "a window of the program kept the focus";
  // The program takes a lost focus for its end of being active a moment later (a focus coming back
  // at once is no change). Should it not have yet on a busy machine, no change of state comes below
  // and the test cannot fail for it.
  runFor(1.0);

  // The windows of the program with the application's name: the dashboard and the question.
  const auto named = [&] {
    return xdotool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                    QStringLiteral("--pid"), QString::number(pid()), QStringLiteral("--name"),
                    QStringLiteral("^Quorvane Dashboard$")})
        .split('\n', Qt::SkipEmptyParts);
  };
  ASSERT_TRUE(named().isEmpty()) << "the dashboard is not hidden";
  const fs::path package = root() / "Handed.quorvanemodule";
  EXPECT_EQ(runSecondStart({QString::fromStdString(package.string())}), 0)
      << "the package was not handed over";
  ASSERT_TRUE(runUntil([&] { return !named().isEmpty(); }, 10)) << "no question about the package came";
  const QString question = named().front();
  ASSERT_TRUE(runUntil([&] { return focusedWindow() == question; }, 10))
      << "the question did not take the focus";
  // What an activation would do, it does at once: the dashboard would be there within a moment.
  EXPECT_FALSE(runUntil([&] { return named().size() > 1; }, 2))
      << "the dashboard came back with the question";
  screenshot("question-over-no-dashboard");
  key(QStringLiteral("Escape"));
  EXPECT_TRUE(runUntil([&] { return named().isEmpty(); }, 10)) << "the question did not close";
}

}  // namespace
