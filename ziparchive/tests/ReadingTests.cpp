/*
 * Tests extraction by ZAZipArchive, using archives made by real zip tools, archives built with
 * craftArchive, and archives damaged byte by byte, all inside the sandbox folder that
 * qvtesting::SandboxTest gives each test. Each test builds a source tree or an archive under
 * root() and extracts it into a destination. It then compares the result using describeTree,
 * readText, modeOf and modificationTimeOf, and checks the platform::Error's domain, code and
 * description. The entry points are the overloads of unzipFileAtPath, whose longer forms take a
 * delegate, a progress block and a completion block, and unzipFileAtPathOnThreads, which takes a
 * thread count and a callback for links left out. A test hook and a forked child let tests steer
 * the thread hand-out and measure peak memory.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "ZipTestSupport.h"
#include "testing/DeepTree.h"

using namespace ziptest;

namespace {

// Gives each test a source folder to build trees in and a destination to extract into, both under
// the sandbox root; the fixture creates neither folder.
class ZAZipArchiveReading : public qvtesting::SandboxTest {
 protected:
  fs::path source() const { return root() / "source"; }
  fs::path destination() const { return root() / "dest"; }

  // A tree with the kinds of files a backup holds, with modes the tools keep.
  void makeTree(bool withLink) {
    // Five files: a plist, a 50,000-byte log, a module script, an executable tool and a hidden
    // dotfile, so hidden names and several folder levels are covered.
    writeText(source() / "Modules.plist", "<plist/>");
    writeText(source() / "Logs" / "mod_1.log", std::string(50000, 'l'));
    writeText(source() / "Modules" / "x.quorvanemodule" / "main.js", "console.log(1)\n");
    writeText(source() / "Modules" / "x.quorvanemodule" / "bin" / "tool", "#!/bin/sh\n");
    writeText(source() / ".dotfile", "dot");
    ::chmod((source() / "Modules" / "x.quorvanemodule" / "bin" / "tool").c_str(), 0755);
    ::chmod((source() / "Modules.plist").c_str(), 0600);
    // The link is relative and points at bin/tool beside it, so it stays inside the tree; only
    // cases whose tool keeps links get one, because the comparison expects a link to come back as
    // a link.
    if (withLink) fs::create_symlink("bin/tool", source() / "Modules" / "x.quorvanemodule" / "tool-link");
  }

  // Described afresh on each call, so it reflects whatever makeTree built for the current case.
  std::map<std::string, std::string> sourceTree() { return describeTree(source()); }

  // Files and links only: tools differ in whether they store folders of their own.
  static std::map<std::string, std::string> withoutFolders(std::map<std::string, std::string> tree) {
    // describeTree marks folders with the value "d"; these are dropped so that an archive storing
    // folder entries compares equal to one that does not.
    std::erase_if(tree, [](const auto& item) { return item.second == "d"; });
    return tree;
  }

  // The umask can only be read by setting it, so it is set to 0 and restored at once; with a mask
  // of 022 this gives 0666 & ~022 = 0644, the mode a new file gets when no stored mode is applied.
  unsigned defaultFileMode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
  }
};

}  // namespace

// ---- Archives made by other tools ----

TEST_F(ZAZipArchiveReading, ExtractsArchivesMadeByTheRealTools) {
  // Each case gives a tool label, the shell command that builds ../made.zip from inside the source
  // folder, the password used (empty for none) and whether the tree includes a symbolic link.
  struct Case {
    const char* tool;
    std::string command;  // run inside the source folder, writing ../made.zip
    std::string password;
    bool keepsLinks;
  } cases[] = {
      {"zip -r -y", "zip -q -r -y ../made.zip .", "", true},
      {"zip -P", "zip -q -r -P pw1 ../made.zip .", "pw1", false},
      {"7z AES-256", "7z a -tzip -mem=AES256 -ppw2 ../made.zip . >/dev/null", "pw2", false},
      {"7z ZipCrypto", "7z a -tzip -mem=ZipCrypto -ppw3 ../made.zip . >/dev/null", "pw3", false},
      {"7z deflate", "7z a -tzip ../made.zip . >/dev/null", "", false},
      {"python zipfile",
       "python3 -c \"import zipfile, os\n"
       "with zipfile.ZipFile('../made.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "    for d, dirs, files in os.walk('.'):\n"
       "        for f in files: z.write(os.path.join(d, f))\n\"",
       "", false},
      {"python zipfile stored",
       "python3 -c \"import zipfile, os\n"
       "with zipfile.ZipFile('../made.zip', 'w', zipfile.ZIP_STORED) as z:\n"
       "    for d, dirs, files in os.walk('.'):\n"
       "        for f in files: z.write(os.path.join(d, f))\n\"",
       "", false},
  };
  // Every case starts from nothing: source, destination and the previous archive are removed and
  // the tree is rebuilt, so one tool's output cannot leak into the next comparison.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    fs::remove_all(source());
    fs::remove_all(destination());
    fs::remove(root() / "made.zip");
    makeTree(c.keepsLinks);
    // Runs the real tool through the shell; a missing tool fails the case at the exit-code check
    // below, which prints the tool's output.
    auto made = run("cd " + quoted(source().string()) + " && " + c.command);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    platform::Error error;
    ASSERT_TRUE(ZAZipArchive::unzipFileAtPath((root() / "made.zip").string(), destination().string(), true,
                                              c.password, &error))
        << error.description;
    // Folders are ignored on both sides, but files, modes and links must match, so content,
    // permissions and link targets must survive each tool's format.
    EXPECT_EQ(withoutFolders(describeTree(destination())), withoutFolders(sourceTree()));
    // Protection is detected from the archive alone and must be true exactly for the cases built
    // with a password.
    EXPECT_EQ(ZAZipArchive::isFilePasswordProtectedAtPath((root() / "made.zip").string()),
              !c.password.empty());
    if (!c.password.empty()) {
      EXPECT_TRUE(
          ZAZipArchive::isPasswordValidForArchiveAtPath((root() / "made.zip").string(), c.password, &error));
      EXPECT_FALSE(
          ZAZipArchive::isPasswordValidForArchiveAtPath((root() / "made.zip").string(), "nope", &error));
      // A wrong password fails extraction into a separate folder and must leave a description in
      // the error object.
      EXPECT_FALSE(ZAZipArchive::unzipFileAtPath((root() / "made.zip").string(), (root() / "wrong").string(),
                                                 true, "nope", &error));
      EXPECT_FALSE(error.description.empty());
    }
  }
}

// ---- Delegate and blocks ----

TEST_F(ZAZipArchiveReading, DelegateSeesEveryStepInOrder) {
  // Three entries: a file, a folder with mode 040755, and a resource-fork entry under __MACOSX/
  // that is skipped.
  auto archive =
      craftArchive(root() / "two.zip", {{"one.txt", "1"}, {"dir/", "", 040755}, {"__MACOSX/._one.txt", "x"}});
  // The delegate's archive-level progress counts bytes of the archive file, from 0 up to this
  // size.
  const auto size = std::to_string(fs::file_size(archive));
  RecordingDelegate delegate;
  std::vector<std::string> progress;
  std::optional<std::string> completedPath;
  bool completedSuccess = false;
  // The long form, with both flags set, no password and no error out-parameter, followed by a
  // delegate, a per-entry progress block and a completion block.
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(
      archive.string(), destination().string(), true, true, "", nullptr, &delegate,
      [&](const std::string& entry, const unz_file_info&, std::int64_t index, std::int64_t total) {
        // Records each entry the block hears of, with its index and the total entry count, such as
        // "one.txt 0/3".
        progress.push_back(entry + " " + std::to_string(index) + "/" + std::to_string(total));
      },
      [&](const std::optional<std::string>& path, bool succeeded,
          const std::optional<platform::Error>& error) {
        // Kept so that after the call the test can check that the completion reported the
        // archive's path and success.
        completedPath = path;
        completedSuccess = succeeded;
        EXPECT_FALSE(error.has_value());
      }));
  // Fifteen calls in all; only the calls whose content the archive fixes are checked by index, and
  // the rest are left free.
  ASSERT_EQ(delegate.calls.size(), 15u);
  EXPECT_EQ(delegate.calls[0], "willUnzipArchive 3");
  // Archive-level progress starts at zero bytes, before the first entry is asked about.
  EXPECT_EQ(delegate.calls[1], "progress 0/" + size);
  EXPECT_EQ(delegate.calls[2], "should 0/3");
  EXPECT_EQ(delegate.calls[3], "will 0");
  // The "did" call for the file comes two calls after its "will", leaving the call between them
  // unchecked.
  EXPECT_EQ(delegate.calls[5], "did 0 one.txt");
  EXPECT_EQ(delegate.calls[6], "should 1/3");
  // The folder entry is reported without its trailing slash.
  EXPECT_EQ(delegate.calls[9], "did 1 dir");
  // "__MACOSX/" entries are asked about and announced, but neither written nor reported done.
  EXPECT_EQ(delegate.calls[10], "should 2/3");
  EXPECT_EQ(delegate.calls[11], "will 2");
  // Only the prefix of this progress event is checked.
  EXPECT_EQ(delegate.calls[12].rfind("progress ", 0), 0u);
  EXPECT_EQ(delegate.calls[13], "didUnzipArchive");
  // The final progress event, at the full archive size, comes after didUnzipArchive.
  EXPECT_EQ(delegate.calls[14], "progress " + size + "/" + size);
  // The progress block sees the two written entries under their raw names, the folder keeping its
  // slash, and never sees the __MACOSX entry.
  EXPECT_EQ(progress, (std::vector<std::string>{"one.txt 0/3", "dir/ 1/3"}));
  EXPECT_FALSE(fs::exists(destination() / "__MACOSX"));
  EXPECT_EQ(completedPath, archive.string());
  EXPECT_TRUE(completedSuccess);
}

// Overriding the unz_file_info form of the did-unzip call must stop the path form, recorded as
// "did …", from being called; the using-declaration keeps the path form visible so the override
// does not hide it.
TEST_F(ZAZipArchiveReading, TheFileInfoFormOfDidUnzipReplacesThePathForm) {
  struct Delegate : RecordingDelegate {
    void zipArchiveDidUnzipFileAtIndex(std::int64_t index, std::int64_t, const std::string&,
                                       const unz_file_info& info) override {
      // Records the uncompressed size taken from the info, which is 5 for the "12345" entry.
      calls.push_back("didInfo " + std::to_string(index) + " " + std::to_string(info.uncompressedSize));
    }
    using RecordingDelegate::zipArchiveDidUnzipFileAtIndex;
  } delegate;
  auto archive = craftArchive(root() / "one.zip", {{"one.txt", "12345"}});
  // The short form, taking only a delegate.
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(archive.string(), destination().string(), &delegate));
  EXPECT_NE(std::find(delegate.calls.begin(), delegate.calls.end(), "didInfo 0 5"), delegate.calls.end());
  // No path-form call for entry 0 may appear next to the info form.
  for (const auto& call : delegate.calls) EXPECT_NE(call.rfind("did 0", 0), 0u) << call;
}

// Refusing entry 0 makes the run return false, yet the completion receives no error: a cancel is
// not treated as a failure.
TEST_F(ZAZipArchiveReading, ADelegateRefusingTheFirstEntryCancelsWithoutError) {
  auto archive = craftArchive(root() / "one.zip", {{"one.txt", "1"}, {"two.txt", "2"}});
  RecordingDelegate delegate;
  delegate.refuseIndex = 0;
  std::optional<platform::Error> reported;
  bool called = false;
  EXPECT_FALSE(ZAZipArchive::unzipFileAtPath(
      archive.string(), destination().string(), true, true, "", nullptr, &delegate, nullptr,
      [&](const std::optional<std::string>&, bool, const std::optional<platform::Error>& error) {
        called = true;
        reported = error;
      }));
  EXPECT_TRUE(called);
  EXPECT_FALSE(reported.has_value());
  // The refusal is the last delegate event, so nothing is written and no closing progress event
  // follows.
  EXPECT_EQ(delegate.calls.back(), "should 0/2") << "no final progress event after a cancel";
  EXPECT_FALSE(fs::exists(destination() / "one.txt"));
}

// ---- Names, dates, permissions ----

TEST_F(ZAZipArchiveReading, NamesAreMappedIntoTheDestination) {
  // One entry for each naming path: a backslash separator; bytes that decode as nothing and are
  // written as hex (\x01\xFF\x02 then 'x' gives 01FF0278); code page 437 from host 0; an empty
  // name; a Windows-style folder; ./ segments; and Latin-1 bytes from a Unix host, kept as they
  // are.
  auto archive = craftArchive(root() / "names.zip", {
                                                        {"a\\b.txt", "backslash"},
                                                        {"\x01\xFF\x02x", "undecodable"},
                                                        {"R\x82sum\x82.txt", "code page 437", 0100644, 0},
                                                        {"", "nameless"},
                                                        {"win\\folder\\", "", 040755},
                                                        {"./dot/./file.txt", "dots"},
                                                        {"caf\xE9.txt", "bytes made on Unix"},
                                                    });
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(archive.string(), destination().string()));
  EXPECT_EQ(readText(destination() / "a" / "b.txt"), "backslash");
  EXPECT_EQ(readText(destination() / "01FF0278"), "undecodable");
  EXPECT_EQ(readText(destination() / "R\xC3\xA9sum\xC3\xA9.txt"), "code page 437");
  EXPECT_EQ(readText(destination() / "caf\xE9.txt"), "bytes made on Unix");
  // The nameless entry is fourth in the archive and is written under its index, 3.
  EXPECT_EQ(readText(destination() / "3"), "nameless");
  EXPECT_TRUE(fs::is_directory(destination() / "win" / "folder"));
  EXPECT_EQ(readText(destination() / "dot" / "file.txt"), "dots");
}

TEST_F(ZAZipArchiveReading, WithoutOverwriteAnExistingFileStaysButTakesTheArchiveDate) {
  // a.txt carries its own date, 2019-06-07 08:09:10, while b.txt carries none.
  auto archive = craftArchive(
      root() / "a.zip",
      {{"a.txt", "from archive", 0100644, 3, false, {2019, 6, 7, 8, 9, 10}}, {"b.txt", "new", 0100644}});
  // A file already at a.txt before extraction, to be kept while overwrite is off.
  writeText(destination() / "a.txt", "mine");
  platform::Error error;
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(archive.string(), destination().string(), false, "", &error));
  EXPECT_EQ(readText(destination() / "a.txt"), "mine");
  EXPECT_EQ(readText(destination() / "b.txt"), "new");
  // Dates are compared in local time, because zip dates carry no zone.
  EXPECT_EQ(modificationTimeOf(destination() / "a.txt"), localTime(2019, 6, 7, 8, 9, 10));
  // This is the date the test expects for an entry that has no date of its own.
  EXPECT_EQ(modificationTimeOf(destination() / "b.txt"), localTime(2020, 2, 3, 4, 5, 6));

  // With overwrite the archive wins.
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(archive.string(), destination().string(), true, "", &error));
  EXPECT_EQ(readText(destination() / "a.txt"), "from archive");
}

TEST_F(ZAZipArchiveReading, OnlyPermissionBitsOfUnixEntriesAreApplied) {
  // Derived from the process umask, because entries whose stored mode is ignored get the default
  // mode of a new file.
  const unsigned fallback = defaultFileMode();
  // Host 3 marks an entry made on Unix, whose mode is read; host 0 marks one whose mode is
  // ignored.
  struct Case {
    const char* name;
    std::uint32_t mode;
    int host;
    unsigned expected;
  } cases[] = {
      {"readonly", 0100444, 3, 0644},  // owner read and write are added
      {"exec", 0100755, 3, 0755},     {"private", 0100600, 3, 0600},
      {"setuid", 0104755, 3, 0755},  // set-id and sticky bits are never applied
      {"setgid", 0102750, 3, 0750},   {"sticky", 0101777, 3, 0777},
      {"dos", 0100755, 0, fallback},  // not made on Unix: the upper half means nothing
  };
  std::vector<CraftedEntry> entries;
  // Each entry is named after its case and holds that name as its content, so all cases share one
  // archive.
  for (const auto& c : cases) entries.push_back({c.name, c.name, c.mode, c.host});
  auto archive = craftArchive(root() / "modes.zip", entries);
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(archive.string(), destination().string()));
  // For example, 0100444 gives 0644 because owner write is added, 0104755 gives 0755 with
  // set-user-id dropped, and the sticky 01777 gives 0777.
  for (const auto& c : cases) EXPECT_EQ(modeOf(destination() / c.name), c.expected) << c.name;

  // Without preserving attributes nothing is applied.
  platform::Error error;
  // Extracts into a second folder with the first flag cleared; the executable entry then comes out
  // at the umask default.
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(archive.string(), (root() / "plain").string(), false, true, "",
                                            &error, nullptr));
  EXPECT_EQ(modeOf(root() / "plain" / "exec"), fallback);
}

// ---- Nested archives ----

TEST_F(ZAZipArchiveReading, NestedArchivesOpenOnlyWhenAsked) {
  // The inner archive's bytes become the content of an entry whose name ends in upper-case .ZIP,
  // so the nested-archive extension must be matched regardless of case.
  auto inner = craftArchive(root() / "inner.zip", {{"inside.txt", "inside"}});
  auto outer = craftArchive(root() / "outer.zip", {{"sub/Inner.ZIP", readText(inner)}, {"top.txt", "top"}});

  // The short form does not open nested archives.
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(outer.string(), destination().string()));
  EXPECT_TRUE(fs::exists(destination() / "sub" / "Inner.ZIP")) << "written as a file by default";
  EXPECT_FALSE(fs::exists(destination() / "sub" / "inside.txt"));

  const fs::path opened = root() / "opened";
  // The 1 in fifth place asks for nested archives to be opened; the inner archive's entries land
  // in sub/, the folder that held it.
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(outer.string(), opened.string(), true, true, 1, "", nullptr,
                                            nullptr, nullptr, nullptr));
  EXPECT_EQ(readText(opened / "sub" / "inside.txt"), "inside");
  EXPECT_FALSE(fs::exists(opened / "sub" / "Inner.ZIP")) << "the opened archive is removed";
  EXPECT_EQ(readText(opened / "top.txt"), "top");
}

// ---- Damage and failures ----

TEST_F(ZAZipArchiveReading, ADamagedEntryFailsItsChecksum) {
  // bad.txt's content must appear literally in the archive bytes so that find can locate it;
  // upper-casing "checksum" keeps the size but no longer matches the stored CRC-32.
  auto archive = craftArchive(root() / "crc.zip",
                              {{"good.txt", "good"}, {"bad.txt", "hello checksum world", 0100644, 3, true}});
  std::string bytes = readText(archive);
  bytes.replace(bytes.find("checksum"), 8, "CHECKSUM");
  writeText(archive, bytes);
  platform::Error error;
  // Extraction stops with code -3, but good.txt comes earlier in the archive and has already been
  // written.
  EXPECT_FALSE(ZAZipArchive::unzipFileAtPath(archive.string(), destination().string(), true, "", &error));
  EXPECT_EQ(error.domain, ZAZipArchiveErrorDomain);
  EXPECT_EQ(error.code, -3);
  EXPECT_EQ(error.description, "crc check failed for file");
  EXPECT_EQ(readText(destination() / "good.txt"), "good");
  EXPECT_FALSE(fs::exists(destination() / "bad.txt")) << "damaged content is not left behind";
}

TEST_F(ZAZipArchiveReading, ATamperedAESEntryFailsItsAuthentication) {
  // 7-Zip's AES entries carry no CRC; their authentication code must catch any change.
  writeText(source() / "data.txt", std::string(4000, 'd'));
  auto made =
      run("cd " + quoted(source().string()) + " && 7z a -tzip -mx0 -mem=AES256 -ppw ../aes.zip . >/dev/null");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  // A first extraction shows that the untouched archive and password work, so the failure below
  // comes from the flipped bit alone.
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath((root() / "aes.zip").string(), destination().string(), true, "pw",
                                            nullptr));
  std::string bytes = readText(root() / "aes.zip");
  // Flips the lowest bit of a single byte.
  bytes[2000] = static_cast<char>(bytes[2000] ^ 0x01);
  writeText(root() / "aes.zip", bytes);
  platform::Error error;
  EXPECT_FALSE(ZAZipArchive::unzipFileAtPath((root() / "aes.zip").string(), (root() / "tampered").string(),
                                             true, "pw", &error));
  // The tampering is reported under the same code as a CRC mismatch, -3.
  EXPECT_EQ(error.code, -3);
  EXPECT_FALSE(fs::exists(root() / "tampered" / "data.txt"));
  // The password check also reports false for the tampered archive, even with the right password.
  EXPECT_FALSE(ZAZipArchive::isPasswordValidForArchiveAtPath((root() / "aes.zip").string(), "pw", &error));
}

TEST_F(ZAZipArchiveReading, BrokenAndTruncatedArchivesFailWithAnError) {
  // Only two files, so the archive is small and its end record and first central directory header
  // are easy to find.
  makeTree(false);
  auto made = run("cd " + quoted(source().string()) + " && zip -q ../whole.zip Modules.plist Logs/mod_1.log");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::string whole = readText(root() / "whole.zip");
  // The end-of-central-directory signature is searched from the back, since it is the last record;
  // the first central directory header is searched from the front.
  const std::size_t eocd = whole.rfind(std::string("PK\x05\x06", 4));
  const std::size_t directory = whole.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(eocd, std::string::npos);
  ASSERT_NE(directory, std::string::npos);

  // Overwrites bytes at an offset in a copy without changing its length. eocd + 8 is where the end
  // record's two entry counts start, here raised well above the two entries present; directory +
  // 42 is the first central header's local-header offset, here pointed far past the file's end.
  auto patched = [&](std::size_t offset, const std::string& bytes) {
    std::string copy = whole;
    copy.replace(offset, bytes.size(), bytes);
    return copy;
  };
  // Each case is a complete file content written over broken.zip: truncations at several points,
  // two patched header fields, and bytes that are no archive at all.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"ten bytes", whole.substr(0, 10)},
      {"first half", whole.substr(0, whole.size() / 2)},
      {"without the end record", whole.substr(0, eocd)},
      {"last byte missing", whole.substr(0, whole.size() - 1)},
      {"more entries counted than present", patched(eocd + 8, std::string("\x7F\x00\x7F\x00", 4))},
      {"first entry's data far beyond the end", patched(directory + 42, std::string("\x00\x00\x00\x70", 4))},
      {"not an archive at all", std::string(5000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeText(root() / "broken.zip", c.bytes);
    platform::Error error;
    std::optional<platform::Error> completionError;
    // Every case must fail through both channels, the error out-parameter and the completion
    // block.
    EXPECT_FALSE(ZAZipArchive::unzipFileAtPath(
        (root() / "broken.zip").string(), destination().string(), true, true, "", &error, nullptr, nullptr,
        [&](const std::optional<std::string>&, bool, const std::optional<platform::Error>& e) {
          completionError = e;
        }));
    EXPECT_EQ(error.domain, ZAZipArchiveErrorDomain);
    // Failure codes are negative, and which code appears depends on where the damage is found, so
    // only the sign is checked.
    EXPECT_LT(error.code, 0);
    EXPECT_TRUE(completionError.has_value());
    // Checking password protection on a broken file gives false rather than failing.
    EXPECT_FALSE(ZAZipArchive::isFilePasswordProtectedAtPath((root() / "broken.zip").string()));
  }
}

// An empty path or destination gives -6; a missing file, or a folder given in place of the
// archive, gives -1.
TEST_F(ZAZipArchiveReading, ArgumentAndOpeningErrors) {
  struct Case {
    std::string path;
    std::string destination;
    std::int64_t code;
    const char* text;
  } cases[] = {
      {"", "dest", -6, "received invalid argument(s)"},
      {"x.zip", "", -6, "received invalid argument(s)"},
      {"missing.zip", "dest", -1, "failed to open zip file"},
      {".", "dest", -1, "failed to open zip file"},
  };
  for (const auto& c : cases) {
    platform::Error error;
    bool called = false;
    // Starts with a value, so that finding nullopt afterwards proves the completion set it.
    std::optional<std::string> completedPath = "unset";
    EXPECT_FALSE(ZAZipArchive::unzipFileAtPath(
        c.path.empty() ? "" : (root() / c.path).string(),
        c.destination.empty() ? "" : (root() / c.destination).string(), true, true, "", &error, nullptr,
        nullptr, [&](const std::optional<std::string>& path, bool, const std::optional<platform::Error>&) {
          called = true;
          completedPath = path;
        }));
    EXPECT_EQ(error.code, c.code) << c.path;
    EXPECT_EQ(error.description, c.text);
    EXPECT_TRUE(called);
    EXPECT_EQ(completedPath, std::nullopt) << "no archive path before the entries are reached";
  }
  platform::Error error;
  // The password check reports the same opening failure code, -1, for a missing archive.
  EXPECT_FALSE(
      ZAZipArchive::isPasswordValidForArchiveAtPath((root() / "missing.zip").string(), "pw", &error));
  EXPECT_EQ(error.code, -1);
}

TEST_F(ZAZipArchiveReading, AnEntryThatCannotBeWrittenFailsTheRun) {
  // Three entries in order: the second cannot be written and the third must never be reached.
  auto archive =
      craftArchive(root() / "a.zip", {{"first.txt", "1"}, {"blocked.txt", "2"}, {"never.txt", "3"}});
  // A folder with a child at blocked.txt cannot be replaced by a file, so writing that entry
  // fails.
  fs::create_directories(destination() / "blocked.txt" / "keep");
  platform::Error error;
  EXPECT_FALSE(ZAZipArchive::unzipFileAtPath(archive.string(), destination().string(), true, "", &error));
  EXPECT_FALSE(error.description.empty());
  EXPECT_TRUE(fs::is_directory(destination() / "blocked.txt" / "keep"));
  // Extraction stops at the first entry that fails, and later entries are not written.
  EXPECT_FALSE(fs::exists(destination() / "never.txt"));

  // A folder needed for an entry cannot be made where a file stands.
  auto nested = craftArchive(root() / "b.zip", {{"file.txt/inner.txt", "x"}});
  // The only entry needs a folder named file.txt, where a file already stands.
  writeText(root() / "dest2" / "file.txt", "a file");
  EXPECT_FALSE(ZAZipArchive::unzipFileAtPath(nested.string(), (root() / "dest2").string(), true, "", &error));
  EXPECT_EQ(readText(root() / "dest2" / "file.txt"), "a file");
}

TEST_F(ZAZipArchiveReading, AFailedWriteIsReportedAndLeavesTheOldFile) {
  // 1 MiB of seeded pseudo-random bytes, four times the 256 KiB file-size limit set below, and the
  // same on every run.
  std::mt19937 random(3);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  auto archive = craftArchive(root() / "big.zip", {{"big.bin", noise, 0100644, 3, true}});
  writeText(destination() / "big.bin", "old content");

  // Ignoring SIGXFSZ makes a write past the file-size limit fail with an error instead of killing
  // the test process; both the handler and the limit are restored right after the call.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit limited = old;
  // Only the soft limit is lowered, so restoring the saved limits afterwards succeeds.
  limited.rlim_cur = 256 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &limited);
  platform::Error error;
  const bool extracted =
      ZAZipArchive::unzipFileAtPath(archive.string(), destination().string(), true, "", &error);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(extracted);
  // Code -5 with a message about free space; the old content still being in place and only one
  // item being in the folder show that no partial output replaced the old file or was left beside
  // it.
  EXPECT_EQ(error.code, -5);
  EXPECT_EQ(error.description, "Failed to write file (check your free space)");
  EXPECT_EQ(readText(destination() / "big.bin"), "old content");
  EXPECT_EQ(std::distance(fs::directory_iterator(destination()), fs::directory_iterator()), 1)
      << "no partial file is left";
}

TEST_F(ZAZipArchiveReading, ContentIsHeldToTheSizeItsEntryDeclares) {
  // An archive made by Python whose "bomb.bin" (1 MiB) then gets another size in both of its headers.
  struct Case {
    std::string name;
    std::uint32_t declared;
    bool stored;
  };
  // Two deflated cases, one declaring too little and one too much, and a stored case declaring too
  // little; the real content is 1 MiB in each.
  const std::vector<Case> cases = {
      {"declares 10 bytes, inflates to 1 MiB", 10, false},
      {"declares 2 MiB, inflates to 1 MiB", 2u << 20, false},
      {"stored, declares 10 bytes", 10, true},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own archive and output folder, numbered 1 to 3.
    const fs::path archive = root() / ("lying" + std::to_string(++number) + ".zip");
    const fs::path into = root() / ("out" + std::to_string(number));
    // Python's zipfile writes two entries, then the script overwrites bomb.bin's uncompressed-size
    // field with the declared size, in the local header at offset 22 and in the central header at
    // offset 24. The local header is the last PK\x03\x04 before the name's first occurrence, and
    // the central header the last PK\x01\x02 before its final occurrence.
    auto made = python(root(), "with zipfile.ZipFile(" + quoted(archive.string()) +
                                   ", 'w') as z:\n"
                                   "    z.writestr('first.txt', 'ok')\n"
                                   "    z.writestr('bomb.bin', b'a' * (1 << 20), " +
                                   (c.stored ? "zipfile.ZIP_STORED" : "zipfile.ZIP_DEFLATED") +
                                   ")\n"
                                   "d = bytearray(open(" +
                                   quoted(archive.string()) +
                                   ", 'rb').read())\n"
                                   "local = d.rfind(b'PK\\x03\\x04', 0, d.find(b'bomb.bin') + 1)\n"
                                   "central = d.rfind(b'PK\\x01\\x02', 0, d.rfind(b'bomb.bin') + 1)\n"
                                   "struct.pack_into('<I', d, local + 22, " +
                                   std::to_string(c.declared) +
                                   ")\n"
                                   "struct.pack_into('<I', d, central + 24, " +
                                   std::to_string(c.declared) +
                                   ")\n"
                                   "open(" +
                                   quoted(archive.string()) + ", 'wb').write(d)\n");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    platform::Error error;
    EXPECT_FALSE(ZAZipArchive::unzipFileAtPath(archive.string(), into.string(), true, "", &error));
    EXPECT_EQ(error.domain, ZAZipArchiveErrorDomain);
    // Content that is shorter or longer than declared gives the size-mismatch code either way.
    EXPECT_EQ(error.code, ZAZipArchiveErrorCodeSizeMismatch) << error.description;
    EXPECT_EQ(readText(into / "first.txt"), "ok");
    EXPECT_FALSE(fs::exists(into / "bomb.bin")) << "a refused entry leaves no file";
    // Sums every regular file written: at most first.txt's 2 bytes plus the declared size, such as
    // 12 bytes for a 10-byte claim, rather than the full 1 MiB.
    std::uintmax_t written = 0;
    for (const auto& item : fs::recursive_directory_iterator(into)) {
      if (item.is_regular_file()) written += item.file_size();
    }
    EXPECT_LE(written, 2u + c.declared);
  }
}

TEST_F(ZAZipArchiveReading, NamesTooLongForTheFileSystemHaveTheirOwnError) {
  // NAME_MAX is the longest single file name the system accepts; one byte more must fail with its
  // own code, not with the write-failure message about free space.
  const std::string longest(NAME_MAX, 'n');
  const std::string tooLong(NAME_MAX + 1, 'n');
  struct Case {
    std::string name;
    std::string entry;
    bool extracted;
  };
  const std::vector<Case> cases = {
      {"the longest name", longest, true},
      {"a file name one byte too long", tooLong, false},
      {"a folder name too long", tooLong + "/inner.txt", false},
      {"a folder entry too long", "outer/" + tooLong + "/", false},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // before.txt comes first, so each case also shows that earlier entries stay written when a
    // later name is refused.
    const fs::path archive = craftArchive(root() / ("long" + std::to_string(++number) + ".zip"),
                                          {{"before.txt", "before"}, {c.entry, "content"}});
    const fs::path into = root() / ("long-out" + std::to_string(number));
    platform::Error error;
    EXPECT_EQ(ZAZipArchive::unzipFileAtPath(archive.string(), into.string(), true, "", &error), c.extracted);
    EXPECT_EQ(readText(into / "before.txt"), "before");
    if (c.extracted) {
      EXPECT_EQ(readText(into / c.entry), "content");
      continue;
    }
    EXPECT_EQ(error.domain, ZAZipArchiveErrorDomain);
    EXPECT_EQ(error.code, ZAZipArchiveErrorCodeNameTooLong) << error.description;
    EXPECT_NE(error.description.find("too long"), std::string::npos) << error.description;
    EXPECT_EQ(error.description.find("free space"), std::string::npos) << error.description;
  }
}

// ---- Extraction on several threads ----

// Everything about each item that extraction sets: kind, mode, content or link target, and date.
std::map<std::string, std::string> describeTreeWithDates(const fs::path& root) {
  // Appends " @" and the modification time to each item's description, so two trees compare equal
  // only if their dates match too.
  auto tree = describeTree(root);
  for (auto& [relative, description] : tree) {
    description += " @" + std::to_string(modificationTimeOf(root / relative));
  }
  return tree;
}

TEST_F(ZAZipArchiveReading, ExtractingOnThreadsLeavesTheSameTreeAsInOrder) {
  // A backup-like tree: many small files in nested folders, a few large ones, modes, links, hidden
  // files and an empty folder, with dates of their own.
  std::mt19937 random(7);
  // 300 files spread over 7 folders of 3 subfolders each. Every 11th file is hidden, every 50th
  // may reach 2,000,000 bytes while the rest stay under 5000, and every 5th is 0755. For i = 0
  // this gives Folder0/sub0/.file0.txt, large and executable.
  for (int i = 0; i < 300; ++i) {
    const fs::path file = source() / ("Folder" + std::to_string(i % 7)) / ("sub" + std::to_string(i % 3)) /
                          ((i % 11 == 0 ? "." : "") + std::string("file") + std::to_string(i) + ".txt");
    // The content uses only the letters a to d.
    std::string content(static_cast<std::size_t>(random() % (i % 50 == 0 ? 2000000 : 5000)), '\0');
    for (char& c : content) c = static_cast<char>('a' + random() % 4);
    writeText(file, content);
    ::chmod(file.c_str(), i % 5 == 0 ? 0755 : 0644);
    // Seconds are always even because zip dates count in two-second steps; i = 1 gets 2021-02-02
    // 01:01:02.
    setModificationTime(file, localTime(2021, 1 + i % 12, 1 + i % 28, i % 24, i % 60, 2 * (i % 30)));
  }
  // An empty folder survives only as its own entry, so it checks folder entries on threads.
  fs::create_directories(source() / "Empty");
  fs::create_symlink("Folder1/sub1/file1.txt", source() / "link");
  // Folders are dated after all files exist, because adding a file changes its folder's time;
  // links are skipped so that no date is set through one.
  for (const auto& item : fs::recursive_directory_iterator(source())) {
    if (item.is_directory() && !item.is_symlink())
      setModificationTime(item.path(), localTime(2019, 5, 6, 7, 8, 10));
  }
  auto made = run("cd " + quoted(source().string()) + " && zip -q -r -y ../tree.zip .");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::string archive = (root() / "tree.zip").string();

  // The single-thread extraction is the reference, and without dates it must equal the source
  // before any thread count is compared with it.
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(archive, (root() / "in-order").string()));
  const auto inOrder = describeTreeWithDates(root() / "in-order");
  ASSERT_EQ(describeTree(root() / "in-order"), describeTree(source()));
  // Each thread count must reproduce the reference exactly, dates included; a count of 1 still
  // goes through the threaded path.
  for (unsigned threads : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(threads);
    const fs::path into = root() / ("threads-" + std::to_string(threads));
    platform::Error error;
    ASSERT_TRUE(
        ZAZipArchive::unzipFileAtPathOnThreads(archive, into.string(), true, true, "", &error, threads))
        << error.description;
    EXPECT_EQ(describeTreeWithDates(into), inOrder);
  }
}

// Sets the hook that extraction on threads calls before each entry it hands to a thread, for the
// length of a test.
class ThreadedEntryHook {
 public:
  // Installs the hook for this object's lifetime, and the destructor clears it with nullptr so
  // later tests run without it; copying is deleted so that only one object clears it.
  explicit ThreadedEntryHook(std::function<void(std::uint64_t)> hook) {
    ZAZipArchive::_setThreadedEntryHookForTesting(std::move(hook));
  }
  ~ThreadedEntryHook() { ZAZipArchive::_setThreadedEntryHookForTesting(nullptr); }
  ThreadedEntryHook(const ThreadedEntryHook&) = delete;
  ThreadedEntryHook& operator=(const ThreadedEntryHook&) = delete;
};

TEST_F(ZAZipArchiveReading, EntriesThatMeetAreExtractedInArchiveOrderOnThreads) {
  // The same name twice, the later one winning. Were the two copies shared out among the threads,
  // the large first copy, started first, would be finished after the small second one: the hook
  // makes sure of it, holding that copy back until the second one is in place.
  std::vector<CraftedEntry> others;
  for (int i = 0; i < 20; ++i) others.push_back({"other" + std::to_string(i) + ".txt", std::to_string(i)});
  // Entry 0 is a 20,000,000-byte twice.txt, followed by 20 small files and a second twice.txt
  // holding "second", 22 entries in all.
  std::vector<CraftedEntry> entries = {{"twice.txt", std::string(20000000, 'f'), 0100644, 3, true}};
  entries.insert(entries.end(), others.begin(), others.end());
  entries.push_back({"twice.txt", "second"});
  auto archive = craftArchive(root() / "twice.zip", entries);
  const fs::path into = root() / "out";
  // Counts hook calls, that is, entries handed to threads.
  std::atomic<int> handedOut{0};
  std::atomic<bool> extractingTwice{false};
  std::atomic<bool> firstCopyHeldBack{false};
  // On entry 0 of the duplicate archive, the hook waits up to 10 seconds until twice.txt already
  // reads "second", which would let a shared-out first copy overwrite the second; during the first
  // run extractingTwice is false, so the hook only counts.
  ThreadedEntryHook hook([&](std::uint64_t index) {
    ++handedOut;
    if (index != 0 || !extractingTwice) return;
    firstCopyHeldBack = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readText(into / "twice.txt") != "second" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  });

  // Entries that do not meet are shared out among the threads, each once: the hook is in play.
  auto apart = craftArchive(root() / "apart.zip", others);
  // No names repeat in this archive, so all 20 entries must pass through the hook.
  platform::Error error;
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPathOnThreads(apart.string(), (root() / "apart").string(), true, true,
                                                     "", &error, 4))
      << error.description;
  EXPECT_EQ(handedOut.load(), 20);

  handedOut = 0;
  extractingTwice = true;
  // The count of 4 is repeated three times to give timing several chances, and 1 thread is run as
  // well.
  for (unsigned threads : {1u, 4u, 4u, 4u}) {
    SCOPED_TRACE(threads);
    fs::remove_all(into);
    ASSERT_TRUE(ZAZipArchive::unzipFileAtPathOnThreads(archive.string(), into.string(), true, true, "",
                                                       &error, threads))
        << error.description;
    const std::string twice = readText(into / "twice.txt");
    EXPECT_TRUE(twice == "second") << "the first copy's " << twice.size() << " bytes replaced the second";
    EXPECT_EQ(readText(into / "other19.txt"), "19");
  }
  // A handedOut count of zero means that no entry of this archive went through the hook at all.
  EXPECT_EQ(handedOut.load(), 0) << "entries that meet were shared out among the threads";
  EXPECT_FALSE(firstCopyHeldBack.load());
}

// ---- Symbolic links ----

// A link left out because it leads outside the destination is told to the caller, by entry name and
// target, for a line that names it where the caller restores it (the destination may be a staging
// folder), and adds no line of its own and no false failure: nothing was made at its path, so nothing
// there is dated afterwards. On one thread and on several.
TEST_F(ZAZipArchiveReading, ALinkLeftOutIsToldToTheCallerWithoutFalseFailures) {
  // Mod/out climbs two levels from Mod and leaves the destination, so it is left out; Mod/in
  // points at a.txt beside it and is made.
  auto archive = craftArchive(root() / "links.zip", {
                                                        {"Mod/", "", 040755},
                                                        {"Mod/a.txt", "a"},
                                                        {"Mod/out", "../../outside/secret", 0120777},
                                                        {"Mod/in", "a.txt", 0120777},
                                                        {"Mod/sub/b.txt", "b"},
                                                    });
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    fs::remove_all(destination());
    // Captures log lines during the run; the test expects none.
    qvtesting::LogCapture log;
    // The callback may run on several threads, so the list is guarded.
    std::mutex toldMutex;
    std::vector<std::pair<std::string, std::string>> told;
    platform::Error error;
    ASSERT_TRUE(ZAZipArchive::unzipFileAtPathOnThreads(
        archive.string(), destination().string(), true, true, "", &error, threads,
        [&](const std::string& entry, const std::string& target) {
          std::lock_guard lock(toldMutex);
          told.emplace_back(entry, target);
        }))
        << error.description;
    // symlink_status does not follow links, so this shows that nothing at all exists at Mod/out,
    // not even a dangling link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination() / "Mod" / "out")));
    EXPECT_EQ(readText(destination() / "Mod" / "in"), "a");
    EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{"Mod/out", "../../outside/secret"}}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  }
}

TEST_F(ZAZipArchiveReading, SymbolicLinksAreRecreatedAndReplaced) {
  // sub/up points up to target.txt and same points at it directly, both as 0120777 link entries.
  auto archive = craftArchive(root() / "links.zip", {
                                                        {"target.txt", "target"},
                                                        {"sub/up", "../target.txt", 0120777},
                                                        {"same", "target.txt", 0120777},
                                                    });
  // An existing file or link at the path of a link or file entry is replaced, not written through.
  writeText(root() / "outside.txt", "outside");
  fs::create_directories(destination());
  // target.txt starts as a link to a file outside the destination; writing through it would change
  // outside.txt.
  fs::create_symlink(root() / "outside.txt", destination() / "target.txt");
  writeText(destination() / "same", "a file in the way");
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(archive.string(), destination().string()));
  // outside.txt is unchanged and target.txt is now a regular file, so the link was replaced rather
  // than followed.
  EXPECT_EQ(readText(root() / "outside.txt"), "outside");
  EXPECT_FALSE(fs::is_symlink(destination() / "target.txt"));
  EXPECT_EQ(readText(destination() / "target.txt"), "target");
  // The link's stored target text is kept as written and resolves from sub/ back to target.txt.
  EXPECT_EQ(fs::read_symlink(destination() / "sub" / "up"), "../target.txt");
  EXPECT_EQ(readText(destination() / "sub" / "up"), "target");
  EXPECT_EQ(fs::read_symlink(destination() / "same"), "target.txt");

  // Without overwrite, an existing link stays as it is.
  auto other = craftArchive(root() / "other.zip", {{"same", "elsewhere.txt", 0120777}});
  platform::Error error;
  ASSERT_TRUE(ZAZipArchive::unzipFileAtPath(other.string(), destination().string(), false, "", &error));
  EXPECT_EQ(fs::read_symlink(destination() / "same"), "target.txt");
}

// ---- Archives built to escape the destination ----

TEST_F(ZAZipArchiveReading, ArchivesThatWouldWriteOutsideTheDestinationAreRefused) {
  // The absolute name points one level above the destination, into the sandbox root.
  const std::string escaped = (root() / "escaped.txt").string();
  const fs::path outside = root() / "outside";
  // Every archive starts with a harmless entry, so that extraction on threads has more than one.
  struct Case {
    // Each case lists the entries after the harmless one and the code expected: -7 for names that
    // leave the destination, -9 for links whose target would, and -8 for writing through a link
    // already extracted.
    const char* what;
    std::vector<CraftedEntry> entries;
    std::int64_t code;
  } cases[] = {
      {"absolute name", {{escaped, "x"}}, -7},
      {"parent segment", {{"../escaped.txt", "x"}}, -7},
      {"parent segments after a folder", {{"sub/../../escaped.txt", "x"}}, -7},
      {"parent segment with backslashes", {{"..\\escaped.txt", "x"}}, -7},
      {"parent segments with backslashes", {{"sub\\..\\..\\escaped.txt", "x"}}, -7},
      {"parent segment hidden behind a NUL", {{std::string("ok.txt\0/../../escaped.txt", 25), "x"}}, -7},
      {"NUL in the name", {{std::string("esc\0aped.txt", 12), "x"}}, -7},
      {"link to an absolute path", {{"lnk", outside.string(), 0120777}, {"lnk/escaped.txt", "x"}}, -9},
      {"link that climbs out", {{"lnk", "../outside", 0120777}, {"lnk/escaped.txt", "x"}}, -9},
      {"link deep inside that climbs out", {{"a/b/lnk", "../../../outside", 0120777}}, -9},
      {"link that climbs after descending", {{"sub/lnk", "x/../..", 0120777}}, -9},
      {"link with an overlong target", {{"lnk", std::string(5000, 'a'), 0120777}}, -9},
      {"file written through a link inside",
       {{"inside/", "", 040755}, {"lnk", "inside", 0120777}, {"lnk/escaped.txt", "x"}},
       -8},
      {"folder made through a link inside",
       {{"inside/", "", 040755}, {"lnk", "inside", 0120777}, {"lnk/sub/", "", 040755}},
       -8},
  };
  // The NUL cases give explicit lengths, 25 and 12, so the bytes after the zero byte stay part of
  // the name.
  for (const auto& c : cases) {
    auto entries = c.entries;
    entries.insert(entries.begin(), CraftedEntry{"harmless.txt", "harmless"});
    auto archive = craftArchive(root() / "evil.zip", entries);
    // 0 stands for the full unzipFileAtPath form, while 1 and 4 use the threaded entry point.
    for (unsigned threads : {0u, 1u, 4u}) {
      SCOPED_TRACE(std::string(c.what) + (threads == 0 ? ", full form" : ", on threads: ") +
                   (threads == 0 ? "" : std::to_string(threads)));
      fs::remove_all(destination());
      // outside is rebuilt with one file for each run, so any write through a link shows up as a
      // change in its tree.
      fs::remove_all(outside);
      fs::create_directories(outside);
      writeText(outside / "keep.txt", "keep");
      platform::Error error;
      EXPECT_FALSE(
          threads == 0
              ? ZAZipArchive::unzipFileAtPath(archive.string(), destination().string(), true, "", &error)
              : ZAZipArchive::unzipFileAtPathOnThreads(archive.string(), destination().string(), true, true,
                                                       "", &error, threads));
      EXPECT_EQ(error.domain, ZAZipArchiveErrorDomain) << error.description;
      EXPECT_EQ(error.code, c.code) << error.description;
      EXPECT_FALSE(fs::exists(escaped));
      // Only keep.txt may remain in outside, with mode 0644 and its content.
      EXPECT_EQ(describeTree(outside), (std::map<std::string, std::string>{{"keep.txt", "f 0644 keep"}}));
      EXPECT_FALSE(fs::exists(destination() / "inside" / "escaped.txt"));
      EXPECT_FALSE(fs::exists(destination() / "inside" / "sub"));
      // esc is the part of the NUL name before the zero byte, and it must not appear either.
      EXPECT_FALSE(fs::exists(destination() / "esc"));
      // On several threads every name is checked before anything is written.
      if (threads > 1 && c.code == ZAZipArchiveErrorCodeUnsafeEntryName) {
        EXPECT_FALSE(fs::exists(destination() / "harmless.txt"));
      }
    }
  }
}

namespace {

// How much the peak memory of a fresh process grows while it extracts `archive` on `threads`
// threads. The extraction runs in a child, whose peak starts at what it holds when it is made, with
// a ceiling on its address space (but under AddressSanitizer, which reserves its own): a runaway
// extraction ends there instead of taking the machine's memory.
struct MeasuredExtraction {
  bool finished = false;  // the child ran to its end (did not run out of memory or crash)
  bool extracted = false;
  // Peak resident growth, counted in KiB as ru_maxrss reports it on Linux.
  long peakGrowthKiB = 0;
};

// Forks; the child sets its address-space ceiling, extracts, and writes two longs into the pipe:
// whether extraction succeeded, and its ru_maxrss growth. The parent reads them and then reaps the
// child; finished is true only if both longs arrived and the child exited with 0, so a crash or an
// out-of-memory end counts as unfinished.
MeasuredExtraction extractInAChild(const fs::path& archive, const fs::path& into, unsigned threads) {
  int channel[2];
  // If the pipe cannot be made, every field stays false or zero.
  if (::pipe(channel) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
#if !defined(__SANITIZE_ADDRESS__)
    rlimit ceiling{};
    // The first field of /proc/self/statm is the process's total size in pages.
    const long pages = [] {
      std::ifstream statm("/proc/self/statm");
      long size = 0;
      statm >> size;
      return size;
    }();
    // The ceiling is the current size in bytes plus 1 GiB (1 << 30), used as both the soft and the
    // hard limit.
    ceiling.rlim_cur = ceiling.rlim_max = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (1l << 30);
    ::setrlimit(RLIMIT_AS, &ceiling);
#endif
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    platform::Error error;
    const bool extracted = ZAZipArchive::unzipFileAtPathOnThreads(archive.string(), into.string(), true, true,
                                                                  "", &error, threads);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Growth is ru_maxrss after minus ru_maxrss before, because the forked child starts with the
    // parent's footprint.
    const long report[2] = {extracted ? 1l : 0l, after.ru_maxrss - before.ru_maxrss};
    // _exit skips atexit handlers and the test framework's teardown in the child; the exit status
    // tells the parent whether the whole report was written.
    const bool written = ::write(channel[1], report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::_exit(written ? 0 : 1);
  }
  ::close(channel[1]);
  MeasuredExtraction measured;
  long report[2] = {0, 0};
  // If fork failed (child < 0), nothing is read and the report stays zero; otherwise the read
  // waits until the child writes or exits, since the parent has closed its own write end.
  const bool read =
      child > 0 && ::read(channel[0], report, sizeof report) == static_cast<ssize_t>(sizeof report);
  ::close(channel[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  measured.finished = read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  measured.extracted = report[0] == 1;
  measured.peakGrowthKiB = report[1];
  return measured;
}

}  // namespace

TEST_F(ZAZipArchiveReading, ANameOfTensOfThousandsOfPartsIsExtractedOnThreadsInBoundedMemory) {
  // "Logs/0/a/a/…/x": 30,000 parts in a name just under the longest an archive holds.
  std::string deep = "Logs/0";
  // "Logs/0", then 29,997 times "/a", then "/x": 30,000 parts and 6 + 59,994 + 2 = 60,002 bytes.
  for (int i = 0; i < 29997; ++i) deep += "/a";
  deep += "/x";
  ASSERT_LE(deep.size(), ZAZipArchive::kMaximumEntryNameBytes);
  auto archive = craftArchive(root() / "deep.zip", {{"Modules.plist", "<plist/>"}, {deep, "bottom"}});
  const fs::path into = root() / "deep-out";
  // Runs in a child with four threads, so a runaway allocation ends the child instead of the test.
  const MeasuredExtraction measured = extractInAChild(archive, into, 4);
  ASSERT_TRUE(measured.finished) << "the extraction did not end within its address space";
  EXPECT_TRUE(measured.extracted);
  // Peak growth must stay under 64 MiB.
  EXPECT_LT(measured.peakGrowthKiB, 64 * 1024);
  // The file is read and the tree removed through the deep-tree helpers rather than through
  // readText.
  EXPECT_EQ(qvtesting::readDeepFile(into, deep), "bottom");
  EXPECT_EQ(readText(into / "Modules.plist"), "<plist/>");
  EXPECT_TRUE(qvtesting::removeDeepTree(into));
}

TEST_F(ZAZipArchiveReading, ALinkAlreadyInTheDestinationIsNotWalkedThrough) {
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  fs::create_directories(destination());
  // pre is a link, made before extraction, to a folder outside the destination.
  fs::create_symlink(outside, destination() / "pre");
  auto archive = craftArchive(root() / "a.zip", {{"pre/escaped.txt", "x"}});
  platform::Error error;
  EXPECT_FALSE(ZAZipArchive::unzipFileAtPath(archive.string(), destination().string(), true, "", &error));
  // Refused with -8, the same code used for writing through a link the archive itself made, and
  // nothing reaches outside.
  EXPECT_EQ(error.code, -8);
  EXPECT_TRUE(fs::is_empty(outside));
}
