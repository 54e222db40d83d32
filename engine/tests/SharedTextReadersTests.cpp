// Files that refer to one long text from thousands of places, read by the engine's readers as the program
// reads them: the delivered notification ids in the settings, the groups archive at a start, a backup at
// an import. Each reads within the readers' bound on the file's size (16 times it and 16 MiB), measured
// in a process of its own: a text the reader keeps shared costs once, a text it copies at each copy,
// and what would take more is refused, saying why. The groups' own writer refuses what a start would,
// and a save that fails is posted once for each run of failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/QVDashboardGroup.h"
#include "engine/QVSeenNotificationIDs.h"
#include "engine/tests/ManagerTestSupport.h"
#include "platform/PropertyList.h"
#include "platform/SettingsStore.h"
#include "testing/ChildPeakMemory.h"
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
};

// The bound on the peak of a reader's process beside what the reader counts: the allocator's overhead,
// and the engine's own model of the modules it decodes (a few kilobytes each).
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
  // The groups archives are read here: the child's peak counts what the reader builds, not its input.
  auto groups = [](const std::string& archive) {
    return [bytes = platform::Data(archive.begin(), archive.end())]() -> std::string {
      platform::Error error;
      auto read = QVDashboardGroup::groupsWithArchiveData(bytes, &error);
      if (!read) return "refused: " + error.description;
      return std::to_string(read->at(0)->modules().size()) + " modules";
    };
  };
  auto import = [](const fs::path& file) {
    return [file]() -> std::string {
      return QVDataManager::make()->actuallyImportWithPath(file.string()) ? "imported" : "refused";
    };
  };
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
      {"groups: 255 modules whose options share a text of 1 MiB", optionTexts.size(), groups(optionTexts),
       "255 modules"},
      // The names are copied into each module: refused.
      {"groups: 400 modules whose names share a text of 1 MiB", nameTexts.size(), groups(nameTexts),
       "refused: "},
      {"backup holding the groups whose options share the text", optionTexts.size(), import(backupOfOptions),
       "imported"},
      {"backup holding the groups whose names share the text", nameTexts.size(), import(backupOfNames),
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
