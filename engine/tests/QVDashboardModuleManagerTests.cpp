/*
 * Tests the dashboard module manager through fixtures built on ManagerTest. The areas covered are
 * first-launch seeding from a default-data backup, loading and refusing unreadable groups
 * archives, saves at once, debounced and at termination, package listing, installing and
 * uninstalling, and the main-thread checks. ModuleManagerTest adds helpers that build a
 * default-data export and hand-made groups archives. ModuleManagerFilesTest adds a prepared
 * manager with one module and a watch on the support folder, to see when and on which thread files
 * are written. Most tests load a manager, change groups or modules, and pump the main queue with
 * runUntil or runFor. They then read the support folder back, often through a second manager whose
 * configure reads the saved archive from the same shared folders and settings.
 */
#include <sys/stat.h>

#include <functional>
#include <future>
#include <iostream>
#include <thread>
#include <utility>

#include "engine/QVModuleLog.h"
#include "engine/QVModuleResult.h"
#include "engine/tests/ManagerTestSupport.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/KeyedArchiver.h"
#include "platform/MainQueue.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "platform/ThreadChecks.h"
#include "testing/DeepTree.h"
#include "testing/FolderAccessWatch.h"
#include "testing/Growth.h"
#include "testing/ScopedFileSizeLimit.h"
#include "testing/SpecialFiles.h"

namespace enginetest {
namespace {

using Json = QVDashboardModuleManager::Json;
using InstallResult = QVDashboardModuleManager::InstallResult;

// Builds a result dated now from a success flag, optional text and an options dictionary. Tests
// pass nullptr or an empty object when the result needs no options.
QVModuleResult::Pointer result(bool success, std::optional<std::string> text, const nlohmann::json& options) {
  return std::make_shared<QVModuleResult>(success, platform::Date::now(), std::move(text),
                                          QVModuleResultOptions::optionsWithDictionary(options));
}

// Fixture adding helpers that prepare the resource and support folders before a manager loads
// them. Each helper writes files directly instead of going through a manager under test.
class ModuleManagerTest : public ManagerTest {
 protected:
  // Writes a "Default Data" backup into the resource folder holding one group "Seeded" with a
  // minimal module and a log file, then clears the support folder again.
  void makeDefaultData() {
    // The seeding manager must load the bundled modules before builtIn can find the minimal module
    // by its bundle id.
    auto seeding = QVDashboardModuleManager::make();
    ASSERT_TRUE(seeding->configure());
    seeding->reloadBundledModules();
    auto group = QVDashboardGroup::groupWithName("Seeded");
    group->setEmoji("⭐");
    group->addModule(builtIn(*seeding, "com.example.minimal"));
    seeding->updateGroups({group});
    ASSERT_TRUE(seeding->saveToFile());
    // A log file is written beside the groups so the export carries a Logs entry.
    // FirstLaunchImportsTheDefaultDataOnce checks that this file comes back byte for byte.
    writeBytes(supportFolder() / "Logs" / "seed.log", "{}\n");
    // The first-launch tests expect the manager to import from this file name in the resource
    // folder.
    ASSERT_TRUE(
        QVDataManager::make()->actuallyExportToPath((resources() / "Default Data.dashboardexport").string()));
    // The seeding manager is dropped before the support folder is emptied. Only the backup in the
    // resources then remains, as on a real first launch.
    seeding.reset();
    // Each entry is removed instead of the folder itself, so the support folder still exists for
    // the next manager.
    for (const auto& item : fs::directory_iterator(supportFolder())) fs::remove_all(item.path());
  }

  // A groups archive of 200 weather modules whose every option's "options" refers to one array of
  // 20,000 references: decoded copy by copy, far more than the archive's bound.
  std::string optionsSharingOneLargeArray() {
    // Made apart from any manager, whose saves would write over the archive made here.
    auto weather =
        QVDashboardModule::moduleWithPath((resources() / "Modules" / "Weather.quorvanemodule").string());
    // The weather package ships in the fixture's resource folder. Without it the archive built
    // below would hold no options to redirect.
    EXPECT_TRUE(weather);
    auto group = QVDashboardGroup::groupWithName("Weather");
    for (int i = 0; i < 200; ++i) group->addModule(weather);
    auto data = QVDashboardGroup::archivedDataWithGroups({group});
    // The groups archive is reopened as a plain property list so its object table can be edited
    // directly.
    auto archive = platform::PropertyList::read(data);
    EXPECT_TRUE(archive);
    // In a keyed archive, objects refer to one another by UID, which is an index into this
    // "$objects" table.
    auto& objects = *archive->asDictionary()->find("$objects")->second.asArray();
    using UID = platform::PropertyList::UID;
    // The three new objects go at the end of the table, so their indices follow from its current
    // size. For example, a table of 900 objects gets the string at 900, the array at 901 and its
    // class description at 902.
    const std::uint64_t text = objects.size(), array = text + 1, arrayClass = text + 2;
    objects.emplace_back("x");
    objects.emplace_back(platform::PropertyList::Dictionary{
        {"NS.objects", platform::PropertyList::Array(20000, UID{text})}, {"$class", UID{arrayClass}}});
    objects.emplace_back(platform::PropertyList::Dictionary{
        {"$classname", "NSArray"}, {"$classes", platform::PropertyList::Array{"NSArray", "NSObject"}}});
    int options = 0;
    for (auto& object : objects) {
      auto* entry = object.asDictionary();
      // An entry holding both "options" and "jsonValue" is taken for an encoded option, and its
      // options are pointed at the shared array. With 200 modules, decoding copy by copy builds at
      // least 200 × 20,000 = 4,000,000 elements.
      if (entry && entry->count("options") && entry->count("jsonValue")) {
        entry->insert_or_assign("options", UID{array});
        ++options;
      }
    }
    // At least one option per module must have been redirected, or the archive would not test the
    // bound.
    EXPECT_GE(options, 200);
    auto bytes = archive->write(platform::PropertyList::Format::Binary);
    EXPECT_TRUE(bytes);
    // On a failed write, an empty string is returned after the EXPECT above has already failed the
    // test.
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  // Writes a groups archive where the manager's load reads it, without going through any manager's
  // save.
  void writeGroupsArchive(const std::vector<QVDashboardGroup::Pointer>& groups) {
    auto data = QVDashboardGroup::archivedDataWithGroups(groups);
    writeBytes(supportFolder() / "Modules.plist", std::string(data.begin(), data.end()));
  }
};

TEST_F(ModuleManagerTest, FirstLaunchWithoutDefaultDataStartsWithADefaultGroup) {
  // The settings store starts without the loaded-defaults flag, which is what marks a first
  // launch.
  EXPECT_FALSE(QVEngineSettings::loadedDefaults());
  // imported starts true so that the false checked below can only come from the load.
  bool success = false, imported = true;
  auto manager = loadedManager(&success, &imported);
  EXPECT_TRUE(success);
  EXPECT_FALSE(imported);
  ASSERT_EQ(manager->groups().size(), 1u);
  EXPECT_EQ(manager->groups()[0]->name(), "Default Group");
  EXPECT_EQ(manager->groups()[0]->emoji(), "🙂");
  // The flag is set even though nothing was imported, so later starts do not look for default data
  // again.
  EXPECT_TRUE(QVEngineSettings::loadedDefaults());
  EXPECT_TRUE(manager->isLoaded());

  // The built-in list, sorted by name without regard to case.
  std::vector<std::string> names;
  // moduleName is optional. Both bundled fixture packages have a name, so it is dereferenced
  // directly.
  for (const auto& module : manager->bundledModules()) names.push_back(*module->moduleName());
  EXPECT_EQ(names, (std::vector<std::string>{"Minimal", "Weather"}));
  EXPECT_TRUE(manager->userModules().empty());
  EXPECT_TRUE(fs::is_directory(supportFolder() / "Modules")) << "the user modules folder is made";
}

// Covers the successful first-launch import and checks that a later launch does not import again.
TEST_F(ModuleManagerTest, FirstLaunchImportsTheDefaultDataOnce) {
  makeDefaultData();
  bool success = false, imported = false;
  auto manager = loadedManager(&success, &imported);
  EXPECT_TRUE(success);
  EXPECT_TRUE(imported);
  ASSERT_EQ(manager->groups().size(), 1u);
  auto group = manager->groups()[0];
  EXPECT_EQ(group->name(), "Seeded");
  ASSERT_EQ(group->modules().size(), 1u);
  EXPECT_EQ(group->modules()[0]->bundleID(), "com.example.minimal");
  // The log file that makeDefaultData put into the backup is restored into the support folder's
  // Logs.
  EXPECT_EQ(readBytes(supportFolder() / "Logs" / "seed.log"), "{}\n");
  EXPECT_TRUE(QVEngineSettings::loadedDefaults());

  // The user's change survives the next launch: the defaults are not imported again.
  group->setName("Mine");
  // saveToFile writes at once. The next loadedManager then sees the saved groups and a settings
  // store whose flag is already set.
  ASSERT_TRUE(manager->saveToFile());
  manager.reset();
  auto next = loadedManager(&success, &imported);
  EXPECT_TRUE(success);
  EXPECT_FALSE(imported);
  ASSERT_EQ(next->groups().size(), 1u);
  EXPECT_EQ(next->groups()[0]->name(), "Mine");
}

// A first launch whose default data could not be imported (a refused rename) starts with an empty
// "Default Group" and tries the default data again at the next start, unless the user has made
// something of their own meanwhile.
TEST_F(ModuleManagerTest, ADefaultDataThatCouldNotBeImportedIsTriedAgainAtTheNextStart) {
  // The backup stays in the resources across both cases. Each case clears only the support folder
  // and the settings.
  makeDefaultData();
  struct Case {
    const char* name;
    std::function<void(QVDashboardModuleManager&)> session;
    const char* nextStart;
  };
  const Case cases[] = {
      {"nothing made", [](QVDashboardModuleManager&) {}, "Seeded"},
      {"a group renamed", [](QVDashboardModuleManager& manager) { manager.groups()[0]->setName("Mine"); },
       "Mine"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Every case starts as a first launch: an empty support folder and a fresh in-memory settings
    // store.
    for (const auto& item : fs::directory_iterator(supportFolder())) fs::remove_all(item.path());
    platform::SettingsStore::setStandardUserDefaults(platform::SettingsStore::inMemoryStore());
    // The hook fails only the rename step of the import and lets every other step go on. This is
    // how an import that copied its files but could not put them in place is simulated.
    QVDataManager::setImportHookForTesting([](const QVDataManager::ImportPoint& point) {
      return point.step == QVDataManager::ImportStep::rename ? QVDataManager::StepOutcome::fail
                                                             : QVDataManager::StepOutcome::proceed;
    });
    bool success = false, imported = false;
    auto manager = loadedManager(&success, &imported);
    // The hook is cleared right after the first load, so the second start's import runs normally.
    QVDataManager::setImportHookForTesting(nullptr);
    EXPECT_TRUE(success);
    ASSERT_EQ(manager->groups().size(), 1u);
    EXPECT_EQ(manager->groups()[0]->name(), "Default Group");
    // The flag stays unset after the failed import, and that is what makes the next start try the
    // default data again.
    EXPECT_FALSE(QVEngineSettings::loadedDefaults());
    // The session either changes nothing or renames the default group. saveToFile then writes that
    // state before the next start.
    test.session(*manager);
    ASSERT_TRUE(manager->saveToFile());
    manager.reset();

    auto next = loadedManager(&success, &imported);
    EXPECT_TRUE(success);
    ASSERT_EQ(next->groups().size(), 1u);
    // In "nothing made" the next start imports the backup and shows "Seeded". In "a group renamed"
    // the saved "Mine" is kept, although the flag becomes set in both cases.
    EXPECT_EQ(next->groups()[0]->name(), test.nextStart);
    EXPECT_TRUE(QVEngineSettings::loadedDefaults());
  }
}

// Each case has user data in the support folder but a fresh settings store, as if the settings had
// been lost. The load must neither import the backup nor change any file.
TEST_F(ModuleManagerTest, LostSettingsNeverReplaceTheUsersData) {
  makeDefaultData();
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"groups archive", [&] { writeGroupsArchive({QVDashboardGroup::groupWithName("Mine")}); }},
      {"an empty groups archive", [&] { writeBytes(supportFolder() / "Modules.plist", ""); }},
      {"installed modules only",
       [&] { copyPackage("Minimal.quorvanemodule", supportFolder() / "Modules" / "Mine.quorvanemodule"); }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    for (const auto& item : fs::directory_iterator(supportFolder())) fs::remove_all(item.path());
    platform::SettingsStore::setStandardUserDefaults(platform::SettingsStore::inMemoryStore());
    test.prepare();
    // treeOf records the folder's contents, so any file the load adds, removes or rewrites shows
    // up in the comparison.
    const auto before = treeOf(supportFolder());
    bool success = false, imported = true;
    auto manager = loadedManager(&success, &imported);
    EXPECT_TRUE(success);
    EXPECT_FALSE(imported);
    auto after = treeOf(supportFolder());
    // The load makes the user modules folder and the module objects the log folder, both empty.
    for (const char* folder : {"Modules", "Logs"}) {
      // These folders are ignored only when the load created them. A folder already present before
      // the load still has to match.
      if (!before.count(folder)) after.erase(folder);
    }
    EXPECT_EQ(after, before);
    ASSERT_EQ(manager->groups().size(), 1u);
    // "Seeded" would only appear if the default data had been imported over the user's data.
    EXPECT_NE(manager->groups()[0]->name(), "Seeded");
  }
}

TEST_F(ModuleManagerTest, StartUpRemovesTheTemporariesOfCutShortSaves) {
  // What a kill during a save leaves: the hidden temporary beside the file, in every folder the
  // program writes (a copy of the secure values among them).
  const std::string uuid = "0F8B3C1E-2A4D-4E6F-8A9B-C0D1E2F3A4B5";
  // Temporaries are also planted beside the secret store and settings store files, at their
  // standard paths.
  const fs::path secrets = platform::SecretStore::standardFilePath();
  const fs::path settings = platform::SettingsStore::standardPath();
  const std::vector<fs::path> leftovers = {
      supportFolder() / (".Modules.plist." + uuid + ".tmp"),
      supportFolder() / (".output.json." + uuid + ".tmp"),
      supportFolder() / "Logs" / (".com.example.a_1.log." + uuid + ".tmp"),
      secrets.parent_path() / ("." + secrets.filename().string() + "." + uuid + ".tmp"),
      settings.parent_path() / ("." + settings.filename().string() + "." + uuid + ".tmp"),
  };
  // Not made by our writer, or in a folder the modules write themselves: left alone.
  const std::vector<fs::path> kept = {
      supportFolder() / ".notes.tmp",
      supportFolder() / ".Modules.plist.draft.tmp",
      supportFolder() / "Logs" / "com.example.a_1.log",
      supportFolder() / "Module Databases" / (".com.example.a_1.json." + uuid + ".tmp"),
  };
  for (const auto& path : leftovers) writeBytes(path, "half written");
  for (const auto& path : kept) writeBytes(path, "keep");

  // The start of the program: its stores open, the manager loads.
  auto secretStore = platform::SecretStore::fileStore(secrets);
  auto settingsStore = platform::SettingsStore::storeWithPath(settings);
  bool success = false;
  auto manager = loadedManager(&success);
  EXPECT_TRUE(success);
  // Every leftover must be removed, including those beside the store files outside the support
  // folder.
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  // The kept files must keep their contents, not just exist.
  for (const auto& path : kept) EXPECT_EQ(readBytes(path), "keep") << path;
}

// Unlike loadedManager, configure alone is used here. An archive with no groups is expected to
// come back with one default group.
TEST_F(ModuleManagerTest, AnEmptyGroupListGetsADefaultGroup) {
  writeGroupsArchive({});
  auto manager = QVDashboardModuleManager::make();
  ASSERT_TRUE(manager->configure());
  ASSERT_EQ(manager->groups().size(), 1u);
  EXPECT_EQ(manager->groups()[0]->name(), "Default Group");
}

TEST_F(ModuleManagerTest, AModuleLogOfTheLargestSizeReadBackLoadsInTimeLinearInItsSize) {
  // A module's log, which a backup can bring from anywhere, holds one line of up to 16 MiB (the
  // most that is read back): an array of empty objects ending in a tail nested deeper than what is
  // kept, then a plain line. The start-up load of the modules reads it in time linear in its size,
  // the line of more values than are parsed whole as text.
  auto group = QVDashboardGroup::groupWithName("Logged");
  {
    // The seeding manager lives only inside this block and is gone before the archive is written
    // below.
    auto seeding = QVDashboardModuleManager::make();
    ASSERT_TRUE(seeding->configure());
    seeding->reloadBundledModules();
    group->addModule(builtIn(*seeding, "com.example.minimal"));
  }
  ASSERT_EQ(group->modules().size(), 1u);
  writeGroupsArchive({group});
  // The log path depends on the bundle id and the module's uid. The uid is stored in the archive,
  // so the loaded module opens this same file.
  const fs::path logPath = QVModuleLog::logFilePath("com.example.minimal", group->modules()[0]->uid());
  ASSERT_FALSE(logPath.empty());
  // For a given size in MiB, prepare builds the log once, set aside under the test root. It
  // returns the run that growsLinearly measures.
  auto prepare = [&](std::size_t mebibytes) -> std::function<void()> {
    // The tail is a comma, 70 opening and 70 closing brackets, then "]}" to close the log array
    // and the line's object, then a newline.
    const std::string tail = "," + std::string(70, '[') + std::string(70, ']') + "]}\n";
    std::string line = R"({"date":1,"type":0,"log":[{})";
    line.reserve(mebibytes << 20);
    const std::string plain = "{\"date\":2,\"type\":0,\"log\":\"after\"}\n";
    while (line.size() + 3 + tail.size() + plain.size() <= (mebibytes << 20)) line += ",{}";
    line += tail + plain;
    const fs::path aside = root() / ("log of " + std::to_string(mebibytes) + " MiB");
    writeBytes(aside, line);
    // Each run moves the prepared file into place and back afterwards. Renaming is cheap, so
    // writing the file is not timed, and every run reads the same bytes.
    return [this, aside, logPath] {
      fs::rename(aside, logPath);
      auto manager = loadedManager();
      ASSERT_EQ(manager->groups().size(), 1u);
      ASSERT_EQ(manager->groups()[0]->modules().size(), 1u);
      auto log = manager->groups()[0]->modules()[0]->log();
      ASSERT_NE(log, nullptr);
      ASSERT_EQ(log->logLines().size(), 2u);
      // The oversized first line is kept as text, so its log string starts with the array as
      // written.
      EXPECT_EQ(log->logLines()[0]->logString()->substr(0, 6), "[{},{}");
      // The plain line after the huge one must still be parsed as a normal entry.
      EXPECT_EQ(log->logLines()[1]->logString(), "after");
      manager.reset();
      fs::rename(logPath, aside);
    };
  };
  EXPECT_TRUE(qvtesting::growsLinearly(prepare, 4));
}

// Each case leaves Modules.plist unreadable in a different way. The load must fail, give a reason,
// and leave the file untouched through every save path.
TEST_F(ModuleManagerTest, AnUnreadableGroupsArchiveFailsTheLoadAndIsNeverOverwritten) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* why = "";  // in the log line
  };
  const std::vector<Case> cases = {
      {"not an archive", [&] { writeBytes(supportFolder() / "Modules.plist", "not a property list"); }},
      {"root not an array",
       [&] {
         // A string root makes a well-formed keyed archive whose root is not the array of groups
         // the load expects.
         auto data =
             platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchiveObject(std::string("x")));
         writeBytes(supportFolder() / "Modules.plist", std::string(data.begin(), data.end()));
       }},
      {"a folder", [&] { fs::create_directories(supportFolder() / "Modules.plist" / "inside"); }},
      {"an array referenced 8 times holding references to one empty dictionary",
       [&] { writeBytes(supportFolder() / "Modules.plist", sharedContainersGroupsArchive()); },
       "expand beyond"},
      // An option's value that would take more than the bound is no absent value: the whole archive
      // is refused, not read with that value missing (and then saved without it).
      {"options sharing one array of 20,000 references",
       [&] { writeBytes(supportFolder() / "Modules.plist", optionsSharingOneLargeArray()); },
       "expand beyond"},
      // Names are copied into each module: one long name shared by many modules is refused, however
      // small the archive that shares it.
      {"module names sharing one text of 1 MiB",
       [&] { writeBytes(supportFolder() / "Modules.plist", modulesSharingOneText(60, TextIn::names)); },
       "expand beyond"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // remove_all also clears the previous case's folder, which a plain file removal could not.
    fs::remove_all(supportFolder() / "Modules.plist");
    test.prepare();
    const auto before = treeOf(supportFolder());
    qvtesting::LogCapture log;
    // Both flags start true, so the false results below come from the failed load.
    bool success = true, imported = true;
    auto manager = loadedManager(&success, &imported);
    EXPECT_FALSE(success);
    EXPECT_FALSE(imported);
    EXPECT_TRUE(log.contains("Could not load actions because of error:"));
    EXPECT_TRUE(log.contains(test.why)) << ::testing::PrintToString(log.lines());
    // The start tells the user why.
    const std::string& why = manager->loadFailureReason();
    // rfind with a start of 0 only matches at the beginning, so this checks that the reason starts
    // with the archive's path.
    EXPECT_EQ(why.rfind((supportFolder() / "Modules.plist").string() + " cannot be read: ", 0), 0u) << why;
    EXPECT_NE(why.find(test.why), std::string::npos) << why;
    EXPECT_FALSE(QVEngineSettings::loadedDefaults());
    EXPECT_FALSE(manager->isLoaded());
    // What the application does on its way out must not replace the archive with no groups.
    manager->save();
    EXPECT_FALSE(manager->saveToFile());
    manager->applicationWillTerminate();
    runFor(0.2);
    EXPECT_EQ(treeOf(supportFolder()), before);
  }
}

// 500 modules holding one 20,000-byte and one 60,000-byte option text: the archive holds each text
// once, and every start reads every value back whole through the manager's own load and save.
// A groups save that the archiver refuses (what its reader would build passes the groups archive's
// bound, here made 64 KiB) writes nothing, at once or debounced: the groups archive keeps what the last
// start can read.
TEST_F(ModuleManagerTest, AGroupsSaveTheArchiverRefusesLeavesTheArchiveAsItWas) {
  // The first save, under the normal bound, gives a readable archive to compare against later.
  auto manager = loadedManager();
  auto group = manager->groups()[0];
  group->setName("Saved");
  ASSERT_TRUE(manager->saveToFile());
  const std::string saved = readBytes(supportFolder() / "Modules.plist");
  ASSERT_FALSE(saved.empty());

  // 64u << 10 is 65,536 bytes. Two hundred more modules take the groups past this bound, so the
  // archiver throws.
  QVDashboardGroup::setArchiveBoundForTesting(64u << 10);
  auto module = builtIn(*manager, "com.example.minimal");
  ASSERT_TRUE(module);
  for (int added = 0; added < 200; ++added) group->addModule(module);
  // The archiver itself refuses, which is the failure the manager's saves have to survive.
  EXPECT_THROW(QVDashboardGroup::archivedDataWithGroups(manager->groups()), std::runtime_error);
  qvtesting::LogCapture log;
  // The immediate save reports failure and must not leave a partial or empty archive.
  EXPECT_FALSE(manager->saveToFile());
  EXPECT_TRUE(readBytes(supportFolder() / "Modules.plist") == saved) << "the groups archive was replaced";
  // The debounced save fails on its own later. Only the log line shows that the failure was
  // noticed.
  manager->save();
  const bool told = runUntil([&] { return log.contains("Could not save the groups"); });
  // All pending writes must settle before the bound is restored, or a late write could use the
  // normal bound.
  EXPECT_TRUE(manager->waitUntilFilesWritten(platform::Seconds(10)));
  // After the bound is set to 0, the same groups save succeeds, as the last lines of the test
  // expect.
  QVDashboardGroup::setArchiveBoundForTesting(0);
  EXPECT_TRUE(told);
  EXPECT_TRUE(readBytes(supportFolder() / "Modules.plist") == saved) << "the groups archive was replaced";
  ASSERT_TRUE(manager->saveToFile());
  // A larger file shows that the 200 added modules were written this time.
  EXPECT_GT(readBytes(supportFolder() / "Modules.plist").size(), saved.size());
}

TEST_F(ModuleManagerTest, ModulesSharingLongOptionTextsLoadWholeAtEveryStart) {
  nlohmann::json manifest = minimalManifest();
  manifest["bundleID"] = "com.example.texts";
  manifest["user_options"] = {{{"name", "first"}, {"type", "string"}},
                              {{"name", "second"}, {"type", "string"}}};
  // The package is written into the resources, so reloadBundledModules lists it as a built-in
  // module with two string options.
  writePackage(resources() / "Modules" / "Texts.quorvanemodule", manifest);
  const std::string first(20000, 'f'), second(60000, 's');
  // Counts the modules whose two option values both came back exactly, at full length.
  auto whole = [&](const QVDashboardModuleManager& manager) {
    int count = 0;
    for (const auto& group : manager.groups()) {
      for (const auto& module : group->modules()) {
        std::map<std::string, std::optional<std::string>> values;
        for (const auto& option : module->userOptions())
          values[option->name()] = option->value()->stringValue();
        if (values["first"] == first && values["second"] == second) ++count;
      }
    }
    return count;
  };
  {
    auto manager = QVDashboardModuleManager::make();
    ASSERT_TRUE(manager->configure());
    manager->reloadBundledModules();
    auto package = builtIn(*manager, "com.example.texts");
    ASSERT_TRUE(package);
    auto group = QVDashboardGroup::groupWithName("Texts");
    for (int i = 0; i < 500; ++i) {
      group->addModule(package);
      // The loop sets the values on the module just added, which is the last one in the group.
      for (const auto& option : group->modules().back()->userOptions())
        option->value()->setStringValue(
            std::optional<std::string>(option->name() == "first" ? first : second));
    }
    manager->updateGroups({group});
    ASSERT_TRUE(manager->saveToFile());
    // Checked before any load, so a failure here lies in building the groups, not in reading them
    // back.
    ASSERT_EQ(whole(*manager), 500);
  }
  // Two starts, each saving what it read.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    qvtesting::LogCapture log;
    bool success = false;
    auto manager = loadedManager(&success);
    ASSERT_TRUE(success) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(whole(*manager), 500);
    ASSERT_TRUE(manager->saveToFile());
  }
}

TEST_F(ModuleManagerTest, GroupChangesAreAnnouncedAndSavedOncePerBurst) {
  auto manager = loadedManager();
  NotificationCounter changes(QVModuleDidChangeNotification);
  std::vector<std::pair<bool, std::size_t>> observed;
  auto connection =
      manager->groupsDidChange.connect([&](bool prior, const QVDashboardModuleManager::Groups& old) {
        observed.emplace_back(prior, old.size());
      });
  FileWriteCounter writes(supportFolder(), "Modules.plist");

  auto work = QVDashboardGroup::groupWithName("Work");
  auto home = QVDashboardGroup::groupWithName("Home");
  manager->addGroup(work);
  // A null group is neither added nor announced. The three notifications come from the two real
  // adds and the one update.
  manager->addGroup(nullptr);
  manager->addGroup(home);
  // Reordering through updateGroups counts as a change and fixes the display order that is checked
  // after the reread.
  manager->updateGroups({home, manager->groups()[0], work});
  // Ten saves in a row must be merged into one debounced write.
  for (int i = 0; i < 10; ++i) manager->save();
  EXPECT_EQ(changes.countFor(manager.get()), 3);
  using Change = std::pair<bool, std::size_t>;
  EXPECT_EQ(observed,
            (std::vector<Change>{{true, 1}, {false, 1}, {true, 2}, {false, 2}, {true, 3}, {false, 3}}));

  // The wait allows for the debounce delay. runFor then leaves time for a second write, which must
  // not happen.
  ASSERT_TRUE(runUntil([&] { return writes.count() >= 1; }));
  runFor(0.3);
  EXPECT_EQ(writes.count(), 1) << "ten saves in a burst write once";

  // Removing a group deletes its modules' files.
  work->addModule(builtIn(*manager, "com.example.minimal"));
  auto module = work->modules()[0];
  // The module's database file is created by hand so its removal can be observed.
  const fs::path database = module->jsonDatabasePath();
  writeBytes(database, "{}");
  manager->removeGroup(work);
  // Removing a null group must be harmless and leave the two remaining groups as they are.
  manager->removeGroup(nullptr);
  EXPECT_FALSE(fs::exists(database));
  EXPECT_EQ(manager->groups().size(), 2u);

  // Read back in display order.
  ASSERT_TRUE(manager->saveToFile());
  // A fresh manager reads the file back, showing that "Home" was saved first.
  auto reread = QVDashboardModuleManager::make();
  ASSERT_TRUE(reread->configure());
  ASSERT_EQ(reread->groups().size(), 2u);
  EXPECT_EQ(reread->groups()[0]->name(), "Home");
  EXPECT_EQ(reread->groups()[1]->name(), "Default Group");
}

TEST_F(ModuleManagerTest, ModulesOfAnIntervalAndNonEmptyGroups) {
  auto manager = loadedManager();
  auto first = manager->groups()[0];
  auto second = QVDashboardGroup::groupWithName("Second");
  auto empty = QVDashboardGroup::groupWithName("Unready only");
  manager->addGroup(second);
  manager->addGroup(empty);
  first->addModule(builtIn(*manager, "com.example.minimal"));
  first->addModule(builtIn(*manager, "com.example.minimal"));
  second->addModule(builtIn(*manager, "com.example.minimal"));
  // Weather lacks its required API key, so neither the module nor its group counts below.
  empty->addModule(builtIn(*manager, "com.quorvane.weather"));  // lacks its required API key
  first->modules()[1]->setRefreshInterval(5);
  second->modules()[0]->setRefreshInterval(5);
  empty->modules()[0]->setRefreshInterval(5);

  // Only ready modules with a matching interval are returned, in group order. The weather module
  // also has interval 5 but is left out.
  EXPECT_EQ(manager->modulesForRefreshInterval(5),
            (QVDashboardModuleManager::Modules{first->modules()[1], second->modules()[0]}));
  // The first module kept its default interval, which the test expects to be 3600 seconds.
  EXPECT_EQ(manager->modulesForRefreshInterval(3600), QVDashboardModuleManager::Modules{first->modules()[0]});
  EXPECT_TRUE(manager->modulesForRefreshInterval(30).empty());
  EXPECT_EQ(manager->nonEmptyGroups(), (QVDashboardModuleManager::Groups{first, second}));

  // A manager that was never configured has no groups, so both queries return empty.
  auto unloaded = QVDashboardModuleManager::make();
  EXPECT_TRUE(unloaded->modulesForRefreshInterval(5).empty());
  EXPECT_TRUE(unloaded->nonEmptyGroups().empty());
}

TEST_F(ModuleManagerTest, TablesOfTheManager) {
  // The counts, the first two entries and the last entry pin the order of the category table.
  EXPECT_EQ(QVDashboardModuleManager::availableCategories().size(), 17u);
  EXPECT_EQ(QVDashboardModuleManager::availableCategories().front(), "Business");
  EXPECT_EQ(QVDashboardModuleManager::availableCategories()[1], "Developer Tools");
  EXPECT_EQ(QVDashboardModuleManager::availableCategories().back(), "Weather");
  EXPECT_EQ(QVDashboardModuleManager::availableRefreshIntervals().size(), 9u);
  auto weather = QVDashboardModule::moduleWithPath(fixturePackage("Weather.quorvanemodule"));
  auto offered = QVDashboardModuleManager::availableRefreshIntervalsForModule(weather);
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(offered.front().interval, 60) << "its minimum of 50 s snaps to one minute";
  // Without a module, the whole table of nine intervals is offered.
  EXPECT_EQ(QVDashboardModuleManager::availableRefreshIntervalsForModule(nullptr).size(), 9u);
}

// ---- Dashboard output ----

TEST_F(ModuleManagerTest, GroupNamesInTheOutput) {
  // The cases show the rules for names: the emoji is trimmed of spaces and tabs and put before the
  // name; a blank or missing emoji leaves the name alone; a missing name becomes "Group".
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> emoji;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Work", "⭐", "⭐ Work"},
      {"Work", " \t⭐ ", "⭐ Work"},
      {"Work", "  \t ", "Work"},
      {"Work", std::nullopt, "Work"},
      {"Work", "", "Work"},
      {std::nullopt, "⭐", "⭐ Group"},
      {std::nullopt, std::nullopt, "Group"},
  };
  auto manager = QVDashboardModuleManager::make();
  ASSERT_TRUE(manager->configure());
  QVDashboardModuleManager::Groups groups;
  for (const auto& test : cases) {
    // init makes a group with no name, so the missing-name cases start from nothing.
    auto group = QVDashboardGroup::init();
    group->setName(test.name);
    group->setEmoji(test.emoji);
    groups.push_back(group);
  }
  // Only the last group is collapsed. The loop below expects isExpanded to be false for it alone.
  groups.back()->setIsExpanded(false);
  manager->updateGroups(groups);
  const Json output = manager->jsonObject();
  ASSERT_EQ(output.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].expected);
    EXPECT_EQ(output[i]["name"], cases[i].expected);
    EXPECT_EQ(output[i]["modules"], Json::array());
    // i + 1 < cases.size() is true for every index but the last, for example 0 to 5 out of 7.
    EXPECT_EQ(output[i]["isExpanded"], i + 1 < cases.size());
  }
}

TEST_F(ModuleManagerTest, ModuleShapesInTheOutput) {
  struct Case {
    const char* name;
    std::function<void(QVDashboardModule&)> prepare;
    Json expected;  // without "name"
  };
  // The cases show the output's shapes. A failed result or no result gives only success false. A
  // successful result adds its text, options and a click target.
  const std::vector<Case> cases = {
      {"missing required value", [](QVDashboardModule&) {}, Json{{"hasAllRequiredFields", false}}},
      {"updating, no result", [](QVDashboardModule& m) { m.setIsUpdating(true); }, Json{{"updating", true}}},
      {"updating with a result",
       [](QVDashboardModule& m) {
         m.setIsUpdating(true);
         // The result's "onclick" option is copied out as "onClick" and also stays among the
         // options.
         m.setLastResult(result(true, "42", {{"onclick", "https://r.example"}, {"color", "#ff0000"}}));
       },
       Json{{"success", true},
            {"result", "42"},
            {"onClick", "https://r.example"},
            {"options", {{"color", "#ff0000"}, {"onclick", "https://r.example"}}}}},
      {"empty onclick uses the module's URL",
       [](QVDashboardModule& m) {
         m.setIsUpdating(false);
         m.setOnClickURLString("https://m.example");
         // An empty "onclick" option falls back to the module's own URL.
         m.setLastResult(result(true, "ok", {{"onclick", ""}}));
       },
       Json{{"success", true},
            {"result", "ok"},
            {"onClick", "https://m.example"},
            {"options", {{"onclick", ""}}}}},
      {"no click target at all",
       [](QVDashboardModule& m) {
         m.setIsUpdating(false);
         m.setOnClickURLString("");
         // Without text the result is "". With no click target anywhere, there is no "onClick" key
         // at all.
         m.setLastResult(result(true, std::nullopt, nullptr));
       },
       Json{{"success", true}, {"result", ""}}},
      {"failed result",
       [](QVDashboardModule& m) {
         m.setIsUpdating(false);
         m.setLastResult(result(false, "broken", nlohmann::json::object()));
       },
       Json{{"success", false}}},
      {"not updating, no result", [](QVDashboardModule& m) { m.setIsUpdating(false); },
       Json{{"success", false}}},
  };
  auto manager = QVDashboardModuleManager::make();
  ASSERT_TRUE(manager->configure());
  manager->reloadBundledModules();
  auto group = manager->groups()[0];
  for (const auto& test : cases) {
    // Only the first case uses the weather module, which lacks a required value. All others use
    // the minimal module.
    const bool ready = std::string(test.name) != "missing required value";
    group->addModule(builtIn(*manager, ready ? "com.example.minimal" : "com.quorvane.weather"));
    auto module = group->modules().back();
    module->setName(std::string(test.name));
    test.prepare(*module);
  }
  const Json output = manager->jsonObject();
  ASSERT_EQ(output[0]["modules"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Json expected = Json{{"name", cases[i].name}};
    // The shared "name" is merged into each case's expected object, so every case lists only what
    // differs.
    for (const auto& [key, value] : cases[i].expected.items()) expected[key] = value;
    EXPECT_EQ(output[0]["modules"][i], expected);
    // Beyond equal contents, the serialized order must put the name first.
    EXPECT_EQ(output[0]["modules"][i].begin().key(), "name") << "the name comes first";
  }
}

TEST_F(ModuleManagerTest, AStreamOfResultsReachesTheFileWhileItGoesOn) {
  auto manager = loadedManager();
  auto group = manager->groups()[0];
  group->addModule(builtIn(*manager, "com.example.minimal"));
  auto module = group->modules()[0];
  // The snapshot is updated later than the groups, so the test waits until it shows the module.
  ASSERT_TRUE(runUntil([&] { return manager->jsonObjectSnapshot()->at(0)["modules"].size() == 1; }));
  // Writing now clears any pending write, so the counter only sees writes caused by the results
  // below.
  manager->actuallySaveOutput();
  FileWriteCounter writes(supportFolder(), "output.json");

  // A result every 40 ms for 0.8 s: each comes sooner after the last than the write delay.
  for (int i = 0; i < 20; ++i) {
    module->setLastResult(result(true, "value " + std::to_string(i), nullptr));
    runFor(0.04);
  }
  // At least three writes show the file is updated during the stream, not only after it stops.
  EXPECT_GE(writes.count(), 3) << "the file must not wait for the results to stop";
  runFor(0.3);
  auto text = platform::files::readTextFile(supportFolder() / "output.json");
  auto parsed = text ? platform::json::parse(*text) : std::nullopt;
  ASSERT_TRUE(parsed);
  // The final wait lets the write for the last result through, and that result must be the one on
  // disk.
  EXPECT_EQ((*parsed)[0]["modules"][0].value("result", ""), "value 19") << "the last result is written too";
}

TEST_F(ModuleManagerTest, ResultsFromOtherThreadsReachTheFileAndTheSnapshot) {
  auto manager = loadedManager();
  auto group = manager->groups()[0];
  group->addModule(builtIn(*manager, "com.example.minimal"));
  auto module = group->modules()[0];
  ASSERT_TRUE(runUntil([&] { return manager->jsonObjectSnapshot()->at(0)["modules"].size() == 1; }));
  manager->actuallySaveOutput();  // and no write pending from before

  std::vector<bool> onMain;
  // The observer records, for every output notification, whether it ran on the main thread.
  auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
      QVDashboardOutputDidChangeNotification, nullptr,
      [&](const platform::Notification&) { onMain.push_back(platform::MainQueue::isMainThread()); });
  // The version is taken before the results, so the snapshot's update can be detected.
  const auto version = manager->snapshotVersion();
  FileWriteCounter writes(supportFolder(), "output.json");

  // Results arrive on the runs' own threads, several at once.
  std::thread run([&] {
    for (int i = 0; i < 5; ++i) module->setLastResult(result(true, "value " + std::to_string(i), nullptr));
    module->setIsUpdating(false);
  });
  run.join();
  // Waits on the file's content instead of counting writes, since the write is debounced.
  ASSERT_TRUE(runUntil([&] {
    auto text = platform::files::readTextFile(supportFolder() / "output.json");
    auto parsed = text ? platform::json::parse(*text) : std::nullopt;
    return parsed && (*parsed)[0]["modules"][0].value("result", "") == "value 4";
  }));
  runFor(0.3);
  // The five results from the other thread must merge into a single write.
  EXPECT_EQ(writes.count(), 1) << "a burst of results writes the file once";
  EXPECT_GT(manager->snapshotVersion(), version);
  ASSERT_FALSE(onMain.empty());
  // Every notification, although caused from another thread, must have been delivered on the main
  // thread.
  for (bool main : onMain) EXPECT_TRUE(main);

  // Another thread reads the snapshot taken on the main thread, without waiting for it.
  Json seen;
  // The reading thread must get the main thread's snapshot and not an older or partial array.
  std::thread reader([&] { seen = manager->jsonObject(); });
  reader.join();
  EXPECT_EQ(seen, manager->jsonObject());
  EXPECT_EQ(seen[0]["modules"][0]["result"], "value 4");
  EXPECT_EQ(*manager->jsonObjectSnapshot(), manager->jsonObject());

  // The file holds the same array, pretty-printed.
  auto text = platform::files::readTextFile(supportFolder() / "output.json");
  ASSERT_TRUE(text);
  // dump(2) gives two-space indentation, and the file must match it exactly.
  EXPECT_EQ(*text, manager->jsonObject().dump(2));
}

TEST_F(ModuleManagerTest, TerminationWritesEverythingPendingAtOnce) {
  auto manager = loadedManager();
  auto group = manager->groups()[0];
  group->addModule(builtIn(*manager, "com.example.minimal"));
  auto module = group->modules()[0];
  module->setName(std::string("Renamed"));
  // The groups save is only pending here, and the result and log line below also wait for their
  // own writes.
  manager->save();
  module->setLastResult(result(true, "last", nullptr));
  module->log()->addLogLine(QVModuleLogLine::systemLogWithString("last words"));
  // Confirms the log has an unwritten line, so the termination below has something to flush.
  ASSERT_TRUE(module->log()->hasPendingSave());

  manager->applicationWillTerminate();  // the main queue does not run again

  // A fresh manager rereads the archive, showing that the pending groups save reached the disk.
  auto reread = QVDashboardModuleManager::make();
  ASSERT_TRUE(reread->configure());
  ASSERT_EQ(reread->groups()[0]->modules().size(), 1u);
  EXPECT_EQ(reread->groups()[0]->modules()[0]->name(), "Renamed");
  auto text = platform::files::readTextFile(supportFolder() / "output.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"last\""), std::string::npos);
  auto log = platform::files::readTextFile(module->log()->path());
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("last words"), std::string::npos);
  // Termination must also clear the log's pending state, not just write the file.
  EXPECT_FALSE(module->log()->hasPendingSave());
}

// ---- Writing off the main thread ----

class ModuleManagerFilesTest : public ModuleManagerTest {
 protected:
  // A loaded manager with one module whose output has been written, and a watch on the support
  // folder (the test skips where the kernel refuses it).
  void SetUp() override {
    // The base SetUp prepares the folders and settings before the manager loads.
    ModuleManagerTest::SetUp();
    manager_ = loadedManager();
    group_ = manager_->groups()[0];
    group_->addModule(builtIn(*manager_, "com.example.minimal"));
    module_ = group_->modules()[0];
    // The snapshot is updated later than the groups, so the test waits for the module to appear in
    // it.
    ASSERT_TRUE(runUntil([&] { return manager_->jsonObjectSnapshot()->at(0)["modules"].size() == 1; }));
    // Both files are written now, before the watch starts. The watch then sees only the writes
    // each test causes.
    ASSERT_TRUE(manager_->saveToFile());
    ASSERT_TRUE(manager_->actuallySaveOutput());
    watch_ = std::make_unique<qvtesting::FolderAccessWatch>(supportFolder());
    if (!watch_->isAvailable()) GTEST_SKIP() << "fanotify is refused here: no view of who writes";
  }
  // The manager's timers belong to the main queue, which goes with the sandbox.
  void TearDown() override {
    // The watch goes first, then the shared objects, before the base fixture removes the sandbox.
    watch_.reset();
    module_.reset();
    group_.reset();
    manager_.reset();
    ModuleManagerTest::TearDown();
  }

  // Returns the first module's result from the file on disk, or an empty string when the file is
  // missing or does not parse.
  std::string outputResult() const {
    auto text = platform::files::readTextFile(supportFolder() / "output.json");
    auto parsed = text ? platform::json::parse(*text) : std::nullopt;
    return parsed ? (*parsed)[0]["modules"][0].value("result", "") : "";
  }
  // A fresh manager reads the archive on disk, so this shows what was saved, not what is in
  // memory.
  std::optional<std::string> savedGroupName() const {
    auto reread = QVDashboardModuleManager::make();
    if (!reread->configure()) return std::nullopt;
    return reread->groups()[0]->name();
  }

  QVDashboardModuleManager::Pointer manager_;
  QVDashboardGroup::Pointer group_;
  QVDashboardModule::Pointer module_;
  std::unique_ptr<qvtesting::FolderAccessWatch> watch_;
};

TEST_F(ModuleManagerFilesTest, DebouncedSavesAreWrittenOffTheMainThread) {
  // The main thread's id is recorded so that each writer the watch reports can be compared with
  // it.
  const pid_t mainThread = qvtesting::FolderAccessWatch::currentThreadID();
  group_->setName("Watched");
  manager_->save();
  module_->setLastResult(result(true, "watched", nullptr));
  // The module's log, in a folder of its own.
  const fs::path logFile = module_->log()->path();
  // The log lives in a folder of its own, so a second watch is needed.
  qvtesting::FolderAccessWatch logs(logFile.parent_path());
  ASSERT_TRUE(logs.isAvailable());
  module_->log()->addLogLine(QVModuleLogLine::lineWithType(QVModuleLogLineType::log, "watched"));
  // The content checks alone do not prove which thread wrote. The next wait collects the writers
  // themselves.
  ASSERT_TRUE(runUntil([&] { return outputResult() == "watched" && savedGroupName() == "Watched"; }));
  ASSERT_TRUE(runUntil([&] {
    return !watch_->writers("Modules.plist").empty() && !watch_->writers("output.json").empty() &&
           !logs.writers(logFile.filename().string()).empty();
  }));
  // Every recorded writer of each file must be a thread other than the main one.
  for (const char* file : {"Modules.plist", "output.json"}) {
    for (pid_t writer : watch_->writers(file))
      EXPECT_NE(writer, mainThread) << file << " written on the main thread";
  }
  for (pid_t writer : logs.writers(logFile.filename().string()))
    EXPECT_NE(writer, mainThread) << "the module's log written on the main thread";
}

TEST_F(ModuleManagerFilesTest, ANewerOutputReplacesOneTheDiskHasNotTakenYet) {
  qvtesting::FileWriteCounter writes(supportFolder(), "output.json");
  // Opens of names starting with ".output.json." are held, so the write of the first result stalls
  // on its temporary.
  watch_->holdOpens(".output.json.");
  module_->setLastResult(result(true, "first", nullptr));
  // The disk does not answer the write of the first result; the main thread goes on meanwhile.
  ASSERT_TRUE(runUntil([&] { return watch_->heldNow() == 1; }));
  // "second" becomes due while the first write is held. It must wait, not start a second write.
  module_->setLastResult(result(true, "second", nullptr));
  runFor(0.3);  // its write is due, and waits behind the one under way
  module_->setLastResult(result(true, "third", nullptr));
  runFor(0.3);
  // Only one open was ever held, so no second write started beside the stalled one.
  EXPECT_EQ(watch_->heldInAll(), 1) << "one write at a time";
  watch_->releaseOpens();
  ASSERT_TRUE(runUntil([&] { return outputResult() == "third"; }));
  runFor(0.3);
  // After release, only the first result and the newest are written. "second" was replaced before
  // its turn.
  EXPECT_EQ(writes.count(), 2) << "the first result, then the newest; the second one was never written";
}

TEST_F(ModuleManagerFilesTest, TerminationWaitsUntilTheLastSnapshotIsOnDisk) {
  group_->setName("Named before quitting");
  manager_->save();
  module_->setLastResult(result(true, "last", nullptr));
  // The groups temporary is held, so the termination's write of the groups stalls.
  watch_->holdOpens(".Modules.plist.");
  // The disk answers only once the termination's write of the groups is waiting on it.
  std::thread disk([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (watch_->heldNow() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    watch_->releaseOpens();
  });
  manager_->applicationWillTerminate();  // the main queue does not run again
  disk.join();
  // A single held open shows that the termination wrote the groups once and waited for that write.
  EXPECT_EQ(watch_->heldInAll(), 1);
  EXPECT_EQ(savedGroupName(), "Named before quitting");
  EXPECT_EQ(outputResult(), "last");
}

TEST_F(ModuleManagerFilesTest, AFailedWriteLeavesTheOldFileAndIsLogged) {
  const std::string old = readBytes(supportFolder() / "output.json");
  qvtesting::LogCapture log;
  {
    // Writes past the old file's size fail with EFBIG, as they would on a full disk.
    qvtesting::ScopedFileSizeLimit full(old.size());
    // Two hundred x's make the new output longer than the old one, so its write passes the limit.
    module_->setLastResult(result(true, std::string(200, 'x'), nullptr));
    ASSERT_TRUE(runUntil([&] { return log.contains("Could not write the dashboard output: "); }))
        << ::testing::PrintToString(log.lines());
  }
  EXPECT_EQ(readBytes(supportFolder() / "output.json"), old);
  // removeAtomicWriteTemporaries returns how many temporaries it removed. Zero means the failed
  // write left none behind.
  EXPECT_EQ(platform::files::removeAtomicWriteTemporaries(supportFolder()), 0u)
      << "no temporary file is left";
  // The next change is written as usual.
  module_->setLastResult(result(true, "after the failure", nullptr));
  // After the limit is lifted, the next result is written normally.
  EXPECT_TRUE(runUntil([&] { return outputResult() == "after the failure"; }));
}

TEST_F(ModuleManagerTest, AnImportUnderARunningEngineStopsItsWrites) {
  auto manager = loadedManager();
  ASSERT_TRUE(manager->saveToFile());
  const fs::path archive = root() / "backup.dashboardexport";
  // The backup holds the groups as they were, still named "Default Group".
  ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(archive.string()));
  // This edit leaves a debounced save pending while the import begins.
  manager->groups()[0]->setName("Changed after the backup");
  manager->save();

  std::optional<bool> imported;
  QVDataManager::make()->importWithPath(archive.string(), QVDataManager::AfterImport::relaunch,
                                        [&](bool success) { imported = success; });
  // From the start of the import on, nothing is written: a save pending from the edit would otherwise
  // land after the import replaced the file.
  EXPECT_FALSE(manager->saveToFile());
  // Waits until the import's callback has reported success.
  ASSERT_TRUE(runUntil([&] { return imported.has_value(); }));
  ASSERT_TRUE(*imported);
  const std::string restored = readBytes(supportFolder() / "Modules.plist");
  runFor(0.3);
  // After the import and a pause, the engine's saves are still refused.
  EXPECT_FALSE(manager->saveToFile());
  manager->applicationWillTerminate();
  // Even termination must not write over the restored archive.
  EXPECT_EQ(readBytes(supportFolder() / "Modules.plist"), restored);
  auto reread = QVDashboardModuleManager::make();
  ASSERT_TRUE(reread->configure());
  // The reread shows the backup's group name, not the edit made after the backup.
  EXPECT_EQ(reread->groups()[0]->name(), "Default Group");
}

TEST_F(ModuleManagerTest, AFailedImportLetsTheEngineWriteAgain) {
  auto manager = loadedManager();
  ASSERT_TRUE(manager->saveToFile());
  manager->groups()[0]->setName("Edited during the import");
  std::optional<bool> imported;
  // The archive does not exist, so the import fails.
  QVDataManager::make()->importWithPath((root() / "missing.dashboardexport").string(),
                                        QVDataManager::AfterImport::relaunch,
                                        [&](bool success) { imported = success; });
  ASSERT_TRUE(runUntil([&] { return imported.has_value(); }));
  EXPECT_FALSE(*imported);
  // The edit made while the writes were stopped reaches the file.
  ASSERT_TRUE(runUntil([&] {
    auto reread = QVDashboardModuleManager::make();
    return reread->configure() && reread->groups()[0]->name() == "Edited during the import";
  }));
  EXPECT_TRUE(manager->saveToFile());
}

// ---- Packages ----

TEST_F(ModuleManagerTest, PackageListsSkipWhatIsNotAModule) {
  // A folder without the package extension, a package without a main file and a hidden package
  // must all be skipped.
  fs::create_directories(resources() / "Modules" / "NotAPackage");
  copyPackage("invalid/NoMain.quorvanemodule", resources() / "Modules" / "NoMain.quorvanemodule");
  copyPackage("Minimal.quorvanemodule", resources() / "Modules" / ".Hidden.quorvanemodule");
  auto manager = loadedManager();
  // Only the two fixture modules remain, Minimal and Weather.
  EXPECT_EQ(manager->bundledModules().size(), 2u);

  const fs::path user = manager->userModuleDirectoryPath();
  writePackage(fs::path(user) / "b.quorvanemodule", {{"name", "beta"},
                                                     {"author", "A"},
                                                     {"bundleID", "com.example.b"},
                                                     {"version", "1"},
                                                     {"description", "D"}});
  writePackage(fs::path(user) / "a.quorvanemodule", {{"name", "Alpha"},
                                                     {"author", "A"},
                                                     {"bundleID", "com.example.a"},
                                                     {"version", "1"},
                                                     {"description", "D"}});
  // A package in a subfolder of the user folder is not listed.
  writePackage(fs::path(user) / "Nested" / "c.quorvanemodule", minimalManifest());
  manager->reloadUserModules();
  ASSERT_EQ(manager->userModules().size(), 2u);
  // Names sort without regard to case, so "Alpha" comes before "beta".
  EXPECT_EQ(manager->userModules()[0]->moduleName(), "Alpha");
  EXPECT_EQ(manager->userModules()[1]->moduleName(), "beta");
}

TEST_F(ModuleManagerTest, InstallingPackages) {
  auto manager = loadedManager();
  const fs::path user = manager->userModuleDirectoryPath();
  auto manifest = [](const std::string& bundleID) {
    auto m = minimalManifest();
    m["bundleID"] = bundleID;
    return m;
  };
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    std::int64_t expected;  // the code's number, as the installers have always answered it
    bool sourceStays;
  };
  // The codes the cases expect: 1 for a new package, 2 for input that is not a module package, and
  // 3 for a clash of file name or bundle id with an existing module.
  const std::vector<Case> cases = {
      {"another extension",
       [&] { return writePackage(root() / "in" / "Thing.zip", manifest("com.example.zip")); }, 2, true},
      {"not a module",
       [&] { return copyPackage("invalid/NoMain.quorvanemodule", root() / "in" / "NoMain.quorvanemodule"); },
       2, true},
      {"name taken in the user folder",
       [&] {
         writePackage(fs::path(user) / "Taken.quorvanemodule", manifest("com.example.first"));
         return writePackage(root() / "in" / "Taken.quorvanemodule", manifest("com.example.second"));
       },
       3, true},
      {"bundle id of a built-in module",
       [&] { return writePackage(root() / "in" / "Clone.quorvanemodule", manifest("com.example.minimal")); },
       3, true},
      {"bundle id of a user module",
       [&] {
         writePackage(fs::path(user) / "Present.quorvanemodule", manifest("com.example.present"));
         return writePackage(root() / "in" / "Other.quorvanemodule", manifest("com.example.present"));
       },
       3, true},
      {"a new package",
       [&] { return writePackage(root() / "in" / "Fresh.quorvanemodule", manifest("com.example.fresh")); }, 1,
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const fs::path source = test.make();
    // Both trees are taken after the case is made, so a refused install must leave both unchanged.
    const auto userBefore = treeOf(user);
    const auto sourceBefore = treeOf(source);
    EXPECT_EQ(static_cast<std::int64_t>(manager->installUserModuleAtPath(source.string())), test.expected);
    if (test.sourceStays) {
      EXPECT_EQ(treeOf(source), sourceBefore);
      EXPECT_EQ(treeOf(user), userBefore);
    } else {
      // A package on the same file system is moved: the source is gone and its tree is found in
      // the user folder.
      EXPECT_FALSE(fs::exists(source));
      EXPECT_EQ(treeOf(fs::path(user) / source.filename()), sourceBefore);
    }
  }
}

// A package whose manifest is not a small regular file is not a module: refused at once (a pipe
// without a writer used to hold the install for ever, and the user saw nothing after "Install").
TEST_F(ModuleManagerTest, InstallingRefusesAManifestThatIsNotASmallRegularFile) {
  auto manager = loadedManager();
  const fs::path user = manager->userModuleDirectoryPath();
  // The manifest bound is 4 MiB.
  for (const auto kind : qvtesting::kSpecialFiles) {
    SCOPED_TRACE(qvtesting::nameOf(kind));
    const fs::path package = root() / "in" / (std::string(qvtesting::nameOf(kind)) + ".quorvanemodule");
    fs::create_directories(package);
    writeBytes(package / "main.js", "\n");
    // One byte over the 4 MiB manifest bound. Kinds this machine cannot make are skipped.
    if (!qvtesting::makeSpecialFile(package / "package.json", kind, (4u << 20) + 1)) {
      std::cout << "skipped on this machine: " << qvtesting::nameOf(kind) << "\n";
      continue;
    }
    qvtesting::LogCapture log;
    // The install runs on its own thread, so a read that blocks cannot hang the test past the
    // 10-second wait.
    auto answer =
        std::async(std::launch::async, [&] { return manager->installUserModuleAtPath(package.string()); });
    const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Let a reader blocked on the pipe go before failing.
    if (!answered) qvtesting::releasePipeReader(package / "package.json");
    ASSERT_TRUE(answered) << "the install waited on the manifest";
    EXPECT_EQ(answer.get(), InstallResult::invalidModule);
    EXPECT_TRUE(log.contains("Could not read the package file: " + (package / "package.json").string()));
    EXPECT_TRUE(fs::exists(package / "main.js")) << "the source stays";
    // Nothing may be created in the user folder for a refused package.
    EXPECT_FALSE(fs::exists(fs::path(user) / package.filename()));
  }
}

TEST_F(ModuleManagerTest, InstallingFromAnotherFileSystemCopiesOrCleansUp) {
  const fs::path shm = "/dev/shm";
  std::error_code ec;
  // Skips where /dev/shm is missing or has no permissions.
  if (!fs::is_directory(shm, ec) || fs::status(shm).permissions() == fs::perms::none) {
    GTEST_SKIP() << "no second file system to install from";
  }
  auto manager = loadedManager();
  const fs::path user = manager->userModuleDirectoryPath();
  // The outside folder takes the test root's name, which keeps it apart from other runs.
  const fs::path outside = shm / fs::path(root()).filename();
  fs::create_directories(outside);
  // Cleanup removes the outside folder even when an assertion ends the test early.
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{outside};

  // Renaming across file systems fails; the package is copied and its source stays.
  auto copied = writePackage(outside / "Copied.quorvanemodule", minimalManifest());
  const auto copiedTree = treeOf(copied);
  EXPECT_EQ(manager->installUserModuleAtPath(copied.string()), InstallResult::installed);
  EXPECT_EQ(treeOf(copied), copiedTree);
  // The copy in the user folder has the same tree as the source, which stays in place.
  EXPECT_EQ(treeOf(fs::path(user) / "Copied.quorvanemodule"), copiedTree);

  // A package with a folder nested deeper than a path may be long is copied whole.
  auto deepManifest = minimalManifest();
  deepManifest["bundleID"] = "com.example.deep";
  auto deep = writePackage(outside / "Deep.quorvanemodule", deepManifest);
  // 300 levels of 20-character names need at least 300 × 21 = 6,300 characters of path.
  const std::string deepFile =
      qvtesting::makeDeepTree(deep / "lib", 300, std::string(20, 'n'), "x.js", "// x\n");
  EXPECT_EQ(manager->installUserModuleAtPath(deep.string()), InstallResult::installed);
  EXPECT_EQ(qvtesting::readDeepFile(fs::path(user) / "Deep.quorvanemodule" / "lib", deepFile), "// x\n");
  // The manifest must come through the deep copy unchanged.
  EXPECT_EQ(readBytes(fs::path(user) / "Deep.quorvanemodule" / "package.json"), deepManifest.dump());

  // A package holding something that cannot be copied (a named pipe): nothing partial stays behind,
  // and the log says which item stopped the copy and why.
  auto manifest = minimalManifest();
  manifest["bundleID"] = "com.example.pipe";
  auto piped = writePackage(outside / "Piped.quorvanemodule", manifest);
  // The file's name sorts before "pipe", so it is copied before the copy fails. The test then
  // expects it to be removed with the rest of the partial package.
  writeBytes(piped / "a-first.txt", "copied before the pipe");
  // A named pipe can be neither copied nor read as a file, so the copy stops at it.
  ASSERT_EQ(::mkfifo((piped / "pipe").c_str(), 0600), 0);
  qvtesting::LogCapture log;
  EXPECT_EQ(manager->installUserModuleAtPath(piped.string()), InstallResult::couldNotInstall);
  EXPECT_FALSE(fs::exists(fs::path(user) / "Piped.quorvanemodule"));
  EXPECT_TRUE(log.contains("Trying to copy"));
  EXPECT_TRUE(log.contains("Could not move the file because of error: Could not copy " +
                           (piped / "pipe").string() + ": it is neither a file, a folder nor a link"));
  // The source package stays in place after the failed copy.
  EXPECT_TRUE(fs::exists(piped / "package.json"));
}

TEST_F(ModuleManagerTest, UninstallingOnlyRemovesUserModules) {
  auto manager = loadedManager();
  const fs::path user = manager->userModuleDirectoryPath();
  writePackage(fs::path(user) / "Mine.quorvanemodule", minimalManifest());
  manager->reloadUserModules();
  ASSERT_EQ(manager->userModules().size(), 1u);
  auto mine = manager->userModules()[0];

  // A built-in module is refused, and its package in the resources stays.
  EXPECT_FALSE(manager->uninstallUserModule(builtIn(*manager, "com.example.minimal")));
  EXPECT_TRUE(fs::exists(resources() / "Modules" / "Minimal.quorvanemodule"));
  EXPECT_FALSE(manager->uninstallUserModule(mine->copy())) << "modules compare by identity";
  // A null module is refused too, and the user module's files stay.
  EXPECT_FALSE(manager->uninstallUserModule(nullptr));
  EXPECT_TRUE(fs::exists(mine->path()));

  EXPECT_TRUE(manager->uninstallUserModule(mine));
  EXPECT_FALSE(fs::exists(mine->path()));
  qvtesting::LogCapture log;
  // The second uninstall fails because the package is already gone, and the failure is logged.
  EXPECT_FALSE(manager->uninstallUserModule(mine)) << "already gone";
  EXPECT_TRUE(log.contains("Could not remove with error:"));
}

// The groups and the files belong to the main thread: a change from a run's thread stops the program
// at the call, naming it, rather than racing the windows that read the groups.
using ModuleManagerDeathTest = ModuleManagerTest;

TEST_F(ModuleManagerDeathTest, GroupsAndFilesOffTheMainThreadStopAtTheCall) {
  // Builds without thread checks do not stop on these calls, so the test cannot apply.
  if (!QV_THREAD_CHECKS) GTEST_SKIP() << "this build does not check thread rules";
  // The "threadsafe" death-test style runs each death test in a fresh process, which suits a test
  // that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto manager = loadedManager();
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"addGroup", [&] { manager->addGroup(QVDashboardGroup::groupWithName("Off main")); }},
      {"removeGroup", [&] { manager->removeGroup(manager->groups()[0]); }},
      {"updateGroups", [&] { manager->updateGroups({}); }},
      {"saveToFile", [&] { manager->saveToFile(); }},
      {"actuallySaveOutput", [&] { manager->actuallySaveOutput(); }},
      {"applicationWillTerminate", [&] { manager->applicationWillTerminate(); }},
  };
  for (const auto& [name, call] : calls) {
    // Each call runs on a new thread. The expected message names the method and the calling
    // thread's number.
    EXPECT_DEATH(std::thread(call).join(),
                 std::string("Thread check failed: .*QVDashboardModuleManager::") + name +
                     "\\(.*\\) runs on the main thread only; called on thread [0-9]+")
        << name;
  }
  // On the main thread the same calls go through.
  manager->addGroup(QVDashboardGroup::groupWithName("On main"));
  // The same call on the main thread goes through and adds the group.
  EXPECT_EQ(manager->groups().size(), 2u);
}

}  // namespace
}  // namespace enginetest
