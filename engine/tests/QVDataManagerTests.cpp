#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <random>
#include <thread>

#include "engine/QVDashboardGroup.h"
#include "engine/QVDataManager.h"
#include "engine/tests/BackupTestSupport.h"
#include "engine/tests/EngineTestSupport.h"
#include "engine/tests/ManagerTestSupport.h"
#include "platform/KeyedArchiver.h"
#include "platform/MainQueue.h"
#include "testing/DeepTree.h"
#include "testing/Sandbox.h"
#include "testing/ThreadFileAccess.h"
#include "ziparchive/ZAZipArchive.h"

namespace enginetest {
namespace {

class QVDataManagerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    manager_ = QVDataManager::make();
  }
  void TearDown() override {
    manager_.reset();
    EngineTest::TearDown();
  }

  std::string groupsArchiveBytes(const std::string& name) {
    auto data = QVDashboardGroup::archivedDataWithGroups({QVDashboardGroup::groupWithName(name)});
    return std::string(data.begin(), data.end());
  }

  // A support folder with every kind of item: nested and hidden files, an empty folder, binary bytes.
  void fillSupportFolder(const std::string& groupName = "Work") {
    std::mt19937 random(42);
    std::string noise(300000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    writeBytes(supportFolder() / "Logs" / "com.example.a_1.log", "{\"date\":1,\"type\":0,\"log\":\"hi\"}\n");
    writeBytes(supportFolder() / "Logs" / ".hidden", "hidden");
    fs::create_directories(supportFolder() / "Logs" / "empty");
    writeBytes(supportFolder() / "Module Databases" / "com.example.a_1.json", "{\"count\": 3}");
    writeBytes(supportFolder() / "Module Databases" / "blob.bin", noise);
    writeBytes(supportFolder() / "Modules" / "Foo.quorvanemodule" / "package.json", "{}");
    writeBytes(supportFolder() / "Modules" / "Foo.quorvanemodule" / "lib" / "deep.js", "// deep\n");
    writeBytes(supportFolder() / "Modules.plist", groupsArchiveBytes(groupName));
    // Not backed up: stays as it is through an import.
    writeBytes(supportFolder() / "output.json", "[]");
  }

  // The archive entries of what fillSupportFolder() wrote: files only, folders (empty ones too)
  // get no entry.
  static std::vector<std::string> filledEntryNames() {
    return {
        "Logs/.hidden",
        "Logs/com.example.a_1.log",
        "Module Databases/blob.bin",
        "Module Databases/com.example.a_1.json",
        "Modules.plist",
        "Modules/Foo.quorvanemodule/lib/deep.js",
        "Modules/Foo.quorvanemodule/package.json",
    };
  }

  // The support folder's items other than the staging folders an import may leave beside it.
  std::vector<std::string> besideSupport() {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(supportFolder().parent_path())) {
      names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  bool exportTo(const fs::path& path, std::string* written = nullptr) {
    return manager_->actuallyExportToPath(path.string(), written);
  }

  // Exports where file permissions count: on a thread of its own without the rights to pass over them
  // (tests may run as root). `dropped` tells whether the thread could give them up; the export runs
  // only then.
  bool exportObeyingPermissions(const fs::path& path, bool* dropped) {
    bool exported = false;
    std::thread([&] {
      *dropped = qvtesting::obeyFilePermissionsOnThisThread();
      if (*dropped) exported = exportTo(path);
    }).join();
    return exported;
  }

  std::shared_ptr<QVDataManager> manager_;
};

TEST_F(QVDataManagerTest, PathsToExportListsExistingItemsInArchiveOrder) {
  EXPECT_TRUE(manager_->pathsToExport().empty());
  writeBytes(supportFolder() / "Modules.plist", "x");
  fs::create_directories(supportFolder() / "Logs");
  EXPECT_EQ(manager_->pathsToExport(),
            (std::vector<std::string>{(supportFolder() / "Logs").string(),
                                      (supportFolder() / "Modules.plist").string()}));
  EXPECT_EQ(QVDataManager::supportPathWithFolder(std::nullopt), supportFolder().string());
  EXPECT_EQ(QVDataManager::supportPathWithFolder(""), supportFolder().string());
  EXPECT_EQ(QVDataManager::supportPathWithFolder("Logs"), (supportFolder() / "Logs").string());
  EXPECT_TRUE(QVDataManager::pathIsDirectory((supportFolder() / "Logs").string()));
  EXPECT_FALSE(QVDataManager::pathIsDirectory((supportFolder() / "Modules.plist").string()));
}

TEST_F(QVDataManagerTest, RoundTripRestoresIdenticalBytes) {
  fillSupportFolder();
  const auto before = treeOf(supportFolder());
  const fs::path archive = root() / "out" / "Quorvane Dashboard Export.dashboardexport";
  fs::create_directories(archive.parent_path());

  std::string written;
  ASSERT_TRUE(exportTo(archive, &written));
  EXPECT_EQ(written, archive.string());
  EXPECT_TRUE(unzipAccepts(archive));
  EXPECT_EQ(entryNames(archive), filledEntryNames())
      << "files only: folders, empty ones included, get no entry";

  // Changed data is replaced by the archive's; the empty folder is not restored.
  writeBytes(supportFolder() / "Modules.plist", groupsArchiveBytes("Changed"));
  writeBytes(supportFolder() / "Logs" / "new.log", "new");
  fs::remove_all(supportFolder() / "Module Databases");
  ASSERT_TRUE(manager_->actuallyImportWithPath(archive.string()));

  auto expected = before;
  expected.erase("Logs/empty");
  EXPECT_EQ(treeOf(supportFolder()), expected);
  EXPECT_EQ(besideSupport(), std::vector<std::string>{"com.quorvane.dashboard"}) << "no staging left";
}

TEST_F(QVDataManagerTest, ExportWithNothingToBackUpAnswersNoAndWritesNothing) {
  fs::create_directories(root() / "out");
  EXPECT_FALSE(exportTo(root() / "out" / "backup.dashboardexport"));
  EXPECT_TRUE(fs::is_empty(root() / "out"));
}

TEST_F(QVDataManagerTest, ExportToATakenNameNumbersTheArchive) {
  fillSupportFolder();
  const fs::path wanted = root() / "Quorvane Dashboard Export.dashboardexport";
  writeBytes(wanted, "already here");
  std::string written;
  ASSERT_TRUE(exportTo(wanted, &written));
  EXPECT_EQ(written, (root() / "Quorvane Dashboard Export 2.dashboardexport").string());
  ASSERT_TRUE(exportTo(wanted, &written));
  EXPECT_EQ(written, (root() / "Quorvane Dashboard Export 3.dashboardexport").string());
  EXPECT_EQ(readBytes(wanted), "already here");
  EXPECT_TRUE(unzipAccepts(root() / "Quorvane Dashboard Export 3.dashboardexport"));
}

TEST_F(QVDataManagerTest, ExportToAPlaceThatCannotHoldFilesAnswersNo) {
  fillSupportFolder();
  writeBytes(root() / "plain-file", "x");
  EXPECT_FALSE(exportTo(root() / "plain-file" / "backup.dashboardexport"));
  EXPECT_FALSE(exportTo(root() / "missing" / "folder" / "backup.dashboardexport"));
  EXPECT_FALSE(fs::exists(root() / "missing"));
  EXPECT_EQ(readBytes(root() / "plain-file"), "x");
}

TEST_F(QVDataManagerTest, ExportToAFullDiskLeavesNoPartialArchive) {
  fillSupportFolder();
  fs::create_directories(root() / "out");
  // Writes past 64 KiB fail with EFBIG, as they would on a full disk; the archive needs more.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit limited = old;
  limited.rlim_cur = 64 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &limited);
  const fs::path archive = root() / "out" / "backup.dashboardexport";
  std::string failure;
  const bool exported = manager_->actuallyExportToPath(archive.string(), nullptr, &failure);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(exported);
  EXPECT_TRUE(fs::is_empty(root() / "out"));
  // What failed is the archive's own writing, and why.
  EXPECT_EQ(failure.rfind("The backup archive could not be written at " + archive.string() + ": ", 0), 0u)
      << failure;
}

TEST_F(QVDataManagerTest, ImportOfABadArchiveLeavesEverythingAsItWas) {
  fillSupportFolder();
  const fs::path good = root() / "good.dashboardexport";
  ASSERT_TRUE(exportTo(good));
  const std::string goodBytes = readBytes(good);
  // The support folder the bad imports must leave alone differs from the archive's content.
  writeBytes(supportFolder() / "Modules.plist", groupsArchiveBytes("Current"));
  writeBytes(supportFolder() / "Logs" / "current.log", "current");
  const auto before = treeOf(supportFolder());

  auto corrupted = goodBytes;
  // The blob's deflated bytes sit well inside the archive: damage there fails its CRC.
  corrupted[corrupted.size() / 2] = static_cast<char>(corrupted[corrupted.size() / 2] ^ 0x5a);
  corrupted[corrupted.size() / 2 + 1] = static_cast<char>(corrupted[corrupted.size() / 2 + 1] ^ 0x5a);

  // A backup of many logs, its groups archive first, with one entry in the middle made bad by
  // `spoil` (Python, given the zip file's bytes `d` and the bad entry's name `bad`): extraction on
  // several threads has written entries on both sides of it when it fails.
  auto manyLogsWithOneBad = [&](const std::string& file, const std::string& badName,
                                const std::string& spoil) {
    const fs::path path = root() / "bad" / file;
    fs::create_directories(path.parent_path());
    writeBytes(root() / "plist.bin", groupsArchiveBytes("Imported"));
    const fs::path script = root() / "many.py";
    std::ofstream(script) << "import sys, zipfile\n"
                          << "bad = "
                          << "'" << badName << "'\n"
                          << "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                          << "    z.writestr('Modules.plist', open(sys.argv[2], 'rb').read())\n"
                          << "    for i in range(200):\n"
                          << "        if i == 100: z.writestr(bad, 'bad ' * 5000)\n"
                          << "        z.writestr('Logs/log%03d.log' % i, ('line %d\\n' % i) * 2000)\n"
                          << "d = bytearray(open(sys.argv[1], 'rb').read())\n"
                          << spoil << "\n"
                          << "open(sys.argv[1], 'wb').write(d)\n";
    EXPECT_EQ(
        runCommand("python3 " + quoted(script) + " " + quoted(path) + " " + quoted(root() / "plist.bin")), 0);
    return path;
  };

  // A backup of nothing but a groups archive of these bytes.
  auto groupsArchiveAlone = [&](const std::string& name, const std::string& bytes) {
    writeBytes(root() / name / "Modules.plist", bytes);
    const fs::path path = root() / "bad" / (name + ".zip");
    runCommand("cd " + quoted(root() / name) + " && zip -q " + quoted(path) + " Modules.plist");
    return path;
  };
  std::string emptyDictionaries = "<plist version=\"1.0\"><array>";
  while (emptyDictionaries.size() < (std::size_t(1) << 20)) emptyDictionaries += "<dict/>";
  emptyDictionaries += "</array></plist>";

  struct Case {
    const char* name;
    std::function<fs::path()> make;
    const char* logged = nullptr;  // why, in the import's log
  };
  const std::vector<Case> cases = {
      {"missing file", [&] { return root() / "nothing-here.dashboardexport"; }},
      {"folder", [&] { return root() / "tmp"; }},
      {"empty file", [&] { return writeFile("bad/empty.dashboardexport", ""); }},
      {"text file", [&] { return writeFile("bad/text.dashboardexport", "this is not a zip archive\n"); }},
      {"truncated",
       [&] { return writeFile("bad/truncated.dashboardexport", goodBytes.substr(0, goodBytes.size() / 2)); }},
      {"damaged data", [&] { return writeFile("bad/damaged.dashboardexport", corrupted); }},
      {"zip without backed-up items",
       [&] {
         writeBytes(root() / "other" / "notes.txt", "notes");
         const fs::path path = root() / "bad" / "other.zip";
         runCommand("cd " + quoted(root() / "other") + " && zip -q " + quoted(path) + " notes.txt");
         return path;
       }},
      {"damaged entry midway among many",
       [&] {
         return manyLogsWithOneBad("midway.dashboardexport", "Logs/bad.log",
                                   "at = d.find(b'Logs/bad.log') + len('Logs/bad.log') + 20\n"
                                   "d[at] ^= 0x5a\nd[at + 1] ^= 0x5a");
       }},
      {"entry midway that leaves the folder",
       [&] { return manyLogsWithOneBad("escaping.dashboardexport", "../../escaped.txt", "pass"); }},
      {"unreadable groups archive",
       [&] { return groupsArchiveAlone("garbage", "garbage, not a property list"); }, "cannot be read"},
      // Refused for what it would build, before building it.
      {"groups archive of an array referenced 8 times holding references to one empty dictionary",
       [&] { return groupsArchiveAlone("shared", sharedContainersGroupsArchive()); }, "expand beyond"},
      {"groups archive of nothing but empty dictionaries",
       [&] { return groupsArchiveAlone("dictionaries", emptyDictionaries); }, "not a keyed archive"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const fs::path archive = test.make();
    qvtesting::LogCapture log;
    EXPECT_FALSE(manager_->actuallyImportWithPath(archive.string()));
    if (test.logged) {
      EXPECT_TRUE(log.contains(test.logged)) << ::testing::PrintToString(log.lines());
    }
    EXPECT_EQ(treeOf(supportFolder()), before);
    EXPECT_EQ(besideSupport(), std::vector<std::string>{"com.quorvane.dashboard"});
  }
}

TEST_F(QVDataManagerTest, ImportReadsTheEntryListBeforeExtractingAnything) {
  // No backed-up item in the list, and a damaged entry that extraction would stumble on: the list
  // alone refuses the archive, and nothing of it is read.
  fillSupportFolder();
  const auto before = treeOf(supportFolder());
  writeBytes(root() / "other" / "notes.txt", std::string(20000, 'n'));
  const fs::path archive = root() / "other.zip";
  ASSERT_EQ(runCommand("cd " + quoted(root() / "other") + " && zip -q -0 " + quoted(archive) + " notes.txt"),
            0);
  std::string bytes = readBytes(archive);
  // The middle of the archive is the middle of the stored notes.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  writeBytes(archive, bytes);

  qvtesting::LogCapture log;
  EXPECT_FALSE(manager_->actuallyImportWithPath(archive.string()));
  EXPECT_TRUE(log.contains("holds none of the backed-up items"));
  EXPECT_FALSE(log.contains("Could not read the backup archive")) << "the archive was extracted";
  EXPECT_EQ(treeOf(supportFolder()), before);
  EXPECT_EQ(besideSupport(), std::vector<std::string>{"com.quorvane.dashboard"});
}

// A backup holds only what lies in the backed-up folders: no link below them is followed. A relative
// link that stays inside its module folder is kept as a link; every other one is left out with a line
// naming it, and what it leads to is stored only where it really lies, if that is inside. Files outside
// (one in a folder this user cannot read among them) are never read, and their bytes are in no entry.
TEST_F(QVDataManagerTest, ExportHoldsOnlyWhatLiesInTheModuleFolders) {
  const std::string marker = "MARKER-OUTSIDE-THE-BACKUP";
  const fs::path outside = root() / "outside";
  writeBytes(outside / "folder" / "secret.txt", marker + " folder");
  writeBytes(outside / "file.txt", marker + " file");
  writeBytes(outside / "home" / ".ssh" / "id_rsa", marker + " key");
  writeBytes(outside / "locked" / "unreadable.txt", marker + " locked");
  const fs::path module = supportFolder() / "Modules" / "Work.quorvanemodule";
  const fs::path lib = module / "lib";

  struct Case {
    const char* name;
    std::string link;  // below the module folder
    fs::path target;   // as the link holds it
    bool keptAsLink;
  };
  const Case cases[] = {
      {"absolute to a folder outside", "lib/etc", outside / "folder", false},
      {"to the home", "home", outside / "home", false},
      {"to a file outside", "lib/secret.txt", outside / "file.txt", false},
      {"relative, climbing out to a folder", "lib/up", fs::relative(outside / "folder", lib), false},
      {"relative, climbing out to a file", "lib/up.txt", fs::relative(outside / "file.txt", lib), false},
      {"to a folder outside that cannot be read", "lib/locked", outside / "locked", false},
      {"absolute to a folder inside", "lib/again", lib / "data", false},
      {"relative, inside", "lib/inner.txt", "data/inner.txt", true},
      {"relative, to its own folder", "lib/data/self", ".", true},
      {"a loop", "lib/loop", "loop", false},
      {"to nothing", "lib/gone.txt", "data/nothing.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(supportFolder());
    writeBytes(supportFolder() / "Modules.plist", groupsArchiveBytes("Work"));
    writeBytes(module / "package.json", "{\"name\": \"Work\"}");
    writeBytes(lib / "main.js", "// main\n");
    writeBytes(lib / "data" / "inner.txt", "inside");
    fs::create_symlink(c.target, module / c.link);
    const auto tree = treeOf(supportFolder());

    std::vector<std::string> expected = {
        "Modules.plist",
        "Modules/Work.quorvanemodule/lib/data/inner.txt",
        "Modules/Work.quorvanemodule/lib/main.js",
        "Modules/Work.quorvanemodule/package.json",
    };
    if (c.keptAsLink) expected.push_back("Modules/Work.quorvanemodule/" + c.link);
    std::sort(expected.begin(), expected.end());

    const fs::path archive = root() / "links.dashboardexport";
    fs::remove(archive);
    fs::permissions(outside / "locked", fs::perms::none);
    qvtesting::LogCapture log;
    bool dropped = false;
    const bool exported = exportObeyingPermissions(archive, &dropped);
    fs::permissions(outside / "locked", fs::perms::owner_all);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(exported);
    EXPECT_TRUE(unzipAccepts(archive));
    auto names = entryNames(archive);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
    std::string contents;
    ASSERT_EQ(runCommand("unzip -p " + quoted(archive), &contents), 0);
    EXPECT_EQ(contents.find(marker), std::string::npos);
    EXPECT_EQ(log.contains("Not backing up " + (module / c.link).string() + ": "), !c.keptAsLink);

    // Restored, the tree is the same but for the links left out.
    fs::remove_all(supportFolder());
    ASSERT_TRUE(manager_->actuallyImportWithPath(archive.string()));
    auto wanted = tree;
    if (!c.keptAsLink) wanted.erase("Modules/Work.quorvanemodule/" + c.link);
    EXPECT_EQ(treeOf(supportFolder()), wanted);
  }
}

// One module's folder linked from another (a shared "node_modules"): the real folder is stored where it
// lies, whichever module's name comes first, and the link is left out; a restore gives the real
// folder back whole.
TEST_F(QVDataManagerTest, AFolderLinkedFromAnotherModuleIsStoredWhereItLies) {
  for (const bool linkFirst : {true, false}) {
    SCOPED_TRACE(linkFirst ? "the link's module comes first" : "the real folder's module comes first");
    const std::string real = linkFirst ? "Beta.quorvanemodule" : "Alpha.quorvanemodule";
    const std::string linked = linkFirst ? "Alpha.quorvanemodule" : "Beta.quorvanemodule";
    fs::remove_all(supportFolder());
    writeBytes(supportFolder() / "Modules.plist", groupsArchiveBytes("Work"));
    const fs::path modules = supportFolder() / "Modules";
    writeBytes(modules / real / "package.json", "{\"name\": \"real\"}");
    writeBytes(modules / real / "node_modules" / "left-pad" / "index.js", "module.exports = 1;\n");
    writeBytes(modules / linked / "package.json", "{\"name\": \"linked\"}");
    fs::create_directory_symlink(modules / real / "node_modules", modules / linked / "node_modules");

    const fs::path archive = root() / "shared.dashboardexport";
    fs::remove(archive);
    qvtesting::LogCapture log;
    ASSERT_TRUE(exportTo(archive));
    auto names = entryNames(archive);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"Modules.plist", "Modules/" + linked + "/package.json",
                                         "Modules/" + real + "/node_modules/left-pad/index.js",
                                         "Modules/" + real + "/package.json"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(log.contains("Not backing up " + (modules / linked / "node_modules").string() + ": "));

    fs::remove_all(supportFolder());
    ASSERT_TRUE(manager_->actuallyImportWithPath(archive.string()));
    EXPECT_EQ(readBytes(modules / real / "node_modules" / "left-pad" / "index.js"), "module.exports = 1;\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(modules / linked / "node_modules")));
  }
}

// Folders linked to each other inside a module folder (a linked "node_modules" in a module under
// development): twelve nested folders, each beside a link to it. Were the links followed, the bottom
// file would be stored 2^12 times. A relative link that stays inside is kept as a link, and the backup
// restores the tree whole; an absolute one is left out, and each folder is stored once, where it lies.
TEST_F(QVDataManagerTest, LinksBetweenFoldersOfAModuleNeverMultiplyTheBackup) {
  constexpr int kLevels = 12;
  std::mt19937 random(12);
  std::string bottom(16384, '\0');
  for (char& c : bottom) c = static_cast<char>(random());
  struct Case {
    const char* name;
    bool absolute;
  };
  for (const Case& test : {Case{"relative links", false}, Case{"absolute links", true}}) {
    SCOPED_TRACE(test.name);
    fs::remove_all(supportFolder());
    writeBytes(supportFolder() / "Modules.plist", groupsArchiveBytes("Work"));
    fs::path level = supportFolder() / "Modules" / "Linked.quorvanemodule";
    writeBytes(level / "package.json", "{\"name\": \"Linked\"}");
    for (int i = 0; i < kLevels; ++i) {
      fs::create_directories(level / "next");
      fs::create_directory_symlink(test.absolute ? level / "next" : fs::path("next"), level / "sibling");
      level /= "next";
    }
    writeBytes(level / "bottom.bin", bottom);
    // The tree with each file's bytes as their size and hash, so that a difference reads briefly; the
    // links a backup does not keep are left out.
    const auto summary = [&](bool withAbsoluteLinks) {
      auto tree = treeOf(supportFolder());
      std::erase_if(
          tree, [&](const auto& item) { return !withAbsoluteLinks && item.second.rfind("-> /", 0) == 0; });
      for (auto& [name, content] : tree) {
        if (content != "<folder>" && content.rfind("-> ", 0) != 0) {
          content =
              std::to_string(content.size()) + " bytes #" + std::to_string(std::hash<std::string>()(content));
        }
      }
      return tree;
    };
    const auto tree = summary(false);
    std::uintmax_t treeBytes = 0;
    for (const auto& item : fs::recursive_directory_iterator(supportFolder())) {
      if (item.is_regular_file() && !item.is_symlink()) treeBytes += item.file_size();
    }

    const fs::path archive = root() / "linked.dashboardexport";
    fs::remove(archive);
    qvtesting::LogCapture log;
    ASSERT_TRUE(exportTo(archive));
    EXPECT_TRUE(unzipAccepts(archive));
    EXPECT_LE(fs::file_size(archive), 2 * treeBytes);
    EXPECT_EQ(log.contains("is kept only when it is relative and stays inside Modules/Linked.quorvanemodule"),
              test.absolute);

    fs::remove_all(supportFolder());
    ASSERT_TRUE(manager_->actuallyImportWithPath(archive.string()));
    EXPECT_EQ(summary(true), tree);
  }
}

// A module folder nested deeper than a path may be long (300 folders of 20-letter names): the export
// walks it through descriptors and the backup holds it under its whole name. Info-ZIP takes names of
// up to 4095 bytes and shortens this one with a warning, but tests its data; the import restores it.
TEST_F(QVDataManagerTest, AModuleFolderOfAnyDepthIsBackedUpAndRestored) {
  fillSupportFolder();
  const fs::path lib = supportFolder() / "Modules" / "Deep.quorvanemodule" / "lib";
  const std::string deepFile = qvtesting::makeDeepTree(lib, 300, std::string(20, 'f'), "x.js", "// deep\n");
  ASSERT_GT((lib / deepFile).string().size(), std::size_t(PATH_MAX));
  const std::string deepEntry = "Modules/Deep.quorvanemodule/lib/" + deepFile;

  const fs::path archive = root() / "deep.dashboardexport";
  qvtesting::LogCapture log;
  ASSERT_TRUE(exportTo(archive));
  EXPECT_TRUE(unzipTestsEveryEntry(archive, filledEntryNames().size() + 1));
  auto names = ZAZipArchive::entryNamesOfArchiveAtPath(archive.string());
  ASSERT_TRUE(names);
  auto expected = filledEntryNames();
  expected.push_back(deepEntry);
  std::sort(expected.begin(), expected.end());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, expected);

  // A fresh home gets it back.
  fs::remove_all(supportFolder());
  ASSERT_TRUE(manager_->actuallyImportWithPath(archive.string()));
  EXPECT_EQ(qvtesting::readDeepFile(lib, deepFile), "// deep\n");
  EXPECT_EQ(readBytes(supportFolder() / "Modules" / "Foo.quorvanemodule" / "lib" / "deep.js"), "// deep\n");
}

// A file whose name in the archive would pass what a zip archive holds (65535 bytes) is left out with a
// line that says why; the rest of the backup is written.
TEST_F(QVDataManagerTest, AFileWhoseNameNoZipHoldsIsLeftOutWithAReason) {
  fillSupportFolder();
  const fs::path lib = supportFolder() / "Modules" / "Deeper.quorvanemodule";
  const std::string tooDeep = qvtesting::makeDeepTree(lib, 262, std::string(250, 'g'), "x.js", "// far\n");
  ASSERT_GT(tooDeep.size(), ZAZipArchive::kMaximumEntryNameBytes);
  const fs::path archive = root() / "deeper.dashboardexport";
  qvtesting::LogCapture log;
  ASSERT_TRUE(exportTo(archive));
  EXPECT_TRUE(unzipAccepts(archive));
  EXPECT_EQ(entryNames(archive), filledEntryNames());
  EXPECT_TRUE(
      log.contains("Not backing up " + (lib / tooDeep).string() +
                   ": its name in the archive would be longer than a zip archive can hold (65535 bytes)"));
}

// A folder that cannot be read ends the export with a line that names the folder and the cause.
TEST_F(QVDataManagerTest, AFolderThatCannotBeReadEndsTheExportWithItsCause) {
  fillSupportFolder();
  const fs::path closed = supportFolder() / "Modules" / "Foo.quorvanemodule" / "lib";
  fs::permissions(closed, fs::perms::none);
  const fs::path archive = root() / "closed.dashboardexport";
  qvtesting::LogCapture log;
  bool dropped = false;
  const bool exported = exportObeyingPermissions(archive, &dropped);
  fs::permissions(closed, fs::perms::owner_all);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(exported);
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(log.contains("Could not add " + (supportFolder() / "Modules").string() +
                           " to the backup archive: Could not read the folder " + closed.string() +
                           ": Permission denied"));
}

TEST_F(QVDataManagerTest, ExportNeverHoldsTheTemporariesOfCutShortSaves) {
  fillSupportFolder();
  const std::string uuid = "0F8B3C1E-2A4D-4E6F-8A9B-C0D1E2F3A4B5";
  writeBytes(supportFolder() / "Logs" / (".com.example.a_1.log." + uuid + ".tmp"), "half a log");
  writeBytes(supportFolder() / "Modules" / "Foo.quorvanemodule" / (".package.json." + uuid + ".tmp"), "{");
  const fs::path archive = root() / "clean.dashboardexport";
  ASSERT_TRUE(exportTo(archive));
  EXPECT_EQ(entryNames(archive), filledEntryNames());
}

TEST_F(QVDataManagerTest, ImportReplacesAllFourItemsAndRestoresExtraEntries) {
  // An archive written by Info-ZIP holding only the groups archive and a file of another name.
  writeBytes(root() / "backup" / "Modules.plist", groupsArchiveBytes("From backup"));
  writeBytes(root() / "backup" / "extra.txt", "extra");
  const fs::path archive = root() / "zip.dashboardexport";
  ASSERT_EQ(runCommand("cd " + quoted(root() / "backup") + " && zip -q " + quoted(archive) +
                       " Modules.plist extra.txt"),
            0);
  fillSupportFolder();

  ASSERT_TRUE(manager_->actuallyImportWithPath(archive.string()));
  EXPECT_EQ(readBytes(supportFolder() / "Modules.plist"), groupsArchiveBytes("From backup"));
  EXPECT_EQ(readBytes(supportFolder() / "extra.txt"), "extra");
  EXPECT_FALSE(fs::exists(supportFolder() / "Logs")) << "items the backup lacks are removed";
  EXPECT_FALSE(fs::exists(supportFolder() / "Module Databases"));
  EXPECT_FALSE(fs::exists(supportFolder() / "Modules"));
  EXPECT_EQ(readBytes(supportFolder() / "output.json"), "[]") << "other files stay";
}

TEST_F(QVDataManagerTest, ImportOfAnArchiveKeptInsideABackedUpFolderWorks) {
  fillSupportFolder("Saved");
  const fs::path archive = supportFolder() / "Modules" / "saved.dashboardexport";
  ASSERT_TRUE(exportTo(archive));
  writeBytes(supportFolder() / "Modules.plist", groupsArchiveBytes("Changed"));
  ASSERT_TRUE(manager_->actuallyImportWithPath(archive.string()));
  EXPECT_EQ(readBytes(supportFolder() / "Modules.plist"), groupsArchiveBytes("Saved"));
  EXPECT_FALSE(fs::exists(archive)) << "the archive was not part of its own backup";
}

TEST_F(QVDataManagerTest, AFailedSwapPutsTheOldItemsBack) {
  fillSupportFolder("Old");
  const fs::path archive = root() / "new.dashboardexport";
  ASSERT_TRUE(exportTo(archive));
  writeBytes(supportFolder() / "Logs" / "only-old.log", "old");
  writeBytes(supportFolder() / "Modules.plist", groupsArchiveBytes("Old data"));
  const auto before = treeOf(supportFolder());

  // A folder that refuses writes cannot be moved into another one (its ".." entry would change): the
  // swap fails at "Modules", the third of the four items, after the first two were swapped. The import
  // runs on a thread that obeys file permissions, as root's would not.
  const fs::path locked = supportFolder() / "Modules";
  const fs::perms mode = fs::status(locked).permissions();
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  bool dropped = false;
  bool imported = false;
  std::thread([&] {
    dropped = qvtesting::obeyFilePermissionsOnThisThread();
    if (dropped) imported = manager_->actuallyImportWithPath(archive.string());
  }).join();
  fs::permissions(locked, mode, fs::perm_options::replace);
  if (!dropped) GTEST_SKIP() << "this process runs as root and cannot give up its power over permissions";
  EXPECT_FALSE(imported);
  EXPECT_EQ(treeOf(supportFolder()), before);
  EXPECT_EQ(besideSupport(), std::vector<std::string>{"com.quorvane.dashboard"});
}

TEST_F(QVDataManagerTest, AsynchronousCallsReportOnTheMainThread) {
  fillSupportFolder();
  const fs::path archive = root() / "async.dashboardexport";
  std::optional<bool> exported, imported;
  bool exportOnMain = false, importOnMain = false;
  int importNotices = 0;
  bool noticeBeforeCompletion = false;
  auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
      QVBackupDidImportNotification, nullptr, [&](const platform::Notification&) {
        ++importNotices;
        noticeBeforeCompletion = !imported.has_value();
      });

  manager_->exportToPath(archive.string(), [&](bool success) {
    exportOnMain = platform::MainQueue::isMainThread();
    exported = success;
  });
  ASSERT_TRUE(runUntil([&] { return exported.has_value(); }));
  EXPECT_TRUE(*exported);
  EXPECT_TRUE(exportOnMain);

  manager_->importWithPath(archive.string(), QVDataManager::AfterImport::reloadInPlace, [&](bool success) {
    importOnMain = platform::MainQueue::isMainThread();
    imported = success;
  });
  ASSERT_TRUE(runUntil([&] { return imported.has_value(); }));
  EXPECT_TRUE(*imported);
  EXPECT_TRUE(importOnMain);
  EXPECT_EQ(importNotices, 1);
  EXPECT_TRUE(noticeBeforeCompletion);

  // A failed import tells nobody that files were replaced.
  imported.reset();
  manager_->importWithPath((root() / "missing.dashboardexport").string(),
                           QVDataManager::AfterImport::reloadInPlace,
                           [&](bool success) { imported = success; });
  ASSERT_TRUE(runUntil([&] { return imported.has_value(); }));
  EXPECT_FALSE(*imported);
  EXPECT_EQ(importNotices, 1);
}

// ---- Items changed while an export runs ----

namespace {

// Sets the export hook for the life of the scope.
class ScopedExportHook {
 public:
  explicit ScopedExportHook(QVDataManager::ExportHook hook) {
    QVDataManager::setExportHookForTesting(std::move(hook));
  }
  ~ScopedExportHook() { QVDataManager::setExportHookForTesting(nullptr); }
  ScopedExportHook(const ScopedExportHook&) = delete;
  ScopedExportHook& operator=(const ScopedExportHook&) = delete;
};

// Info-ZIP's view of one entry: a file's bytes, or the target a link entry holds.
std::string entryBytes(const fs::path& archive, const std::string& entry) {
  std::string out;
  runCommand("unzip -p " + quoted(archive) + " " + quoted(fs::path(entry)), &out);
  return out;
}

}  // namespace

// A backed-up folder swapped for a link to another folder after the walk began (between the walk and
// the writing of the archive) puts nothing of that other folder into the backup: the folder is opened
// once, and its files are read through it.
TEST_F(QVDataManagerTest, ATopFolderSwappedForALinkMidExportLeadsNowhereIntoTheBackup) {
  for (const std::string top : {"Logs", "Module Databases", "Modules"}) {
    SCOPED_TRACE(top);
    fs::remove_all(supportFolder());
    fs::remove_all(root() / "elsewhere");
    fillSupportFolder();
    const auto expected = treeOf(supportFolder() / top);
    // Another folder with the same names, each holding other bytes.
    for (const auto& [name, bytes] : expected)
      if (bytes != "<folder>") writeBytes(root() / "elsewhere" / name, "ELSEWHERE " + name);
    const fs::path archive = root() / (top + ".dashboardexport");
    fs::remove(archive);
    ScopedExportHook hook([&](QVDataManager::ExportStep step, const std::string&) {
      if (step != QVDataManager::ExportStep::writing) return;
      fs::rename(supportFolder() / top, supportFolder() / (top + ".moved"));
      fs::create_directory_symlink(root() / "elsewhere", supportFolder() / top);
    });
    ASSERT_TRUE(exportTo(archive));
    EXPECT_TRUE(unzipAccepts(archive));
    EXPECT_EQ(entryNames(archive), filledEntryNames());
    for (const auto& [name, bytes] : expected) {
      if (bytes == "<folder>") continue;
      // Compared whole, not printed: some are large and binary.
      EXPECT_TRUE(entryBytes(archive, top + "/" + name) == bytes) << name << " holds other bytes";
    }
  }
}

// A link whose target was checked and then changed before it was stored is stored with the target
// checked: the backup never holds a link leading out, and it restores.
TEST_F(QVDataManagerTest, ALinkChangedAfterItsCheckIsStoredWithTheTargetChecked) {
  fillSupportFolder();
  const fs::path module = supportFolder() / "Modules" / "Foo.quorvanemodule";
  fs::create_symlink("package.json", module / "manifest");
  writeBytes(root() / "outside" / "target.txt", "outside");
  const fs::path archive = root() / "flipped.dashboardexport";
  ScopedExportHook hook([&](QVDataManager::ExportStep step, const std::string& path) {
    if (step != QVDataManager::ExportStep::linkChecked || path != (module / "manifest").string()) return;
    fs::remove(module / "manifest");
    fs::create_symlink("../../../../outside/target.txt", module / "manifest");
  });
  ASSERT_TRUE(exportTo(archive));
  EXPECT_EQ(entryBytes(archive, "Modules/Foo.quorvanemodule/manifest"), "package.json");
  ASSERT_TRUE(manager_->actuallyImportWithPath(archive.string()));
  EXPECT_EQ(fs::read_symlink(module / "manifest"), "package.json");
}

// An import that meets a link leading outside what it restores leaves that one entry out, with a line
// naming it, and restores everything else the user saved.
TEST_F(QVDataManagerTest, AnImportLeavesOutALinkLeadingOutsideAndRestoresTheRest) {
  const fs::path saved = root() / "saved";
  writeBytes(saved / "Modules.plist", groupsArchiveBytes("Saved"));
  writeBytes(saved / "Logs" / "a.log", "a log");
  writeBytes(saved / "Modules" / "Foo.quorvanemodule" / "package.json", "{}");
  fs::create_symlink("../../../../outside/target.txt", saved / "Modules" / "Foo.quorvanemodule" / "l166");
  fs::create_symlink("package.json", saved / "Modules" / "Foo.quorvanemodule" / "manifest");
  const fs::path archive = root() / "with-a-link-out.dashboardexport";
  ASSERT_EQ(runCommand("cd " + quoted(saved) + " && zip -qry --symlinks " + quoted(archive) + " ."), 0);
  writeBytes(supportFolder() / "Modules.plist", groupsArchiveBytes("Before"));
  qvtesting::LogCapture log;
  ASSERT_TRUE(manager_->actuallyImportWithPath(archive.string()));
  auto expected = treeOf(saved);
  expected.erase("Modules/Foo.quorvanemodule/l166");
  EXPECT_EQ(treeOf(supportFolder()), expected);
  bool named = false;
  for (const auto& line : log.lines())
    named = named || (line.find("Modules/Foo.quorvanemodule/l166") != std::string::npos &&
                      line.find("../../../../outside/target.txt") != std::string::npos);
  EXPECT_TRUE(named) << "no line names the link left out";
}

// A file, or a folder on its way, swapped for a link while the export runs fails it with the file met
// and why, in the log and in what the export answers.
TEST_F(QVDataManagerTest, AFailedExportNamesTheItemMetAndWhy) {
  const fs::path outside = root() / "outside";
  struct Case {
    const char* name;
    fs::path changed;  // below the support folder
    std::function<void(const fs::path& changed)> change;
    std::string why;
  };
  const Case cases[] = {
      {"a file swapped for a link", "Logs/com.example.a_1.log",
       [&](const fs::path& changed) {
         fs::remove(changed);
         fs::create_symlink(outside / "com.example.a_1.log", changed);
       },
       " became a link during the export"},
      {"a folder on the way swapped for a link", "Modules/Foo.quorvanemodule/lib",
       [&](const fs::path& changed) {
         fs::rename(changed, outside / "lib");
         fs::create_directory_symlink(outside / "lib", changed);
       },
       " became a link during the export"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(supportFolder());
    fs::remove_all(outside);
    fillSupportFolder();
    writeBytes(outside / "com.example.a_1.log", "outside");
    const fs::path changed = supportFolder() / c.changed;
    ScopedExportHook hook([&](QVDataManager::ExportStep step, const std::string&) {
      if (step == QVDataManager::ExportStep::writing) c.change(changed);
    });
    const fs::path archive = root() / "failed.dashboardexport";
    qvtesting::LogCapture log;
    std::string failure;
    EXPECT_FALSE(manager_->actuallyExportToPath(archive.string(), nullptr, &failure));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(failure, changed.string() + c.why);
    EXPECT_TRUE(log.contains("Could not write the backup archive at " + archive.string() + ": " +
                             changed.string() + c.why));
  }
}

// The asynchronous export hands what failed to its completion.
TEST_F(QVDataManagerTest, TheAsynchronousExportTellsWhatFailed) {
  fillSupportFolder();
  const fs::path changed = supportFolder() / "Logs" / "com.example.a_1.log";
  ScopedExportHook hook([&](QVDataManager::ExportStep step, const std::string&) {
    if (step != QVDataManager::ExportStep::writing) return;
    fs::remove(changed);
    fs::create_symlink(root() / "elsewhere.log", changed);
  });
  std::optional<std::pair<bool, std::string>> answer;
  manager_->exportToPath((root() / "async.dashboardexport").string(),
                         [&](bool success, const std::string& failure) { answer.emplace(success, failure); });
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, std::pair(false, changed.string() + " became a link during the export"));
}

// An import whose groups archive the module manager could not read would replace the user's groups
// and leave the next start unable to load them: it is refused before anything is swapped.
class QVDataManagerGroupsImportTest : public ManagerTest {};

TEST_F(QVDataManagerGroupsImportTest, OnlyAGroupsArchiveThatDecodesAsGroupsIsImported) {
  const std::string current = platform::stringFromData(
      QVDashboardGroup::archivedDataWithGroups({QVDashboardGroup::groupWithName("Current")}));
  struct Case {
    const char* name;
    std::string groupsArchive;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"an XML property list of an empty array",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
       "<plist version=\"1.0\">\n<array/>\n</plist>\n",
       false},
      {"a keyed archive of a string",
       platform::stringFromData(
           platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchiveObject("groups"))),
       false},
      {"a keyed archive of groups",
       platform::stringFromData(
           QVDashboardGroup::archivedDataWithGroups({QVDashboardGroup::groupWithName("Imported")})),
       true},
  };
  int number = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(supportFolder());
    writeBytes(supportFolder() / "Modules.plist", current);
    writeBytes(supportFolder() / "Logs" / "current.log", "current");
    const auto before = treeOf(supportFolder());
    const fs::path backup = root() / ("backup" + std::to_string(++number));
    writeBytes(backup / "Modules.plist", test.groupsArchive);
    writeBytes(backup / "Logs" / "imported.log", "imported");
    const fs::path archive = root() / ("import" + std::to_string(number) + ".dashboardexport");
    ASSERT_EQ(runCommand("cd " + quoted(backup) + " && zip -q -r " + quoted(archive) + " Modules.plist Logs"),
              0);

    EXPECT_EQ(QVDataManager::make()->actuallyImportWithPath(archive.string()), test.accepted);
    if (!test.accepted) {
      EXPECT_EQ(treeOf(supportFolder()), before) << "the user's data stays byte for byte";
    }
    bool loaded = false;
    auto manager = loadedManager(&loaded);
    ASSERT_TRUE(loaded) << "the next start reads the groups";
    ASSERT_EQ(manager->groups().size(), 1u);
    EXPECT_EQ(manager->groups()[0]->name(), test.accepted ? "Imported" : "Current");
  }
}

}  // namespace
}  // namespace enginetest
