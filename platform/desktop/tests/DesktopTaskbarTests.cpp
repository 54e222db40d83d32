// The application's task-bar entries on a real X desktop (Xvfb with openbox): the choice reaches the
// windows on the screen through the window manager, each window shown later carries it from its map
// on, also after a hide, and windows that keep their entry or that the window manager never manages
// are left alone.
#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <memory>
#include <string>

#include "platform/desktop/DesktopTaskbar.h"
#include "platform/desktop/testing/GuiTest.h"

namespace {

using qvtesting::qtRunUntil;

class DesktopTaskbarXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "needs an X desktop";
  }
  // The windows of the other tests stay listed.
  void TearDown() override { platform::setApplicationListedInTaskbar(true); }

  static std::unique_ptr<QWindow> shown(Qt::WindowFlags flags = Qt::Window, bool alwaysListed = false) {
    auto window = std::make_unique<QWindow>();
    window->setFlags(flags);
    window->resize(160, 90);
    platform::setWindowAlwaysListedInTaskbar(window.get(), alwaysListed);
    window->show();
    EXPECT_TRUE(qtRunUntil([&] { return window->isExposed(); }, 5));
    return window;
  }
};

TEST_F(DesktopTaskbarXvfbTest, ShownWindowsFollowTheChoiceAndLaterShowsCarryIt) {
  platform::setApplicationListedInTaskbar(false);
  EXPECT_FALSE(platform::applicationListedInTaskbar());
  auto window = shown();
  auto tool = shown(Qt::Tool);
  auto kept = shown(Qt::Window, true);
  // The state is there from the map on: nothing else had to happen first.
  EXPECT_TRUE(platform::windowSkipsTaskbar(window.get()));
  EXPECT_TRUE(platform::windowSkipsTaskbar(tool.get()));
  EXPECT_FALSE(platform::windowSkipsTaskbar(kept.get())) << "a window that keeps its entry lost it";

  // Switched over while they are on the screen: the window manager changes their state.
  for (const bool listed : {true, false, true}) {
    SCOPED_TRACE(listed ? "listed" : "not listed");
    platform::setApplicationListedInTaskbar(listed);
    EXPECT_TRUE(qtRunUntil([&] { return platform::windowSkipsTaskbar(window.get()) == !listed; }, 5));
    EXPECT_TRUE(qtRunUntil([&] { return platform::windowSkipsTaskbar(tool.get()) == !listed; }, 5));
    EXPECT_FALSE(platform::windowSkipsTaskbar(kept.get()));
  }

  // Hidden and shown again, the window carries the choice of the moment it shows, also when it is
  // shown again before the window manager has finished taking it off the screen.
  platform::setApplicationListedInTaskbar(false);
  ASSERT_TRUE(qtRunUntil([&] { return platform::windowSkipsTaskbar(window.get()); }, 5));
  for (const double away : {0.2, 0.2, 0.0, 0.0, 0.0}) {
    SCOPED_TRACE("hidden for " + std::to_string(away) + " s");
    window->hide();
    qvtesting::qtRunFor(away);
    window->show();
    ASSERT_TRUE(qtRunUntil([&] { return window->isExposed(); }, 5));
    // The state may still be on its way from the window manager, but it must come and stay.
    EXPECT_TRUE(qtRunUntil([&] { return platform::windowSkipsTaskbar(window.get()); }, 2));
    qvtesting::qtRunFor(0.3);
    EXPECT_TRUE(platform::windowSkipsTaskbar(window.get()));
  }
}

TEST_F(DesktopTaskbarXvfbTest, MenusAndWindowsOutsideTheWindowManagerAreLeftAlone) {
  platform::setApplicationListedInTaskbar(false);
  auto popup = shown(Qt::Popup);
  auto bypassing = shown(Qt::Window | Qt::BypassWindowManagerHint);
  EXPECT_FALSE(platform::windowSkipsTaskbar(popup.get()));
  EXPECT_FALSE(platform::windowSkipsTaskbar(bypassing.get()));
}

}  // namespace
