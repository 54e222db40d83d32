#include <gtest/gtest.h>
#include <signal.h>

#include "ZipTestSupport.h"
#include "platform/Files.h"
#include "ziparchive/ZAArchiveTarget.h"

using namespace ziptest;

namespace {

class ZAArchiveTargetTest : public qvtesting::SandboxTest {
 protected:
  fs::path folder() const { return root() / "folder"; }
  void SetUp() override {
    SandboxTest::SetUp();
    fs::create_directories(folder());
  }
  std::vector<std::string> itemsOfFolder() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder()))
      names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace

// The content gets the archive's name only when it is published; until then the folder shows nothing
// (an unnamed file), or only a hidden temporary file where unnamed files are not used, which is removed
// when the target is dropped.
TEST_F(ZAArchiveTargetTest, ContentAppearsOnlyWhenPublished) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed files" : "temporary names");
    fs::remove_all(folder());
    fs::create_directories(folder());
    const fs::path path = folder() / "archive.zip";
    writeText(path, "an older archive");
    ::chmod(path.c_str(), 0640);
    platform::Error error;
    {
      auto dropped = ZAArchiveTarget::open(path.string(), &error, unnamed);
      ASSERT_TRUE(dropped) << error.description;
      ASSERT_TRUE(dropped->setContent("dropped", &error));
      EXPECT_EQ(itemsOfFolder().size(), unnamed ? 1u : 2u);
    }
    EXPECT_EQ(itemsOfFolder(), std::vector<std::string>{"archive.zip"});
    EXPECT_EQ(readText(path), "an older archive");

    auto target = ZAArchiveTarget::open(path.string(), &error, unnamed);
    ASSERT_TRUE(target);
    ASSERT_TRUE(target->setContent("first", &error));
    ASSERT_TRUE(target->setContent("second", &error));
    ASSERT_TRUE(target->publish(&error)) << error.description;
    EXPECT_EQ(itemsOfFolder(), std::vector<std::string>{"archive.zip"});
    EXPECT_EQ(readText(path), "second");
    EXPECT_EQ(modeOf(path), 0640u) << "a replaced file keeps its permissions";
  }
}

// Where temporary names are used, one left by a process killed while writing is removed when the next
// archive of that name is started in that folder; another archive's, and one still being written, stay.
TEST_F(ZAArchiveTargetTest, ATemporaryFileLeftByAKilledWriterIsRemovedByTheNextOne) {
  const fs::path path = folder() / "archive.zip";
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        auto target = ZAArchiveTarget::open(path.string(), nullptr, false);
        target->setContent("half written", nullptr);
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ASSERT_EQ(itemsOfFolder().size(), 1u);
  EXPECT_TRUE(platform::files::isAtomicWriteTemporary(itemsOfFolder().front()));
  const std::string other = ".other.zip.0F8B3C1E-2A4D-4E6F-8A9B-C0D1E2F3A4B5.tmp";
  writeText(folder() / other, "another archive's");
  platform::Error error;
  auto writing = ZAArchiveTarget::open(path.string(), &error, false);
  ASSERT_TRUE(writing);
  ASSERT_TRUE(writing->setContent("being written", &error));
  auto next = ZAArchiveTarget::open(path.string(), &error, false);
  ASSERT_TRUE(next) << error.description;
  EXPECT_EQ(itemsOfFolder().size(), 2u) << "the killed writer's file is gone, the one being written stays";
  EXPECT_TRUE(fs::exists(folder() / other));
}

// Refused targets say which folder and why.
TEST_F(ZAArchiveTargetTest, PlacesThatCannotHoldTheArchiveAreRefusedNamingTheFolder) {
  writeText(root() / "plain-file", "x");
  fs::create_directories(folder() / "taken.zip");
  struct Case {
    fs::path path;
    std::string description;
  } cases[] = {
      {root() / "missing" / "a.zip", "The folder " + (root() / "missing").string() + " cannot be used"},
      {root() / "plain-file" / "a.zip", "The folder " + (root() / "plain-file").string() + " cannot be used"},
      {folder() / "taken.zip", "A folder is at " + (folder() / "taken.zip").string()},
  };
  for (const auto& c : cases) {
    platform::Error error;
    EXPECT_FALSE(ZAArchiveTarget::open(c.path.string(), &error)) << c.path;
    EXPECT_EQ(error.description.rfind(c.description + ": ", 0), 0u) << error.description;
  }
}
