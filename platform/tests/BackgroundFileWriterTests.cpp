/*
 * Tests the background file writer, which takes a path, contents (a string or a function that
 * makes one) and a label, and writes them off the caller's thread. Each test makes its own writer
 * over a fresh sandbox folder and checks the results through the files on disk, the writer's
 * counters and the captured log. Gates hold a write under way inside its contents function so that
 * more writes can be queued behind it, or so that waits can be made to run out.
 */
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/BackgroundFileWriter.h"
#include "platform/Files.h"
#include "platform/tests/ConcurrencyHelpers.h"
#include "testing/FileWriteCounter.h"
#include "testing/Sandbox.h"
#include "testing/ScopedFileSizeLimit.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Upper bound for each wait on the writer that a test expects to end in time.
constexpr Seconds kWait(10);

class BackgroundFileWriterTest : public qvtesting::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A folder of its own under the sandbox root, so that a listing of it later sees only what the
    // writer left.
    folder_ = root() / "files";
    fs::create_directories(folder_);
  }

  fs::path file(const std::string& name) const { return folder_ / name; }
  std::string read(const std::string& name) const {
    // An unreadable or absent file reads as "<missing>", so absence can be compared like any other
    // contents.
    return files::readTextFile(file(name)).value_or("<missing>");
  }

  // Contents that keep the writer busy until the gate opens; `started` opens once they run.
  static BackgroundFileWriter::Contents blockedUntil(qvtesting::Gate& gate, qvtesting::Gate& started,
                                                     std::string bytes) {
    // The gates are taken by reference, so each test must keep them alive until the write is done
    // or discarded; the bytes are captured by value.
    return [&gate, &started, bytes]() -> std::optional<std::string> {
      started.open();
      gate.wait();
      return bytes;
    };
  }

  fs::path folder_;
};

TEST_F(BackgroundFileWriterTest, TheLatestContentsWinOverThoseNotYetWritten) {
  auto writer = BackgroundFileWriter::make("test writer");
  qvtesting::FileWriteCounter writes(folder_, "a.json");
  qvtesting::Gate release, started;
  // The first write blocks in its contents, so the next three queue behind it and replace one
  // another; "second" and "third" are the two replaced.
  writer->write(file("a.json"), blockedUntil(release, started, "first"), "a");
  ASSERT_TRUE(started.wait());
  // While the first write is under way, three more come: only the last of them is written.
  for (const char* text : {"second", "third", "fourth"})
    writer->write(file("a.json"), std::string(text), "a");
  writer->write(file("b.json"), std::string("other file"), "b");
  // Checked before the gate opens: the calls to write returned without waiting for the file.
  EXPECT_EQ(read("a.json"), "<missing>") << "the caller did not wait for the disk";
  release.open();

  EXPECT_TRUE(writer->waitUntilWritten(file("a.json"), kWait));
  EXPECT_TRUE(writer->waitUntilIdle(kWait));
  EXPECT_EQ(read("a.json"), "fourth");
  EXPECT_EQ(read("b.json"), "other file") << "other files are not held back";
  EXPECT_EQ(writes.count(), 2) << "the first and the last";
  EXPECT_EQ(writer->replacedCount(), 2u);
}

TEST_F(BackgroundFileWriterTest, ABurstOfHandOversLeavesTheLastOnDisk) {
  auto writer = BackgroundFileWriter::make("test writer");
  qvtesting::FileWriteCounter writes(folder_, "burst.json");
  // Handed over faster than they can be written, so most are replaced before they reach the disk.
  for (int i = 0; i < 200; ++i) writer->write(file("burst.json"), std::to_string(i), "burst");
  EXPECT_TRUE(writer->waitUntilWritten(file("burst.json"), kWait));
  EXPECT_EQ(read("burst.json"), "199");
  EXPECT_EQ(std::uint64_t(writes.count()) + writer->replacedCount(), 200u) << "each is written or replaced";
}

TEST_F(BackgroundFileWriterTest, AFailedWriteLeavesTheOldFileAndIsLogged) {
  auto writer = BackgroundFileWriter::make("test writer");
  writer->write(file("kept.json"), std::string("old"), "the kept file");
  ASSERT_TRUE(writer->waitUntilWritten(file("kept.json"), kWait));
  qvtesting::LogCapture log;
  {
    // Writes past 16 bytes fail with EFBIG, as they would on a full disk.
    qvtesting::ScopedFileSizeLimit full(16);
    writer->write(file("kept.json"), std::string(100, 'x'), "the kept file");
    // The wait answers false because the write failed, not because time ran out.
    EXPECT_FALSE(writer->waitUntilWritten(file("kept.json"), kWait));
  }
  EXPECT_EQ(read("kept.json"), "old");
  EXPECT_TRUE(log.contains("Could not write the kept file: ")) << ::testing::PrintToString(log.lines());
  // Nothing half-written is left beside the file after the failure.
  EXPECT_EQ(files::contentsOfDirectory(folder_), std::vector<std::string>{"kept.json"})
      << "no temporary file";

  // Contents that cannot be made write nothing, with the same line; nullopt writes nothing, silently.
  writer->write(
      file("kept.json"), []() -> std::optional<std::string> { throw std::runtime_error("no snapshot"); },
      "the kept file");
  // A contents function that throws counts as a failed write: nothing is written, and the
  // exception's message is logged with the label.
  EXPECT_FALSE(writer->waitUntilWritten(file("kept.json"), kWait));
  EXPECT_TRUE(log.contains("Could not write the kept file: no snapshot"));
  writer->write(file("kept.json"), BackgroundFileWriter::Contents([] { return std::nullopt; }),
                "the kept file");
  EXPECT_FALSE(writer->waitUntilWritten(file("kept.json"), kWait));
  EXPECT_EQ(read("kept.json"), "old");
}

TEST_F(BackgroundFileWriterTest, WaitsAreBoundedAndLoggedWhenTheDiskDoesNotAnswer) {
  auto writer = BackgroundFileWriter::make("slow writer");
  qvtesting::Gate release, started;
  writer->write(file("slow.json"), blockedUntil(release, started, "late"), "the slow file");
  ASSERT_TRUE(started.wait());
  qvtesting::LogCapture log;
  // Both waits run out at 0.05 s while the contents are still blocked, and each logs the writer's
  // name and what it waited for.
  EXPECT_FALSE(writer->waitUntilWritten(file("slow.json"), Seconds(0.05)));
  EXPECT_FALSE(writer->waitUntilIdle(Seconds(0.05)));
  EXPECT_TRUE(log.contains("slow writer: gave up waiting for slow.json after 0.05 s"))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("slow writer: gave up waiting for its writes"));
  // The write goes on once the disk answers.
  release.open();
  EXPECT_TRUE(writer->waitUntilWritten(file("slow.json"), kWait));
  EXPECT_EQ(read("slow.json"), "late");
}

TEST_F(BackgroundFileWriterTest, DiscardingDropsWhatWaitsAndWaitsForTheWriteUnderWay) {
  auto writer = BackgroundFileWriter::make("test writer");
  qvtesting::Gate release, started;
  writer->write(file("under-way.json"), blockedUntil(release, started, "under way"), "a");
  ASSERT_TRUE(started.wait());
  writer->write(file("under-way.json"), std::string("dropped"), "a");
  writer->write(file("waiting.json"), std::string("dropped"), "b");
  // The disk does not answer: what waits is dropped all the same, and the wait for the write under
  // way runs out.
  EXPECT_FALSE(writer->discardPending(Seconds(0.05)));
  release.open();
  EXPECT_TRUE(writer->discardPending(kWait));
  EXPECT_EQ(read("under-way.json"), "under way") << "discarding returns once the write under way is done";
  EXPECT_FALSE(fs::exists(file("waiting.json")));
  // A dropped write never comes, so waiting for it answers false.
  EXPECT_FALSE(writer->waitUntilWritten(file("waiting.json"), kWait));
  // The writer goes on with what comes after.
  writer->write(file("waiting.json"), std::string("later"), "b");
  EXPECT_TRUE(writer->waitUntilWritten(file("waiting.json"), kWait));
  EXPECT_EQ(read("waiting.json"), "later");
}

TEST_F(BackgroundFileWriterTest, TheLastHandleWaitsForWhatWasHandedOver) {
  // Twenty rounds, so that a race between releasing the last handle and finishing the write has
  // many chances to show.
  for (int round = 0; round < 20; ++round) {
    auto writer = BackgroundFileWriter::make("test writer");
    writer->write(file("last.json"), std::to_string(round), "last");
    // Dropping the only handle must finish the handed-over write before it returns, since the next
    // line reads the file at once.
    writer.reset();
    ASSERT_EQ(read("last.json"), std::to_string(round));
  }
}

}  // namespace
