#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModuleManager.h"
#include "engine/QVDataManager.h"
#include "engine/QVEmojiSource.h"
#include "engine/QVEngineSettings.h"
#include "engine/tests/BackupTestSupport.h"
#include "engine/tests/EngineTestSupport.h"
#include "platform/KeyedArchiver.h"
#include "platform/SettingsStore.h"
#include "testing/FileWriteCounter.h"
#include "testing/TreePaths.h"

namespace enginetest {

using qvtesting::FileWriteCounter;

// A groups archive that is a binary property list whose top array refers 8 times to one array of
// 65,536 references to one empty dictionary: 64 KiB that would build half a million values if each
// reference were built as a copy.
inline std::string sharedContainersGroupsArchive() {
  std::string out = "bplist00";
  const std::string objects[] = {"\xA8" + std::string(8, '\x01'),
                                 std::string("\xAF\x12\x00\x01\x00\x00", 6) + std::string(1 << 16, '\x02'),
                                 "\xD0"};
  std::string table;
  for (const auto& object : objects) {
    for (int shift = 24; shift >= 0; shift -= 8) table += static_cast<char>((out.size() >> shift) & 0xFF);
    out += object;
  }
  const std::size_t tableOffset = out.size();
  out += table;
  std::string trailer(32, '\0');
  trailer[6] = 4;   // offsets of 4 bytes
  trailer[7] = 1;   // references of 1
  trailer[15] = 3;  // objects
  for (int i = 0; i < 8; ++i) trailer[24 + i] = static_cast<char>((tableOffset >> (56 - 8 * i)) & 0xFF);
  return out + trailer;
}

// A sandbox with its own settings, a resource folder holding two built-in packages and the
// notification preferences, and a recorder of user-initiated runs.
class ManagerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    platform::SettingsStore::setStandardUserDefaults(platform::SettingsStore::inMemoryStore());
    QVEmojiSource::setShared(std::make_shared<QVEmojiCatalogueSource>(std::vector<std::string>{"🙂"}));
    fs::create_directories(resources() / "Modules");
    fs::copy_file(fs::path(QV_SOURCE_RESOURCES) / "notification_preferences.json",
                  resources() / "notification_preferences.json");
    copyPackage("Minimal.quorvanemodule", resources() / "Modules" / "Minimal.quorvanemodule");
    copyPackage("Weather.quorvanemodule", resources() / "Modules" / "Weather.quorvanemodule");
    QVEngineEnvironment::setResourceFolder(resources());
  }
  void TearDown() override {
    QVEmojiSource::setShared(nullptr);
    platform::SettingsStore::setStandardUserDefaults(nullptr);
    EngineTest::TearDown();
  }

  fs::path resources() const { return root() / "resources"; }

  // Loads a new manager; fails the test unless the load reports.
  QVDashboardModuleManager::Pointer loadedManager(bool* success = nullptr, bool* imported = nullptr) {
    auto manager = QVDashboardModuleManager::make();
    std::optional<std::pair<bool, bool>> outcome;
    manager->loadWithCompletionHandler([&](bool ok, bool didImport) { outcome.emplace(ok, didImport); });
    EXPECT_TRUE(runUntil([&] { return outcome.has_value(); }));
    if (success) *success = outcome ? outcome->first : false;
    if (imported) *imported = outcome ? outcome->second : false;
    return manager;
  }

  QVDashboardModule::Pointer builtIn(const QVDashboardModuleManager& manager, const std::string& bundleID) {
    for (const auto& module : manager.bundledModules()) {
      if (module->bundleID() == bundleID) return module;
    }
    return nullptr;
  }

  // A built-in package of one string option ("text"), as the manager lists it.
  QVDashboardModule::Pointer textsPackage() {
    nlohmann::json manifest = minimalManifest();
    manifest["bundleID"] = "com.example.texts";
    manifest["user_options"] = {{{"name", "text"}, {"type", "string"}}};
    return QVDashboardModule::moduleWithPath(
        writePackage(resources() / "Modules" / "Texts.quorvanemodule", manifest).string());
  }

  // The groups archive of `count` modules of a built-in package of one string option, whose option
  // values (or names) all hold one text of `length` bytes: the program's archiver stores the text
  // once. Written without the check of its reader, so that it also makes what a start refuses.
  enum class TextIn { options, names };
  std::string modulesSharingOneText(std::size_t count, TextIn in, std::size_t length = std::size_t(1) << 20) {
    const auto package = textsPackage();
    EXPECT_TRUE(package);
    if (!package) return {};
    const std::string text(length, 't');
    auto group = QVDashboardGroup::groupWithName("Texts");
    for (std::size_t i = 0; i < count; ++i) {
      group->addModule(package);
      const auto module = group->modules().back();
      if (in == TextIn::names) {
        module->setName(text);
      } else {
        for (const auto& option : module->userOptions())
          option->value()->setStringValue(std::optional<std::string>(text));
      }
    }
    const auto data = platform::KeyedArchiver::archivedDataWithRootObject(
        platform::ArchiveObject(std::vector<QVDashboardGroup::Pointer>{group}));
    return std::string(data.begin(), data.end());
  }
};

}  // namespace enginetest
