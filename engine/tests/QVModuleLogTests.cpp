#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "engine/QVModuleLog.h"
#include "platform/BackgroundFileWriter.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Utf8.h"
#include "testing/FileWriteCounter.h"
#include "testing/Growth.h"
#include "testing/Sandbox.h"
#include "testing/ScopedFileSizeLimit.h"
#include "testing/TreePaths.h"

namespace {

namespace fs = std::filesystem;
using LineType = QVModuleLogLineType;

class QVModuleLogTest : public qvtesting::SandboxTest {
 protected:
  fs::path logsFolder() const { return root() / "data" / "com.quorvane.dashboard" / "Logs"; }

  // Runs the queue until the log's pending save is written, then past one more save delay, so that a
  // second, unwanted write would have happened by then. A save is handed to the file writer's thread:
  // each wait ends when that thread has written what it was handed, however long it had to wait for
  // a processor.
  void settle(const QVModuleLog& log) {
    ASSERT_TRUE(runUntil([&] { return !log.hasPendingSave(); }));
    ASSERT_TRUE(QVModuleLog::fileWriter()->waitUntilIdle(platform::Seconds(60)));
    bool passed = false;
    auto marker = mainQueue().postAfter(platform::Seconds(0.25), [&] { passed = true; });
    ASSERT_TRUE(runUntil([&] { return passed; }));
    ASSERT_TRUE(runUntil([&] { return !log.hasPendingSave(); }));
    ASSERT_TRUE(QVModuleLog::fileWriter()->waitUntilIdle(platform::Seconds(60)));
  }

  static std::vector<std::string> fileLines(const fs::path& path) {
    auto text = platform::files::readTextFile(path);
    if (!text) return {};
    auto pieces = platform::json::splitByNewlines(*text);
    if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    return pieces;
  }

  static std::string storedLines(int count, int first = 1) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
      text += R"({"date":)" + std::to_string(1700000000 + i) + R"(.25,"type":0,"log":"line )" +
              std::to_string(i) + "\"}\n";
    }
    return text;
  }
};

TEST_F(QVModuleLogTest, FilePathAndUnsafeNames) {
  EXPECT_EQ(QVModuleLog::logFilePath("com.example.weather", "A1B2"),
            logsFolder() / "com.example.weather_A1B2.log");
  EXPECT_TRUE(fs::is_directory(logsFolder()));
  EXPECT_EQ(QVModuleLog::logFilePath("com.example.weather", ""), logsFolder() / "com.example.weather_.log");
  for (auto [bundleID, uid] :
       std::initializer_list<std::pair<std::string, std::string>>{{"../escape", "u"},
                                                                  {"a/b", "u"},
                                                                  {".hidden", "u"},
                                                                  {std::string("a\0b", 3), "u"},
                                                                  {"ok", "x/y"},
                                                                  {"ok", std::string("x\0", 2)}}) {
    EXPECT_TRUE(QVModuleLog::logFilePath(bundleID, uid).empty()) << bundleID << " " << uid;
  }
  // A log whose name is unsafe still works, in memory only.
  auto log = QVModuleLog::logForModule("../../outside", "uid");
  log->addLogLine(QVModuleLogLine::systemLogWithString("kept in memory"));
  settle(*log);
  EXPECT_EQ(log->logLines().size(), 1u);
  EXPECT_FALSE(fs::exists(root() / "data" / "outside_uid.log"));
}

TEST_F(QVModuleLogTest, NoUidIsLogged) {
  qvtesting::LogCapture capture;
  auto log = QVModuleLog::logForModule("com.example.weather", "");
  EXPECT_TRUE(capture.contains("No uid"));
  EXPECT_EQ(log->path(), logsFolder() / "com.example.weather_.log");
}

TEST_F(QVModuleLogTest, BurstKeepsTheNewest999AndSavesOnce) {
  auto log = QVModuleLog::logForModule("com.example.burst", "U1");
  // A save appends to the log file or renames a new one onto it: count both.
  qvtesting::FileWriteCounter writes(log->path().parent_path(), log->path().filename().string());
  for (int i = 1; i <= 1500; ++i)
    log->addLogLine(QVModuleLogLine::systemLogWithString("line " + std::to_string(i)));
  auto lines = log->logLines();
  ASSERT_EQ(lines.size(), 999u);
  EXPECT_EQ(lines.front()->logString(), "line 502");
  EXPECT_EQ(lines.back()->logString(), "line 1500");
  EXPECT_EQ(writes.count(), 0);  // nothing is written before the delay

  settle(*log);
  EXPECT_EQ(writes.count(), 1);
  auto stored = fileLines(log->path());
  ASSERT_EQ(stored.size(), 999u);
  EXPECT_EQ(platform::json::parse(stored.back()).value()["log"], "line 1500");

  // A second burst, ten lines, is a second write, appended: the file keeps the ten lines the log
  // dropped until it is trimmed.
  for (int i = 0; i < 10; ++i) log->addLogLine(QVModuleLogLine::warningLogWithString("again"));
  settle(*log);
  EXPECT_EQ(writes.count(), 2);
  EXPECT_EQ(fileLines(log->path()).size(), 1009u);

  // The file reads back as the lines the log holds, without the ten it dropped.
  auto reloaded = QVModuleLog::logForModule("com.example.burst", "U1");
  auto again = reloaded->logLines();
  auto current = log->logLines();
  ASSERT_EQ(again.size(), 999u);
  EXPECT_EQ(again.front()->logString(), "line 512");
  for (std::size_t i = 0; i < current.size(); ++i) {
    EXPECT_EQ(again[i]->logString(), current[i]->logString());
    EXPECT_EQ(again[i]->type(), current[i]->type());
    EXPECT_EQ(again[i]->date(), current[i]->date());
  }
}

// A log that is saved again and again and loaded again between sessions (the program restarted) holds
// the newest 999 lines, as a log written whole each time would, however many restarts there are;
// and its saves stay appends: what it writes in all, rewrites included, is about twice what it adds.
TEST_F(QVModuleLogTest, RestartsKeepTheNewest999AndSavesStayAppends) {
  constexpr int kLines = 4000;
  struct Case {
    int restarts;
    int linesPerSave;
  };
  for (const int restarts : {0, 1, 5, 20}) {
    for (const int linesPerSave : {1, 30}) {
      const Case c{restarts, linesPerSave};
      SCOPED_TRACE(std::to_string(c.restarts) + " restarts, " + std::to_string(c.linesPerSave) +
                   " lines per save");
      const fs::path path =
          root() / ("restarts-" + std::to_string(c.restarts) + "-" + std::to_string(c.linesPerSave) + ".log");
      std::deque<std::string> newest;  // what a log written whole each time holds
      std::uint64_t added = 0;         // bytes of the lines added, as stored
      std::uint64_t written = 0;       // bytes the logs wrote
      int saves = 0;
      const int savesInAll = kLines / c.linesPerSave;
      const int savesPerSession = savesInAll / (c.restarts + 1);
      int next = 0;
      for (int session = 0; session <= c.restarts; ++session) {
        auto log = QVModuleLog::logWithPath(path);
        const auto held = log->logLines();
        EXPECT_LE(held.size(), QVModuleLog::kMaximumLines) << "session " << session;
        EXPECT_TRUE(
            std::equal(held.begin(), held.end(), newest.begin(), newest.end(),
                       [](const auto& line, const std::string& text) { return line->logString() == text; }))
            << "session " << session << " holds " << held.size() << " lines, not the newest "
            << newest.size();
        const int sessionSaves = session == c.restarts ? savesInAll - saves : savesPerSession;
        for (int save = 0; save < sessionSaves; ++save, ++saves) {
          for (int i = 0; i < c.linesPerSave; ++i) {
            auto line = QVModuleLogLine::systemLogWithString("line " + std::to_string(next++));
            added += line->jsonString().size() + 1;
            newest.push_back(*line->logString());
            if (newest.size() > QVModuleLog::kMaximumLines) newest.pop_front();
            log->addLogLine(line);
          }
          log->actuallySave();
        }
        written += log->bytesWritten();
      }
      const auto last = QVModuleLog::logWithPath(path)->logLines();
      EXPECT_EQ(last.size(), QVModuleLog::kMaximumLines);
      EXPECT_EQ(last.back()->logString(), newest.back());
      EXPECT_LE(fileLines(path).size(), QVModuleLog::kMaximumFileLines);
      EXPECT_LE(written, 2 * added) << "written " << written << " bytes for " << added << " added";
      std::printf(
          "%2d restarts, %2d lines per save: %zu lines held; %.0f bytes written per save for %.0f added "
          "(%.2f times)\n",
          c.restarts, c.linesPerSave, last.size(), double(written) / saves, double(added) / saves,
          double(written) / double(added));
    }
  }
}

// The log appends only to a file that is its own: a link in its place, symbolic or hard, is replaced
// by a file of the log's lines, and the file it leads to is left as it was.
TEST_F(QVModuleLogTest, AFileThatIsNotTheLogsOwnIsReplacedNotWrittenThrough) {
  struct Case {
    const char* name;
    void (*link)(const fs::path& target, const fs::path& at);
  } cases[] = {
      {"symbolic link", [](const fs::path& target, const fs::path& at) { fs::create_symlink(target, at); }},
      {"hard link", [](const fs::path& target, const fs::path& at) { fs::create_hard_link(target, at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root() / (std::string(c.name) + ".log");
    const fs::path other = writeFile(std::string(c.name) + ".other", "someone else's file\n");
    auto log = QVModuleLog::logWithPath(path);
    log->addLogLine(QVModuleLogLine::systemLogWithString("first"));
    log->actuallySave();
    ASSERT_EQ(fileLines(path).size(), 1u);
    // The file is swapped for a link to the other one while the log runs: the next save appends.
    fs::remove(path);
    c.link(other, path);
    log->addLogLine(QVModuleLogLine::systemLogWithString("second"));
    log->actuallySave();
    EXPECT_EQ(platform::files::readTextFile(other), "someone else's file\n");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(fs::hard_link_count(path), 1u);
    const auto lines = QVModuleLog::logWithPath(path)->logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.back()->logString(), "second");
  }
}

// A file whose last write was cut short (a full disk, a kill, a power loss) loses only its torn line:
// the next line the log appends starts a line of its own.
TEST_F(QVModuleLogTest, ATornLastLineIsAllThatIsLost) {
  struct Case {
    const char* name;
    std::string tail;  // what follows the last whole line of the file
    bool empty;        // the file is cut to nothing
  } cases[] = {
      {"ends with a line feed", "", false},
      {"cut inside a line", R"({"date":1700000009.5,"type":0,"log":"xxxx)", false},
      {"cut right after the brace", "{", false},
      {"a lone carriage return", "\r", false},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root() / (std::string(c.name) + ".log");
    {
      auto log = QVModuleLog::logWithPath(path);
      for (int i = 0; i < 3; ++i)
        log->addLogLine(QVModuleLogLine::systemLogWithString("before " + std::to_string(i)));
    }
    if (c.empty) {
      fs::resize_file(path, 0);
    } else {
      std::ofstream(path, std::ios::app | std::ios::binary) << c.tail;
    }
    {
      auto log = QVModuleLog::logWithPath(path);
      log->addLogLine(QVModuleLogLine::systemLogWithString("after"));
      log->actuallySave();
    }
    const auto lines = QVModuleLog::logWithPath(path)->logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()->logString(), "after");
    EXPECT_EQ(lines.size(), c.empty ? 1u : 4u);
    int unparsed = 0;
    for (const auto& piece : fileLines(path)) {
      if (!piece.empty() && !platform::json::parse(piece)) ++unparsed;
    }
    EXPECT_EQ(unparsed, c.tail.empty() || c.tail == "\r" ? 0 : 1);
  }
}

// Long lines are kept cut, marked, and never inside a character; a log fed them run after run is
// appended to and trimmed, so that its file stays within what is read back of it.
TEST_F(QVModuleLogTest, LongLinesAreCutAndTheFileStaysWithinWhatIsReadBack) {
  struct Case {
    const char* name;
    std::string text;
    int maximumRewrites;  // of the file, over the five runs
  } cases[] = {
      {"plain", std::string(64 << 10, 'x'), 1},
      {"two-byte characters",
       [] {
         std::string text;
         for (int i = 0; i < (32 << 10); ++i) text += "\xC3\xA9";
         return "x" + text;
       }(),
       1},
      // Stored six times as long ("\u0001" for each byte): each run brings more than the log keeps.
      {"control characters", std::string(64 << 10, '\x01'), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = QVModuleLog::logWithPath(root() / (std::string(c.name) + ".log"));
    qvtesting::FileWriteCounter replaced(root(), log->path().filename().string(), IN_MOVED_TO);
    // Runs of 600 lines, each written before the next run starts.
    for (int run = 0; run < 5; ++run) {
      for (int i = 0; i < 600; ++i)
        log->addLogLine(
            QVModuleLogLine::errorLogWithString(std::to_string(run) + "/" + std::to_string(i) + c.text));
      settle(*log);
      ASSERT_TRUE(QVModuleLog::fileWriter()->waitUntilIdle(platform::Seconds(30)));
      EXPECT_LE(fs::file_size(log->path()), QVModuleLog::kMaximumFileBytes);
      EXPECT_LE(fileLines(log->path()).size(), QVModuleLog::kMaximumFileLines);
    }
    // Appended to, and trimmed now and then, not written anew each time.
    EXPECT_GE(replaced.count(), 1);
    EXPECT_LE(replaced.count(), c.maximumRewrites);

    const auto lines = log->logLines();
    ASSERT_FALSE(lines.empty());
    std::uint64_t stored = 0;
    for (const auto& line : lines) {
      const std::string& text = line->logString().value();
      EXPECT_TRUE(platform::utf8::isValid(text));
      EXPECT_LE(text.size(), QVModuleLogLine::kMaximumKeptLineBytes);
      stored += line->jsonString().size() + 1;
    }
    EXPECT_LE(stored, QVModuleLog::kMaximumKeptBytes);
    const std::string last = "4/599" + c.text;
    EXPECT_EQ(lines.back()->logString(), last.substr(0, lines.back()->logString()->find("\u2026")) +
                                             "\u2026 [cut from " + std::to_string(last.size()) + " bytes]");
    // The file reads back ending with the same lines.
    auto reloaded = QVModuleLog::logWithPath(log->path())->logLines();
    ASSERT_GE(reloaded.size(), lines.size());
    EXPECT_EQ(reloaded.back()->logString(), lines.back()->logString());
    EXPECT_EQ(reloaded[reloaded.size() - lines.size()]->logString(), lines.front()->logString());
  }
}

// A file without the count of lines the log holds (as logs of older builds and other programs leave
// it) loads its newest 999 lines, and is cut to the lines the log holds once, at its first write;
// from then on the log appends to it.
TEST_F(QVModuleLogTest, AFileWithoutTheCountLoadsItsNewest999AndIsCutOnce) {
  writeFile(logsFolder() / "com.example.long_U.log", storedLines(1500));
  qvtesting::FileWriteCounter replaced(logsFolder(), "com.example.long_U.log", IN_MOVED_TO);
  auto log = QVModuleLog::logForModule("com.example.long", "U");
  ASSERT_EQ(log->logLines().size(), QVModuleLog::kMaximumLines);
  EXPECT_EQ(log->logLines().front()->logString(), "line 502");
  EXPECT_EQ(log->logLines().front()->date().timeIntervalSince1970(), 1700000502.25);
  log->addLogLine(QVModuleLogLine::systemLogWithString("new"));
  auto lines = log->logLines();
  ASSERT_EQ(lines.size(), QVModuleLog::kMaximumLines);
  EXPECT_EQ(lines.front()->logString(), "line 503");
  EXPECT_EQ(lines.back()->logString(), "new");
  settle(*log);
  EXPECT_EQ(replaced.count(), 1);
  EXPECT_EQ(fileLines(log->path()).size(), QVModuleLog::kMaximumLines);
  // Loaded again after its saves, it holds those same lines, and appends from then on.
  for (int i = 0; i < 20; ++i)
    log->addLogLine(QVModuleLogLine::systemLogWithString("more " + std::to_string(i)));
  log->actuallySave();
  auto again = QVModuleLog::logForModule("com.example.long", "U")->logLines();
  ASSERT_EQ(again.size(), QVModuleLog::kMaximumLines);
  EXPECT_EQ(again.front()->logString(), "line 523");
  EXPECT_EQ(again.back()->logString(), "more 19");
  EXPECT_EQ(replaced.count(), 1);
  EXPECT_EQ(fileLines(log->path()).size(), QVModuleLog::kMaximumLines + 20);
}

// A module's log under a long stored bundle id: the file's name ("<id>_<uid>.log") fits in the 255
// bytes a file system takes up to an id of 214 bytes, and such a log is written like any other (a file
// without the count, as an earlier build left it, is cut once to the lines the log holds, and takes
// the new ones); the temporary file of that cut, 42 bytes longer when named after the log, does without
// its name. Past that, the log is kept in memory only, and says so once.
TEST_F(QVModuleLogTest, ALogUnderALongIdIsWrittenWhereverItsNameFits) {
  const std::string uid = "6E0F1B6C-8F0A-4C4B-9C55-6A3E0D2B7F11";
  for (const std::size_t idLength : {150, 173, 214, 240}) {
    SCOPED_TRACE(idLength);
    const std::string bundleID = "com.example." + std::string(idLength - 12, 'x');
    const std::string name = bundleID + "_" + uid + ".log";
    const bool fits = name.size() <= 255;
    fs::remove_all(logsFolder());
    if (fits) writeFile(logsFolder() / name, storedLines(2000));
    qvtesting::LogCapture capture;
    auto log = QVModuleLog::logForModule(bundleID, uid);
    log->addLogLine(QVModuleLogLine::systemLogWithString("new"));
    settle(*log);
    ASSERT_EQ(log->logLines().size(), fits ? QVModuleLog::kMaximumLines : 1u);
    EXPECT_EQ(log->logLines().back()->logString(), "new");
    for (const auto& line : capture.lines())
      EXPECT_EQ(line.find("Could not write"), std::string::npos) << line;
    if (!fits) {
      EXPECT_TRUE(log->path().empty());
      EXPECT_TRUE(capture.contains("its name is too long for a file name"));
      EXPECT_TRUE(fs::is_empty(logsFolder()));
      continue;
    }
    EXPECT_EQ(log->path(), logsFolder() / name);
    const auto lines = fileLines(log->path());
    ASSERT_EQ(lines.size(), QVModuleLog::kMaximumLines) << "not cut to the lines the log holds";
    EXPECT_NE(lines.back().find("\"new\""), std::string::npos) << lines.back();
    // More lines are appended, and a load gives what the log held.
    log->addLogLine(QVModuleLogLine::systemLogWithString("newer"));
    settle(*log);
    EXPECT_EQ(fileLines(log->path()).size(), QVModuleLog::kMaximumLines + 1);
    const auto again = QVModuleLog::logForModule(bundleID, uid)->logLines();
    ASSERT_EQ(again.size(), QVModuleLog::kMaximumLines);
    EXPECT_EQ(again.front()->logString(), "line 1004");
    EXPECT_EQ(again.back()->logString(), "newer");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logsFolder())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{name}) << "a temporary file stayed";
  }
}

// A log whose file cannot be written anew still takes its new lines: they are appended, marked with the
// count of lines the log holds, so that a load gives those lines and not the older ones the file still
// holds; once it can be, the file is cut. Here a disk that holds the few bytes of new lines but not the
// whole file written anew beside the old one, made by a limit on file sizes: the file holds lines of
// another writer, stored shorter than the log writes them.
TEST_F(QVModuleLogTest, ALogThatCannotBeWrittenAnewStillTakesItsNewLines) {
  std::string file;
  for (int i = 1; i <= 2000; ++i) file += R"({"log":")" + std::to_string(i) + "\"}\n";
  const fs::path path = writeFile("full/module.log", file);
  auto log = QVModuleLog::logWithPath(path);
  ASSERT_EQ(log->logLines().size(), QVModuleLog::kMaximumLines);
  const std::uint64_t rewritten =
      QVModuleLog::kMaximumLines * (log->logLines().back()->jsonString().size() + 1);
  const std::uint64_t limit = file.size() + 4096;
  ASSERT_GT(rewritten, limit) << "the file written anew would fit";
  {
    qvtesting::LogCapture capture;
    qvtesting::ScopedFileSizeLimit full(limit);
    for (int round = 1; round <= 3; ++round) {
      log->addLogLine(QVModuleLogLine::systemLogWithString("new " + std::to_string(round)));
      settle(*log);
    }
    EXPECT_TRUE(capture.contains("its new lines are appended to it instead"));
    int told = 0;
    for (const auto& line : capture.lines()) told += line.find("Could not write") != std::string::npos;
    EXPECT_EQ(told, 1) << "said once for the log";
  }
  auto lines = fileLines(path);
  ASSERT_EQ(lines.size(), 2003u) << "the new lines are not in the file";
  EXPECT_NE(lines.back().find("new 3"), std::string::npos) << lines.back();
  auto loaded = QVModuleLog::logWithPath(path)->logLines();
  ASSERT_EQ(loaded.size(), QVModuleLog::kMaximumLines);
  EXPECT_EQ(loaded.front()->logString(), "1005");
  EXPECT_EQ(loaded.back()->logString(), "new 3");

  // Room again: the next write cuts the file.
  log->addLogLine(QVModuleLogLine::systemLogWithString("new 4"));
  settle(*log);
  lines = fileLines(path);
  ASSERT_EQ(lines.size(), QVModuleLog::kMaximumLines);
  EXPECT_NE(lines.back().find("new 4"), std::string::npos) << lines.back();
  EXPECT_EQ(QVModuleLog::logWithPath(path)->logLines().front()->logString(), "1006");
}

// Whatever a log file holds (no count, a count that is hostile or damaged, a torn first line, a line
// of another writer), a load shows at most the newest 999 of the lines it tells the log held, and no
// restart after brings back a line that a load before left out. Each file goes through four
// restarts, with a line added in each session.
TEST_F(QVModuleLogTest, WhateverTheFileHoldsALoadShowsAtMostTheNewest999AndNothingDroppedComesBack) {
  // A stored line of this file's lines ("line <n>"), with the members it is given after its own.
  const auto storedLine = [](int n, const std::string& more = "") {
    return R"({"date":)" + std::to_string(1700000000 + n) + R"(.25,"type":0,"log":"line )" +
           std::to_string(n) + "\"" + more + "}";
  };
  const auto linesWith = [&](int count, const std::function<std::string(int n)>& more) {
    std::string text;
    for (int n = 1; n <= count; ++n) text += storedLine(n, more(n)) + "\n";
    return text;
  };
  const auto none = [](int) { return std::string(); };
  // Over 5,000 values (1,700 objects of two members) in the "log" of one line of another writer,
  // between lines of this log's.
  const std::string foreignLine = [] {
    std::string line = R"({"date":1700000011.5,"type":3,"log":[)";
    for (int i = 0; i < 1700; ++i)
      line += (i ? "," : "") + (R"({"n":)" + std::to_string(i) + R"(,"s":"a\"b"})");
    return line + R"(],"more":[{"x":[]}]})";
  }();
  struct Case {
    const char* name;
    std::string file;
    // The texts the first load shows, oldest first: "line <first>" to "line <last>", or `foreign`
    // between the lines <= 10 and the rest.
    int first;
    int last;
    bool foreign;
  };
  const Case cases[] = {
      {"a file of 1,995 lines without a count, as an older build left it", linesWith(1995, none), 997, 1995,
       false},
      {"a late small count", linesWith(1500, [](int n) { return n == 1400 ? R"(,"keep":3)" : ""; }), 1498,
       1500, false},
      {"a count on the last line", linesWith(1500, [](int n) { return n == 1500 ? R"(,"keep":2000)" : ""; }),
       502, 1500, false},
      {"a count past what a log holds on the first line",
       linesWith(1995, [](int n) { return n == 1 ? R"(,"keep":1995)" : ""; }), 997, 1995, false},
      // What is left of the line that carried the count, then lines 2 to 1,800.
      {"a torn first line",
       std::string(R"({"date":1700000001.25,"type":0,"lo)") + "\n" +
           linesWith(1800, none).substr(storedLine(1).size() + 1),
       802, 1800, false},
      {"a line of another writer of over 5,000 values",
       linesWith(10, none) + foreignLine + "\n" +
           [&] {
             std::string rest;
             for (int n = 11; n <= 15; ++n) rest += storedLine(n) + "\n";
             return rest;
           }(),
       1, 15, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = writeFile(std::string("table/") + std::to_string(&c - cases) + ".log", c.file);
    std::vector<std::string> expected;
    for (int n = c.first; n <= c.last; ++n) {
      expected.push_back("line " + std::to_string(n));
      if (c.foreign && n == 10) expected.push_back("foreign");
    }
    // What the log showed or was given so far: a load may show only lines from here.
    std::vector<std::string> allowed;
    for (int restart = 0; restart <= 4; ++restart) {
      SCOPED_TRACE("restart " + std::to_string(restart));
      auto log = QVModuleLog::logWithPath(path);
      std::vector<std::string> shown;
      for (const auto& line : log->logLines()) {
        const std::string text = line->logString().value_or("<none>");
        shown.push_back(text.rfind(R"([{"n":0,"s":"a\"b"},{"n":1,)", 0) == 0 ? "foreign" : text);
      }
      EXPECT_LE(shown.size(), QVModuleLog::kMaximumLines);
      if (restart == 0) {
        EXPECT_EQ(shown, expected);
        if (c.foreign) {
          const std::string& text = *log->logLines()[10]->logString();
          EXPECT_EQ(log->logLines()[10]->type(), LineType::info);
          EXPECT_LE(text.size(), QVModuleLogLine::kMaximumKeptLineBytes);
          EXPECT_NE(text.find("\u2026 [cut from "), std::string::npos) << text.substr(0, 80);
        }
      } else {
        std::vector<std::string> back;
        for (const auto& text : shown) {
          if (std::find(allowed.begin(), allowed.end(), text) == allowed.end()) back.push_back(text);
        }
        EXPECT_TRUE(back.empty()) << back.size() << " lines come back that a load before had left out, \""
                                  << back.front() << "\" first";
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), "session " + std::to_string(restart - 1));
      }
      allowed = shown;
      const std::string added = "session " + std::to_string(restart);
      allowed.push_back(added);
      log->addLogLine(QVModuleLogLine::systemLogWithString(added));
      log->actuallySave();
      EXPECT_LE(fileLines(path).size(), QVModuleLog::kMaximumFileLines);
    }
  }
}

TEST_F(QVModuleLogTest, MalformedFilesLoadWhatCanBeRead) {
  struct Case {
    const char* fixture;
    std::vector<std::string> texts;
  } cases[] = {
      {"malformed.log",
       {"first", "second", "fourth as text fields", "<none>", R"({"a":[1,2]})", "an unknown code is kept",
        "last"}},
      {"binary.log", {}},
  };
  for (const auto& c : cases) {
    fs::path path = root() / c.fixture;
    fs::copy_file(fs::path(QV_ENGINE_FIXTURES) / "logs" / c.fixture, path);
    auto log = QVModuleLog::logWithPath(path);
    std::vector<std::string> texts;
    for (const auto& line : log->logLines()) texts.push_back(line->logString().value_or("<none>"));
    EXPECT_EQ(texts, c.texts) << c.fixture;
  }
  auto log = QVModuleLog::logWithPath(root() / "malformed.log");
  auto lines = log->logLines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0]->date().timeIntervalSince1970(), 1704467045.75);
  EXPECT_EQ(lines[1]->type(), LineType::error);
  EXPECT_EQ(lines[2]->date().timeIntervalSince1970(), 1704467048.5);
  EXPECT_EQ(lines[2]->type(), LineType::info);
  EXPECT_EQ(static_cast<int>(lines[5]->type()), 99);
}

TEST_F(QVModuleLogTest, HugeAndHostileFilesNeverCrash) {
  // Long lines: only the newest 16 MiB are read.
  std::string longText(1 << 20, 'x');
  {
    std::ofstream out(root() / "huge.log", std::ios::binary);
    for (int i = 0; i < 40; ++i) out << R"({"date":1,"type":0,"log":")" << longText << "\"}\n";
  }
  auto huge = QVModuleLog::logWithPath(root() / "huge.log");
  EXPECT_GE(huge->logLines().size(), 7u);
  EXPECT_LE(huge->logLines().size() * longText.size(), QVModuleLog::kMaximumKeptBytes);
  for (const auto& line : huge->logLines()) EXPECT_EQ(line->logString()->size(), longText.size());

  // Very many short lines: only the newest are kept.
  {
    std::ofstream out(root() / "many.log", std::ios::binary);
    out << storedLines(30000);
  }
  auto many = QVModuleLog::logWithPath(root() / "many.log");
  ASSERT_EQ(many->logLines().size(), QVModuleLog::kMaximumLines);
  EXPECT_EQ(many->logLines().back()->logString(), "line 30000");

  // Deep nesting in a stored value is dropped, not recursed into.
  {
    std::ofstream out(root() / "deep.log", std::ios::binary);
    out << R"({"date":2,"type":1,"log":)" << std::string(200000, '[') << std::string(200000, ']') << "}\n";
    out << std::string(100000, '{') << "\n";
    out << R"({"date":3,"type":2,"log":"after"})"
        << "\n";
  }
  auto deep = QVModuleLog::logWithPath(root() / "deep.log");
  ASSERT_EQ(deep->logLines().size(), 2u);
  EXPECT_EQ(deep->logLines()[0]->type(), LineType::warning);
  EXPECT_EQ(deep->logLines()[1]->logString(), "after");

  // Not a file at all, or no file.
  fs::create_directories(root() / "folder.log");
  EXPECT_TRUE(QVModuleLog::logWithPath(root() / "folder.log")->logLines().empty());
  EXPECT_TRUE(QVModuleLog::logWithPath(root() / "missing.log")->logLines().empty());
  EXPECT_TRUE(QVModuleLog::logWithPath(root() / "empty.log")->logLines().empty());
}

TEST_F(QVModuleLogTest, AStoredLineOfManyObjectsLoadsInLinearTime) {
  // Lines whose value is an array of many empty objects, with and without a tail nested deeper than
  // what is kept, followed by a plain line: the load costs time linear in the file's length either
  // way. A line of up to as many values as a log line is parsed whole with is parsed, so the time of
  // its parse is checked over lines of a few hundred to a few thousand objects (sixteen of them, so
  // that the parse outweighs opening the file); a line of more values is read as text, cut (its
  // objects would cost memory many times its size), and the time of reading past it is checked over
  // lines of up to 12 MB.
  struct Case {
    const char* name;
    std::size_t lines;  // of n objects each
    std::size_t n;
  };
  const Case cases[] = {
      {"lines of objects within the bound", 16, 1000},
      {"a line of more objects than a line is parsed whole with", 1, 1u << 20},
  };
  for (const auto& c : cases) {
    for (bool deepTail : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (deepTail ? ", with a tail 70 deep" : ", without the tail"));
      auto makeFile = [&](std::size_t n) {
        std::string line = R"({"date":1,"type":0,"log":[)";
        line.reserve(3 * n + 200);
        for (std::size_t i = 0; i < n; ++i) line += i ? ",{}" : "{}";
        if (deepTail) line += "," + std::string(70, '[') + std::string(70, ']');
        line += "]}\n";
        std::string text;
        for (std::size_t i = 0; i < c.lines; ++i) text += line;
        fs::path path = root() / ("objects" + std::to_string(n) + "x" + std::to_string(c.lines) +
                                  (deepTail ? "-deep" : "") + ".log");
        writeFile(path, text + R"({"date":2,"type":0,"log":"after"})" + "\n");
        return path;
      };
      auto loadsEveryLine = [&c](const fs::path& path) {
        auto log = QVModuleLog::logWithPath(path);
        const auto lines = log->logLines();
        ASSERT_EQ(lines.size(), c.lines + 1);
        EXPECT_EQ(lines.front()->logString()->substr(0, 6), "[{},{}");
        EXPECT_EQ(lines.back()->logString(), "after");
      };
      loadsEveryLine(makeFile(100));
      auto prepare = [&](std::size_t n) -> std::function<void()> {
        return [path = makeFile(n), loadsEveryLine] { loadsEveryLine(path); };
      };
      EXPECT_TRUE(qvtesting::growsLinearly(prepare, c.n));
    }
  }
}

TEST_F(QVModuleLogTest, LinesFromAnotherThread) {
  auto log = QVModuleLog::logForModule("com.example.threads", "T");
  std::atomic<int> announcedElsewhere{0};
  std::thread::id worker;
  std::atomic<bool> started{false};
  log->addLogLinesObserver([&](const QVModuleLog&, bool prior) {
    if (!prior && started && std::this_thread::get_id() == worker) ++announcedElsewhere;
  });
  std::atomic<bool> done{false};
  std::thread thread([&] {
    // Wait until the test knows this thread's id, or early lines could not be told apart.
    while (!started) std::this_thread::yield();
    for (int i = 0; i < 500; ++i) log->addLogLine(QVModuleLogLine::systemLogWithString(std::to_string(i)));
    done = true;
  });
  worker = thread.get_id();
  started = true;
  ASSERT_TRUE(runUntil([&] { return done.load(); }));
  thread.join();
  ASSERT_TRUE(runUntil([&] { return fileLines(log->path()).size() == 500 && !log->hasPendingSave(); }));
  EXPECT_GT(announcedElsewhere.load(), 0);
  EXPECT_EQ(log->logLines().size(), 500u);
}

// The main thread may be busy for long (a modal dialog, a slow paint): a log's save neither waits for
// it nor asks anything of it.
TEST_F(QVModuleLogTest, SavesNeedNothingOfTheMainThread) {
  auto log = QVModuleLog::logForModule("com.example.quiet", "Q");
  for (int i = 0; i < 3; ++i)
    log->addLogLine(QVModuleLogLine::systemLogWithString("line " + std::to_string(i)));
  // The main queue is not run from here on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The writer puts the lines on disk, then lets the save go: both within the deadline.
  while ((fileLines(log->path()).size() < 3 || log->hasPendingSave()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(fileLines(log->path()).size(), 3u);
  EXPECT_FALSE(log->hasPendingSave());
}

TEST_F(QVModuleLogTest, ObserversAreToldBeforeAndAfter) {
  auto log = QVModuleLog::logWithPath({});
  std::vector<std::pair<bool, std::size_t>> seen;
  auto token = log->addLogLinesObserver(
      [&](const QVModuleLog& changed, bool prior) { seen.emplace_back(prior, changed.logLines().size()); });
  log->addLogLine(QVModuleLogLine::systemLogWithString("one"));
  log->addLogLine(nullptr);  // ignored, no announcement
  EXPECT_EQ(seen, (std::vector<std::pair<bool, std::size_t>>{{true, 0}, {false, 1}}));
  log->removeLogLinesObserver(token);
  log->addLogLine(QVModuleLogLine::systemLogWithString("two"));
  EXPECT_EQ(seen.size(), 2u);
  settle(*log);
}

TEST_F(QVModuleLogTest, PendingSaveIsWrittenWhenTheLogGoes) {
  fs::path path;
  {
    auto log = QVModuleLog::logForModule("com.example.gone", "G");
    path = log->path();
    log->addLogLine(QVModuleLogLine::errorLogWithString("last words"));
    EXPECT_FALSE(fs::exists(path));
  }
  auto lines = fileLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(platform::json::parse(lines[0]).value()["log"], "last words");
}

TEST_F(QVModuleLogTest, WillBeRemovedDeletesTheFileAndThePendingSave) {
  auto log = QVModuleLog::logForModule("com.example.removed", "R");
  log->addLogLine(QVModuleLogLine::systemLogWithString("saved"));
  settle(*log);
  ASSERT_TRUE(fs::exists(log->path()));
  log->addLogLine(QVModuleLogLine::systemLogWithString("pending"));
  log->willBeRemoved();
  EXPECT_FALSE(fs::exists(log->path()));
  settle(*log);
  EXPECT_FALSE(fs::exists(log->path()));
  log.reset();
  EXPECT_FALSE(fs::exists(logsFolder() / "com.example.removed_R.log"));
  // Removing a log that has no file is fine.
  QVModuleLog::logForModule("com.example.never", "N")->willBeRemoved();
}

TEST_F(QVModuleLogTest, EmptyLogLeavesTheFileAsItWas) {
  fs::path path = writeFile("keep.log", "not touched\n");
  auto log = QVModuleLog::logWithPath(path);
  ASSERT_TRUE(log->logLines().empty());
  log->save();
  settle(*log);
  EXPECT_EQ(platform::files::readTextFile(path), "not touched\n");
}

TEST_F(QVModuleLogTest, FailedWriteIsSilentAndTheNextOneSucceeds) {
  fs::path folder = root() / "locked";
  fs::create_directories(folder);
  auto log = QVModuleLog::logWithPath(folder / "module.log");
  fs::remove_all(folder);
  std::ofstream(root() / "locked") << "a file where the folder was";
  log->addLogLine(QVModuleLogLine::systemLogWithString("cannot be written"));
  settle(*log);
  EXPECT_EQ(log->logLines().size(), 1u);
  fs::remove(root() / "locked");
  log->addLogLine(QVModuleLogLine::systemLogWithString("written"));
  settle(*log);
  EXPECT_EQ(fileLines(folder / "module.log").size(), 2u);
}

}  // namespace
