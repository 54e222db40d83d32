// The application's task-bar entries on a real X desktop (Xvfb with openbox): the choice reaches the
// windows on the screen through the window manager, each window shown later carries it from its map
// on, also after a hide, and windows that keep their entry or that the window manager never manages
// are left alone.
#include <QtGui/qguiapplication_platform.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QtCore/QEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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

// Gives a window, as it is shown, a task-bar state other than the application's choice: after the
// application wrote its choice and before the window manager takes the window (the same connection
// as Qt's, so the server sees the write, then this, then the map). So a window manager leaves it that
// finished withdrawing the window only after the write (it drops a withdrawn window's state), or that
// brings back the state it kept from before.
class StateChangedBeforeTheMap : public QObject {
 public:
  explicit StateChangedBeforeTheMap(bool skip) : skip_(skip) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) overwrite(static_cast<QWindow*>(watched));
    return false;
  }

 private:
  static xcb_atom_t atom(xcb_connection_t* connection, const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
  }

  void overwrite(QWindow* window) const {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window->winId());
    const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
    const std::vector<xcb_atom_t> skips = {atom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                                           atom(connection, "_NET_WM_STATE_SKIP_PAGER")};
    std::vector<xcb_atom_t> atoms;
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, id, state, XCB_ATOM_ATOM, 0, 1024), nullptr);
    if (reply && reply->format == 32) {
      const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
      atoms.assign(values, values + xcb_get_property_value_length(reply) / int(sizeof(xcb_atom_t)));
    }
    std::free(reply);
    std::erase_if(atoms,
                  [&](xcb_atom_t a) { return std::find(skips.begin(), skips.end(), a) != skips.end(); });
    if (skip_) atoms.insert(atoms.end(), skips.begin(), skips.end());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(atoms.size()), atoms.data());
    xcb_flush(connection);
  }

  bool skip_;
};

TEST_F(DesktopTaskbarXvfbTest, TheChoiceIsConfirmedOnceTheWindowIsOnTheScreen) {
  // Whatever state the window manager took the window with, once the window is on the screen the
  // application asks for its choice again, and the window ends with it.
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "listed, taken as skipping" : "not listed, taken as listed");
    platform::setApplicationListedInTaskbar(listed);
    auto window = std::make_unique<QWindow>();
    window->resize(160, 90);
    StateChangedBeforeTheMap changed(listed);
    window->installEventFilter(&changed);
    window->show();
    ASSERT_TRUE(qtRunUntil([&] { return window->isExposed(); }, 5));
    window->removeEventFilter(&changed);
    EXPECT_TRUE(qtRunUntil([&] { return platform::windowSkipsTaskbar(window.get()) == !listed; }, 5));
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
