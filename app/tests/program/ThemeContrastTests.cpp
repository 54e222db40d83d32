// The theme as a user sees it, in both themes: the program starts with the light or the dark theme
// chosen in its settings, and the dashboard, its settings menu, the tray menu, the module
// configuration with a group's modules, the add-module sheet, a delete alert, the edit sheet with its
// option editor and the general preferences pane are opened in turn. Each is read back from the
// screen: its surfaces are in the theme's colours (dark in the dark theme, light in the light one)
// and its texts are readable, measured as the contrast between a text's own pixels and the
// background around them.
#include <QtCore/QRegularExpression>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionButton>
#include <QtWidgets/QTableView>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/PMMainWindowController.h"
#include "app/tests/program/ProgramTest.h"
#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVEngineEnvironment.h"
#include "platform/SettingsStore.h"
#include "testing/TreePaths.h"
#include "uikit/ZKAlert.h"
#include "windows/QVAddModuleWindowController.h"
#include "windows/QVConfigEditorViewController.h"
#include "windows/QVEditModuleWindowController.h"
#include "windows/QVEditorModuleViewController.h"
#include "windows/QVEmojiPickerViewController.h"
#include "windows/QVGroupDetailViewController.h"
#include "windows/QVOptionCellViews.h"
#include "windows/QVUserModuleEditorViewController.h"

namespace themecontrast {

namespace fs = std::filesystem;
using qvprogram::ProgramTest;

// ---- Reading colours off the screen ----

// The WCAG relative luminance of a colour on the screen.
double luminance(QRgb rgb) {
  auto channel = [](int value) {
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) + 0.0722 * channel(qBlue(rgb));
}

// The WCAG contrast ratio of two colours (1 to 21).
double contrast(QRgb a, QRgb b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString hex(QRgb rgb) { return QColor(rgb).name(); }

// What a box of the screen shows: its background (the most common colour in it) and its ink (the
// pixel that stands out most from that background), with their contrast.
struct Reading {
  QRgb background = 0;
  QRgb ink = 0;
  double ratio = 1;
  std::string describe() const {
    return QStringLiteral("%1 on %2 (%3:1)")
        .arg(hex(ink), hex(background))
        .arg(ratio, 0, 'f', 2)
        .toStdString();
  }
};

Reading read(const QImage& screen, const QRect& box) {
  Reading reading;
  const QRect inside = box.intersected(screen.rect());
  if (inside.isEmpty()) return reading;
  QHash<QRgb, int> counts;
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x) ++counts[screen.pixel(x, y) & 0xFFFFFF];
  int most = 0;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > most) most = it.value(), reading.background = it.key();
  reading.ink = reading.background;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    const double ratio = contrast(it.key(), reading.background);
    if (ratio > reading.ratio) reading.ratio = ratio, reading.ink = it.key();
  }
  return reading;
}

// WCAG's minimum contrasts: body text, and large or bold text and the outlines of controls.
constexpr double kBodyText = 4.5;
constexpr double kBoldText = 3.0;

// How long a check waits for the program to answer an input (a window or menu showing or closing, the
// picker's search narrowing, the theme saved). The waits end as soon as the answer comes; this bound only
// ends a wait for a program that never answers. The emoji picker shows in half a second on a quiet machine
// and took over 5 s in a full test run with busy processes on every core, so the bound allows for a
// machine many times as slow.
constexpr double kReactionLimit = 60;

// ---- Where things sit inside their windows ----

// Boxes and points in their own window's coordinates, measured on the same window classes laid out
// in the test process over the same built-in modules.
struct Layout {
  // The module configuration window with the group detail pane.
  std::vector<QRect> moduleNames;    // bold
  std::vector<QRect> moduleDetails;  // regular
  QRect editButtonText;              // of the first module
  QPoint firstRow;                   // a point of the first module's row off its controls
  QPoint addButton;
  QPoint removeButton;
  QPoint preferencesRow;
  QPoint moduleConfigRow;
  QPoint customModulesRow;
  QPoint firstEditButton;
  QPoint firstGroupName;   // over the first group's name in the group list
  QPoint firstGroupEmoji;  // the first group's emoji button
  // The emoji picker's popup: the band of its first section header, and its list below the first
  // rows, in the popup's coordinates.
  QRect pickerFirstHeader;
  QRect pickerLowerList;
  QRect firstGroupNameBox;  // the first group's name field, regular weight
  // The custom modules pane with one package installed: its row's "Uninstall" button.
  QRect uninstallButton;
  // The general pane's export button.
  QPoint exportButton;
  // The general preferences pane.
  std::vector<QRect> paneLabels;
  std::vector<QRect> checkBoxTexts;
  std::vector<QRect> checkBoxIndicators;
  QPoint themeDropDown;
  // The add-module sheet.
  std::vector<QRect> addSheetRows;
  QRect addSheetCancelText;
  // The delete alert.
  QRect alertMessage;
  QRect alertInformative;
  // The edit sheet: its tab buttons (the first one is the selected one) and the option editor's
  // tick box of the "24-hour time" option.
  std::vector<QRect> tabButtons;
  QPoint optionTickBox;
  QRect optionTickBoxIndicator;
  QPoint closeButton;
};

QRect boxIn(QWidget* window, QWidget* child, int inset = 0) {
  if (!child) {
    ADD_FAILURE() << "a control was not found in the laid-out window";
    return {};
  }
  return QRect(child->mapTo(window, QPoint(0, 0)), child->size()).adjusted(inset, inset, -inset, -inset);
}

QRect indicatorIn(QWidget* window, QAbstractButton* box) {
  if (!box) return {};
  QStyleOptionButton option;
  option.initFrom(box);
  const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
  // With a margin around it: the surface around the box is what its outline must stand out from.
  return QRect(box->mapTo(window, indicator.topLeft()), indicator.size()).adjusted(-3, -3, 3, 3);
}

QRect textOfCheckBoxIn(QWidget* window, QAbstractButton* box) {
  if (!box) return {};
  QStyleOptionButton option;
  option.initFrom(box);
  const QRect text = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
  return QRect(box->mapTo(window, text.topLeft()), text.size());
}

template <typename Widget>
Widget* shownTopLevel() {
  for (auto* widget : QApplication::topLevelWidgets())
    if (auto* found = qobject_cast<Widget*>(widget); found && found->isVisible()) return found;
  return nullptr;
}

class ThemeContrastXvfbTest : public ProgramTest, public ::testing::WithParamInterface<int> {
 protected:
  // The theme shown: the one started with, or the other one once it was switched.
  bool dark() const { return (GetParam() == 1) != switched_; }
  bool switched_ = false;
  std::string themeName() const { return dark() ? "dark" : "light"; }

  // Lays out the windows in this process and measures them; nothing of the program's files is
  // touched.
  Layout measure() {
    Layout layout;
    // The engine's folders of this process go elsewhere meanwhile: the program's stay untouched.
    useMeasuringFolders();
    installPackage(root() / "measure" / "data" / "com.quorvane.dashboard");
    auto manager = QVDashboardModuleManager::make();
    manager->reloadBundledModules();
    // The built-in group of a first start.
    auto group = QVDashboardGroup::groupWithName("System");
    QVDashboardModule::Pointer clock;
    for (const char* bundleID :
         {"com.quorvane.clock", "com.quorvane.systemload", "com.quorvane.memory", "com.quorvane.diskspace"}) {
      for (const auto& module : manager->bundledModules())
        if (module->bundleID() == bundleID) group->addModule(module);
    }
    clock = group->modules().empty() ? nullptr : group->modules().front();
    manager->addGroup(group);
    PMMainWindowController::setPaneFactory(
        PMMainWindowController::ModuleConfigRow, [manager](QObject* parent) {
          return QVEditorModuleViewController::controllerWithManager(manager, nullptr, parent);
        });
    PMMainWindowController::setPaneFactory(
        PMMainWindowController::CustomModulesRow, [manager](QObject* parent) {
          return QVUserModuleEditorViewController::controllerWithManager(manager, parent);
        });

    auto* controller = ZKWindowController::controller<PMMainWindowController>();
    controller->selectModuleAtRow(PMMainWindowController::ModuleConfigRow);
    controller->actuallyShowWindow();
    QWidget* window = controller->window();
    runUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, 5);
    runFor(0.3);
    auto* editor = dynamic_cast<QVEditorModuleViewController*>(controller->currentModule());
    auto* detail = editor ? editor->currentViewController() : nullptr;
    if (auto* groupName = editor ? editor->nameFieldAtRow(0) : nullptr) {
      layout.firstGroupName = groupName->mapTo(window, groupName->rect().center());
      layout.firstGroupNameBox = boxIn(window, groupName);
      layout.firstGroupEmoji = boxIn(window, editor->emojiButtonAtRow(0)).center();
    } else
      ADD_FAILURE() << "the group list has no first row";
    {
      // The picker in a frame as the group list's popup holds it (a styled panel of 300 by 340 with
      // the picker filling it); its first row is a section header.
      QFrame frame;
      frame.setFrameShape(QFrame::StyledPanel);
      auto* frameLayout = new QVBoxLayout(&frame);
      frameLayout->setContentsMargins(0, 0, 0, 0);
      auto* picker = QVEmojiPickerViewController::controllerWithManager(nullptr, &frame);
      frameLayout->addWidget(picker->view());
      frame.resize(300, 340);
      frame.show();
      runFor(0.2);
      auto* table = picker->tableView();
      const QPoint corner = table->viewport()->mapTo(&frame, QPoint(0, 0));
      layout.pickerFirstHeader = QRect(corner, QSize(std::min(table->viewport()->width(), 200),
                                                     QVEmojiPickerViewController::kGroupRowHeight));
      layout.pickerLowerList = QRect(corner, table->viewport()->size()).adjusted(4, 80, -4, -4);
      frame.hide();
    }
    if (detail) {
      for (int row = 0; row < static_cast<int>(group->modules().size()); ++row) {
        auto* name = detail->nameFieldAtRow(row);
        auto* cell = name ? name->parentWidget() : nullptr;
        layout.moduleNames.push_back(boxIn(window, name));
        layout.moduleDetails.push_back(
            boxIn(window, cell ? cell->findChild<QLabel*>("detailLabel") : nullptr));
      }
      auto* row = detail->tableView()->indexWidget(detail->model()->index(0, 0));
      auto* edit = row ? row->findChild<QPushButton*>() : nullptr;
      layout.editButtonText = boxIn(window, edit, 4);
      layout.firstEditButton = boxIn(window, edit).center();
      layout.firstRow = boxIn(window, row).topLeft() + QPoint(3, 3);
      layout.addButton = boxIn(window, detail->addButton()).center();
      layout.removeButton = boxIn(window, detail->removeButton()).center();
    } else {
      ADD_FAILURE() << "the module configuration shows no group";
    }
    auto* sidebar = controller->tableView();
    layout.preferencesRow = sidebar->viewport()->mapTo(
        window, sidebar->visualItemRect(sidebar->item(PMMainWindowController::PreferencesRow)).center());
    layout.moduleConfigRow = sidebar->viewport()->mapTo(
        window, sidebar->visualItemRect(sidebar->item(PMMainWindowController::ModuleConfigRow)).center());
    layout.customModulesRow = sidebar->viewport()->mapTo(
        window, sidebar->visualItemRect(sidebar->item(PMMainWindowController::CustomModulesRow)).center());

    // The add-module sheet: the rows of the built-in modules, and its "Cancel".
    auto* add = QVAddModuleWindowController::controllerWithManager(manager, controller);
    add->beginSheetInWindow(window);
    runUntil([&] { return add->window()->windowHandle() && add->window()->windowHandle()->isExposed(); }, 5);
    runFor(0.2);
    if (auto* table = add->tableView()) {
      for (int r = 0; r < std::min(table->rowCount(), 4); ++r) {
        QRect box;
        for (int c = 0; c < table->columnCount(); ++c) {
          if (table->cellWidget(r, c)) continue;
          box = box.united(table->visualRect(table->model()->index(r, c)));
        }
        if (!box.isEmpty())
          layout.addSheetRows.push_back(
              QRect(table->viewport()->mapTo(add->window(), box.topLeft()), box.size()));
      }
    }
    layout.addSheetCancelText = boxIn(add->window(), add->cancelButton(), 4);
    add->window()->hide();

    // The edit sheet of the Clock.
    auto* sheet = QVEditModuleWindowController::controllerWithModule(clock, manager, nullptr, controller);
    sheet->beginSheetInWindow(window);
    runUntil([&] { return sheet->window()->windowHandle() && sheet->window()->windowHandle()->isExposed(); },
             5);
    runFor(0.2);
    for (auto* tab : sheet->tabButtons())
      if (tab && tab->parentWidget() && tab->isVisible())
        layout.tabButtons.push_back(boxIn(sheet->window(), tab, 3));
    if (auto* options = qobject_cast<QVConfigEditorViewController*>(sheet->currentViewController())) {
      for (int r = 0; r < 12; ++r) {
        if (auto* cell = qobject_cast<QVBooleanCellView*>(options->valueCellAtRow(r))) {
          layout.optionTickBox = boxIn(sheet->window(), cell->button()).center();
          layout.optionTickBoxIndicator = indicatorIn(sheet->window(), cell->button());
          break;
        }
      }
    }
    if (layout.optionTickBoxIndicator.isEmpty()) ADD_FAILURE() << "the Clock's options show no tick box";
    layout.closeButton = centreOf(sheet->window(), "closeButton");
    sheet->window()->hide();

    // The custom modules pane, listing the installed package.
    controller->selectModuleAtRow(PMMainWindowController::CustomModulesRow);
    runFor(0.3);
    if (auto* pane = qobject_cast<QVUserModuleEditorViewController*>(controller->currentModule()))
      layout.uninstallButton = boxIn(window, pane->uninstallButtonAtRow(0));
    else
      ADD_FAILURE() << "the custom modules pane did not open";

    // The general pane.
    controller->selectModuleAtRow(PMMainWindowController::PreferencesRow);
    runFor(0.3);
    layout.exportButton = centreOf(window, "exportButton");
    for (const char* label : {"label0", "label2", "label6"})
      layout.paneLabels.push_back(boxIn(window, window->findChild<QLabel*>(QString::fromLatin1(label))));
    layout.themeDropDown = centreOf(window, "themeDropDown");
    // Boxes that are on (readable as any text) and enabled (an unavailable control needs no contrast).
    for (auto* box : window->findChildren<QCheckBox*>()) {
      if (!box->isVisible() || !box->isEnabled()) continue;
      layout.checkBoxTexts.push_back(textOfCheckBoxIn(window, box));
      layout.checkBoxIndicators.push_back(indicatorIn(window, box));
    }

    window->hide();
    controller->deleteLater();
    runFor(0.2);

    // The delete alert of the first module (Clock), laid out by the same presenter.
    auto alert = ZKAlert::alert();
    alert->messageText = QStringLiteral("Are you sure you want to delete the module 'Clock'?");
    alert->informativeText = QStringLiteral("This action cannot be undone.");
    alert->addButtonWithTitle(QStringLiteral("Delete"));
    alert->addButtonWithTitle(QStringLiteral("Cancel"));
    ZKMessageBoxPresenter().beginSheet(alert, nullptr, {});
    QMessageBox* box = nullptr;
    runUntil([&] { return (box = shownTopLevel<QMessageBox>()) != nullptr; }, 5);
    runFor(0.2);
    if (box) {
      layout.alertMessage = boxIn(box, box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")));
      layout.alertInformative =
          boxIn(box, box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")));
      box->close();
    } else {
      ADD_FAILURE() << "the alert could not be laid out here";
    }

    PMMainWindowController::setPaneFactory(PMMainWindowController::ModuleConfigRow, {});
    PMMainWindowController::setPaneFactory(PMMainWindowController::CustomModulesRow, {});
    leaveMeasuringFolders();
    return layout;
  }

  // Installs the example module package into the support folder, as the custom modules pane does.
  static void installPackage(const fs::path& support) {
    fs::create_directories(support / "Modules");
    fs::copy(fs::path(QV_ENGINE_FIXTURES) / "packages" / "Minimal.quorvanemodule",
             support / "Modules" / "Example.quorvanemodule", fs::copy_options::recursive);
  }

  // Starts the program with the theme chosen and the module configuration opened from the tray menu
  // ("Manage Modules…", its third entry); the window.
  QString startOnModuleConfig(bool withPackage) {
    {
      auto settings = settingsFile();
      settings->setInteger(GetParam(), "theme");
      settings->synchronize();
    }
    launchAndWaitForDashboard();
    if (HasFatalFailure()) return {};
    // Installed once the first start is through (a module folder before it means no first start);
    // the custom modules pane lists what it finds when it is shown.
    if (withPackage) installPackage(supportFolder());
    if (openTrayMenu().isEmpty()) return {};
    for (int i = 0; i < 3; ++i) key(QStringLiteral("Down"));
    key(QStringLiteral("Return"));
    return waitForWindow(QStringLiteral("Module Config"));
  }

  // An alert that came up since `before`: shown, in the theme and readable, then answered with the
  // keys (Escape for its "Cancel"; an alert without one takes a button by the keyboard).
  void checkAlert(const QStringList& before, const std::string& what, const QStringList& answer) {
    const QString alert = newAlert(before);
    ASSERT_NO_FATAL_FAILURE(checkMenu(alert, what));
    activate(alert);
    for (const auto& keys : answer) key(keys);
    ASSERT_TRUE(runUntil([&] { return !windows().contains(alert); }, kReactionLimit)) << what << " stayed";
  }

  // ---- Checks on what is shown ----

  QImage grab() const { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

  // The text in the box (in the window's coordinates) reaches the contrast. A screen grabbed before the
  // program painted the box (a loaded machine) is grabbed again until it does or the wait's bound
  // passes: only what the program keeps showing is judged.
  void expectReadable(const QImage& screen, const QString& window, const QRect& box, double minimum,
                      const std::string& what) {
    if (box.isEmpty()) {
      ADD_FAILURE() << what << ": nothing to measure";
      return;
    }
    const auto at = [&] { return box.translated(windowGeometry(window).topLeft()); };
    Reading reading = read(screen, at());
    if (reading.ratio < minimum)
      runUntil([&] { return (reading = read(grab(), at())).ratio >= minimum; }, kReactionLimit);
    EXPECT_GE(reading.ratio, minimum)
        << what << " in the " << themeName() << " theme: " << reading.describe();
  }

  // The surface behind the box (in the window's coordinates) is in the theme: dark in the dark theme,
  // light in the light one; grabbed again, as above, while the program has not painted it yet.
  void expectThemedSurface(const QImage& screen, const QString& window, const QRect& box,
                           const std::string& what) {
    const auto at = [&] { return box.translated(windowGeometry(window).topLeft()); };
    const auto inTheme = [&](const Reading& reading) {
      const double light = luminance(reading.background);
      return dark() ? light < 0.2 : light > 0.5;
    };
    Reading reading = read(screen, at());
    if (!inTheme(reading)) runUntil([&] { return inTheme(reading = read(grab(), at())); }, kReactionLimit);
    const double light = luminance(reading.background);
    if (dark())
      EXPECT_LT(light, 0.2) << what
                            << " is light in the dark theme: " << hex(reading.background).toStdString();
    else
      EXPECT_GT(light, 0.5) << what
                            << " is dark in the light theme: " << hex(reading.background).toStdString();
  }

  // A menu or other window that the program has just shown: its inside, without the outer edge.
  QRect insideOf(const QString& window, int inset = 6) const {
    return QRect(QPoint(0, 0), windowGeometry(window).size()).adjusted(inset, inset, -inset, -inset);
  }

  // The program's window that came up since `before` (a menu or a popup), or an empty string.
  QString newWindow(const QStringList& before) {
    QString found;
    runUntil(
        [&] {
          for (const auto& id : windows())
            if (!before.contains(id) && windowGeometry(id).width() > 60) return !(found = id).isEmpty();
          return false;
        },
        kReactionLimit);
    return found;
  }

  // The alert (a window transient for another of the program's windows) that came up since `before`,
  // or an empty string. Other windows that come and go meanwhile (a completion list of the field a
  // path was typed into) are not it.
  QString newAlert(const QStringList& before) {
    QString found;
    runUntil(
        [&] {
          static const QRegularExpression transientFor(QStringLiteral("0x[0-9a-fA-F]+"));
          const QStringList shown = windows();
          for (const auto& id : shown) {
            if (before.contains(id)) continue;
            const auto match = transientFor.match(property(id, QStringLiteral("WM_TRANSIENT_FOR")));
            const QString over =
                match.hasMatch() ? QString::number(match.captured(0).toULongLong(nullptr, 16)) : QString();
            if (!over.isEmpty() && over != id && shown.contains(over)) return !(found = id).isEmpty();
          }
          return false;
        },
        kReactionLimit);
    return found;
  }

  // The screen once the box (in the window's coordinates) shows something painted in it, more than
  // its background alone; the last grab when nothing was painted there within the limit, so that the
  // check that follows says what it found.
  QImage grabPainted(const QString& window, const QRect& box) {
    QImage screen;
    runUntil(
        [&] {
          screen = grab();
          return read(screen, box.translated(windowGeometry(window).topLeft())).ratio > 1.0;
        },
        kReactionLimit);
    return screen;
  }

  // Keeps the screen as <build>/test-artefacts/program/ThemeContrastXvfbTest-<theme>-<name>.png.
  void shot(const std::string& name) {
    runFor(0.4);
    qvtesting::saveScreenshot("program", "ThemeContrastXvfbTest-" + themeName() + "-" + name);
  }

  // The group detail pane's module names and descriptions, and the surface behind them; the selected
  // row (-1 none) shows its own selection colour.
  void checkModuleList(const Layout& layout, const QString& preferences, int selectedRow,
                       const std::string& when) {
    const QImage screen = grab();
    for (std::size_t i = 0; i < layout.moduleNames.size(); ++i) {
      const std::string row = std::to_string(i + 1) + " " + when;
      if (static_cast<int>(i) != selectedRow)
        expectThemedSurface(screen, preferences, layout.moduleNames[i], "the group's module list " + when);
      expectReadable(screen, preferences, layout.moduleNames[i], kBoldText, "module name " + row);
      expectReadable(screen, preferences, layout.moduleDetails[i], kBodyText, "module description " + row);
    }
  }

  // A menu (or an alert) that opened: shown, in the theme and readable.
  void checkMenu(const QString& menu, const std::string& what) {
    ASSERT_FALSE(menu.isEmpty()) << what << " did not open";
    // Measured once laid out and painted: a window just mapped may still be sized, placed or blank.
    ASSERT_FALSE(waitUntilLaidOut(menu, kReactionLimit).isEmpty())
        << what << " went away or never settled before it could be measured";
    const QImage screen = grabPainted(menu, insideOf(menu));
    shot(what);
    expectThemedSurface(screen, menu, insideOf(menu), what);
    expectReadable(screen, menu, insideOf(menu), kBodyText, what + "'s entries");
  }
};

TEST_P(ThemeContrastXvfbTest, EveryWindowSheetAlertAndMenuIsInTheThemeAndReadable) {
  const Layout layout = measure();
  ASSERT_FALSE(HasFailure()) << "the windows could not be measured";
  {
    auto settings = settingsFile();
    settings->setInteger(GetParam(), "theme");
    settings->synchronize();
  }
  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());

  // The dashboard, with its modules' results.
  const QString dashboard = dashboardWindow();
  ASSERT_FALSE(dashboard.isEmpty());
  shot("dashboard");
  {
    const QImage screen = grab();
    const QRect body = insideOf(dashboard).adjusted(0, 46, 0, 0);
    expectThemedSurface(screen, dashboard, body, "the dashboard");
    expectReadable(screen, dashboard, body, kBodyText, "the dashboard's results");
  }

  // Its settings menu, from the gear at the header's right end.
  {
    const auto before = windows();
    clickInWindow(dashboard, QPoint(windowGeometry(dashboard).width() - 24, 23));
    const QString menu = newWindow(before);
    ASSERT_NO_FATAL_FAILURE(checkMenu(menu, "settings-menu"));
    key(QStringLiteral("Escape"));
    ASSERT_TRUE(runUntil([&] { return !windows().contains(menu); }, kReactionLimit))
        << "the settings menu stayed";
  }

  // The tray icon's menu; "Manage Modules…", its third entry, opens the module configuration.
  {
    const auto before = windows();
    clickTrayIcon(3);
    // The menu, not the icon's tooltip that may come under the pointer meanwhile.
    ASSERT_NO_FATAL_FAILURE(checkMenu(waitForPopup(before, kReactionLimit), "tray-menu"));
    for (int i = 0; i < 3; ++i) key(QStringLiteral("Down"));
    key(QStringLiteral("Return"));
  }
  const QString preferences = waitForWindow(QStringLiteral("Module Config"));
  ASSERT_FALSE(preferences.isEmpty()) << "the module configuration did not open";
  shot("module-config");
  checkModuleList(layout, preferences, -1, "when opened");
  expectReadable(grab(), preferences, layout.editButtonText, kBodyText, "the \"Edit\" button");

  // The group list with its first group selected: the name on the selection's colour.
  {
    const QRect name = layout.firstGroupNameBox.translated(windowGeometry(preferences).topLeft());
    const QRgb unselected = read(grab(), name).background;
    clickAt(name.center());
    shot("module-config-group-selected");
    const QImage screen = grab();
    EXPECT_NE(read(screen, name).background, unselected) << "the group row shows no selection";
    expectReadable(screen, preferences, layout.firstGroupNameBox, kBodyText, "the selected group's name");
  }

  // The add-module sheet.
  clickAt(windowGeometry(preferences).topLeft() + layout.addButton);
  const QString addSheet = waitForWindow(QStringLiteral("Add Modules"));
  ASSERT_FALSE(addSheet.isEmpty()) << "the add-module sheet did not open";
  shot("add-sheet");
  {
    const QImage screen = grab();
    expectThemedSurface(screen, addSheet, insideOf(addSheet), "the add-module sheet");
    for (std::size_t i = 0; i < layout.addSheetRows.size(); ++i)
      expectReadable(screen, addSheet, layout.addSheetRows[i], kBodyText,
                     "the add-module sheet's row " + std::to_string(i + 1));
    expectReadable(screen, addSheet, layout.addSheetCancelText, kBodyText, "the sheet's \"Cancel\"");
  }
  clickAt(windowGeometry(addSheet).topLeft() + layout.addSheetCancelText.center());
  ASSERT_TRUE(runUntil([&] { return windowNamed(QStringLiteral("Add Modules")).isEmpty(); }, kReactionLimit))
      << "the add-module sheet stayed";

  // A delete alert for the first module, answered "Cancel". The row is selected when the program takes
  // the click; the button's click comes after it.
  clickAt(windowGeometry(preferences).topLeft() + layout.firstRow);
  const auto beforeAlert = windows();
  clickAt(windowGeometry(preferences).topLeft() + layout.removeButton);
  const QString alert = newAlert(beforeAlert);
  ASSERT_FALSE(alert.isEmpty()) << "no delete alert came";
  ASSERT_FALSE(waitUntilLaidOut(alert, kReactionLimit).isEmpty()) << "the delete alert went away";
  {
    const QImage screen = grabPainted(alert, layout.alertMessage);
    shot("delete-alert");
    expectThemedSurface(screen, alert, layout.alertMessage, "the delete alert");
    expectReadable(screen, alert, layout.alertMessage, kBoldText, "the alert's message");
    expectReadable(screen, alert, layout.alertInformative, kBodyText, "the alert's informative text");
  }
  activate(alert);
  key(QStringLiteral("Escape"));
  ASSERT_TRUE(runUntil([&] { return !windows().contains(alert); }, kReactionLimit)) << "the alert stayed";

  // The Clock's edit sheet: the tab buttons and the option editor's tick box, unticked.
  clickAt(windowGeometry(preferences).topLeft() + layout.firstEditButton);
  const QString editSheet = waitForWindow(QStringLiteral("Clock"));
  ASSERT_FALSE(editSheet.isEmpty()) << "the edit sheet did not open";
  clickAt(windowGeometry(editSheet).topLeft() + layout.optionTickBox);
  shot("edit-sheet");
  {
    const QImage screen = grab();
    ASSERT_FALSE(layout.tabButtons.empty());
    // The first tab is the selected one, its white title on its blue; the others show the unselected
    // look.
    expectReadable(screen, editSheet, layout.tabButtons[0], kBodyText, "the selected tab");
    for (std::size_t i = 1; i < layout.tabButtons.size(); ++i) {
      expectThemedSurface(screen, editSheet, layout.tabButtons[i], "an unselected tab");
      expectReadable(screen, editSheet, layout.tabButtons[i], kBodyText, "tab " + std::to_string(i + 1));
    }
    expectReadable(screen, editSheet, layout.optionTickBoxIndicator, kBoldText,
                   "the outline of the option editor's unticked tick box");
  }
  clickAt(windowGeometry(editSheet).topLeft() + layout.closeButton);
  ASSERT_TRUE(runUntil([&] { return windowNamed(QStringLiteral("Clock")).isEmpty(); }, kReactionLimit))
      << "the edit sheet stayed";
  // Closing the sheet lists the group's modules afresh.
  shot("module-config-after-edit");
  checkModuleList(layout, preferences, 0, "after an edit");

  // The general preferences pane.
  clickAt(windowGeometry(preferences).topLeft() + layout.preferencesRow);
  ASSERT_FALSE(waitForWindow(QStringLiteral("Preferences")).isEmpty()) << "the general pane did not open";
  shot("general-pane");
  {
    const QString pane = windowNamed(QStringLiteral("Preferences"));
    const QImage screen = grab();
    for (std::size_t i = 0; i < layout.paneLabels.size(); ++i) {
      expectThemedSurface(screen, pane, layout.paneLabels[i], "the general pane");
      expectReadable(screen, pane, layout.paneLabels[i], kBodyText, "pane label " + std::to_string(i + 1));
    }
    for (std::size_t i = 0; i < layout.checkBoxTexts.size(); ++i) {
      expectReadable(screen, pane, layout.checkBoxTexts[i], kBodyText,
                     "tick box text " + std::to_string(i + 1));
      expectReadable(screen, pane, layout.checkBoxIndicators[i], kBoldText,
                     "tick box outline " + std::to_string(i + 1));
    }
  }

  // The other theme, chosen on the pane, reaches the windows that are open.
  {
    const auto before = windows();
    clickAt(windowGeometry(windowNamed(QStringLiteral("Preferences"))).topLeft() + layout.themeDropDown);
    ASSERT_FALSE(waitForPopup(before, kReactionLimit).isEmpty()) << "the theme list did not open";
  }
  // The list opens on the current choice: "Light" is the first entry, "Dark" the second.
  key(QStringLiteral("Home"));
  if (!dark()) key(QStringLiteral("Down"));
  key(QStringLiteral("Return"));
  const int other = dark() ? 0 : 1;
  shot("theme-chosen");
  ASSERT_TRUE(runUntil([&] { return settingsFile()->integerForKey("theme") == other; }, kReactionLimit))
      << "the theme was not changed";
  const QString pane = windowNamed(QStringLiteral("Preferences"));
  ASSERT_FALSE(pane.isEmpty());
  clickAt(windowGeometry(pane).topLeft() + layout.moduleConfigRow);
  ASSERT_FALSE(waitForWindow(QStringLiteral("Module Config")).isEmpty())
      << "the module configuration did not open";
  shot("module-config-after-theme-change");
  // Checked as the other theme now.
  switched_ = true;
  checkModuleList(layout, windowNamed(QStringLiteral("Module Config")), 0, "after the theme change");
}

TEST_P(ThemeContrastXvfbTest, RowMenusCustomModulesAndTheExportFollowTheTheme) {
  const Layout layout = measure();
  ASSERT_FALSE(HasFailure()) << "the windows could not be measured";
  const QString preferences = startOnModuleConfig(true);
  ASSERT_FALSE(preferences.isEmpty()) << "the module configuration did not open";
  const auto on = [&](QPoint offset) { return windowGeometry(preferences).topLeft() + offset; };

  // The menus of a group row and of a module row.
  {
    const auto before = windows();
    clickAt(on(layout.firstGroupName), 3);
    const QString menu = newWindow(before);
    ASSERT_NO_FATAL_FAILURE(checkMenu(menu, "group-row-menu"));
    key(QStringLiteral("Escape"));
    ASSERT_TRUE(runUntil([&] { return !windows().contains(menu); }, kReactionLimit)) << "the menu stayed";
  }
  {
    const auto before = windows();
    clickAt(on(layout.firstRow), 3);
    const QString menu = newWindow(before);
    ASSERT_NO_FATAL_FAILURE(checkMenu(menu, "module-row-menu"));
    key(QStringLiteral("Escape"));
    ASSERT_TRUE(runUntil([&] { return !windows().contains(menu); }, kReactionLimit)) << "the menu stayed";
  }

  // The custom modules pane: the package's row with its "Uninstall" button, and the alert that
  // button asks first, answered "Cancel".
  clickAt(on(layout.customModulesRow));
  ASSERT_FALSE(waitForWindow(QStringLiteral("Custom Modules")).isEmpty())
      << "the custom modules did not open";
  shot("custom-modules");
  {
    const QImage screen = grab();
    expectThemedSurface(screen, preferences, layout.uninstallButton.adjusted(-8, -4, 8, 4),
                        "the custom modules' row");
    expectReadable(screen, preferences, layout.uninstallButton.adjusted(4, 4, -4, -4), kBodyText,
                   "the \"Uninstall\" button");
  }
  {
    const auto before = windows();
    clickAt(on(layout.uninstallButton.center()));
    ASSERT_NO_FATAL_FAILURE(checkAlert(before, "uninstall-alert", {QStringLiteral("Escape")}));
  }
  EXPECT_TRUE(fs::exists(supportFolder() / "Modules" / "Example.quorvanemodule"))
      << "the alert's Cancel uninstalled the module";

  // The general pane's export: the folder chooser, then the alert that tells it is done.
  clickAt(on(layout.preferencesRow));
  ASSERT_FALSE(waitForWindow(QStringLiteral("Preferences")).isEmpty()) << "the general pane did not open";
  const fs::path exports = root() / "Exports";
  fs::create_directories(exports);
  clickAt(on(layout.exportButton));
  const QString chooser = waitForWindow(QStringLiteral("Select the directory you want to export to."));
  ASSERT_FALSE(chooser.isEmpty()) << "the export folder chooser did not open";
  shot("export-chooser");
  expectThemedSurface(grab(), chooser, insideOf(chooser), "the export folder chooser");
  // Typed before the chooser has the focus, the folder would go elsewhere.
  ASSERT_TRUE(runUntil([&] { return focusedWindow() == chooser; }, kReactionLimit))
      << "the chooser does not get the focus; it is on " << focusedWindow().toStdString();
  const auto beforeDone = windows();
  key(QStringLiteral("ctrl+a"));
  typeText(QString::fromStdString(exports.string()));
  key(QStringLiteral("Return"));
  ASSERT_TRUE(runUntil([&] { return !windows().contains(chooser); }, kReactionLimit)) << "the chooser stayed";
  ASSERT_NO_FATAL_FAILURE(
      checkAlert(beforeDone, "export-complete-alert", {QStringLiteral("Tab"), QStringLiteral("space")}));
  EXPECT_FALSE(fs::is_empty(exports)) << "nothing was exported";
}

// The emoji picker of a group, opened from the group's icon: the search field has the keyboard at
// once ("rocket" typed right away leaves the rocket and not the smileys), and its section headers are
// readable on the picker's own surface in both themes.
TEST_P(ThemeContrastXvfbTest, TheEmojiPickerSearchesAtOnceAndItsHeadersAreReadable) {
  const Layout layout = measure();
  ASSERT_FALSE(HasFailure()) << "the windows could not be measured";
  const QString preferences = startOnModuleConfig(false);
  ASSERT_FALSE(preferences.isEmpty()) << "the module configuration did not open";
  const auto on = [&](QPoint offset) { return windowGeometry(preferences).topLeft() + offset; };

  // Opened, with nothing typed: the first section header, "SMILEYS & EMOTION".
  const auto before = windows();
  clickAt(on(layout.firstGroupEmoji));
  const QString picker = newWindow(before);
  ASSERT_FALSE(picker.isEmpty()) << "the emoji picker did not open";
  ASSERT_FALSE(waitUntilLaidOut(picker, kReactionLimit).isEmpty()) << "the emoji picker went away";
  expectReadable(grabPainted(picker, layout.pickerFirstHeader), picker, layout.pickerFirstHeader, kBodyText,
                 "the emoji picker's first section header");
  shot("emoji-picker");

  // Typed at once, the search narrows the picker to what matches: the rows of emoji below the first
  // ones empty.
  const auto inked = [&] {
    const QImage screen = grab();
    const QRect box = layout.pickerLowerList.translated(windowGeometry(picker).topLeft());
    const QRgb background = read(screen, box).background;
    int count = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x)
        if (contrast(screen.pixel(x, y), background) > 1.5) ++count;
    return count;
  };
  ASSERT_GT(inked(), 500) << "the opened picker shows no rows of emoji";
  typeText(QStringLiteral("rocket"));
  EXPECT_TRUE(runUntil([&] { return inked() < 50; }, kReactionLimit))
      << "\"rocket\" typed when the picker opened did not reach its search field: " << inked()
      << " pixels of emoji still shown";
  shot("emoji-picker-rocket");
  key(QStringLiteral("Escape"));
  EXPECT_TRUE(runUntil([&] { return !windows().contains(picker); }, kReactionLimit))
      << "Escape did not close the picker";
}

// A custom module whose name is too long for its row shows the name's beginning cut with "…" and,
// after it, its author whole and readable; resting the pointer on the cut name shows it whole.
TEST_P(ThemeContrastXvfbTest, ALongNameInCustomModulesEndsWithAnEllipsisAndKeepsItsAuthor) {
  const std::string longName =
      "Quarterly Sales Figures Across Every Region And Every Product Line Of The Company";
  const auto installLongPackage = [&](const fs::path& support) {
    const fs::path package = support / "Modules" / "LongName.quorvanemodule";
    fs::create_directories(package);
    std::ofstream(package / "package.json")
        << R"({"name": ")" << longName
        << R"(", "author": "Ada Lovelace", "bundleID": "com.example.longname", "version": "1",)"
        << R"( "description": "Shows the sales of the quarter for every region and product line at once."})";
    std::ofstream(package / "main.js") << "console.log('{}');\n";
  };

  // The pane laid out here with the package: where its name and its author sit in the window.
  QRect name, author;
  QPoint customModulesRow;
  {
    useMeasuringFolders();
    installLongPackage(root() / "measure" / "data" / "com.quorvane.dashboard");
    auto manager = QVDashboardModuleManager::make();
    PMMainWindowController::setPaneFactory(
        PMMainWindowController::CustomModulesRow, [manager](QObject* parent) {
          return QVUserModuleEditorViewController::controllerWithManager(manager, parent);
        });
    auto* controller = ZKWindowController::controller<PMMainWindowController>();
    controller->selectModuleAtRow(PMMainWindowController::CustomModulesRow);
    controller->actuallyShowWindow();
    QWidget* window = controller->window();
    runUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, 5);
    runFor(0.3);
    auto* sidebar = controller->tableView();
    customModulesRow = sidebar->viewport()->mapTo(
        window, sidebar->visualItemRect(sidebar->item(PMMainWindowController::CustomModulesRow)).center());
    if (auto* pane = qobject_cast<QVUserModuleEditorViewController*>(controller->currentModule())) {
      auto* row = pane->tableView()->cellWidget(0, 0);
      auto* nameLabel = row ? row->findChild<QLabel*>(QStringLiteral("moduleName")) : nullptr;
      auto* authorLabel = row ? row->findChild<QLabel*>(QStringLiteral("moduleAuthor")) : nullptr;
      if (nameLabel && authorLabel) {
        name = boxIn(window, nameLabel);
        author = boxIn(window, authorLabel);
      } else {
        ADD_FAILURE() << "the custom module's row has no name and author of their own";
      }
    } else {
      ADD_FAILURE() << "the custom modules pane did not open";
    }
    window->hide();
    controller->deleteLater();
    runFor(0.2);
    PMMainWindowController::setPaneFactory(PMMainWindowController::CustomModulesRow, {});
    leaveMeasuringFolders();
  }
  ASSERT_FALSE(HasFailure()) << "the pane could not be measured";

  const QString preferences = startOnModuleConfig(false);
  ASSERT_FALSE(preferences.isEmpty()) << "the module configuration did not open";
  installLongPackage(supportFolder());
  clickAt(windowGeometry(preferences).topLeft() + customModulesRow);
  ASSERT_FALSE(waitForWindow(QStringLiteral("Custom Modules")).isEmpty())
      << "the custom modules did not open";
  shot("custom-modules-long-name");
  // The author, after the cut name, is shown and readable.
  expectReadable(grab(), preferences, author, kBodyText, "the custom module's author");

  // The name is cut: resting the pointer on it shows it whole.
  const QString tip = toolTipOver(windowGeometry(preferences).topLeft() + name.center(), kReactionLimit);
  EXPECT_FALSE(tip.isEmpty()) << "no tooltip came over the long name: it is not shown cut";
  if (!tip.isEmpty()) {
    EXPECT_FALSE(waitUntilLaidOut(tip, kReactionLimit).isEmpty()) << "the tooltip went away";
    shot("custom-modules-long-name-tooltip");
    EXPECT_GT(windowGeometry(tip).width(), name.width()) << "the tooltip is no wider than the cut name";
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, ThemeContrastXvfbTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "Dark" : "Light");
                         });

}  // namespace themecontrast
