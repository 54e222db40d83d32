#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileTree.h"
#include "platform/Files.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "platform/UUID.h"
#include "testing/DeepTree.h"
#include "testing/Sandbox.h"
#include "testing/SpecialFiles.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

class FilesTest : public qvtesting::SandboxTest {
 protected:
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

const std::string kUUID = "0F8B3C1E-2A4D-4E6F-8A9B-C0D1E2F3A4B5";

TEST_F(FilesTest, TheTemporaryNamesOfAtomicWritesAreKnownExactly) {
  struct Case {
    std::string name;
    bool temporary;
  };
  const std::vector<Case> cases = {
      {".Modules.plist." + kUUID + ".tmp", true},
      {".a." + kUUID + ".tmp", true},
      {".com.example.a_1.log." + makeUUIDString() + ".tmp", true},
      {"." + kUUID + ".tmp", true},  // of a file whose name leaves no room for it in the temporary's
      {"Modules.plist." + kUUID + ".tmp", false},                          // not hidden
      {".." + kUUID + ".tmp", false},                                      // no file name
      {".Modules.plist." + kUUID + ".temp", false},                        // another suffix
      {".Modules.plist.0f8b3c1e-2a4d-4e6f-8a9b-c0d1e2f3a4b5.tmp", false},  // not our upper case
      {".Modules.plist.0F8B3C1E2A4D4E6F8A9BC0D1E2F3A4B5.tmp", false},      // no dashes
      {".Modules.plist.0F8B3C1E-2A4D-4E6F-8A9B-C0D1E2F3A4B.tmp", false},   // one digit short
      {".Modules.plist." + kUUID + "x.tmp", false},
      {".notes.tmp", false},
      {"." + kUUID.substr(1) + ".tmp", false},  // one digit short
      {kUUID + ".tmp", false},                  // not hidden
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(files::isAtomicWriteTemporary(c.name), c.temporary) << c.name;
}

// A file whose name is near the longest the file system takes (255 bytes) is written atomically too:
// its temporary file's name, 42 bytes longer when named after it, then does without its name.
TEST_F(FilesTest, FilesWithNamesNearTheLimitAreWrittenAtomically) {
  const fs::path folder = root() / "long";
  fs::create_directories(folder);
  for (const std::size_t length : {150, 213, 214, 240, 255}) {
    SCOPED_TRACE(length);
    const fs::path file = folder / std::string(length, 'n');
    for (const std::string text : {"first", "second"}) {
      Error error;
      EXPECT_TRUE(files::writeAtomically(file, text, &error)) << error.description;
      EXPECT_EQ(files::readTextFile(file), text);
    }
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names.size(), 5u) << "a temporary file stayed";

  // Too long a name for the file itself still fails, and leaves nothing.
  Error error;
  EXPECT_FALSE(files::writeAtomically(folder / std::string(256, 'n'), "never", &error));
  EXPECT_NE(error.description.find(std::strerror(ENAMETOOLONG)), std::string::npos) << error.description;
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 5);
}

TEST_F(FilesTest, SmallRegularFilesAreReadUpToTheirLimit) {
  const fs::path file = root() / "small.bin";
  write(file, std::string("ab\0cd", 5));
  EXPECT_EQ(files::readSmallRegularFile(file, 5), dataFromString(std::string("ab\0cd", 5)));
  write(root() / "empty", "");
  EXPECT_EQ(files::readSmallRegularFile(root() / "empty", 0), Data());
  // Through a link, the file it names.
  fs::create_symlink(file, root() / "link");
  EXPECT_EQ(files::readSmallRegularFile(root() / "link", 5), dataFromString(std::string("ab\0cd", 5)));

  // Refused, each with an error that says why, and never waiting: a pipe without a writer blocks a
  // plain open, and a device never ends.
  fs::create_directories(root() / "folder");
  ASSERT_TRUE(qvtesting::makeSpecialFile(root() / "pipe", qvtesting::SpecialFile::pipe));
  ASSERT_TRUE(qvtesting::makeSpecialFile(root() / "zeros", qvtesting::SpecialFile::linkToZeros));
  struct Case {
    const char* name;
    fs::path path;
    std::uint64_t limit;
    int code;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"larger than the limit", file, 4, EFBIG, "is larger than 4 bytes"},
      {"missing", root() / "missing", 100, ENOENT, "No such file"},
      {"a folder", root() / "folder", 100, EISDIR, "is not a regular file"},
      {"a pipe", root() / "pipe", 100, EINVAL, "is not a regular file"},
      {"a link to a device", root() / "zeros", 100, EINVAL, "is not a regular file"},
      {"a device", "/dev/null", 100, EINVAL, "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_EQ(files::readSmallRegularFile(c.path, c.limit, &error), std::nullopt);
    EXPECT_EQ(error.code, c.code);
    EXPECT_NE(error.description.find(c.path.string()), std::string::npos) << error.description;
    EXPECT_NE(error.description.find(c.cause), std::string::npos) << error.description;
  }
}

// A name from outside is plain: nothing in it reaches out of its folder, controls a terminal or hides
// from the eye. A name stored before (a module's bundle id or uid) is held to less: only what reaches
// out of its folder or controls a terminal is refused, so that it keeps its files.
// A message quoting either shows each refused character as its bytes.
TEST_F(FilesTest, PlainFileNamePartsHoldNoSlashNulOrControlCharacter) {
  struct Case {
    std::string text;
    bool plain;
    bool stored;
    std::string visible;  // empty: the text itself
  };
  const std::vector<Case> cases = {
      {"com.example.weather", true, true, ""},
      {"caf\xC3\xA9 \xE2\x82\xAC", true, true, ""},  // letters beyond ASCII are names
      {".hidden", true, true, ""},                   // dots are the caller's business
      {"", true, true, ""},
      {"a/b", false, false, ""},
      {std::string("a\0b", 3), false, false, "a\\x00b"},
      {"a\x01"
       "b",
       false, false, "a\\x01b"},
      {"a\nb", false, false, "a\\x0Ab"},
      {"a\tb", false, false, "a\\x09b"},
      {"a\x1F", false, false, "a\\x1F"},
      {"a\x7F", false, false, "a\\x7F"},
      {"a\xC2\x85", false, false, "a\\xC2\\x85"},  // NEXT LINE, a C1 control
      {"a\xC2\x9F", false, false, "a\\xC2\\x9F"},
      {"a\xC2\xA0", true, true, ""},  // NO-BREAK SPACE is printable
      // Bidirectional controls, which make a name read otherwise than it is: refused in a new name,
      // kept in a stored one as the other invisible characters are, and shown as their bytes.
      {"a\xE2\x80\x8E", false, true, "a\\xE2\\x80\\x8E"},  // LEFT-TO-RIGHT MARK
      {"a\xE2\x80\x8F", false, true, "a\\xE2\\x80\\x8F"},  // RIGHT-TO-LEFT MARK
      {"a\xE2\x80\xAA", false, true, "a\\xE2\\x80\\xAA"},  // LEFT-TO-RIGHT EMBEDDING
      {"com.example.\xE2\x80\xAEgpj.exe", false, true,
       "com.example.\\xE2\\x80\\xAEgpj.exe"},              // RIGHT-TO-LEFT OVERRIDE
      {"a\xE2\x81\xA6", false, true, "a\\xE2\\x81\\xA6"},  // LEFT-TO-RIGHT ISOLATE
      {"a\xE2\x81\xA9"
       "b",
       false, true, "a\\xE2\\x81\\xA9b"},  // POP DIRECTIONAL ISOLATE
      // Invisible characters, with which two names look the same: refused in a new name, kept in a
      // stored one.
      {"a\xE2\x80\x8B"
       "b",
       false, true, "a\\xE2\\x80\\x8Bb"},                  // ZERO WIDTH SPACE
      {"a\xE2\x80\x8C", false, true, "a\\xE2\\x80\\x8C"},  // ZERO WIDTH NON-JOINER
      {"a\xE2\x80\x8D", false, true, "a\\xE2\\x80\\x8D"},  // ZERO WIDTH JOINER
      {"a\xE2\x81\xA0", false, true, "a\\xE2\\x81\\xA0"},  // WORD JOINER
      {"\xEF\xBB\xBF"
       "a",
       false, true, "\\xEF\\xBB\\xBFa"},  // ZERO WIDTH NO-BREAK SPACE (byte order mark)
      {"a\xE2\x80\xA8"
       "b",
       false, true, "a\\xE2\\x80\\xA8b"},  // LINE SEPARATOR
      {"a\xE2\x80\xA9"
       "b",
       false, true, "a\\xE2\\x80\\xA9b"},                           // PARAGRAPH SEPARATOR
      {"a\xF3\xA0\x80\x81", false, true, "a\\xF3\\xA0\\x80\\x81"},  // LANGUAGE TAG
      {"a\xF3\xA0\x81\xBF", false, true, "a\\xF3\\xA0\\x81\\xBF"},  // CANCEL TAG
      {"a\xD8\x9C", false, true, "a\\xD8\\x9C"},                    // ARABIC LETTER MARK
      {"a\xC2\xAD"
       "b",
       false, true, "a\\xC2\\xADb"},                       // SOFT HYPHEN
      {"a\xE2\x81\xAA", false, true, "a\\xE2\\x81\\xAA"},  // INHIBIT SYMMETRIC SWAPPING
      // What shows is kept, look-alike letters of other scripts too.
      {"a\xE2\x80\x90", true, true, ""},     // HYPHEN
      {"a\xE2\x80\xAF", true, true, ""},     // NARROW NO-BREAK SPACE
      {"a\xE2\x81\xA5", true, true, ""},     // unassigned, next to the isolates
      {"\xD0\xB0pple", true, true, ""},      // CYRILLIC SMALL LETTER A
      {"caf\xC3\xA9", true, true, ""},       // LATIN SMALL LETTER E WITH ACUTE
      {"\xF0\x9F\x98\x80", true, true, ""},  // GRINNING FACE
      // Not UTF-8: no character, but shown as bytes.
      {"a\xE2\x80", true, true, "a\\xE2\\x80"},  // cut short
      {"a\xFF"
       "b",
       true, true, "a\\xFFb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(files::isPlainFileNamePart(c.text), c.plain);
    EXPECT_EQ(files::isStoredFileNamePart(c.text), c.stored);
    EXPECT_EQ(files::visibleText(c.text), c.visible.empty() ? c.text : c.visible);
  }
}

// A tree deeper than a path may be long: a chain of 300 folders of 20-letter names.
TEST_F(FilesTest, FoldersOfAnyDepthAreCopiedAndWalked) {
  const fs::path source = root() / "source";
  const std::string name(20, 'd');
  const std::string deepFile = qvtesting::makeDeepTree(source, 300, name, "bottom.txt", "at the bottom");
  ASSERT_GT((source / deepFile).string().size(), std::size_t(PATH_MAX));
  write(source / "top.txt", "at the top");
  fs::create_symlink("top.txt", source / "link");

  // The walk sees every item, each folder before its content and left after it.
  std::vector<std::string> visited;
  int left = 0;
  files::TreeWalk walk;
  walk.visit = [&](const files::TreeItem& item, Error*) {
    if (item.kind != files::TreeItemKind::folder) visited.push_back(item.path);
    return files::TreeStep::proceed;
  };
  walk.leave = [&](const files::TreeItem&, Error*) { return ++left, true; };
  Error error;
  ASSERT_TRUE(files::walkTree(source, walk, &error)) << error.description;
  EXPECT_EQ(visited, (std::vector<std::string>{deepFile, "link", "top.txt"}));
  EXPECT_EQ(left, 300);

  // The copy holds the same bytes at the bottom, the link as a link.
  const fs::path copy = root() / "copy";
  ASSERT_TRUE(files::copyItem(source, copy, &error)) << error.description;
  EXPECT_EQ(qvtesting::readDeepFile(copy, deepFile), "at the bottom");
  EXPECT_EQ(fs::read_symlink(copy / "link"), "top.txt");
  EXPECT_EQ(qvtesting::readDeepFile(copy, "top.txt"), "at the top");
  EXPECT_EQ(qvtesting::readDeepFile(source, deepFile), "at the bottom") << "the source stays";

  // Paths longer than the system takes are opened a stretch at a time.
  struct stat info {};
  EXPECT_TRUE(files::statAnyPath(copy / deepFile, &info, false));
  EXPECT_EQ(info.st_size, 13);
  files::Descriptor opened(files::openAnyPath(copy / deepFile, O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(opened.valid());
}

// A folder swapped for another while the walk is below it (renamed away, another renamed in under its
// name) is noticed on the way back up, when the walk opens it again by its path: the walk stops there,
// naming it, and reads nothing of the folder put in its place.
TEST_F(FilesTest, AWalkStopsWhereAFolderWasSwappedBelowIt) {
  struct Case {
    const char* swapped;  // the folder swapped, below the walked one
    const char* deepest;  // the file whose visit swaps it, below that folder
  };
  const std::vector<Case> cases = {{"a", "b/x.txt"}, {"a/b", "c/x.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.swapped);
    fs::remove_all(root() / "walked");
    fs::remove_all(root() / "away");
    fs::remove_all(root() / "other");
    const fs::path swapped = root() / "walked" / c.swapped;
    write(swapped / c.deepest, "original");
    write(swapped / "later.txt", "original, after the swap");
    // The same shape, so only the folder's identity tells them apart.
    write(root() / "other" / c.deepest, "intruder");
    write(root() / "other" / "later.txt", "intruder, after the swap");

    std::vector<std::string> visited;
    bool didSwap = false;
    files::TreeWalk walk;
    walk.visit = [&](const files::TreeItem& item, Error*) {
      visited.push_back(item.path);
      if (item.path == std::string(c.swapped) + "/" + c.deepest) {
        fs::rename(swapped, root() / "away");
        fs::rename(root() / "other", swapped);
        didSwap = true;
      }
      return files::TreeStep::proceed;
    };
    Error error;
    EXPECT_FALSE(files::walkTree(root() / "walked", walk, &error));
    ASSERT_TRUE(didSwap);
    EXPECT_NE(error.description.find(swapped.string() + " changed while it was being read"),
              std::string::npos)
        << error.description;
    EXPECT_EQ(visited.back(), std::string(c.swapped) + "/" + c.deepest) << "nothing is read after the swap";
  }
}

TEST_F(FilesTest, AFailedCopyNamesItsCauseAndLeavesNothingBehind) {
  const fs::path piped = root() / "piped";
  write(piped / "a-first.txt", "copied before the pipe");
  fs::create_directories(piped / "sub");
  ASSERT_EQ(::mkfifo((piped / "sub" / "pipe").c_str(), 0600), 0);
  write(root() / "taken" / "file", "already here");
  struct Case {
    const char* name;
    fs::path from;
    fs::path to;
    std::vector<std::string> told;  // in the error's text
  };
  const std::vector<Case> cases = {
      {"a pipe inside",
       piped,
       root() / "piped-copy",
       {(piped / "sub" / "pipe").string(), "neither a file, a folder nor a link"}},
      {"a missing source", root() / "missing", root() / "missing-copy", {"missing", "No such file"}},
      {"a taken destination", piped, root() / "taken", {"taken", "File exists"}},
      {"a destination below a file", piped, root() / "taken" / "file" / "copy", {"Not a directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_FALSE(files::copyItem(c.from, c.to, &error));
    EXPECT_FALSE(error.description.empty());
    for (const auto& text : c.told)
      EXPECT_NE(error.description.find(text), std::string::npos) << error.description;
  }
  EXPECT_FALSE(fs::exists(root() / "piped-copy")) << "nothing partial stays";
  EXPECT_EQ(fs::directory_iterator(root() / "taken")->path().filename(), "file");
}

TEST_F(FilesTest, RemovingTemporariesTakesOnlyOursFromTheFolderItself) {
  const fs::path folder = root() / "folder";
  const std::string ours = "." + std::string("Modules.plist.") + kUUID + ".tmp";
  const std::string ofLog = ".a.log." + kUUID + ".tmp";
  const std::string unnamed = "." + kUUID + ".tmp";
  write(folder / ours, "half");
  write(folder / ofLog, "half a log");
  write(folder / unnamed, "half of a file with a long name");
  write(folder / ".notes.tmp", "mine");
  write(folder / "Modules.plist", "whole");
  write(folder / "below" / ours, "below");
  fs::create_directories(folder / (".folder." + kUUID + ".tmp"));
  fs::create_symlink(folder / "Modules.plist", folder / (".link." + kUUID + ".tmp"));

  // Only the temporaries of one file.
  EXPECT_EQ(files::removeAtomicWriteTemporaries(folder, "a.log"), 1u);
  EXPECT_FALSE(fs::exists(folder / ofLog));
  EXPECT_TRUE(fs::exists(folder / ours));
  EXPECT_TRUE(fs::exists(folder / unnamed)) << "whose it is is not told";

  EXPECT_EQ(files::removeAtomicWriteTemporaries(folder), 2u);
  EXPECT_FALSE(fs::exists(folder / ours));
  EXPECT_FALSE(fs::exists(folder / unnamed));
  EXPECT_TRUE(fs::exists(folder / ".notes.tmp"));
  EXPECT_TRUE(fs::exists(folder / "Modules.plist"));
  EXPECT_TRUE(fs::exists(folder / "below" / ours)) << "folders below are not walked";
  EXPECT_TRUE(fs::is_directory(folder / (".folder." + kUUID + ".tmp"))) << "only files";
  EXPECT_TRUE(fs::is_symlink(folder / (".link." + kUUID + ".tmp"))) << "only files";
  EXPECT_EQ(files::removeAtomicWriteTemporaries(root() / "missing"), 0u);
}

// A sweep (a second start of the program opening the same settings, say) while writes are under way
// takes none of their temporary files: every write lands.
TEST_F(FilesTest, ASweepLeavesTheWritesUnderWayAlone) {
  const fs::path file = root() / "busy" / "settings.plist";
  fs::create_directories(file.parent_path());
  std::atomic<bool> done{false};
  // A sweep may take a temporary file in the instant between its creation and its lock; that write
  // starts again with another.
  std::thread sweeper([&] {
    while (!done.load()) files::removeAtomicWriteTemporaries(file.parent_path(), "settings.plist");
  });
  int failed = 0;
  std::string firstFailure;
  for (int i = 0; i < 1500; ++i) {
    Error error;
    if (!files::writeAtomically(file, "write " + std::to_string(i), &error) && failed++ == 0) {
      firstFailure = error.description;
    }
  }
  done.store(true);
  sweeper.join();
  EXPECT_EQ(failed, 0) << "writes lost their temporary file to the sweep: " << firstFailure;
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "write 1499");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, StoresSweepTheTemporariesOfTheirOwnFileWhenTheyOpen) {
  // A kill during a save of the secrets leaves a copy of the secure values beside the file.
  const fs::path secrets = root() / "secrets" / "secrets.plist";
  const fs::path settings = root() / "settings" / "settings.plist";
  const fs::path secretsCopy = secrets.parent_path() / (".secrets.plist." + kUUID + ".tmp");
  const fs::path settingsCopy = settings.parent_path() / (".settings.plist." + kUUID + ".tmp");
  const fs::path otherCopy = secrets.parent_path() / (".other.plist." + kUUID + ".tmp");
  write(secretsCopy, "a copy of the secure values");
  write(settingsCopy, "a copy of the settings");
  write(otherCopy, "not the store's");
  {
    auto store = SecretStore::fileStore(secrets);
    EXPECT_FALSE(fs::exists(secretsCopy));
    EXPECT_TRUE(fs::exists(otherCopy));
    auto defaults = SettingsStore::storeWithPath(settings);
    EXPECT_FALSE(fs::exists(settingsCopy));
  }
}

}  // namespace
