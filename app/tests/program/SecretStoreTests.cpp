// A secret option saved while the keyring asks the user: on a new account the first secret stored
// makes the keyring ask for a new keyring password, and the answer can take a minute. The program
// goes on meanwhile (its menus open, its windows answer), the field says it is saving, and when the
// user cancels the keyring's prompt the sheet says the value was not kept.
#include <fmt/format.h>
#include <signal.h>

#include <QtGui/QWindow>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableView>

#include "app/PMMainWindowController.h"
#include "app/tests/program/KeyringProgramTest.h"
#include "engine/QVDashboardModuleManager.h"
#include "windows/QVConfigEditorViewController.h"
#include "windows/QVEditModuleWindowController.h"
#include "windows/QVEditorModuleViewController.h"
#include "windows/QVGroupDetailViewController.h"
#include "windows/QVOptionCellViews.h"

// Named: the program tests are compiled as one unit, where unnamed namespaces meet.
namespace secretstoretest {

using qvprogram::KeyringProgramTest;

const QString kNotKept =
    QStringLiteral("The value could not be kept in the keyring: the keyring's prompt was dismissed");

// Where the controls the user reaches for sit inside their windows: measured on the same window
// classes laid out in the test process, with the same group the program reads.
struct Layout {
  QPoint editButtonOfRow0;  // the module configuration's "Edit" button of the group's module
  QPoint tokenField;        // the edit sheet's "Access token" field
};

QPoint centreIn(QWidget* window, QWidget* child) {
  if (!child) {
    ADD_FAILURE() << "a control was not found in the laid-out window";
    return {};
  }
  return child->mapTo(window, child->rect().center());
}

class SecretStoreXvfbTest : public KeyringProgramTest {
 protected:
  // Lays out the module configuration and the module's edit sheet as the program shows them.
  Layout measure(const QVDashboardModule::Pointer& check) {
    Layout layout;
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
    auto* editor = dynamic_cast<QVEditorModuleViewController*>(controller->currentModule());
    auto* detail = editor ? editor->currentViewController() : nullptr;
    if (detail) {
      auto* row = detail->tableView()->indexWidget(detail->model()->index(0, 0));
      layout.editButtonOfRow0 = centreIn(window, row ? row->findChild<QPushButton*>() : nullptr);
    } else {
      ADD_FAILURE() << "the module configuration shows no group";
    }
    auto* sheet = QVEditModuleWindowController::controllerWithModule(check, manager, nullptr, controller);
    sheet->beginSheetInWindow(window);
    runUntil([&] { return sheet->window()->windowHandle() && sheet->window()->windowHandle()->isExposed(); },
             5);
    runFor(0.2);
    auto* options = qobject_cast<QVConfigEditorViewController*>(sheet->currentViewController());
    // The fixed rows, then "Address", then "Access token".
    auto* token = options ? qobject_cast<QVTextCellView*>(options->valueCellAtRow(4)) : nullptr;
    EXPECT_TRUE(token && token->identifier() == QStringLiteral("SecureStringCellView")) << "no secret field";
    layout.tokenField = centreIn(sheet->window(), token ? token->textField() : nullptr);
    sheet->window()->hide();
    window->hide();
    controller->deleteLater();
    runFor(0.2);
    PMMainWindowController::setPaneFactory(PMMainWindowController::ModuleConfigRow, {});
    return layout;
  }

  QPoint on(const QString& window, QPoint offset) const { return windowGeometry(window).topLeft() + offset; }

  QStringList windowTitles() const {
    QStringList titles;
    for (const auto& id : windows()) titles << xdotool({QStringLiteral("getwindowname"), id});
    return titles;
  }

  bool says(const QString& text) const {
    for (const auto& name : accessibleNames())
      if (name.contains(text)) return true;
    return false;
  }
};

TEST_F(SecretStoreXvfbTest, TheProgramGoesOnWhileTheKeyringAsksAndTellsWhenTheSecretWasNotKept) {
  startEngineHere();
  // An address that answers at once, so that the module's runs stay quiet.
  const auto check = seed("http://127.0.0.1:9/");
  ASSERT_TRUE(check);
  const Layout layout = measure(check);
  stopEngineHere();
  ASSERT_FALSE(HasFailure()) << "the windows could not be measured";
  ASSERT_TRUE(startKeyring({QStringLiteral("--fresh")})) << "no keyring: " << keyringOutput();
  ASSERT_TRUE(enableAccessibility()) << "no accessibility bus";
  launch();
  // A first start shows the module configuration.
  const QString preferences = waitForWindow(QStringLiteral("Module Config"), 20);
  ASSERT_FALSE(preferences.isEmpty())
      << "the module configuration did not open: " << windowTitles().join(", ").toStdString();
  // The module's "Edit".
  clickAt(on(preferences, layout.editButtonOfRow0));
  const QString sheet = waitForWindow(QStringLiteral("Service Check"));
  ASSERT_FALSE(sheet.isEmpty()) << "the edit sheet did not open";

  // The access token is saved; the keyring asks for a new keyring's password.
  clickAt(on(sheet, layout.tokenField));
  ASSERT_TRUE(runUntil([&] { return focusedWindow() == sheet; }, 10))
      << "the edit sheet does not get the focus; it is on " << focusedWindow().toStdString();
  typeText(QStringLiteral("tok-12345"));
  key(QStringLiteral("Return"));
  ASSERT_TRUE(runUntil([&] { return keyringSaid("Prompt "); }, 10))
      << "the keyring was not asked: " << keyringOutput();

  // While it asks, the program answers: its tray menu opens, and the field says it is saving.
  const auto before = windows();
  clickTrayIcon(3);
  // The keyring asks until the test answers it: a program that waited on it would open no menu, so
  // the waits here end on what the program shows, however busy the machine, and only their
  // deadlines are long.
  EXPECT_FALSE(waitForPopup(before, 60).isEmpty())
      << "the tray menu did not open while the keyring asked: the program stands still";
  screenshot("1-menu-while-the-keyring-asks");
  key(QStringLiteral("Escape"));
  EXPECT_TRUE(runUntil([&] { return says(QStringLiteral("Saving to the keyring")); }, 60))
      << "the field does not say it is saving";
  screenshot("2-saving");

  // The user cancels the keyring's prompt: the sheet says the value was not kept.
  signalKeyring(SIGUSR1);
  ASSERT_TRUE(runUntil([&] { return keyringSaid("Dismissed "); }, 60));
  EXPECT_TRUE(runUntil([&] { return says(kNotKept); }, 60))
      << "the sheet does not say the value was not kept: " << accessibleNames().join(" | ").toStdString();
  screenshot("3-not-kept");
  EXPECT_FALSE(keyringSaid("CreateItem ")) << "the secret was stored after all";
}

// A module restored at start keeps its token in a keyring that is locked: the program reads it
// without waiting (its windows come, its menu opens) while the keyring asks to be unlocked, and the
// module's first run waits for the token and sends it once the user has unlocked the keyring.
TEST_F(SecretStoreXvfbTest, ASecretRestoredAtStartIsReadWhileTheProgramGoesOnAndItsRunGetsIt) {
  // Where the module sends its token: the Authorization headers it sent.
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  QStringList authorizations;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    while (auto* socket = server.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &authorizations] {
        const QByteArray request = socket->readAll();
        for (const auto& line : request.split('\n'))
          if (line.toLower().startsWith("authorization:"))
            authorizations << QString::fromUtf8(line.trimmed());
        socket->write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
      });
    }
  });
  ASSERT_NO_FATAL_FAILURE(seedWithATokenInALockedKeyring(
      fmt::format("http://127.0.0.1:{}/", server.serverPort()), "tok-restored"));

  // The program starts and reads the token; the keyring asks to be unlocked.
  launch();
  ASSERT_TRUE(runUntil([&] { return keyringSaid("Prompt "); }, 15)) << keyringOutput();
  EXPECT_FALSE(waitForWindow(QStringLiteral("Module Config"), 10).isEmpty())
      << "no window came while the keyring asked: the program stands still";
  const auto before = windows();
  clickTrayIcon(3);
  EXPECT_FALSE(waitForPopup(before, 3).isEmpty()) << "the tray menu did not open while the keyring asked";
  key(QStringLiteral("Escape"));
  screenshot("restored-while-the-keyring-asks");
  EXPECT_TRUE(authorizations.isEmpty()) << "the module ran without waiting for its token";

  // Unlocked: the module's run gets its token.
  signalKeyring(SIGUSR2);
  EXPECT_TRUE(runUntil([&] { return !authorizations.isEmpty(); }, 15)) << "the module did not run";
  EXPECT_EQ(authorizations.value(0), QStringLiteral("Authorization: Bearer tok-restored"));
}

}  // namespace secretstoretest
