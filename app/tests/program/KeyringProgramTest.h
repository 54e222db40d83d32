#pragma once

// The assembled program with a keyring on its session bus: qv_fake_secret_service, whose prompts
// stay open until the test answers them, and the program's one group holding the built-in Service
// Check, whose access token is a secret the program keeps in that keyring.
#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <memory>
#include <optional>
#include <string>

#include "app/tests/program/ProgramTest.h"
#include "engine/QVDashboardModule.h"

class QVDashboardModuleManager;

namespace qvprogram {

class KeyringProgramTest : public ProgramTest {
 protected:
  void TearDown() override;

  // ---- The keyring ----
  // Starts the keyring with its arguments ("--fresh": no default keyring yet, so that the first
  // secret stored makes it ask) and waits until it owns its name on the bus.
  bool startKeyring(const QStringList& arguments = {});
  // Whether the keyring has said the text: it says one line per call it gets ("Prompt /org/...")
  // and what it does of itself ("Locked").
  bool keyringSaid(const char* text);
  // How many of its lines so far hold the text.
  int keyringSaidCount(const char* text);
  std::string keyringOutput() const { return keyringOutput_.toStdString(); }
  // SIGUSR1 dismisses its open prompts, SIGUSR2 accepts them, SIGHUP locks it.
  void signalKeyring(int signal);
  // Keeps the secret in the keyring under the option's uid, as the program keeps it.
  bool keepInKeyring(const std::string& uid, const std::string& secret);
  // The secret the keyring keeps under the option's uid, as the program reads it; none when it keeps
  // none or does not answer.
  std::optional<std::string> keptInKeyring(const std::string& uid);

  // ---- The program's group ----
  // The engine in this process, with folders of its own, so that nothing of the program's is touched.
  void startEngineHere();
  void stopEngineHere();
  // Writes the one group the program reads at start: the Service Check of the built-in modules,
  // asking `address`. Answers the module as this process made it (between startEngineHere and
  // stopEngineHere).
  QVDashboardModule::Pointer seed(const std::string& address);
  // The uid of the Service Check's secret option, the access token.
  static std::string tokenUid(const QVDashboardModule& module);
  // The program's group as seed() writes it, and its access token kept in the keyring, which is
  // locked then: the program's next start reads the token and the keyring asks to be unlocked.
  void seedWithATokenInALockedKeyring(const std::string& address, const std::string& token);

  std::shared_ptr<QVDashboardModuleManager> manager_;

 private:
  QProcess keyring_;
  QByteArray keyringOutput_;
};

}  // namespace qvprogram
