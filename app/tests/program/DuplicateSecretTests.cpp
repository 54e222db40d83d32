// A module whose access token is kept in the keyring is duplicated from the module configuration, by
// each of the three gestures a user has: the module row's menu, Ctrl+D on the module row, and the
// group row's menu. The program goes on, the copy shows in the program's output and its first run
// sends the token; the copy keeps the token under an item of its own, so that after Quit and a new
// start both modules still send it.
#include <fmt/format.h>

#include <QtCore/QStringList>
#include <QtGui/QWindow>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QTableView>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/PMMainWindowController.h"
#include "app/tests/program/KeyringProgramTest.h"
#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVEngineSettings.h"
#include "windows/QVEditorModuleViewController.h"
#include "windows/QVGroupDetailViewController.h"

// Named: the program tests are compiled as one unit, where unnamed namespaces meet.
namespace duplicatesecrettest {

namespace fs = std::filesystem;
using qvprogram::KeyringProgramTest;

constexpr const char* kToken = "tok-duplicated";

// One way of duplicating: on the group's row or the module's, from its menu (the entry's underlined
// letter) or by a shortcut.
struct Gesture {
  const char* name;  // also the screenshots' name
  bool onGroupRow;
  bool fromMenu;
  const char* keys;
};

void PrintTo(const Gesture& gesture, std::ostream* out) { *out << gesture.name; }

// Where the first group's row and its first module's row sit inside the module configuration window.
struct Rows {
  QSize window;
  QPoint group;
  QPoint module;
};

class DuplicateSecretXvfbTest : public KeyringProgramTest, public testing::WithParamInterface<Gesture> {
 protected:
  void SetUp() override {
    KeyringProgramTest::SetUp();
    if (IsSkipped()) return;
    // Where the module sends its token: the Authorization headers it sent, one per run.
    ASSERT_TRUE(server_.listen(QHostAddress::LocalHost));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (auto* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, this] {
          const QByteArray request = socket->readAll();
          QString authorization = QStringLiteral("(none)");
          for (const auto& line : request.split('\n'))
            if (line.toLower().startsWith("authorization:")) authorization = QString::fromUtf8(line.trimmed());
          authorizations_ << authorization;
          socket->write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
          socket->disconnectFromHost();
        });
      }
    });
  }

  // Writes the group "Checks" holding the Service Check, asking this test's server, lays out the
  // module configuration with it, keeps the module's token in the keyring and starts the program.
  void startWithAKeptToken() {
    startEngineHere();
    const auto check = seed(fmt::format("http://127.0.0.1:{}/", server_.serverPort()));
    originalUid_ = check ? tokenUid(*check) : std::string();
    if (check) measure();
    stopEngineHere();
    ASSERT_FALSE(HasFailure()) << "the window could not be measured";
    ASSERT_FALSE(originalUid_.empty()) << "the Service Check has no access token";
    auto settings = settingsFile();
    QVEngineSettings::setLoadedDefaults(*settings, true);
    settings->synchronize();
    ASSERT_TRUE(startKeyring()) << "no keyring: " << keyringOutput();
    ASSERT_TRUE(keepInKeyring(originalUid_, kToken)) << keyringOutput();

    launch();
    window_ = waitForWindow(QStringLiteral("Module Config"), 20);
    ASSERT_FALSE(window_.isEmpty()) << "the module configuration did not open";
    runFor(0.5);
    ASSERT_EQ(windowGeometry(window_).size(), rows_.window);
  }

  void measure() {
    auto manager = manager_;
    PMMainWindowController::setPaneFactory(
        PMMainWindowController::ModuleConfigRow, [manager](QObject* parent) {
          return QVEditorModuleViewController::controllerWithManager(manager, nullptr, parent);
        });
    auto* controller = ZKWindowController::controller<PMMainWindowController>();
    controller->selectModuleAtRow(PMMainWindowController::ModuleConfigRow);
    controller->actuallyShowWindow();
    QWidget* window = controller->window();
    runUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, 5);
    runFor(0.3);
    rows_.window = window->size();
    auto* editor = dynamic_cast<QVEditorModuleViewController*>(controller->currentModule());
    auto* detail = editor ? editor->currentViewController() : nullptr;
    auto* groupName = editor ? editor->nameFieldAtRow(0) : nullptr;
    auto* moduleName = detail ? detail->nameFieldAtRow(0) : nullptr;
    if (groupName && moduleName) {
      // Over the names: not the group's emoji button, not the module's "Edit" button.
      rows_.group = groupName->mapTo(window, groupName->rect().center());
      rows_.module = moduleName->mapTo(window, QPoint(20, moduleName->height() / 2));
    } else {
      ADD_FAILURE() << "the module configuration shows no rows";
    }
    window->hide();
    controller->deleteLater();
    runFor(0.2);
    PMMainWindowController::setPaneFactory(PMMainWindowController::ModuleConfigRow, {});
  }

  void duplicate(const Gesture& gesture) {
    const QPoint at = windowGeometry(window_).topLeft() + (gesture.onGroupRow ? rows_.group : rows_.module);
    if (gesture.fromMenu) {
      const auto before = windows().size();
      clickAt(at, 3);
      ASSERT_TRUE(runUntil([&] { return windows().size() > before; }, 5)) << "no menu opened";
      runFor(0.2);
      screenshot(std::string(gesture.name) + "-menu");
    } else {
      clickAt(at);
      runFor(0.3);
    }
    key(QString::fromLatin1(gesture.keys));
  }

  // The modules of every group in the program's output, and how many of them have a result.
  int outputModules(bool withResultOnly = false) const {
    int count = 0;
    if (auto json = output(); json && json->is_array())
      for (const auto& group : *json)
        for (const auto& module : group.value("modules", nlohmann::json::array()))
          if (!withResultOnly || module.contains("result")) ++count;
    return count;
  }

  int sentToken() const { return static_cast<int>(authorizations_.count(QStringLiteral("Authorization: Bearer ") + kToken)); }

  // The access tokens' uids of the modules the program keeps in its groups archive.
  std::vector<std::string> savedTokenUids() const {
    std::ifstream file(supportFolder() / "Modules.plist", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto groups = QVDashboardGroup::groupsWithArchiveData(platform::Data(bytes.begin(), bytes.end()));
    std::vector<std::string> uids;
    if (groups)
      for (const auto& group : *groups)
        for (const auto& module : group->modules()) uids.push_back(tokenUid(*module));
    return uids;
  }

  // "Quit", the last entry of the tray icon's menu.
  void quit() {
    clickTrayIcon(3);
    runFor(0.6);
    key(QStringLiteral("Up"));
    key(QStringLiteral("Return"));
    const auto status = waitForExit(15);
    ASSERT_TRUE(status.has_value()) << "the program still runs after Quit";
    EXPECT_EQ(*status, 0);
  }

  QTcpServer server_;
  QStringList authorizations_;
  std::string originalUid_;
  Rows rows_;
  QString window_;
};

TEST_P(DuplicateSecretXvfbTest, TheCopyRunsWithTheTokenAndKeepsItAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(startWithAKeptToken());
  // The module's first run reads its token from the keyring and sends it.
  ASSERT_TRUE(runUntil([&] { return sentToken() == 1; }, 20))
      << "the module's first run did not send its token: " << authorizations_.join(", ").toStdString();
  ASSERT_TRUE(runUntil([&] { return outputModules(true) == 1; }, 10)) << "the module's result is not out";

  ASSERT_NO_FATAL_FAILURE(duplicate(GetParam()));
  // The program goes on; the copy is in its output, with its first run's result, and that run sent
  // the token.
  EXPECT_TRUE(runUntil([&] { return outputModules(true) == 2 || !running(); }, 15))
      << "the copy's result did not come out";
  ASSERT_TRUE(running()) << "the program ended at the duplicate: " << programOutput();
  EXPECT_TRUE(runUntil([&] { return sentToken() == 2; }, 10))
      << "the copy's first run did not send the token: " << authorizations_.join(", ").toStdString();
  EXPECT_EQ(authorizations_.size(), 2) << authorizations_.join(", ").toStdString();
  screenshot(std::string(GetParam().name) + "-after");

  // After Quit, the copy's token is kept in an item of its own.
  ASSERT_NO_FATAL_FAILURE(quit());
  const auto uids = savedTokenUids();
  ASSERT_EQ(uids.size(), 2u) << "the copy was not saved";
  const std::string copyUid = uids[0] == originalUid_ ? uids[1] : uids[0];
  EXPECT_NE(copyUid, originalUid_);
  EXPECT_EQ(keptInKeyring(copyUid), std::optional<std::string>(kToken)) << keyringOutput();
  EXPECT_EQ(keptInKeyring(originalUid_), std::optional<std::string>(kToken)) << keyringOutput();

  // A new start: both modules' first runs send the token.
  launch();
  EXPECT_TRUE(runUntil([&] { return sentToken() == 4 || !running(); }, 20))
      << "after a new start, not both modules sent the token: " << authorizations_.join(", ").toStdString();
  EXPECT_TRUE(running()) << programOutput();
  EXPECT_EQ(authorizations_.size(), 4) << authorizations_.join(", ").toStdString();
  ASSERT_NO_FATAL_FAILURE(quit());
}

INSTANTIATE_TEST_SUITE_P(Gestures, DuplicateSecretXvfbTest,
                         testing::Values(Gesture{"module-row-menu", false, true, "d"},
                                         Gesture{"module-row-ctrl-d", false, false, "ctrl+d"},
                                         Gesture{"group-row-menu", true, true, "d"}),
                         [](const testing::TestParamInfo<Gesture>& info) {
                           std::string name = info.param.name;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace duplicatesecrettest
