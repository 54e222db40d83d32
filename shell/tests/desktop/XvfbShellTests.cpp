// The status item and the dockable window on a real X server with a window manager and a tray: they
// run under scripts/xvfb-run-desktop (the CTest entry qv_app_shell_tests_xvfb) and skip elsewhere.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QtCore/QAbstractNativeEventFilter>
#include <QtCore/QScopeGuard>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <cstdint>
#include <functional>

#include "ShellTestSupport.h"
#include "platform/desktop/testing/X11OtherClient.h"

namespace {

// Calls `answered` for each answer about the window's place (ConfigureNotify) that reaches this
// process, before Qt handles it.
class AnswerWatch : public QAbstractNativeEventFilter {
 public:
  AnswerWatch(std::uint32_t window, std::function<void()> answered)
      : window_(window), answered_(std::move(answered)) {
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~AnswerWatch() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
  AnswerWatch(const AnswerWatch&) = delete;
  AnswerWatch& operator=(const AnswerWatch&) = delete;

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) == XCB_CONFIGURE_NOTIFY &&
        static_cast<const xcb_configure_notify_event_t*>(message)->window == window_)
      answered_();
    return false;
  }

 private:
  std::uint32_t window_;
  std::function<void()> answered_;
};

class XvfbShellTest : public shelltesting::ShellTest {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QStringLiteral("xcb") || qEnvironmentVariableIsEmpty("DISPLAY")) {
      GTEST_SKIP() << "needs a real X server: run under scripts/xvfb-run-desktop";
    }
    ShellTest::SetUp();
  }

  void TearDown() override {
    delete notes;
    delete controller;
    // The window manager takes the windows off the screen before the next test shows its own: its
    // focus would otherwise fall back from a window it is still taking away to one of the next test's.
    runFor(0.3);
    ShellTest::TearDown();
  }

  bool clickAt(QPoint point) {
    return qvtesting::qtRunTool(QStringLiteral("xdotool"),
                                {QStringLiteral("mousemove"), QString::number(point.x()),
                                 QString::number(point.y()), QStringLiteral("click"), QStringLiteral("1")});
  }

  void screenshot(const std::string& name) {
    runFor(0.3);  // painted
    qvtesting::saveScreenshot("app-shell-xvfb", name);
  }

  bool windowIsUp() const {
    QWidget* window = controller->window();
    return window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed() &&
           window->isActiveWindow();
  }

  STDockableWindowController* controller = nullptr;
  QWidget* notes = nullptr;
};

TEST_F(XvfbShellTest, ClickingTheTrayIconDropsTheWindowBelowItAndClickingElsewhereHidesIt) {
  ASSERT_TRUE(runUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5));

  // Another window to click into later.
  notes = new QWidget;
  notes->setWindowTitle(QStringLiteral("Notes"));
  auto* text = new QLabel(QStringLiteral("Another window"), notes);
  text->move(20, 20);
  notes->setGeometry(60, 420, 360, 220);
  notes->show();

  defaults().setIsDocked(true);
  controller = new STDockableWindowController;
  controller->setWindow(shelltesting::makeDashboardWindow(QSize(450, 300)));
  controller->awakeFromNib();
  auto* item = new MTStatusItem;
  controller->setStatusItem(item);
  // The tray takes the icon in and places it: the item's frame is that place on the screen.
  ASSERT_TRUE(runUntil([&] { return !item->frame().isEmpty(); }, 10));
  ASSERT_TRUE(item->isInTray());
  EXPECT_TRUE(controller->hasStatusItemHome());
  EXPECT_FALSE(controller->isShown());
  runFor(0.3);

  const QRect slot = item->frame();
  ASSERT_TRUE(clickAt(slot.center()));
  ASSERT_TRUE(runUntil([&] { return windowIsUp(); }, 5));
  EXPECT_EQ(willShowCount, 1);
  QWidget* window = controller->window();
  const QRect frame = window->geometry();
  const QRect available = window->screen()->availableGeometry();
  // Hanging right below the tray, on the screen, at the right edge where the tray is at the right.
  EXPECT_EQ(frame.top(), std::max(slot.bottom() + 1, available.top()));
  EXPECT_LE(frame.right(), available.right());
  EXPECT_EQ(frame,
            STDockingGeometry::dockedFrame(slot, frame.size(), STDockableWindowController::screenAreas()));
  // Its arrow points at the icon, not at the window's middle.
  EXPECT_EQ(controller->dockedArrowPosition(), slot.x() + slot.width() * 0.5 - frame.x());
  EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(window->windowOpacity(), 1.0) << "no compositor here: shown at once";
  EXPECT_TRUE(item->active());
  screenshot("docked-window-open");

  // A click into the other window takes the focus: the dashboard hides and says so.
  ASSERT_TRUE(clickAt(notes->geometry().center()));
  ASSERT_TRUE(runUntil([&] { return didHideCount == 1; }, 5));
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(item->active());
  screenshot("docked-window-hidden");

  // The tray icon toggles: open, then closed again by a second click (well apart).
  runFor(0.3);
  ASSERT_TRUE(clickAt(slot.center()));
  ASSERT_TRUE(runUntil([&] { return windowIsUp(); }, 5));
  EXPECT_EQ(willShowCount, 2);
  runFor(0.3);
  ASSERT_TRUE(clickAt(slot.center()));
  ASSERT_TRUE(runUntil([&] { return didHideCount == 2; }, 5));
  runFor(0.3);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(willShowCount, 2);
  EXPECT_EQ(didHideCount, 2);
}

// A tray that lays its icons out again may move the icon while the window manager's answer to an
// earlier move of the docked window is still on its way; the answer then tells of a place the window
// was asked to leave. However the answers come, the window ends where its icon is.
TEST_F(XvfbShellTest, ADockedWindowEndsAtItsItemWhateverTheWindowManagersLateAnswersSay) {
  defaults().setIsDocked(true);
  controller = new STDockableWindowController;
  controller->setWindow(shelltesting::makeDashboardWindow(QSize(450, 300)));
  controller->awakeFromNib();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect slot(area.center().x() - 11, area.top(), 22, 22);
  const QRect overSlot = slot.translated(22, 0);
  auto* item = new shelltesting::SlotStatusItem(slot);
  controller->setStatusItem(item);
  QWidget* window = controller->window();
  controller->actuallyShowWindow(false);
  ASSERT_TRUE(runUntil([&] { return windowIsUp(); }, 5));
  const QRect home = controller->dockedWindowFrame();
  ASSERT_TRUE(runUntil([&] { return window->geometry() == home; }, 5)) << "not placed at its item";

  // Another client speaks as the window manager with a late answer: the window is at home. It is
  // sent before the window is asked to move over, so it reaches the window before the window
  // manager's answer to that move. The icon moves back home right as that answer comes in, once the
  // late one has been handled.
  qvtesting::X11OtherClient windowManager;
  ASSERT_TRUE(windowManager.connected());
  // Every answer reaches the window, in order: Qt would otherwise drop the late answer, with the
  // window manager's own queued behind it.
  QCoreApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents, false);
  const auto compressAgain =
      qScopeGuard([] { QCoreApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents); });
  const auto id = static_cast<std::uint32_t>(window->winId());
  int answers = 0;
  AnswerWatch watch(id, [&] {
    if (++answers == 2) {
      item->setSlot(slot);
      Q_EMIT item->frameDidChange();
    }
  });
  ASSERT_TRUE(windowManager.tellPlace(id, home.x(), home.y(), home.width(), home.height()));
  item->setSlot(overSlot);
  Q_EMIT item->frameDidChange();
  ASSERT_TRUE(runUntil([&] { return answers >= 2; }, 5))
      << "the answers did not come: " << answers << " of 2";
  // The window is asked back home, and the window manager's answer puts it there.
  EXPECT_TRUE(runUntil([&] { return answers >= 3 && window->geometry() == home; }, 5))
      << "left at " << window->geometry().x() << "," << window->geometry().y() << "; its icon's place is "
      << home.x() << "," << home.y();
  screenshot("docked-window-at-its-item-after-late-answers");
}

TEST_F(XvfbShellTest, TheItemIsLitWhileTheWindowIsKeyEvenAfterItsMenuCloses) {
  ASSERT_TRUE(runUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5));
  controller = new STDockableWindowController;
  controller->setWindow(shelltesting::makeDashboardWindow(QSize(450, 300)));
  controller->awakeFromNib();
  auto* item = new MTStatusItem;
  controller->setStatusItem(item);
  QMenu menu;
  menu.addAction(QStringLiteral("Dock Window"));
  item->setContextMenu(&menu);

  // The same menu opens from the window's settings button: closing it leaves the key window's item
  // lit.
  controller->actuallyShowWindow(false);
  ASSERT_TRUE(runUntil([&] { return windowIsUp(); }, 5));
  EXPECT_TRUE(item->active());
  menu.popup(controller->window()->geometry().center());
  ASSERT_TRUE(runUntil([&] { return menu.isVisible(); }, 3));
  runFor(0.2);
  menu.close();
  runFor(0.3);
  EXPECT_TRUE(windowIsUp());
  EXPECT_TRUE(item->active()) << "the highlight went with the menu";

  // Opened from the item with the window away: the highlight lasts as long as the menu.
  controller->actuallyHideWindow(false);
  EXPECT_FALSE(item->active());
  item->rightMouseDown(QPoint(100, 10));
  ASSERT_TRUE(runUntil([&] { return menu.isVisible(); }, 3));
  EXPECT_TRUE(item->active());
  menu.close();
  runFor(0.3);
  EXPECT_FALSE(item->active());
  EXPECT_FALSE(controller->window()->isVisible());
}

}  // namespace
