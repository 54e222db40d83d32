// Modules stored with ids that hold characters a new name may no longer hold (invisible ones: format
// characters, bidirectional controls among them, line and paragraph separators): a start, and an import
// of a backup, keep them with their place, name, options, uid, log and database, while a new package
// with such an id is not installed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "engine/QVDashboardGroup.h"
#include "engine/QVModuleLog.h"
#include "engine/tests/ManagerTestSupport.h"
#include "platform/Files.h"
#include "platform/PropertyList.h"

namespace enginetest {
namespace storedids {

using InstallResult = QVDashboardModuleManager::InstallResult;

// A kind of character that a new id may not hold, and where the stored module has it.
struct StoredIdCase {
  const char* kind;
  std::string character;  // UTF-8
  // In the uid of an instance of a built-in package (as one restored from an archive) instead of in
  // the bundle id of a package the user installed.
  bool inUid;
};

const std::vector<StoredIdCase>& storedIdCases() {
  static const std::vector<StoredIdCase> cases = {
      {"zero width space", "\xE2\x80\x8B", false},
      {"zero width joiner", "\xE2\x80\x8D", false},
      {"byte order mark", "\xEF\xBB\xBF", false},
      {"line separator", "\xE2\x80\xA8", false},
      {"paragraph separator", "\xE2\x80\xA9", false},
      {"tag character", "\xF3\xA0\x81\x81", false},
      {"soft hyphen", "\xC2\xAD", false},
      // Bidirectional controls, refused in new ids later than the other invisible characters.
      {"right to left override", "\xE2\x80\xAE", false},
      {"left to right isolate", "\xE2\x81\xA6", false},
      {"left to right mark", "\xE2\x80\x8E", false},
      {"zero width space", "\xE2\x80\x8B", true},
      {"byte order mark", "\xEF\xBB\xBF", true},
      {"line separator", "\xE2\x80\xA8", true},
      {"tag character", "\xF3\xA0\x81\x81", true},
      {"right to left override", "\xE2\x80\xAE", true},
      {"left to right isolate", "\xE2\x81\xA6", true},
      {"left to right mark", "\xE2\x80\x8E", true},
  };
  return cases;
}

void PrintTo(const StoredIdCase& c, std::ostream* out) {
  *out << c.kind << (c.inUid ? " in a uid" : " in an id");
}

std::string escapedBytes(const std::string& character) {
  std::string escaped;
  for (unsigned char byte : character) escaped += fmt::format("\\x{:02X}", byte);
  return escaped;
}

class StoredModulesTest : public ManagerTest, public ::testing::WithParamInterface<StoredIdCase> {
 protected:
  // What the data folder holds for the one stored module.
  struct Stored {
    std::string bundleID;
    std::string uid;
  };

  fs::path userPackage() const { return supportFolder() / "Modules" / "Hello.quorvanemodule"; }

  static nlohmann::json helloManifest(const std::string& bundleID) {
    nlohmann::json manifest = minimalManifest();
    manifest["name"] = "Hello";
    manifest["bundleID"] = bundleID;
    manifest["user_options"] = {{{"name", "greeting"}, {"type", "string"}, {"default", "Hi"}},
                                {{"name", "times"}, {"type", "number"}, {"default", 1}}};
    return manifest;
  }

  // The data folder as an earlier build left it: a group "Kept" holding one module with the user's
  // name and option values, its log (without the count a log now marks) and its database, the id or
  // the uid holding the case's character.
  Stored makeEarlierDataFolder(const StoredIdCase& c) {
    Stored stored;
    const std::string plainID = "org.example.hello";
    if (!c.inUid) writePackage(userPackage(), helloManifest(plainID));
    auto seeding = QVDashboardModuleManager::make();
    EXPECT_TRUE(seeding->configure());
    seeding->reloadBundledModules();
    seeding->reloadUserModules();
    const auto packages = c.inUid ? seeding->bundledModules() : seeding->userModules();
    const auto package = std::find_if(packages.begin(), packages.end(), [&](const auto& module) {
      return module->bundleID() == (c.inUid ? "com.quorvane.weather" : plainID);
    });
    EXPECT_NE(package, packages.end());
    if (package == packages.end()) return stored;
    auto group = QVDashboardGroup::groupWithName("Kept");
    group->addModule(*package);
    auto module = group->modules().at(0);
    module->setName(std::string("Mine"));
    for (const auto& option : module->userOptions()) {
      if (option->name() == "greeting" || option->name() == "city") {
        option->value()->setStringValue(std::optional<std::string>("Trondheim"));
      } else if (option->name() == "times" || option->name() == "days") {
        option->value()->setNumberValue(6);
      }
    }
    auto data = QVDashboardGroup::archivedDataWithGroups({group});
    stored.bundleID = *module->bundleID();
    stored.uid = module->uid();
    seeding.reset();
    group.reset();
    module.reset();

    if (c.inUid) {
      // The uid as the archive holds it, in the table of the archive's objects.
      const std::string aged = stored.uid.substr(0, 8) + c.character + stored.uid.substr(8);
      auto archive = platform::PropertyList::read(data);
      EXPECT_TRUE(archive.has_value());
      auto* objects = archive->asDictionary()->at("$objects").asArray();
      int replaced = 0;
      for (auto& object : *objects) {
        if (const auto* text = object.asString(); text && *text == stored.uid) {
          object = platform::PropertyList(aged);
          ++replaced;
        }
      }
      EXPECT_EQ(replaced, 1);
      data = *archive->write(platform::PropertyList::Format::Binary);
      stored.uid = aged;
    } else {
      stored.bundleID = "org.example." + c.character + "hello";
      writePackage(userPackage(), helloManifest(stored.bundleID));
    }
    writeBytes(supportFolder() / "Modules.plist", std::string(data.begin(), data.end()));
    const std::string name = stored.bundleID + "_" + stored.uid;
    std::string log;
    for (int i = 1; i <= 3; ++i) {
      log += R"({"date":170000000)" + std::to_string(i) + R"(.5,"type":0,"log":"earlier )" +
             std::to_string(i) + "\"}\n";
    }
    writeBytes(supportFolder() / "Logs" / (name + ".log"), log);
    writeBytes(supportFolder() / "Module Databases" / (name + ".json"), "{\"count\":7}");
    // Nothing of the run that made it stays but the files.
    QVModuleLog::fileWriter()->waitUntilIdle(platform::Seconds(10));
    for (const auto& entry : fs::directory_iterator(supportFolder() / "Logs")) {
      if (entry.path().filename() != name + ".log") fs::remove(entry.path());
    }
    return stored;
  }

  // The one module of the group "Kept", checked to be the stored one with the user's settings.
  void expectKept(const QVDashboardModuleManager& manager, const Stored& stored) const {
    const auto groups = manager.groups();
    const auto kept =
        std::find_if(groups.begin(), groups.end(), [](const auto& group) { return group->name() == "Kept"; });
    ASSERT_NE(kept, groups.end()) << "the group is gone";
    ASSERT_EQ((*kept)->modules().size(), 1u) << "the module is gone from its group";
    const auto module = (*kept)->modules()[0];
    EXPECT_EQ(module->bundleID(), stored.bundleID);
    EXPECT_EQ(module->uid(), stored.uid);
    EXPECT_EQ(module->name(), "Mine");
    int set = 0;
    for (const auto& option : module->userOptions()) {
      if (option->name() == "greeting" || option->name() == "city") {
        EXPECT_EQ(option->value()->stringValue(), "Trondheim") << option->name();
        ++set;
      } else if (option->name() == "times" || option->name() == "days") {
        EXPECT_EQ(option->value()->numberValue(), nlohmann::json(6)) << option->name();
        ++set;
      }
    }
    EXPECT_EQ(set, 2) << "the options are gone";
    const std::string name = stored.bundleID + "_" + stored.uid;
    ASSERT_NE(module->log(), nullptr);
    EXPECT_EQ(module->log()->path(), supportFolder() / "Logs" / (name + ".log"));
    std::vector<std::string> texts;
    for (const auto& line : module->log()->logLines()) texts.push_back(line->logString().value_or(""));
    EXPECT_EQ(texts, (std::vector<std::string>{"earlier 1", "earlier 2", "earlier 3"}));
    EXPECT_EQ(module->jsonDatabasePath(), (supportFolder() / "Module Databases" / (name + ".json")).string());
  }
};

TEST_P(StoredModulesTest, AStartAndAnImportKeepAModuleStoredWithAnIdANewPackageMayNotHave) {
  const auto& c = GetParam();
  for (const bool throughABackup : {false, true}) {
    SCOPED_TRACE(throughABackup ? "imported from a backup" : "in the data folder");
    fs::remove_all(supportFolder());
    fs::create_directories(supportFolder());
    const Stored stored = makeEarlierDataFolder(c);
    ASSERT_FALSE(stored.uid.empty());
    const std::string name = stored.bundleID + "_" + stored.uid;
    if (throughABackup) {
      const fs::path backup = root() / "Earlier.dashboardexport";
      fs::remove(backup);
      ASSERT_TRUE(QVDataManager::make()->actuallyExportToPath(backup.string()));
      for (const auto& entry : fs::directory_iterator(supportFolder())) fs::remove_all(entry.path());
      ASSERT_TRUE(QVDataManager::make()->actuallyImportWithPath(backup.string()));
    }

    {
      // Started and quit.
      auto manager = loadedManager();
      expectKept(*manager, stored);
      manager->applicationWillTerminate();
    }
    // Started again: everything is still there, and nothing went elsewhere.
    auto manager = loadedManager();
    expectKept(*manager, stored);
    EXPECT_EQ(readBytes(supportFolder() / "Module Databases" / (name + ".json")), "{\"count\":7}");
    std::vector<std::string> logs;
    for (const auto& entry : fs::directory_iterator(supportFolder() / "Logs"))
      logs.push_back(entry.path().filename().string());
    EXPECT_EQ(logs, std::vector<std::string>{name + ".log"});
    manager->applicationWillTerminate();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoredModulesTest, ::testing::ValuesIn(storedIdCases()),
                         [](const ::testing::TestParamInfo<StoredIdCase>& info) {
                           std::string name;
                           bool upper = true;
                           for (const char ch : std::string(info.param.kind)) {
                             if (ch == ' ') {
                               upper = true;
                               continue;
                             }
                             name +=
                                 upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
                             upper = false;
                           }
                           return name + (info.param.inUid ? "InAUid" : "InAnId");
                         });

// A stored uid that cannot name the module's files (a control character in it) is replaced, and the
// message says so, showing what it held; the module keeps its place, name and options.
TEST_F(StoredModulesTest, AStoredUidThatCannotNameFilesIsReplacedAndTheMessageSaysSo) {
  const Stored stored = makeEarlierDataFolder({"escape", "\x1B", true});
  ASSERT_FALSE(stored.uid.empty());
  qvtesting::LogCapture log;
  auto manager = loadedManager();
  const auto groups = manager->groups();
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0]->modules().size(), 1u) << "the module is gone from its group";
  const auto module = groups[0]->modules()[0];
  EXPECT_EQ(module->name(), "Mine");
  EXPECT_NE(module->uid(), stored.uid);
  EXPECT_TRUE(log.contains("The stored uid \"" + platform::files::visibleText(stored.uid) +
                           "\" cannot name a module's files: the module gets the uid " + module->uid()));
  manager->applicationWillTerminate();
}

// A new package whose id holds such a character is not installed, and the message says what it holds.
TEST_F(StoredModulesTest, ANewPackageWithSuchAnIdIsRefusedAndTheMessageShowsIt) {
  auto manager = loadedManager();
  for (const auto& c : storedIdCases()) {
    if (c.inUid) continue;
    SCOPED_TRACE(c.kind);
    const fs::path package = writePackage(root() / "incoming" / (std::string(c.kind) + ".quorvanemodule"),
                                          helloManifest("org.example." + c.character + "new"));
    qvtesting::LogCapture log;
    EXPECT_EQ(manager->installUserModuleAtPath(package.string()), InstallResult::invalidModule);
    EXPECT_TRUE(fs::exists(package)) << "the package was moved";
    EXPECT_TRUE(log.contains("Invalid bundleID: org.example." + escapedBytes(c.character) + "new"));
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find(c.character), std::string::npos)
          << "a message holds the character itself: " << line;
    }
  }
  manager->reloadUserModules();
  EXPECT_TRUE(manager->userModules().empty());
}

}  // namespace storedids
}  // namespace enginetest
