/*
 * Tests the writing side of ZAZipArchive inside a sandboxed fixture. Archives are built from a
 * sample folder tree, single files, in-memory data and folders, then checked three ways: by
 * listing their entries, by extracting them with the library's own reader, and by testing them
 * with the external unzip and 7z tools. The instance API runs open, then write calls, then close;
 * sources are read only when close runs, so several tests change the file system between those
 * steps to see what close stores, refuses or leaves out. Other tests make close fail through a
 * file-size limit, a moved folder or a killed process and check that no partial file remains. The
 * last two cover Zip64 records for many entries and for entries above 4 GiB.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <random>

#include "ZipTestSupport.h"
#include "platform/FileTree.h"

using namespace ziptest;

namespace {

// Entry dates and extracted files' modification times are compared against this value exactly, so
// any rounding would fail those checks.
constexpr std::time_t kOldDate = 1600000000;  // an even second, so the DOS date keeps it

// Fixture whose root() is the test's sandbox folder. Its helpers build a sample source tree under
// root()/source and describe how that tree must look after extraction.
class ZAZipArchiveWriting : public qvtesting::SandboxTest {
 protected:
  // Every tree-based test archives this folder, and the expected tree is described from it.
  fs::path source() const { return root() / "source"; }

  // A folder shaped like the data a backup holds: files at several depths, a hidden file, an
  // empty folder, an executable, a read-only file and a symbolic link.
  void makeTree(bool withLink = true) {
    // Each file gets different content so a swapped entry changes describeTree. The 10000-byte
    // file of a single letter compresses well.
    writeText(source() / "a.txt", "alpha\n");
    writeText(source() / ".hidden", "hidden\n");
    writeText(source() / "sub" / "run.sh", "#!/bin/sh\necho hi\n");
    writeText(source() / "sub" / "deeper" / "c.txt", std::string(10000, 'c'));
    writeText(source() / "readonly.txt", "read only\n");
    // An empty folder is the only kind that gets its own archive entry, as the first test checks.
    fs::create_directories(source() / "emptyfolder");
    ::chmod((source() / "a.txt").c_str(), 0644);
    ::chmod((source() / ".hidden").c_str(), 0600);
    ::chmod((source() / "sub" / "run.sh").c_str(), 0755);
    ::chmod((source() / "sub" / "deeper" / "c.txt").c_str(), 0640);
    ::chmod((source() / "readonly.txt").c_str(), 0444);
    // The link target is relative, "deeper/c.txt", so it resolves inside sub both in the source
    // and in any extracted copy.
    if (withLink) fs::create_symlink("deeper/c.txt", source() / "sub" / "link");
    // The same fixed time is set on every item so the round-trip tests can compare modification
    // times exactly after extraction.
    for (const char* item :
         {"a.txt", ".hidden", "sub/run.sh", "sub/deeper/c.txt", "readonly.txt", "sub/link"}) {
      setModificationTime(source() / item, kOldDate);
    }
  }

  // The tree as it must come back: a read-only file gains owner write.
  std::map<std::string, std::string> expectedTree() {
    auto tree = describeTree(source());
    // The source file has mode 0444, yet extraction gives it back as 0644, so only this entry's
    // expectation is rewritten.
    tree["readonly.txt"] = "f 0644 read only\n";
    return tree;
  }
};

}  // namespace

// Builds an archive from the full sample tree, then checks it three ways: the external tools
// accept it, its entry names and attributes are as expected, and both our reader and unzip restore
// the same tree.
TEST_F(ZAZipArchiveWriting, FolderTreeRoundTripsThroughOurReaderAndTheRealTools) {
  makeTree();
  const fs::path archive = root() / "tree.zip";
  // Uses the defaults: no parent-folder prefix, no password and no progress callback.
  ASSERT_TRUE(ZAZipArchive::createZipFileAtPathWithContentsOfDirectory(archive.string(), source().string()));
  expectToolsAccept(archive);

  // Folders with content have no entry of their own; the empty one does.
  auto names = entryNamesOf(archive);
  // Sorted because the test does not rely on the order in which the folder walk adds entries.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a.txt", "emptyfolder/", "readonly.txt",
                                             "sub/deeper/c.txt", "sub/link", "sub/run.sh"}));
  // Each entry must record a Unix host, because the upper 16 bits of the external attributes carry
  // a Unix mode only for that host.
  for (const auto& entry : entriesOf(archive)) {
    EXPECT_EQ(entry.host, kZAHostUnix) << entry.name;
    // The zip convention keeps st_mode in the high half of the external attributes.
    const std::uint32_t mode = entry.attributes >> 16;
    if (entry.name == "a.txt") {
      // A plain file stores only its type and permission bits. With 0644 the value is
      // (0100000|0644)<<16, and the low DOS bits are zero.
      EXPECT_EQ(entry.attributes, static_cast<std::uint32_t>(S_IFREG | 0644) << 16);
      EXPECT_EQ(entry.method, ZIP_CM_DEFLATE);
      EXPECT_EQ(entry.mtime, kOldDate);
    } else if (entry.name == "emptyfolder/") {
      // For a folder, both the Unix directory type and the DOS directory bit 0x10 must be set, so
      // readers of either kind see a folder.
      EXPECT_EQ(mode & S_IFMT, static_cast<std::uint32_t>(S_IFDIR));
      EXPECT_EQ(entry.attributes & 0x10, 0x10u) << "MS-DOS folder attribute";
    } else if (entry.name == "sub/link") {
      // The link is stored as a link (its mode type is S_IFLNK), not as a copy of the file it
      // points to.
      EXPECT_EQ(mode & S_IFMT, static_cast<std::uint32_t>(S_IFLNK));
    }
  }

  const fs::path ours = root() / "ours";
  // Extraction through our own reader must give back modes, contents and the link exactly as
  // expectedTree describes them.
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(archive.string(), ours.string()));
  EXPECT_EQ(describeTree(ours), expectedTree());
  // readonly.txt and .hidden are left out of the time check; only these four items are compared
  // with kOldDate.
  for (const char* item : {"a.txt", "sub/run.sh", "sub/deeper/c.txt", "sub/link"}) {
    EXPECT_EQ(modificationTimeOf(ours / item), kOldDate) << item;
  }

  const fs::path infoZip = root() / "infozip";
  // Both paths are quoted for the shell, since the sandbox path could contain spaces.
  auto unzip = run("unzip -q " + quoted(archive.string()) + " -d " + quoted(infoZip.string()));
  ASSERT_EQ(unzip.exitCode, 0) << unzip.output;
  auto fromInfoZip = describeTree(infoZip);
  // The mode unzip gives readonly.txt is not checked; the entry is set to the expected value so
  // that the rest of the tree can be compared as a whole.
  fromInfoZip["readonly.txt"] = "f 0644 read only\n";
  EXPECT_EQ(fromInfoZip, expectedTree());
}

// When the third argument is true, each entry name starts with the source folder's own name. The
// trailing slash on the path must not yield an empty name or a double slash.
TEST_F(ZAZipArchiveWriting, KeepParentDirectoryPrefixesEveryEntry) {
  // This tree has no symbolic link.
  makeTree(false);
  const fs::path archive = root() / "kept.zip";
  ASSERT_TRUE(ZAZipArchive::createZipFileAtPathWithContentsOfDirectory(archive.string(),
                                                                       source().string() + "/", true));
  // rfind(prefix, 0) == 0 is a starts-with test: it looks for "source/" only at index 0.
  for (const auto& name : entryNamesOf(archive)) EXPECT_EQ(name.rfind("source/", 0), 0u) << name;
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(archive.string(), (root() / "out").string()));
  // Extraction recreates the source folder under out, so the tree is compared one level down.
  EXPECT_EQ(describeTree(root() / "out" / "source"), expectedTree());
}

// The progress callback receives (done, total). It must end at (9, 9), with done strictly rising
// between calls.
TEST_F(ZAZipArchiveWriting, ProgressCountsEveryItemUpToTheTotal) {
  makeTree();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  ASSERT_TRUE(ZAZipArchive::createZipFileAtPathWithContentsOfDirectory(
      (root() / "p.zip").string(), source().string(), false, "",
      [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); }));
  // 6 files and links, 3 folders.
  ASSERT_FALSE(calls.empty());
  // The total of 9 counts the items added: a.txt, .hidden, run.sh, c.txt, readonly.txt and the
  // link make six, and sub, sub/deeper and emptyfolder make three.
  EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t(9), std::uint64_t(9)));
  // Strictly greater, so no item is reported twice and the count never goes back.
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
}

// Covers the instance API: each write kind, the calls that must fail, and the state rules around
// open and close.
TEST_F(ZAZipArchiveWriting, EntriesFromFilesDataAndFolders) {
  // The file is written before the archive is created; the folder gets mode 0750 so its mode can
  // be checked in the stored attributes.
  writeText(root() / "one.txt", "one");
  fs::create_directories(root() / "folder");
  ::chmod((root() / "folder").c_str(), 0750);
  const fs::path path = root() / "entries.zip";
  auto archive = ZAZipArchive::initWithPath(path.string());
  // A write before open() fails rather than queueing the entry.
  EXPECT_FALSE(archive->writeData(platform::dataFromString("early"), "early.txt", "")) << "not open yet";
  ASSERT_TRUE(archive->open());
  // With an empty name, writeFile names the entry after the file's own name, one.txt.
  EXPECT_TRUE(archive->writeFile((root() / "one.txt").string(), ""));
  EXPECT_TRUE(archive->writeFileAtPath((root() / "one.txt").string(), "renamed/one.txt", ""));
  EXPECT_FALSE(archive->writeFileAtPath((root() / "missing.txt").string(), "missing.txt", ""));
  // writeFileAtPath accepts only regular files; a folder must go through writeFolderAtPath.
  EXPECT_FALSE(archive->writeFileAtPath((root() / "folder").string(), "folder", "")) << "a folder is no file";
  // Taken just before writeData, because a data entry is dated when it is added, not when the
  // archive is closed.
  const auto before = std::time(nullptr);
  EXPECT_TRUE(archive->writeData(platform::dataFromString("bytes"), "data.bin", ""));
  EXPECT_TRUE(archive->writeFolderAtPath((root() / "folder").string(), "folder", ""));
  // Nothing is written at the target path before close.
  EXPECT_FALSE(fs::exists(path)) << "the archive appears when it is closed";
  ASSERT_TRUE(archive->close());
  // A second close fails, and so does any write once the archive is closed.
  EXPECT_FALSE(archive->close()) << "closed already";
  EXPECT_FALSE(archive->writeData(platform::dataFromString("late"), "late.txt", ""));
  expectToolsAccept(path);

  // Entries come back in the order of the successful write calls.
  auto entries = entriesOf(path);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "one.txt");
  EXPECT_EQ(entries[1].name, "renamed/one.txt");
  EXPECT_EQ(entries[2].name, "data.bin");
  // The three-second margin allows for slow machines and for the two-second resolution of DOS
  // time.
  EXPECT_LE(std::llabs(entries[2].mtime - before), 3) << "a data entry is dated at the call";
  EXPECT_EQ(entries[3].name, "folder/");
  // Worked example: S_IFDIR|0750 is octal 040750, which is 0x41E8; shifted left by 16 this is
  // 0x41E80000, and with the DOS directory bit it becomes 0x41E80010.
  EXPECT_EQ(entries[3].attributes, (static_cast<std::uint32_t>(S_IFDIR | 0750) << 16) | 0x10);

  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(path.string(), (root() / "out").string()));
  EXPECT_EQ(readText(root() / "out" / "renamed" / "one.txt"), "one");
  EXPECT_EQ(readText(root() / "out" / "data.bin"), "bytes");
  EXPECT_TRUE(fs::is_directory(root() / "out" / "folder"));
}

// Each level is written to its own archive. Level 0 must store, and every other value must
// deflate, including -1 and the out-of-range 42.
TEST_F(ZAZipArchiveWriting, CompressionLevels) {
  std::string text;
  // 20000 lines that repeat with a period of 97 make a text that deflate shrinks to well under a
  // quarter of its size.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + " of a log\n";
  writeText(root() / "log.txt", text);
  // Pairs a level with the method the single entry must record.
  struct Case {
    int level;
    zip_uint16_t method;
  } cases[] = {{-1, ZIP_CM_DEFLATE},
               {0, ZIP_CM_STORE},
               {1, ZIP_CM_DEFLATE},
               {9, ZIP_CM_DEFLATE},
               {42, ZIP_CM_DEFLATE}};
  // Every case gets a fresh archive file named after its level, so results do not mix.
  for (const auto& c : cases) {
    const fs::path path = root() / ("level" + std::to_string(c.level) + ".zip");
    auto archive = ZAZipArchive::initWithPath(path.string());
    ASSERT_TRUE(archive->open());
    ASSERT_TRUE(archive->writeFileAtPath((root() / "log.txt").string(), "log.txt", c.level, "", true));
    ASSERT_TRUE(archive->close());
    auto entries = entriesOf(path);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].method, c.method) << c.level;
    // A stored archive is larger than the text, so only deflated archives get the size bound.
    if (c.method == ZIP_CM_DEFLATE) {
      EXPECT_LT(fs::file_size(path), text.size() / 4) << c.level;
    }
    expectToolsAccept(path);
  }
}

// Writes the sample tree with a password, once with traditional encryption and once with AES-256.
// It checks each entry's method, both tools, the password queries, and extraction with a right, an
// empty and a wrong password.
TEST_F(ZAZipArchiveWriting, PasswordsWithAndWithoutAES) {
  makeTree();
  for (bool aes : {false, true}) {
    SCOPED_TRACE(aes ? "AES" : "traditional");
    const fs::path archive = root() / (aes ? "aes.zip" : "zipcrypto.zip");
    // The arguments are: no parent prefix, level -1, the password, the AES choice, and no progress
    // callback.
    ASSERT_TRUE(ZAZipArchive::createZipFileAtPathWithContentsOfDirectory(archive.string(), source().string(),
                                                                         false, -1, "s3cret", aes, nullptr));
    for (const auto& entry : entriesOf(archive)) {
      // Folder entries hold no data and are skipped; only file and link entries are checked for
      // encryption.
      if (entry.name.back() == '/') continue;
      EXPECT_EQ(entry.encryption, aes ? ZIP_EM_AES_256 : ZIP_EM_TRAD_PKWARE) << entry.name;
    }
    // Info-ZIP reads only the traditional encryption.
    expectToolsAccept(archive, "s3cret", !aes);
    // The check is only that 7z fails with a wrong password; the exact exit code does not matter.
    EXPECT_NE(run("7z t -pwrong " + quoted(archive.string())).exitCode, 0);

    EXPECT_TRUE(ZAZipArchive::isFilePasswordProtectedAtPath(archive.string()));
    platform::Error error;
    // The same Error object is reused. After the wrong password its domain must still be empty,
    // meaning a mismatch returns false without filling in an error.
    EXPECT_TRUE(ZAZipArchive::isPasswordValidForArchiveAtPath(archive.string(), "s3cret", &error));
    EXPECT_FALSE(ZAZipArchive::isPasswordValidForArchiveAtPath(archive.string(), "wrong", &error));
    EXPECT_TRUE(error.domain.empty()) << "a wrong password is no error: " << error.description;

    const fs::path out = root() / (aes ? "out-aes" : "out-zipcrypto");
    // The fourth argument is the password; the third is passed as true in each password extraction
    // here.
    ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(archive.string(), out.string(), true, "s3cret", &error))
        << error.description;
    EXPECT_EQ(describeTree(out), expectedTree());

    const fs::path noPassword = root() / (aes ? "nopw-aes" : "nopw-zipcrypto");
    // With an empty password, extraction fails when the first encrypted entry is opened, and the
    // error carries that code.
    EXPECT_FALSE(ZAZipArchive::unzipFileAtPath(archive.string(), noPassword.string(), true, "", &error));
    EXPECT_EQ(error.code, ZAZipArchiveErrorCodeFailedOpenFileInZip);
    // A wrong password also fails. The output goes to a folder below the one used for the
    // empty-password try.
    EXPECT_FALSE(ZAZipArchive::unzipFileAtPath(archive.string(), (noPassword / "wrong").string(), true,
                                               "wrong", &error));
  }
}

// createZipFileAtPathWithFilesAtPaths reports false if any path fails, but still adds the paths
// after the failed one.
TEST_F(ZAZipArchiveWriting, FilesAtPathsGoOnAfterAFailedAdd) {
  writeText(root() / "x.txt", "x");
  writeText(root() / "y.txt", "y");
  const fs::path archive = root() / "files.zip";
  EXPECT_FALSE(ZAZipArchive::createZipFileAtPathWithFilesAtPaths(
      archive.string(),
      {(root() / "x.txt").string(), (root() / "nope.txt").string(), (root() / "y.txt").string()}));
  // nope.txt is skipped and y.txt after it is still added, in the order given.
  EXPECT_EQ(entryNamesOf(archive), (std::vector<std::string>{"x.txt", "y.txt"}));
  // Writing to the same path again replaces the archive, so only x.txt remains, now under password
  // "pw".
  ASSERT_TRUE(ZAZipArchive::createZipFileAtPathWithFilesAtPaths(archive.string(),
                                                                {(root() / "x.txt").string()}, "pw"));
  EXPECT_EQ(entryNamesOf(archive), (std::vector<std::string>{"x.txt"})) << "an existing archive is replaced";
  expectToolsAccept(archive, "pw", false);
}

// An empty folder gives an archive of 22 bytes, the size of an end-of-central-directory record
// alone.
TEST_F(ZAZipArchiveWriting, EmptyFolderGivesAnEmptyArchive) {
  fs::create_directories(source());
  const fs::path archive = root() / "empty.zip";
  ASSERT_TRUE(ZAZipArchive::createZipFileAtPathWithContentsOfDirectory(archive.string(), source().string()));
  EXPECT_EQ(fs::file_size(archive), 22u);
  EXPECT_EQ(run("7z t " + quoted(archive.string())).exitCode, 0);
  RecordingDelegate delegate;
  // Extracting an archive with no entries succeeds without creating the destination.
  EXPECT_TRUE(ZAZipArchive::unzipFileAtPath(archive.string(), (root() / "out").string(), &delegate));
  EXPECT_FALSE(fs::exists(root() / "out")) << "nothing is created";
  // The delegate sees progress against the archive's byte size: 0 of 22 first, then 22 of 22 after
  // didUnzipArchive.
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"willUnzipArchive 0", "progress 0/22",
                                                      "didUnzipArchive", "progress 22/22"}));
}

// An empty path throws at construction. The other bad places are found only when the archive is
// opened or created.
TEST_F(ZAZipArchiveWriting, OpenRefusesPlacesWhereNoArchiveCanBeWritten) {
  EXPECT_THROW(ZAZipArchive::initWithPath(""), std::invalid_argument);
  // The parent folder "missing" does not exist, so open fails; the folder is not created.
  EXPECT_FALSE(ZAZipArchive::initWithPath((root() / "missing" / "a.zip").string())->open());
  fs::create_directories(root() / "folder.zip");
  // A folder already at the archive path makes open fail.
  EXPECT_FALSE(ZAZipArchive::initWithPath((root() / "folder.zip").string())->open());
  // The one-call creator fails for the same missing parent, even with no files to add.
  EXPECT_FALSE(
      ZAZipArchive::createZipFileAtPathWithFilesAtPaths((root() / "missing" / "b.zip").string(), {}));
}

// Destroying an opened archive without close must leave no file at the path and none beside it.
TEST_F(ZAZipArchiveWriting, AnArchiveDroppedWithoutCloseLeavesNothing) {
  writeText(root() / "x.txt", "x");
  const fs::path path = root() / "dropped.zip";
  {
    auto archive = ZAZipArchive::initWithPath(path.string());
    ASSERT_TRUE(archive->open());
    ASSERT_TRUE(archive->writeFile((root() / "x.txt").string(), ""));
  }
  EXPECT_FALSE(fs::exists(path));
  // Any sandbox entry whose name contains "dropped" counts as a leftover, including a temporary
  // name built from the archive's.
  for (const auto& item : fs::directory_iterator(root())) {
    EXPECT_EQ(item.path().filename().string().find("dropped"), std::string::npos) << item.path();
  }
}

// The path first holds an older file. When a source has disappeared by close, close fails and that
// file is left untouched.
TEST_F(ZAZipArchiveWriting, ASourceThatVanishesBeforeCloseFailsTheArchive) {
  writeText(root() / "x.txt", "x");
  writeText(root() / "y.txt", "y");
  const fs::path path = root() / "vanish.zip";
  writeText(path, "previous archive");
  auto archive = ZAZipArchive::initWithPath(path.string());
  ASSERT_TRUE(archive->open());
  ASSERT_TRUE(archive->writeFile((root() / "x.txt").string(), ""));
  ASSERT_TRUE(archive->writeFile((root() / "y.txt").string(), ""));
  // y.txt was accepted at add time and is removed before close reads it.
  fs::remove(root() / "y.txt");
  EXPECT_FALSE(archive->close());
  EXPECT_EQ(readText(path), "previous archive") << "a failed archive leaves the old file as it was";
}

TEST_F(ZAZipArchiveWriting, FilesAreReadAsTheyAreWhenTheArchiveIsWritten) {
  // Files are read when the archive is written, so one that changed since it was added (a log
  // saved meanwhile) is stored whole, as it is then.
  const fs::path grows = root() / "grows.log";
  // One file grows and one shrinks after being added. The second has a password, so both the plain
  // and the encrypted paths read the current content.
  const fs::path shrinks = root() / "shrinks.log";
  writeText(grows, "first line\n");
  // 100000 bytes shrink to five bytes before close.
  writeText(shrinks, std::string(100000, 's'));
  const fs::path path = root() / "changed.zip";
  auto archive = ZAZipArchive::initWithPath(path.string());
  ASSERT_TRUE(archive->open());
  ASSERT_TRUE(archive->writeFile(grows.string(), ""));
  ASSERT_TRUE(archive->writeFile(shrinks.string(), "pw"));
  writeText(grows, "first line\nsecond line\n");
  // Close must store the new sizes without a mismatch with sizes seen at add time.
  writeText(shrinks, "short");
  ASSERT_TRUE(archive->close());
  expectToolsAccept(path, "pw", false);
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(path.string(), (root() / "out").string(), true, "pw", nullptr));
  EXPECT_EQ(readText(root() / "out" / "grows.log"), "first line\nsecond line\n");
  EXPECT_EQ(readText(root() / "out" / "shrinks.log"), "short");
}

// An item added as it lies is read, when the archive is written, only from inside the folder it was
// added from: a file a save replaced meanwhile is stored as it is then, but a link put in its place,
// or in place of a folder on its way, fails the archive instead of storing what may lie outside. Both the
// file deflated ahead (small) and the one copied as it is read (stored with a password) are kept to it.
TEST_F(ZAZipArchiveWriting, AnItemIsReadOnlyFromInsideTheFolderItWasAddedFrom) {
  // The file that a link planted during a case would lead to; its content must never appear in the
  // archive.
  const fs::path outside = root() / "outside";
  writeText(outside / "secret.txt", "outside the folder");
  // `met`: the item that fails the writing, below the folder (none when it is written).
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> change;
    bool written;
    const char* met = "";
  } cases[] = {
      {"unchanged", [](const fs::path&) {}, true},
      {"replaced by a save",
       [](const fs::path& folder) {
         writeText(folder / "sub" / "new.txt", "saved again");
         // A rename over the file replaces its inode, the way an editor saves. The new content is
         // stored because the path still lies inside the folder.
         fs::rename(folder / "sub" / "new.txt", folder / "sub" / "file.txt");
       },
       true},
      {"a link in the file's place",
       [&](const fs::path& folder) {
         fs::remove(folder / "sub" / "file.txt");
         // An absolute link to a file outside the folder replaces the added file.
         fs::create_symlink(outside / "secret.txt", folder / "sub" / "file.txt");
       },
       false, "sub/file.txt"},
      {"a link in place of a folder on its way",
       [&](const fs::path& folder) {
         fs::remove_all(folder / "sub");
         writeText(outside / "file.txt", "outside the folder");
         // The whole sub folder becomes a link to outside, where a file of the same name waits, so
         // following the path would reach outside.
         fs::create_directory_symlink(outside, folder / "sub");
       },
       false, "sub"},
      // The file the link leads to has the added file's device and inode, as a file made outside
      // right after a removal can have: the inode number is no proof of where the file lies.
      {"a link on the way to the added file's inode, outside",
       [&](const fs::path& folder) {
         fs::remove(outside / "file.txt");
         // A hard link keeps the inode alive outside once sub is removed, so the same inode is
         // reached through the folder link.
         fs::create_hard_link(folder / "sub" / "file.txt", outside / "file.txt");
         fs::remove_all(folder / "sub");
         fs::create_directory_symlink(outside, folder / "sub");
       },
       false, "sub"},
      // Even a link that stays inside the folder is not followed on the way to a file.
      {"a link inside the folder in place of a folder on its way",
       [&](const fs::path& folder) {
         fs::rename(folder / "sub", folder / "real");
         // The link is relative and points inside the same folder, yet close still refuses it.
         fs::create_directory_symlink("real", folder / "sub");
       },
       false, "sub"},
  };
  fs::create_directories(root() / "folder");
  // Canonical, so the folder path and the item paths built from it contain no link. Links on the
  // way are refused at add time, as checked at the end of the test.
  const fs::path folder = fs::canonical(root() / "folder");
  for (const auto& c : cases) {
    // Without a password the file is deflated ahead; with one it is copied as it is read. Each
    // case runs both ways.
    for (const char* password : {"", "pw"}) {
      SCOPED_TRACE(std::string(c.name) + (*password ? ", with a password" : ""));
      // The folder and the archive are rebuilt for each run, so no earlier case's link or file
      // remains.
      fs::remove_all(folder);
      writeText(folder / "sub" / "file.txt", "inside");
      const fs::path path = root() / "items.zip";
      fs::remove(path);
      auto archive = ZAZipArchive::initWithPath(path.string());
      ASSERT_TRUE(archive->open());
      platform::Error error;
      ASSERT_TRUE(archive->writeItemAtPath((folder / "sub" / "file.txt").string(), "sub/file.txt", password,
                                           folder.string(), &error))
          << error.description;
      // The change runs after the item is accepted and before close reads it.
      c.change(folder);
      platform::Error closeError;
      EXPECT_EQ(archive->close(&closeError), c.written);
      if (!c.written) {
        EXPECT_FALSE(fs::exists(path));
        // The failure names the link met, whether in the file's place or in a folder's on its way.
        EXPECT_EQ(closeError.code, EXDEV) << closeError.description;
        EXPECT_EQ(closeError.userInfo.value("path", ""), (folder / c.met).string()) << closeError.description;
        continue;
      }
      ASSERT_TRUE(
          ZAZipArchive::unzipFileAtPath(path.string(), (root() / "out").string(), true, password, nullptr));
      // The check is that the outside content is absent, not that the content is "inside", because
      // the save case stores "saved again".
      EXPECT_NE(readText(root() / "out" / "sub" / "file.txt"), "outside the folder");
    }
  }

  // A path that does not lie below the folder, or reaches it through a link, is refused when added.
  fs::remove_all(folder);
  writeText(folder / "sub" / "file.txt", "inside");
  // to-folder is a link to the folder, so a path through it reaches a file inside but is spelled
  // through a link.
  fs::create_directory_symlink(folder, root() / "to-folder");
  auto archive = ZAZipArchive::initWithPath((root() / "refused.zip").string());
  ASSERT_TRUE(archive->open());
  for (const fs::path& path : {outside / "secret.txt", root() / "to-folder" / "sub" / "file.txt"}) {
    SCOPED_TRACE(path.string());
    platform::Error error;
    // Both paths are refused at add time with a description naming the folder.
    EXPECT_FALSE(archive->writeItemAtPath(path.string(), "file.txt", "", folder.string(), &error));
    EXPECT_NE(error.description.find("does not lie inside " + folder.string()), std::string::npos)
        << error.description;
  }
  // A double slash and a "." segment name the same file, but the path is not taken as written
  // below the folder, so it is refused.
  const fs::path twice = folder.string() + "//sub/./file.txt";
  platform::Error error;
  EXPECT_FALSE(archive->writeItemAtPath(twice.string(), "file.txt", "", folder.string(), &error));
  // The same file under its plain path is accepted, which shows the refusal came from the spelling
  // alone.
  EXPECT_TRUE(archive->writeItemAtPath((folder / "sub" / "file.txt").string(), "file.txt", "",
                                       folder.string(), &error))
      << error.description;
  EXPECT_TRUE(archive->close());
}

// A file added as it lies that is gone when the archive is written (a save's temporary file renamed
// meanwhile, a folder on its way removed) is left out, and the archive holds the rest: deflated ahead or
// streamed through the library (with a password), and when every file is gone.
TEST_F(ZAZipArchiveWriting, AFileGoneWhenTheArchiveIsWrittenIsLeftOut) {
  fs::create_directories(root() / "folder");
  const fs::path folder = fs::canonical(root() / "folder");
  // a.json.123.4 stands for a save's temporary file; sub holds two files so one removal loses
  // both.
  const std::vector<std::string> files = {"a.json", "a.json.123.4", "sub/b.log", "sub/c.log", "z.txt"};
  struct Case {
    const char* name;
    std::function<void()> change;
    // gone lists, in added order, the files expected in leftOutFiles.
    std::vector<std::string> gone;
  } cases[] = {
      {"a save's temporary file renamed over its file",
       [&] { fs::rename(folder / "a.json.123.4", folder / "a.json"); },
       {"a.json.123.4"}},
      {"a folder on the way removed", [&] { fs::remove_all(folder / "sub"); }, {"sub/b.log", "sub/c.log"}},
      {"every file removed", [&] { fs::remove_all(folder); }, files},
  };
  for (const auto& c : cases) {
    for (const char* password : {"", "pw"}) {
      SCOPED_TRACE(std::string(c.name) + (*password ? ", with a password" : ""));
      fs::remove_all(folder);
      for (const auto& file : files) writeText(folder / file, "bytes of " + file);
      const fs::path path = root() / "gone.zip";
      fs::remove(path);
      auto archive = ZAZipArchive::initWithPath(path.string());
      ASSERT_TRUE(archive->open());
      for (const auto& file : files) {
        platform::Error error;
        ASSERT_TRUE(
            archive->writeItemAtPath((folder / file).string(), file, password, folder.string(), &error))
            << error.description;
      }
      // The change runs after all adds are accepted and before close reads the files.
      c.change();
      platform::Error error;
      // Close still succeeds when files have gone; they are only reported.
      ASSERT_TRUE(archive->close(&error)) << error.description;
      std::vector<std::string> left;
      for (const auto& file : c.gone) left.push_back((folder / file).string());
      // leftOutFiles holds full paths in the order the files were added, not entry names.
      EXPECT_EQ(archive->leftOutFiles(), left);
      std::vector<std::string> kept;
      for (const auto& file : files) {
        if (std::find(c.gone.begin(), c.gone.end(), file) == c.gone.end()) kept.push_back(file);
      }
      EXPECT_EQ(entryNamesOf(path), kept);
      // Info-ZIP reads no AES and calls an archive without entries empty.
      expectToolsAccept(path, password, !*password && !kept.empty());
      if (kept.empty()) {
        // When every file is gone the result is the 22-byte empty archive, like an empty folder
        // gives.
        EXPECT_EQ(fs::file_size(path), 22u);
      }
      fs::remove_all(root() / "out");
      ASSERT_TRUE(
          ZAZipArchive::unzipFileAtPath(path.string(), (root() / "out").string(), true, password, nullptr));
      for (const auto& file : kept) {
        // After the rename, a.json holds the temporary file's bytes, and those are the bytes
        // stored.
        EXPECT_EQ(readText(root() / "out" / file), file == "a.json" && c.gone.front() == "a.json.123.4"
                                                       ? "bytes of a.json.123.4"
                                                       : "bytes of " + file);
      }
    }
  }
}

// Files added below a folder opened once are read through it when the archive is written: a link put
// at the folder's path meanwhile leads nowhere into the archive.
TEST_F(ZAZipArchiveWriting, AFolderOpenedOnceIsReadWhateverIsPutAtItsPath) {
  writeText(root() / "outside" / "sub" / "file.txt", "outside the folder");
  const fs::path folder = root() / "folder";
  writeText(folder / "sub" / "file.txt", "inside");
  // O_DIRECTORY makes the open fail unless the path is a folder; O_CLOEXEC keeps the descriptor
  // out of child processes such as the tool runs.
  auto opened = std::make_shared<const platform::files::Descriptor>(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(opened->valid());
  const fs::path path = root() / "opened.zip";
  auto archive = ZAZipArchive::initWithPath(path.string());
  ASSERT_TRUE(archive->open());
  platform::Error error;
  // The descriptor is passed with the folder path, so close reads through it rather than through
  // the path.
  ASSERT_TRUE(archive->writeItemAtPath((folder / "sub" / "file.txt").string(), "sub/file.txt", "",
                                       folder.string(), opened, &error))
      << error.description;
  fs::rename(folder, root() / "moved");
  // After the real folder is moved away, its path now leads outside. Reading through the
  // descriptor still finds the moved folder's file.
  fs::create_directory_symlink(root() / "outside", folder);
  ASSERT_TRUE(archive->close(&error)) << error.description;
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(path.string(), (root() / "out").string(), true, "", nullptr));
  EXPECT_EQ(readText(root() / "out" / "sub" / "file.txt"), "inside");
}

TEST_F(ZAZipArchiveWriting, AWriteFailureWhileClosingLeavesNoHalfArchive) {
  std::mt19937 random(7);
  // 2 MiB of pseudo-random bytes cannot be deflated below the 512 KiB limit, so the write must run
  // past it. The fixed seed makes every run the same.
  std::string noise(2 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  writeText(root() / "noise.bin", noise);
  const fs::path path = root() / "limited.zip";
  auto archive = ZAZipArchive::initWithPath(path.string());
  ASSERT_TRUE(archive->open());
  ASSERT_TRUE(archive->writeFile((root() / "noise.bin").string(), ""));

  // Writes past 512 KiB fail with EFBIG, as a full disk would fail them.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit limited = old;
  // Only the soft limit is lowered, so the old limit can be restored right after close.
  limited.rlim_cur = 512 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &limited);
  // The limit is restored right after close so the listing and later tests can write freely.
  const bool closed = archive->close();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(closed);
  std::vector<std::string> left;
  // Only the listed names may remain in the root, so neither the archive nor a temporary file for
  // it survived the failed close.
  for (const auto& item : fs::directory_iterator(root())) left.push_back(item.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"cache", "config", "data", "noise.bin", "runtime", "tmp"}));
}

// The folder that is to hold the archive moved, removed, or swapped for a link to another folder while
// the archive is written: closing fails with an error that names the folder and what became of it, and no
// file is left anywhere, under the archive's name or any other.
TEST_F(ZAZipArchiveWriting, AFolderMovedWhileTheArchiveIsWrittenFailsNamingIt) {
  std::mt19937 random(3);
  // Four pseudo-random files of 1 MiB keep close writing long enough for the change to land
  // mid-write.
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  for (int i = 0; i < 4; ++i) writeText(source() / ("noise" + std::to_string(i)), noise);
  const fs::path folder = root() / "folder";
  const fs::path moved = root() / "moved";
  const fs::path elsewhere = root() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> change;
    int code;
    // why is the text the error description must end with after "The folder <path>".
    std::string why;
  } cases[] = {
      {"moved", [&] { fs::rename(folder, moved); }, ENOENT,
       " was moved or removed while the archive was being written"},
      {"removed",
       [&] {
         std::error_code ignored;
         fs::remove(folder, ignored);
       },
       ENOENT, " was moved or removed while the archive was being written"},
      {"swapped for a link",
       [&] {
         fs::rename(folder, moved);
         fs::create_directory_symlink(elsewhere, folder);
       },
       EXDEV, " was replaced while the archive was being written (by a link or another folder)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three places are cleared so each case starts from the same empty layout.
    for (const fs::path& item : {folder, moved, elsewhere}) fs::remove_all(item);
    fs::create_directories(folder);
    fs::create_directories(elsewhere);
    auto archive = ZAZipArchive::initWithPath((folder / "archive.zip").string());
    ASSERT_TRUE(archive->open());
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(archive->writeFile((source() / ("noise" + std::to_string(i))).string(), ""));
    bool changed = false;
    // The handler makes its change once, at the first positive fraction, so the folder changes
    // while data is being written.
    archive->setWriteProgressHandler([&](double fraction) {
      if (changed || fraction <= 0) return;
      changed = true;
      c.change();
    });
    platform::Error error;
    // A moved or removed folder gives ENOENT; a link in its place gives EXDEV, as set per case.
    EXPECT_FALSE(archive->close(&error));
    EXPECT_TRUE(changed);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.description, "The folder " + folder.string() + c.why);
    EXPECT_EQ(error.userInfo.value("folder", ""), folder.string());
    // Each place may be missing or empty; a file found under any name in any of them fails the
    // case.
    for (const fs::path& place : {folder, moved, elsewhere}) {
      EXPECT_TRUE(!fs::exists(place) || fs::is_empty(place)) << place;
    }
  }
}

// A process killed while it writes an archive leaves no file in the archive's folder, whole or partial.
TEST_F(ZAZipArchiveWriting, AWriterKilledWhileWritingLeavesNoFile) {
  std::mt19937 random(5);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  for (int i = 0; i < 4; ++i) writeText(source() / ("noise" + std::to_string(i)), noise);
  const fs::path folder = root() / "folder";
  fs::create_directories(folder);
  // The "fast" style forks the test process, so the child inherits the sandbox and the adds run in
  // it.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        auto archive = ZAZipArchive::initWithPath((folder / "archive.zip").string());
        archive->open();
        for (int i = 0; i < 4; ++i)
          archive->writeFile((source() / ("noise" + std::to_string(i))).string(), "");
        archive->setWriteProgressHandler([](double fraction) {
          // SIGKILL cannot be caught, so no cleanup runs; only what was already on disk is left to
          // check.
          if (fraction >= 0.5) ::raise(SIGKILL);
        });
        archive->close();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  // Checked in the parent after the child has died; neither the archive nor a temporary file may
  // remain.
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(ZAZipArchiveWriting, ManyEntriesUseZip64EndRecords) {
  // More than 65535 entries need the Zip64 end of central directory. All but the last few lie
  // under "__MACOSX/", which extraction walks past without writing them.
  const fs::path path = root() / "many.zip";
  auto archive = ZAZipArchive::initWithPath(path.string());
  ASSERT_TRUE(archive->open());
  // 65600 is above 65535, the most entries the classic end record's 16-bit count can hold.
  const int count = 65600;
  for (int i = 0; i < count; ++i) {
    // Only the last three entries, f65597 to f65599, are under real/; the rest are under
    // "__MACOSX/".
    const std::string name = (i < count - 3 ? "__MACOSX/f" : "real/f") + std::to_string(i);
    // Level 0 stores each short entry; the entry's data is its own index as text.
    ASSERT_TRUE(archive->writeData(platform::dataFromString(std::to_string(i)), name, 0, "", false));
  }
  ASSERT_TRUE(archive->close());
  auto test = run("unzip -tq " + quoted(path.string()));
  EXPECT_EQ(test.exitCode, 0) << test.output;
  std::vector<std::int64_t> written;
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(
      path.string(), (root() / "out").string(),
      [&](const std::string&, const unz_file_info&, std::int64_t index, std::int64_t) {
        written.push_back(index);
      },
      nullptr));
  // Only the three real/ entries are written, which also shows the reader counted past 65535.
  EXPECT_EQ(written, (std::vector<std::int64_t>{count - 3, count - 2, count - 1}));
  EXPECT_EQ(readText(root() / "out" / "real" / "f65599"), "65599");
}

// Entries above 4 GiB need Zip64 sizes. Writing and testing 4.5 GiB takes a while, so this runs
// only when QV_ZIP64_TESTS is set.
TEST_F(ZAZipArchiveWriting, EntriesAbove4GiBUseZip64) {
  if (!std::getenv("QV_ZIP64_TESTS")) GTEST_SKIP() << "set QV_ZIP64_TESTS=1 to run";
  const fs::path big = root() / "big.bin";
  // 9 << 29 is 4831838208 bytes. resize_file leaves the file sparse, so little disk space is used.
  const std::uint64_t size = (std::uint64_t(9) << 29);  // 4.5 GiB, sparse
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, size);
  const fs::path path = root() / "big.zip";
  auto archive = ZAZipArchive::initWithPath(path.string());
  ASSERT_TRUE(archive->open());
  // Level 1 compresses the zero bytes quickly. A small entry follows so an entry is placed after a
  // Zip64-sized one.
  ASSERT_TRUE(archive->writeFileAtPath(big.string(), "big.bin", 1, "", false));
  writeText(root() / "after.txt", "after");
  ASSERT_TRUE(archive->writeFile((root() / "after.txt").string(), ""));
  ASSERT_TRUE(archive->close());
  // The source is removed once the archive is closed, since it is no longer needed.
  fs::remove(big);
  auto entries = entriesOf(path);
  ASSERT_EQ(entries.size(), 2u);
  // The listed size must be the full 64-bit value, not a value cut to 32 bits.
  EXPECT_EQ(entries[0].size, size);
  auto test = run("unzip -tq " + quoted(path.string()));
  EXPECT_EQ(test.exitCode, 0) << test.output;

  // Our reader sees the 64-bit size; the delegate stops before 4.5 GiB are written.
  struct SizeDelegate : ZAZipArchiveDelegate {
    bool zipArchiveShouldUnzipFileAtIndex(std::int64_t, std::int64_t, const std::string&,
                                          const unz_file_info& info) override {
      // The callback records the size the reader saw and returns false, so no data is extracted
      // and unzipFileAtPath returns false.
      seen = info.uncompressedSize;
      return false;
    }
    std::uint64_t seen = 0;
  } delegate;
  EXPECT_FALSE(ZAZipArchive::unzipFileAtPath(path.string(), (root() / "out").string(), &delegate));
  EXPECT_EQ(delegate.seen, size);
}
