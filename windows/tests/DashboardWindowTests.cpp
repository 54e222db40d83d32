/*
 * Tests the dashboard window controller: how its width follows the window-size setting, how its
 * height follows the header and the outline's rows, and what a menu-icon click does on an empty
 * dashboard. They also cover the dock menu item, the docked header's arrow, the theme colour, the
 * settings-menu actions and the contrast of the built-in modules' result colours. Each test builds
 * the controller through makeWindow on top of the shared DashboardTest fixture, which supplies
 * addGroup, editorObjects, desktop and the runUntil/runFor event-loop helpers. Most checks poll
 * with runUntil because resizes, shows and header updates land on later turns of the event loop.
 */
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "shell/QVUserDefaults.h"
#include "shell/QVWebPages.h"
#include "uikit/QVApplicationTheme.h"
#include "uikit/ZKTheme.h"
#include "windows/QVDashboardCellView.h"
#include "windows/QVDashboardViewController.h"
#include "windows/QVDashboardWindowController.h"
#include "windows/QVDockedHeaderView.h"
#include "windows/QVHeaderViewController.h"
#include "windows/QVModuleListViewController.h"
#include "windows/tests/DashboardTestSupport.h"

namespace {

// The fixture owns at most one window controller; makeWindow replaces it, and TearDown destroys it
// before the base fixture's own teardown runs.
class DashboardWindowTest : public qvtesting::DashboardTest {
 protected:
  // Running pending events once lets the new window do its first layout before a test reads its
  // sizes.
  QVDashboardWindowController* makeWindow() {
    windowController.reset(ZKWindowController::controller<QVDashboardWindowController>());
    QApplication::processEvents();
    return windowController.get();
  }
  QVModuleListViewController* list() { return windowController->moduleListViewController(); }
  void TearDown() override {
    windowController.reset();
    DashboardTest::TearDown();
  }
  std::unique_ptr<QVDashboardWindowController> windowController;
};

TEST_F(DashboardWindowTest, TheWindowSizeSettingGivesTheWidth) {
  // Settings 0, 1 and 2 give 350, 450 and 550; every other value in the table, including 3, -1 and
  // 99, falls back to 350.
  const std::pair<std::int64_t, int> cases[] = {{0, 350}, {1, 450}, {2, 550}, {3, 350}, {-1, 350}, {99, 350}};
  for (const auto& [setting, width] : cases)
    EXPECT_EQ(QVDashboardWindowController::windowWidthForSetting(setting), width);
  addGroup("Rows", 1);
  // Built without changing the setting, the window starts at 450, the width the table gives
  // setting 1.
  makeWindow();
  EXPECT_EQ(windowController->window()->width(), 450);
  QVUserDefaults::standardUserDefaults()->setWindowSize(2);
  // A change to the stored setting resizes the open window only on a later turn of the loop, so
  // the new width is polled for.
  ASSERT_TRUE(runUntil([&] { return windowController->window()->width() == 550; }));
  QVUserDefaults::standardUserDefaults()->setWindowSize(3);
  ASSERT_TRUE(runUntil([&] { return windowController->window()->width() == 350; }));
}

TEST_F(DashboardWindowTest, TheWindowIsAsTallAsHeaderAndOutlinePlusTen) {
  makeWindow();
  auto* header = list()->headerViewController()->view();
  auto* dashboard = list()->dashboardViewController();
  QWidget* window = windowController->window();
  // An empty dashboard counts one row.
  EXPECT_EQ(dashboard->countedRows(), 1);
  // The window is 10 taller than the header and dashboard view together; on failure the streamed
  // heights show which part was off.
  ASSERT_TRUE(
      runUntil([&] { return window->height() == header->height() + dashboard->view()->height() + 10; }, 2))
      << window->height() << " " << header->height() << " " << dashboard->view()->height() << " "
      << list()->view()->height() << " " << windowController->contentView()->height();
  // With one counted row, the outline is exactly one row tall.
  EXPECT_EQ(dashboard->outlineView()->height(), QVDashboardCellView::kRowHeight);
  // A group of three: the window grows by three rows and the group row.
  addGroup("Rows", 3);
  ASSERT_TRUE(runUntil([&] { return dashboard->countedRows() == 4; }));
  // Four counted rows: with the first check's rule, the dashboard view here is 4 * kRowHeight + 6,
  // and the window adds the header and 10.
  ASSERT_TRUE(runUntil(
      [&] { return window->height() == header->height() + 4 * QVDashboardCellView::kRowHeight + 6 + 10; }, 2))
      << window->height() << " " << dashboard->view()->height() << " " << list()->view()->height();
  // The height is the rows'; the user can change the width only.
  EXPECT_EQ(window->minimumHeight(), window->maximumHeight());
  EXPECT_LT(window->minimumWidth(), window->maximumWidth());
}

// With only an empty group, a menu-icon click leaves the window hidden and asks once for the
// editor, with a null object.
TEST_F(DashboardWindowTest, AnEmptyDashboardAsksForTheEditorInsteadOfShowingTheWindow) {
  makeWindow();
  addGroup("Nothing configured", 0);
  windowController->menuIconWasClicked();
  // A fixed wait, because a show that never happens can't be polled for.
  runFor(0.1);
  EXPECT_FALSE(windowController->window()->isVisible());
  ASSERT_EQ(editorObjects.size(), 1u);
  EXPECT_EQ(editorObjects[0], nullptr);
  // With a configured module the click shows the window, on a later turn of the loop.
  addGroup("Configured", 1);
  // The window is still hidden right after the call and appears only once the loop runs.
  windowController->actuallyShowWindow(false);
  EXPECT_FALSE(windowController->window()->isVisible());
  ASSERT_TRUE(runUntil([&] { return windowController->window()->isVisible(); }));
  // Escape puts it away.
  QTest::keyClick(windowController->window(), Qt::Key_Escape);
  ASSERT_TRUE(runUntil([&] { return !windowController->isShown(); }));
}

// The dock item's title tracks the docked setting, and docking shows a hidden window.
TEST_F(DashboardWindowTest, TheDockItemFollowsTheStateAndShowsAHiddenWindow) {
  QVUserDefaults::standardUserDefaults()->setIsDocked(false);
  addGroup("Rows", 1);
  makeWindow();
  auto* item = list()->dockMenuItem();
  EXPECT_EQ(item->text(), QStringLiteral("Dock Window"));
  // A reload while floating keeps the window's frame.
  QVUserDefaults::standardUserDefaults()->setUndockedFrame(std::nullopt);
  list()->reloadDataFromNotification();
  ASSERT_TRUE(runUntil([] { return QVUserDefaults::standardUserDefaults()->undockedFrame().has_value(); }));
  // The reload stores the frame without showing the window.
  ASSERT_FALSE(windowController->window()->isVisible());
  // Toggling writes the docked setting and retitles the item at once; the window shows later.
  list()->toggleDocked();
  EXPECT_TRUE(QVUserDefaults::standardUserDefaults()->isDocked());
  EXPECT_EQ(item->text(), QStringLiteral("Undock Window"));
  ASSERT_TRUE(runUntil([&] { return windowController->window()->isVisible(); }));
  // Docked: a reload never writes the floating frame.
  QVUserDefaults::standardUserDefaults()->setUndockedFrame(std::nullopt);
  list()->reloadDataFromNotification();
  // A fixed wait again, since a write that must not happen can't be polled for.
  runFor(0.1);
  EXPECT_FALSE(QVUserDefaults::standardUserDefaults()->undockedFrame().has_value());
  // The header's arrow follows 0.2 s later.
  auto* header = list()->headerViewController()->headerView();
  ASSERT_TRUE(runUntil([&] { return header->showsArrow(); }));
}

TEST_F(DashboardWindowTest, TheHeadersArrowGoesWhereItIsToldAndBackToTheMiddle) {
  QVUserDefaults::standardUserDefaults()->setIsDocked(true);
  addGroup("Rows", 1);
  makeWindow();
  windowController->actuallyShowWindow(false);
  ASSERT_TRUE(runUntil([&] { return windowController->window()->isVisible(); }));
  auto* header = list()->headerViewController()->headerView();
  ASSERT_TRUE(runUntil([&] { return header->showsArrow(); }));
  // The header's left edge in window coordinates; arrow positions are given in those coordinates.
  const int offset = header->mapTo(windowController->window(), QPoint(0, 0)).x();
  // The arrow's default x in header coordinates, e.g. 225.5 for a header 450 wide.
  const double middle = (header->width() + 1) / 2.0;
  // Two points below the arrow's tip (y-down), in the window's coordinates.
  const auto arrowCovers = [&](double x) {
    // The background path is in header coordinates, so the window x is shifted back by the
    // header's offset.
    return header->backgroundPath().contains(QPointF(x - offset, 2));
  };
  EXPECT_EQ(header->arrowPosition(), std::nullopt);
  EXPECT_TRUE(arrowCovers(offset + middle));
  int outlineChanges = 0;
  // Counts the path-change signals, so the test can check that only a real move is reported.
  QObject::connect(header, &QVDockedHeaderView::backgroundPathDidChange, [&] { ++outlineChanges; });

  // Near the right edge, as for an icon in the screen's corner.
  const double nearTheEdge = offset + header->width() - 12;
  header->setArrowPosition(nearTheEdge);
  EXPECT_TRUE(arrowCovers(nearTheEdge));
  EXPECT_FALSE(arrowCovers(offset + middle));
  // A move to a new place emits the signal once.
  EXPECT_EQ(outlineChanges, 1) << "a window shaped to the outline is not told";
  // Setting the same place again must not emit it a second time.
  header->setArrowPosition(nearTheEdge);
  EXPECT_EQ(outlineChanges, 1) << "told again for the same place";

  // Clearing the position puts the arrow back in the middle.
  header->setArrowPosition(std::nullopt);
  EXPECT_TRUE(arrowCovers(offset + middle));
  EXPECT_FALSE(arrowCovers(nearTheEdge));
}

TEST_F(DashboardWindowTest, TheHeaderTakesTheThemeColourAndAsksForTheSettingsMenu) {
  makeWindow();
  auto* header = list()->headerViewController();
  auto* view = header->headerView();
  ASSERT_NE(view, nullptr);
  // The header holds a single window button, at its top-left corner.
  ASSERT_EQ(header->windowButtons().size(), 1u);
  EXPECT_EQ(header->windowButtons()[0]->pos(), QPoint(0, 0));
  const QPainterPath path = view->backgroundPath();
  const QColor light = view->fillColor();
  // In the dark theme the fill colour changes, but the outline path must stay the same.
  ZKThemeManager::sharedManager().changeTheme(QStringLiteral("DDDarkTheme"));
  ASSERT_TRUE(runUntil([&] { return view->fillColor() != light; }));
  EXPECT_EQ(view->backgroundPath(), path);
  // The settings button brings up the settings menu.
  QTest::mouseClick(header->settingsButton(), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return list()->settingsMenu()->isVisible(); }));
  list()->settingsMenu()->hide();
  // Switches back to the light theme so the tests that follow draw in it.
  ZKThemeManager::sharedManager().changeTheme(QStringLiteral("DDLightTheme"));
}

// Of the five actions, only openPreferences posts the observed notification, one adds a single
// editor request, and three open pages, recorded in call order.
TEST_F(DashboardWindowTest, SettingsMenuActionsPostTheirRequestsAndOpenPages) {
  makeWindow();
  std::vector<std::string> requests;
  // The observer is registered under the name, and the token keeps it for the rest of the test.
  auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
      "Notification.openPreferences", nullptr,
      [&](const platform::Notification& n) { requests.push_back(n.name); });
  list()->openPreferences();
  list()->manageModules();
  list()->openCustomerSupport();
  list()->openMailingList();
  list()->findMore();
  EXPECT_EQ(requests, std::vector<std::string>{"Notification.openPreferences"});
  EXPECT_EQ(editorObjects.size(), 1u);
  ASSERT_EQ(desktop->openedURLs.size(), 3u);
  // The second page carries a query, so it is compared without it and the query is checked on its
  // own.
  EXPECT_EQ(desktop->openedURLs[0].toString(), QString::fromLatin1(QVWebPages::kSupportSite));
  EXPECT_EQ(desktop->openedURLs[1].toString(QUrl::RemoveQuery), QString::fromLatin1(QVWebPages::kMakerSite));
  EXPECT_EQ(desktop->openedURLs[1].query(), QStringLiteral("ref=moreapps"));
  EXPECT_EQ(desktop->openedURLs[2].toString(), QString::fromLatin1(QVWebPages::kProductSite));
  // This build has no update feed: the menu offers no check.
  EXPECT_FALSE(list()->checkForUpdatesMenuItem()->isVisible());
}

// The colours the built-in modules give their results read as the dashboard's bold values (3:1) on
// its surface in both themes.
TEST_F(DashboardWindowTest, TheBuiltInModulesResultColoursReadInBothThemes) {
  // Captures the six-digit hex value of each color: '#RRGGBB' setting in a script.
  const std::regex colour(R"(color:\s*'(#[0-9A-Fa-f]{6})')");
  int seen = 0;
  // Every package folder under the source resources' Modules is searched, and each match is
  // checked against the window colour of both themes.
  for (const auto& package :
       std::filesystem::directory_iterator(std::filesystem::path(QV_SOURCE_RESOURCES) / "Modules")) {
    std::ifstream in(package.path() / "main.js");
    // Reads the whole main.js into one string so the regex can match across lines.
    const std::string script((std::istreambuf_iterator<char>(in)), {});
    for (auto it = std::sregex_iterator(script.begin(), script.end(), colour); it != std::sregex_iterator();
         ++it) {
      ++seen;
      const QColor value(QString::fromStdString((*it)[1].str()));
      for (const char* theme : {"DDLightTheme", "DDDarkTheme"}) {
        const QColor surface = ZKTheme::sharedTheme(QString::fromLatin1(theme))
                                   ->valueForKey(QStringLiteral("windowColor"))
                                   .value<QColor>();
        EXPECT_GE(zk_contrastRatio(value, surface), 3.0)
            << package.path().filename() << "'s " << (*it)[1].str() << " on " << theme << "'s "
            << surface.name().toStdString();
      }
    }
  }
  // Without this, a regex that matches nothing would let the test pass while checking no colour.
  EXPECT_GT(seen, 0) << "no built-in module gives its result a colour";
}

}  // namespace
