// Files that refer to one long text from thousands of places, read by the engine's readers as the program
// reads them: the delivered notification ids in the settings, the groups archive at a start, a backup at
// an import. Each reads within the readers' bound on the file's size (16 times it and 16 MiB), measured
// in a process of its own: a text the reader keeps shared costs once, a text it copies at each copy,
// and what would take more is refused, saying why. So do groups archives of many modules, each of which
// makes a module of its own, however few bytes its record takes. The groups' own writer refuses what a
// start would, and a save that fails is posted once for each run of failures.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "engine/QVDashboardGroup.h"
#include "engine/QVSeenNotificationIDs.h"
#include "engine/tests/ManagerTestSupport.h"
#include "platform/PropertyList.h"
#include "platform/SettingsStore.h"
#include "testing/ChildPeakMemory.h"
#include "testing/HandMadeArchives.h"
#include "testing/SaveFailureRecorder.h"
#include "testing/ScopedFileSizeLimit.h"

namespace enginetest {
namespace {

using platform::PropertyList;

class SharedTextReadersTest : public ManagerTest {
 protected:
  // A settings file holding the delivered notification ids as a keyed archive of `count` references to
  // one id of `length` bytes.
  fs::path settingsSharingOneId(std::size_t count, std::size_t length) {
    using UID = PropertyList::UID;
    PropertyList archive(PropertyList::Dictionary{
        {"$archiver", "NSKeyedArchiver"},
        {"$version", 100000},
        {"$top", PropertyList::Dictionary{{"root", UID{1}}}},
        {"$objects",
         PropertyList::Array{
             "$null",
             PropertyList::Dictionary{{"NS.objects", PropertyList::Array(count, UID{2})}, {"$class", UID{3}}},
             std::string(length, 'i'),
             PropertyList::Dictionary{{"$classname", "NSArray"},
                                      {"$classes", PropertyList::Array{"NSArray", "NSObject"}}}}}});
    const fs::path file = root() / "settings" / "settings.plist";
    const auto bytes = PropertyList(PropertyList::Dictionary{{QVSeenNotificationIDsKey,
                                                              *archive.write(PropertyList::Format::Binary)}})
                           .write(PropertyList::Format::Binary);
    writeBytes(file, std::string(bytes->begin(), bytes->end()));
    return file;
  }

  // A backup holding the groups archive and nothing else; the support folder is emptied again.
  fs::path backupHolding(const std::string& groupsArchive, const std::string& name) {
    writeBytes(supportFolder() / "Modules.plist", groupsArchive);
    const fs::path backup = root() / "backups" / (name + ".dashboardexport");
    fs::create_directories(backup.parent_path());
    std::string written;
    EXPECT_TRUE(QVDataManager::make()->actuallyExportToPath(backup.string(), &written));
    fs::remove_all(supportFolder());
    return written;
  }

  // Reads the groups archive as a start does: answers how many modules its groups hold, or why it was
  // refused. The archive is read here: the child's peak counts what the reader builds, not its input.
  static std::function<std::string()> readingGroups(const std::string& archive) {
    return [bytes = platform::Data(archive.begin(), archive.end())]() -> std::string {
      platform::Error error;
      auto read = QVDashboardGroup::groupsWithArchiveData(bytes, &error);
      if (!read) return "refused: " + error.description;
      std::size_t modules = 0;
      for (const auto& group : *read) modules += group->modules().size();
      return std::to_string(modules) + " modules";
    };
  }

  // Imports the backup: answers "imported", or "refused" and why its groups archive cannot be read.
  static std::function<std::string()> importing(const fs::path& backup) {
    return [backup]() -> std::string {
      qvtesting::LogCapture log;
      if (QVDataManager::make()->actuallyImportWithPath(backup.string())) return "imported";
      constexpr std::string_view kCannotBeRead = "cannot be read: ";
      for (const auto& line : log.lines()) {
        if (const auto at = line.find(kCannotBeRead); at != std::string::npos)
          return "refused: " + line.substr(at + kCannotBeRead.size());
      }
      return "refused";
    };
  }
};

// The bound on the peak of a reader's process beside what the reader counts: the allocator's own (blocks
// it keeps when they are freed, pages it touches in part).
constexpr std::uint64_t kSlack = std::uint64_t(8) << 20;
// What a reader may take before its allocations fail: far past every bound below, far below what
// copying each reference would take.
constexpr std::uint64_t kCeiling = std::uint64_t(768) << 20;

TEST_F(SharedTextReadersTest, EachReaderOfAFileSharingOneLongTextStaysWithinTheBoundOfItsSize) {
  const std::string optionTexts = modulesSharingOneText(255, TextIn::options);
  const std::string nameTexts = modulesSharingOneText(400, TextIn::names);
  const fs::path ids = settingsSharingOneId(100000, 18000);
  const fs::path backupOfOptions = backupHolding(optionTexts, "options");
  const fs::path backupOfNames = backupHolding(nameTexts, "names");
  struct Case {
    const char* name;
    std::uint64_t readBytes;  // the size of the file the reader reads (a backup's: its groups archive)
    std::function<std::string()> read;
    std::string answer;  // what the reader answers (the start of it)
  };
  const std::vector<Case> cases = {
      // 1.8 GB as JSON copies: each copy is counted, and the ids are refused.
      {"delivered notification ids: 100,000 references to one id of 18,000 bytes", fs::file_size(ids),
       [ids] {
         auto read = QVReadSeenNotificationIDs(*platform::SettingsStore::storeWithPath(ids));
         return read ? std::to_string(read->size()) + " ids" : std::string("nothing");
       },
       "0 ids"},
      // The options keep the text shared: read whole, in a few megabytes.
      {"groups: 255 modules whose options share a text of 1 MiB", optionTexts.size(),
       readingGroups(optionTexts), "255 modules"},
      // The names are copied into each module: refused.
      {"groups: 400 modules whose names share a text of 1 MiB", nameTexts.size(), readingGroups(nameTexts),
       "refused: "},
      {"backup holding the groups whose options share the text", optionTexts.size(),
       importing(backupOfOptions), "imported"},
      {"backup holding the groups whose names share the text", nameTexts.size(), importing(backupOfNames),
       "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(supportFolder());
    const auto peak = qvtesting::peakMemoryInChild(c.read, kCeiling);
    ASSERT_TRUE(peak.finished) << peak.answer;
    EXPECT_EQ(peak.answer.rfind(c.answer, 0), 0u) << peak.answer;
    EXPECT_LE(peak.growth, PropertyList::maximumBuiltBytesForSize(c.readBytes) + kSlack)
        << "a file of " << c.readBytes << " bytes took " << peak.growth;
  }
}

// A record of a few bytes makes a whole object: a module record its module with its log, the options
// of its package and the notification options; an option record its option and value; a group record
// its group. What each makes is counted, so that hand-made archives of 100,000 records that hold nothing
// but their class (and a module's package) are refused, saying why, within their bound, where a start
// would otherwise take close to a gigabyte; and so is a backup holding them, whose import checks them
// without reading packages.
TEST_F(SharedTextReadersTest, AFileOfManyTinyRecordsIsRefusedWithinItsBound) {
  constexpr std::size_t kRecords = 100000;
  auto records = [&](const char* className, const std::string& path = {}) {
    return qvtesting::groupsArchiveOfTinyRecords(kRecords, className, path);
  };
  const std::string modules =
      records(QVDashboardModule::kClassName, (resources() / "Modules" / "Weather.quorvanemodule").string());
  const std::string portable =
      records(QVDashboardModule::kClassName, "$BUNDLED_MODULES_PATH/Weather.quorvanemodule");
  const std::string options = records(QVDMUserOption::kClassName);
  const std::string groups = records(QVDashboardGroup::kClassName);
  const fs::path backup = backupHolding(portable, "records");
  struct Case {
    const char* name;
    std::uint64_t readBytes;
    std::function<std::string()> read;
  };
  const std::vector<Case> cases = {
      {"a start reading module records", modules.size(), readingGroups(modules)},
      {"an import checking a backup of module records", portable.size(), importing(backup)},
      {"a start reading option records", options.size(), readingGroups(options)},
      {"a start reading group records", groups.size(), readingGroups(groups)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(supportFolder());
    const auto peak = qvtesting::peakMemoryInChild(c.read, kCeiling);
    ASSERT_TRUE(peak.finished) << peak.answer;
    EXPECT_EQ(peak.answer.rfind("refused: The keyed archive's values would expand beyond ", 0), 0u)
        << peak.answer;
    EXPECT_LE(peak.growth, PropertyList::maximumBuiltBytesForSize(c.readBytes) + kSlack)
        << "a file of " << c.readBytes << " bytes took " << peak.growth;
  }
}

// Records of a hand-made archive that name one uid would share that uid's log, and each would load it
// whole: the first keeps the uid, each of the others gets a uid of its own, so that an archive of a few
// kilobytes whose 300 records name the uid of a log of 4 MB (as a backup may bring them) is read within
// its bound, the log loaded once.
TEST_F(SharedTextReadersTest, ModuleRecordsNamingOneUidLoadItsLogOnce) {
  const std::string uid = "A1B2C3D4-0000-4000-8000-000000000001";
  std::string lines;
  for (int i = 0; i < 999; ++i)
    lines += R"({"date":1700000000,"type":0,"log":")" + std::string(4000, 'l') + "\"}\n";
  writeBytes(supportFolder() / "Logs" / ("com.quorvane.weather_" + uid + ".log"), lines);
  const std::string archive = qvtesting::groupsArchiveOfTinyRecords(
      300, QVDashboardModule::kClassName, (resources() / "Modules" / "Weather.quorvanemodule").string(), uid);
  const auto peak = qvtesting::peakMemoryInChild(
      [bytes = platform::Data(archive.begin(), archive.end()), uid]() -> std::string {
        platform::Error error;
        auto groups = QVDashboardGroup::groupsWithArchiveData(bytes, &error);
        if (!groups) return "refused: " + error.description;
        std::set<std::string> uids;
        std::size_t modules = 0, keeping = 0, lines = 0;
        for (const auto& module : groups->at(0)->modules()) {
          ++modules;
          uids.insert(module->uid());
          if (module->uid() == uid) ++keeping;
          lines += module->log()->logLines().size();
        }
        return fmt::format("{} modules, {} uids, {} keeping the stored one, {} lines", modules, uids.size(),
                           keeping, lines);
      },
      kCeiling);
  ASSERT_TRUE(peak.finished) << peak.answer;
  EXPECT_EQ(peak.answer, "300 modules, 300 uids, 1 keeping the stored one, 999 lines");
  EXPECT_LE(peak.growth, PropertyList::maximumBuiltBytesForSize(archive.size()) + kSlack)
      << "a file of " << archive.size() << " bytes took " << peak.growth;
}

// The writer counts what its reader makes of every module as the reader does: groups of 5,000 modules of a
// package of one option are more than a start takes for their archive of 1.3 MB, and are not saved,
// saying why; the most modules it writes read back whole within the bound of their archive.
TEST_F(SharedTextReadersTest, TheWriterSavesNoMoreModulesThanItsReaderTakesAndTheMostItSavesReadWhole) {
  auto manager = loadedManager();
  ASSERT_TRUE(manager->isLoaded());
  const auto package = textsPackage();
  ASSERT_TRUE(package);
  const auto group = manager->groups().front();
  for (int i = 0; i < 5000; ++i) {
    group->addModule(package);
    for (const auto& option : group->modules().back()->userOptions())
      option->value()->setStringValue(std::optional<std::string>("value " + std::to_string(i)));
  }
  const auto all = group->modules();

  qvtesting::SaveFailureRecorder recorder;
  EXPECT_FALSE(manager->saveToFile());
  const auto failures = recorder.failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].cause, platform::SaveFailure::Cause::refused);
  EXPECT_NE(failures[0].reason.find("its reader would refuse it"), std::string::npos) << failures[0].reason;
  EXPECT_NE(failures[0].reason.find("expand beyond"), std::string::npos) << failures[0].reason;

  // The most of them the writer writes, within 16 modules.
  auto written = [&](std::size_t count) -> std::optional<platform::Data> {
    group->updateModules(QVDashboardGroup::Modules(all.begin(), all.begin() + count));
    try {
      return QVDashboardGroup::archivedDataWithGroups({group});
    } catch (const std::runtime_error&) {
      return std::nullopt;
    }
  };
  std::size_t most = 0, refused = all.size();
  while (refused - most > 16) {
    const std::size_t middle = most + (refused - most) / 2;
    (written(middle) ? most : refused) = middle;
  }
  // Far more than anyone places on a dashboard.
  ASSERT_GE(most, 1000u);
  const auto archive = written(most);
  ASSERT_TRUE(archive);
  const auto peak =
      qvtesting::peakMemoryInChild(readingGroups(std::string(archive->begin(), archive->end())), kCeiling);
  ASSERT_TRUE(peak.finished) << peak.answer;
  EXPECT_EQ(peak.answer, std::to_string(most) + " modules");
  EXPECT_LE(peak.growth, PropertyList::maximumBuiltBytesForSize(archive->size()) + kSlack)
      << most << " modules in " << archive->size() << " bytes took " << peak.growth;
}

// Groups that a start would refuse are not saved, and the file keeps the groups it held; the failure
// is posted once however often the save is tried, and again once a save succeeded in between. Saves
// that the disk refuses are posted the same way.
TEST_F(SharedTextReadersTest, GroupsThatCannotBeSavedKeepTheFileAndAreToldOncePerRunOfFailures) {
  writeBytes(supportFolder() / "Modules.plist", modulesSharingOneText(3, TextIn::names));
  auto manager = loadedManager();
  ASSERT_TRUE(manager->isLoaded());
  const auto group = manager->groups().front();
  ASSERT_EQ(group->modules().size(), 3u);
  const std::string saved = readBytes(supportFolder() / "Modules.plist");
  const std::string longName(std::size_t(1) << 20, 'n');

  qvtesting::SaveFailureRecorder recorder;
  qvtesting::LogCapture log;
  // 60 modules sharing one name of 1 MiB: a start would copy 60 MiB out of an archive of 1 MiB.
  for (int i = 0; i < 57; ++i) group->addModule(group->modules().front());
  for (const auto& module : group->modules()) module->setName(longName);
  EXPECT_FALSE(manager->saveToFile());
  EXPECT_FALSE(manager->saveToFile());
  EXPECT_EQ(readBytes(supportFolder() / "Modules.plist"), saved) << "the file did not keep its groups";
  EXPECT_TRUE(
      log.contains("Could not save the groups: The groups cannot be written: their reader would refuse "
                   "them: "))
      << ::testing::PrintToString(log.lines());
  auto failures = recorder.failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].store, platform::SaveFailure::Store::groups);
  EXPECT_EQ(failures[0].cause, platform::SaveFailure::Cause::refused);
  EXPECT_EQ(failures[0].path, (supportFolder() / "Modules.plist").string());
  EXPECT_NE(failures[0].reason.find("expand beyond"), std::string::npos) << failures[0].reason;

  // Short names again: saved, and read back by the next start.
  for (const auto& module : group->modules()) module->setName("short");
  ASSERT_TRUE(manager->saveToFile());
  EXPECT_EQ(loadedManager()->groups().front()->modules().size(), 60u);

  // A disk that takes no more: the write fails, the file keeps the last groups, and it is posted once.
  const std::string written = readBytes(supportFolder() / "Modules.plist");
  for (const auto& module : group->modules()) module->setName("a name that makes the file larger");
  {
    qvtesting::ScopedFileSizeLimit full(written.size() / 2);
    EXPECT_FALSE(manager->saveToFile());
    EXPECT_FALSE(manager->saveToFile());
  }
  EXPECT_EQ(readBytes(supportFolder() / "Modules.plist"), written);
  failures = recorder.failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1].cause, platform::SaveFailure::Cause::notWritten);
  EXPECT_NE(failures[1].reason.find("File too large"), std::string::npos) << failures[1].reason;
  EXPECT_TRUE(manager->saveToFile());
}

}  // namespace
}  // namespace enginetest
