/*
 * Runs a fake secret-service keyring process next to the program and prepares the program's data
 * so that its next start meets a locked keyring. startKeyring launches the keyring and waits for
 * its "ready" line. Each keyringSaid or keyringSaidCount call drains the keyring's merged output
 * into keyringOutput_, so counts add up over the whole test. keepInKeyring and keptInKeyring hand
 * a ZKKeychain call to SecretStore::perform and turn the event loop until its callback fills an
 * optional. seed only works between startEngineHere and stopEngineHere;
 * seedWithATokenInALockedKeyring keeps that order, then stores the token and sends SIGHUP to lock
 * the keyring.
 */
#include "app/tests/program/KeyringProgramTest.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/ZKKeychain.h"
#include "platform/SecretStore.h"
#include "testing/TreePaths.h"

namespace qvprogram {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServiceCheck = "com.quorvane.servicecheck";

}  // namespace

void KeyringProgramTest::TearDown() {
  // The keyring is ended before the base TearDown, so it never outlives the test that started it.
  if (keyring_.state() != QProcess::NotRunning) {
    keyring_.kill();
    keyring_.waitForFinished(5000);
  }
  ProgramTest::TearDown();
}

bool KeyringProgramTest::startKeyring(const QStringList& arguments) {
  keyring_.setProcessChannelMode(QProcess::MergedChannels);
  keyring_.start(QString::fromUtf8(QV_FAKE_SECRET_SERVICE), arguments);
  // Started is not enough: the keyring must also print "ready", which it does once it owns its bus
  // name. Both waits grow with the machine's load.
  return keyring_.waitForStarted(waitBoundMilliseconds(5)) &&
         runUntil([&] { return keyringSaid("ready"); }, 10);
}

bool KeyringProgramTest::keyringSaid(const char* text) { return keyringSaidCount(text) > 0; }

int KeyringProgramTest::keyringSaidCount(const char* text) {
  // readAll only gives what arrived since the last call. Appending keeps the earlier lines, so a
  // text split across two reads is still found once both halves are in.
  keyringOutput_ += keyring_.readAll();
  return static_cast<int>(keyringOutput_.count(text));
}

void KeyringProgramTest::signalKeyring(int signal) {
  ::kill(static_cast<pid_t>(keyring_.processId()), signal);
}

bool KeyringProgramTest::keepInKeyring(const std::string& uid, const std::string& secret) {
  // It stays empty until the callback runs, which tells "no answer yet" apart from an answer of
  // false.
  std::optional<bool> kept;
  platform::SecretStore::perform(
      [uid, secret] {
        auto store = platform::SecretStore::secretServiceStore();
        // Without a secret-service store the answer is false and no keychain is made.
        return store && ZKKeychain(store, ZKKeychain::kDefaultServiceName).setSecureValue(secret, uid);
      },
      [&](bool stored) { kept = stored; });
  runUntil([&] { return kept.has_value(); }, 10);
  // The runUntil result is not checked: on timeout kept stays empty and value_or turns that into
  // false.
  return kept.value_or(false);
}

std::optional<std::string> KeyringProgramTest::keptInKeyring(const std::string& uid) {
  // The outer optional says whether an answer came; the inner one says whether the keyring holds a
  // secret for the uid.
  std::optional<std::optional<std::string>> kept;
  platform::SecretStore::perform(
      [uid] {
        auto store = platform::SecretStore::secretServiceStore();
        return store ? ZKKeychain(store, ZKKeychain::kDefaultServiceName).secureValueForKey(uid)
                     : std::optional<std::string>();
      },
      [&](std::optional<std::string> secret) { kept = std::move(secret); });
  runUntil([&] { return kept.has_value(); }, 10);
  // A timeout and a missing secret both come out as nullopt.
  return kept.value_or(std::nullopt);
}

void KeyringProgramTest::startEngineHere() {
  // The folders, settings and resources are redirected before the manager exists. The shared
  // memory store keeps this in-process engine away from the keyring under test.
  useMeasuringFolders();
  platform::SecretStore::setShared(platform::SecretStore::memoryStore());
  manager_ = QVDashboardModuleManager::make();
  manager_->reloadBundledModules();
}

void KeyringProgramTest::stopEngineHere() {
  // The manager is released before the shared store and folders are taken back, the reverse of
  // startEngineHere.
  manager_.reset();
  platform::SecretStore::setShared(nullptr);
  leaveMeasuringFolders();
}

QVDashboardModule::Pointer KeyringProgramTest::seed(const std::string& address) {
  QVDashboardModule::Pointer check;
  for (const auto& module : manager_->bundledModules())
    if (module->bundleID() == kServiceCheck) check = module;
  // After ADD_FAILURE the caller gets null; seedWithATokenInALockedKeyring turns that into an
  // empty uid.
  if (!check) {
    ADD_FAILURE() << "the Service Check is not among the built-in modules";
    return nullptr;
  }
  for (const auto& option : check->userOptions())
    if (option->name() == "url") option->value()->setStringValue(std::optional<std::string>(address));
  auto group = QVDashboardGroup::groupWithName("Checks");
  group->addModule(check, false);
  manager_->addGroup(group);
  const auto archive = QVDashboardGroup::archivedDataWithGroups({group});
  // The sandbox's support folder may not exist yet. Modules.plist there is the file the program
  // reads its groups from at start.
  fs::create_directories(supportFolder());
  std::ofstream(supportFolder() / "Modules.plist", std::ios::binary)
      .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  return check;
}

std::string KeyringProgramTest::tokenUid(const QVDashboardModule& module) {
  for (const auto& option : module.userOptions())
    if (option->name() == "token") return option->uid();
  // An empty uid means the module has no option named "token".
  return {};
}

void KeyringProgramTest::seedWithATokenInALockedKeyring(const std::string& address,
                                                        const std::string& token) {
  startEngineHere();
  const auto check = seed(address);
  const std::string uid = check ? tokenUid(*check) : std::string();
  // The engine is stopped before the assertions, so a failed ASSERT, which returns at once, leaves
  // no shared store or redirected folders behind.
  stopEngineHere();
  ASSERT_FALSE(uid.empty()) << "the Service Check has no access token";
  ASSERT_TRUE(startKeyring()) << "no keyring: " << keyringOutput();
  // The keyring must already be running: the token is stored while it is unlocked, and only then
  // is it locked.
  ASSERT_TRUE(keepInKeyring(uid, token)) << keyringOutput();
  signalKeyring(SIGHUP);
  // SIGHUP makes the keyring lock itself and print "Locked"; waiting for that line means the
  // program's next start finds it locked.
  ASSERT_TRUE(runUntil([&] { return keyringSaid("Locked"); }, 5)) << "the keyring did not lock";
}

}  // namespace qvprogram
