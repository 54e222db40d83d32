// The application's windows among other windows on a real X desktop (Xvfb with openbox): their order
// as the window manager stacks them, and a raise of them all that keeps that order.
#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <memory>
#include <vector>

#include "platform/desktop/DesktopStacking.h"
#include "platform/desktop/testing/GuiTest.h"

namespace {

using qvtesting::qtRunUntil;

class DesktopStackingXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "needs an X desktop";
  }

  static std::unique_ptr<QWindow> shown(const QString& title) {
    auto window = std::make_unique<QWindow>();
    window->setTitle(title);
    window->setGeometry(100, 100, 200, 120);
    window->show();
    EXPECT_TRUE(qtRunUntil([&] { return window->isExposed(); }, 5));
    return window;
  }

  // The windows' order as the window manager tells it, once it has taken every raise asked of it.
  static bool orderBecomes(const std::vector<QWindow*>& given, const std::vector<QWindow*>& expected) {
    return qtRunUntil([&] { return platform::windowsInStackingOrder(given) == expected; }, 5);
  }
};

TEST_F(DesktopStackingXvfbTest, RaisingKeepsTheOrderAmongTheWindowsAndPutsThemAboveOthers) {
  auto a = shown(QStringLiteral("A"));
  auto b = shown(QStringLiteral("B"));
  auto c = shown(QStringLiteral("C"));
  // Each raised in turn: the last raised is on top, whatever order the windows are given in.
  for (QWindow* window : {b.get(), c.get(), a.get()}) window->raise();
  ASSERT_TRUE(orderBecomes({a.get(), b.get(), c.get()}, {b.get(), c.get(), a.get()}));

  // Another window comes over them all; raising them together keeps their order and puts them above
  // it, whatever order they were handed in.
  auto other = shown(QStringLiteral("Other"));
  other->raise();
  ASSERT_TRUE(orderBecomes({a.get(), other.get()}, {a.get(), other.get()}));
  platform::raiseKeepingOrder({a.get(), c.get(), b.get()});
  EXPECT_TRUE(
      orderBecomes({other.get(), a.get(), b.get(), c.get()}, {other.get(), b.get(), c.get(), a.get()}));

  // A window that is not on the screen comes first, in the order given.
  auto hidden = std::make_unique<QWindow>();
  hidden->create();
  EXPECT_EQ(platform::windowsInStackingOrder({a.get(), hidden.get(), b.get()}),
            (std::vector<QWindow*>{hidden.get(), b.get(), a.get()}));
}

}  // namespace
