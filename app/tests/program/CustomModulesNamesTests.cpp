// The custom modules pane as a user sees it, in both themes: short names are shown whole, also those
// whose exact width in the pane's bold type is a fraction of a pixel over a whole number ("Mail" at
// 26.4 pixels), and a long author after a name does not push the name out of its row. Each name is
// read off the screen: what the program shows where the name starts has the shape of the whole name
// drawn here in the same type, not that of a name cut with "…". The screens are kept as screenshots.
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QTableWidget>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/PMMainWindowController.h"
#include "app/tests/program/ProgramTest.h"
#include "engine/QVDashboardModuleManager.h"
#include "uikit/ZKElidedLabel.h"
#include "windows/QVUserModuleEditorViewController.h"

namespace customnames {
namespace {

namespace fs = std::filesystem;
using qvprogram::ProgramTest;

// Short names a user gives modules; those whose width rounds down in the pane's type are installed.
const char* const kCandidateNames[] = {"Mail",   "Tasks",  "Options", "Notes",  "Clock",   "Weather",
                                       "Stocks", "Disk",   "News",    "Uptime", "Battery", "Quotes",
                                       "Timer",  "Alarms", "Feeds",   "Ping",   "Memory",  "Todo"};
// An author long enough to fill the row on its own.
constexpr char kLongAuthor[] =
    "The Quarterly Reporting Department of the Northern Regional Office of the Example Company Limited";

struct Package {
  std::string name;
  std::string author;
};

void install(const fs::path& support, const std::vector<Package>& packages) {
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const fs::path package = support / "Modules" / ("Short" + std::to_string(i) + ".quorvanemodule");
    fs::create_directories(package);
    std::ofstream(package / "package.json")
        << R"({"name": ")" << packages[i].name << R"(", "author": ")" << packages[i].author
        << R"(", "bundleID": "com.example.short)" << i << R"(", "version": "1",)"
        << R"( "description": "Shows one number."})";
    std::ofstream(package / "main.js") << "console.log('{}');\n";
  }
}

// The image's background, its most common colour, and its ink, the colour that stands out most from
// it in lightness.
std::pair<QRgb, QRgb> coloursOf(const QImage& image) {
  QHash<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) | 0xFF000000];
  QRgb background = 0;
  int most = 0;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > most) most = it.value(), background = it.key();
  QRgb ink = background;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (std::abs(QColor(it.key()).lightness() - QColor(background).lightness()) >
        std::abs(QColor(ink).lightness() - QColor(background).lightness()))
      ink = it.key();
  return {background, ink};
}

// Which pixels of the image are ink: those nearer its ink's lightness than its background's.
std::vector<bool> inkOf(const QImage& image) {
  const auto [background, ink] = coloursOf(image);
  const int base = QColor(background).lightness(), strongest = std::abs(QColor(ink).lightness() - base);
  std::vector<bool> inked;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      inked.push_back(strongest > 0 &&
                      std::abs(QColor(image.pixel(x, y)).lightness() - base) * 2 > strongest);
  return inked;
}

// A row's name: the whole name, and the box from where its label starts in the window, as tall as
// the label and as wide as the whole name with a pixel to spare on either side.
struct ShownName {
  QString name;
  QRect box;
};

class CustomModulesNamesXvfbTest : public ProgramTest, public ::testing::WithParamInterface<int> {
 protected:
  std::string theme() const { return GetParam() == 1 ? "dark" : "light"; }

  // Lays the pane out in this process with the packages: the bold type of its names, where each row's
  // name starts in the window, and where the sidebar's "Custom Modules" row sits.
  void measure(const std::vector<Package>& packages) {
    names_.clear();
    useMeasuringFolders();
    const fs::path support = root() / "measure" / "data" / "com.quorvane.dashboard";
    fs::remove_all(support / "Modules");
    install(support, packages);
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
    customModulesRow_ = sidebar->viewport()->mapTo(
        window, sidebar->visualItemRect(sidebar->item(PMMainWindowController::CustomModulesRow)).center());
    auto* pane = qobject_cast<QVUserModuleEditorViewController*>(controller->currentModule());
    auto* table = pane ? pane->tableView() : nullptr;
    for (int row = 0; table && row < table->rowCount(); ++row) {
      auto* cell = table->cellWidget(row, 0);
      auto* label = cell ? cell->findChild<ZKElidedLabel*>(QStringLiteral("moduleName")) : nullptr;
      if (!label) break;
      nameFont_ = label->font();
      const int wide =
          static_cast<int>(std::ceil(QFontMetricsF(nameFont_).horizontalAdvance(label->fullText())));
      names_.push_back(
          {label->fullText(), QRect(label->mapTo(window, QPoint(-1, 0)), QSize(wide + 2, label->height()))});
    }
    if (names_.empty()) ADD_FAILURE() << "the custom modules pane shows no module name";
    window->hide();
    controller->deleteLater();
    runFor(0.2);
    PMMainWindowController::setPaneFactory(PMMainWindowController::CustomModulesRow, {});
    leaveMeasuringFolders();
  }

  // The name drawn whole in the box, as a label draws its text (left, centred in its height), in the
  // colours of what is seen there.
  QImage wholeName(const ShownName& shown, const QImage& seen) const {
    const auto [background, ink] = coloursOf(seen);
    QImage image(shown.box.size(), QImage::Format_RGB32);
    image.fill(background);
    QPainter painter(&image);
    painter.setFont(nameFont_);
    painter.setPen(QColor(ink));
    painter.drawText(QRect(QPoint(1, 0), shown.box.size() - QSize(2, 0)), Qt::AlignLeft | Qt::AlignVCenter,
                     shown.name);
    return image;
  }

  QFont nameFont_;
  QPoint customModulesRow_;
  std::vector<ShownName> names_;
};

TEST_P(CustomModulesNamesXvfbTest, ShortNamesShowWholeAndALongAuthorLeavesTheNameItsRoom) {
  // The pane's type, from the pane laid out with one package.
  measure({{"Mail", "Ada Lovelace"}});
  ASSERT_FALSE(HasFailure()) << "the pane could not be measured";
  // The names whose exact width is over a whole number by less than half a pixel: a width rounded to
  // the nearest pixel has no room for them. Every other one with a long author.
  std::vector<Package> packages;
  const QFontMetricsF metrics(nameFont_);
  for (const char* name : kCandidateNames) {
    const double width = metrics.horizontalAdvance(QString::fromLatin1(name));
    if (std::lround(width) >= width || packages.size() >= 6) continue;
    packages.push_back(
        {name, packages.size() % 2 == 0 ? std::string("Ada Lovelace") : std::string(kLongAuthor)});
  }
  ASSERT_GE(packages.size(), 3u) << "too few names round down in the pane's type to show anything";
  measure(packages);
  ASSERT_EQ(names_.size(), packages.size()) << "the pane laid out here does not list every package";

  {
    auto settings = settingsFile();
    settings->setInteger(GetParam(), "theme");
    settings->synchronize();
  }
  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  // Installed once the first start is through; the pane lists what it finds when it is shown.
  install(supportFolder(), packages);
  ASSERT_FALSE(openTrayMenu().isEmpty());
  // "Manage Modules…", the menu's third entry, opens the module configuration.
  for (int i = 0; i < 3; ++i) key(QStringLiteral("Down"));
  key(QStringLiteral("Return"));
  const QString preferences = waitForWindow(QStringLiteral("Module Config"), 30);
  ASSERT_FALSE(preferences.isEmpty()) << "the module configuration did not open";
  clickAt(windowGeometry(preferences).topLeft() + customModulesRow_);
  ASSERT_FALSE(waitForWindow(QStringLiteral("Custom Modules"), 30).isEmpty())
      << "the custom modules did not open";
  // The pointer off the rows: no row is highlighted under it.
  xdotool({QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("790")});

  // Each name has the shape of the whole name: its ink and the whole name's differ in few pixels.
  // A name cut with "…" (or pushed out by its author) differs in most of the whole name's letters.
  const auto mismatches = [&](const ShownName& shown, const QImage& screen) {
    const QRect box = shown.box.translated(windowGeometry(preferences).topLeft());
    const QImage shownThere = screen.copy(box);
    const auto seen = inkOf(shownThere);
    const auto whole = inkOf(wholeName(shown, shownThere));
    int differing = 0, inked = 0;
    for (std::size_t i = 0; i < whole.size() && i < seen.size(); ++i) {
      if (whole[i]) ++inked;
      if (whole[i] != seen[i]) ++differing;
    }
    return std::make_pair(differing, inked);
  };
  const auto allWhole = [&] {
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    for (const auto& shown : names_) {
      const auto [differing, inked] = mismatches(shown, screen);
      if (differing * 10 > inked) return false;
    }
    return true;
  };
  runUntil(allWhole, 10);
  screenshot(theme() + "-short-names");
  const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  for (const auto& shown : names_) {
    const auto [differing, inked] = mismatches(shown, screen);
    const bool longAuthor = std::any_of(packages.begin(), packages.end(), [&](const Package& package) {
      return package.name == shown.name.toStdString() && package.author == kLongAuthor;
    });
    EXPECT_LE(differing * 10, inked) << shown.name.toStdString() << " ("
                                     << metrics.horizontalAdvance(shown.name) << " px wide"
                                     << (longAuthor ? ", before a long author" : "")
                                     << ") is not shown whole: " << differing << " of its " << inked
                                     << " pixels of ink differ";
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, CustomModulesNamesXvfbTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "dark" : "light");
                         });

}  // namespace
}  // namespace customnames
