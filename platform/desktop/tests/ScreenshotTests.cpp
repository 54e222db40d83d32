// The screenshots the desktop tests keep for a person to look at: one that could not be written is
// taken again, and one that never comes fails its test and leaves no file that could pass for it.
// ImageMagick's import is stood in for by scripts on the PATH that fail the ways it can.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QtGui/QColor>
#include <QtGui/QImage>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/desktop/testing/GuiTest.h"
#include "testing/ScopedEnvironment.h"

namespace {

namespace fs = std::filesystem;

class ScreenshotTest : public qvtesting::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    artefacts_ = root() / "artefacts";
    tools_ = root() / "tools";
    fs::create_directories(tools_);
    // The screen as a working import writes it.
    QImage screen(64, 48, QImage::Format_RGB32);
    screen.fill(QColor(20, 120, 200));
    ASSERT_TRUE(screen.save(QString::fromStdString((root() / "screen.png").string()), "PNG"));
    environment_.set(qvtesting::ScopedEnvironment::Values{
        {"QV_TEST_ARTEFACTS", artefacts_.string()},
        {"PATH", tools_.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")}});
  }

  // An import that runs `body` (sh), with $out the file it was asked to write and $calls the number of
  // this call, from 1.
  void standInForImport(const std::string& body) {
    const auto script = tools_ / "import";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "for out; do :; done\n"
                          << "out=${out#png:}\n"
                          << "calls=$(($(cat '" << (root() / "calls").string()
                          << "' 2>/dev/null || echo 0) + 1))\n"
                          << "echo $calls > '" << (root() / "calls").string() << "'\n"
                          << "screen='" << (root() / "screen.png").string() << "'\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  int calls() const {
    std::ifstream file(root() / "calls");
    int count = 0;
    file >> count;
    return count;
  }
  fs::path shot() const { return artefacts_ / "suite" / "shot.png"; }

  fs::path artefacts_;
  fs::path tools_;
  qvtesting::ScopedEnvironment environment_;
};

TEST_F(ScreenshotTest, AScreenshotThatCouldNotBeWrittenIsTakenAgainOrFailsTheTest) {
  struct Case {
    const char* name;
    const char* import;
    bool kept;  // whether the screenshot is kept and the test goes on
    int calls;  // how often import was run
  };
  const Case cases[] = {
      {"written at once", "cp \"$screen\" \"$out\"", true, 1},
      {"0 bytes, then written", "if [ $calls -eq 1 ]; then : > \"$out\"; else cp \"$screen\" \"$out\"; fi",
       true, 2},
      {"refused, then written", "if [ $calls -lt 3 ]; then exit 1; fi; cp \"$screen\" \"$out\"", true, 3},
      {"always 0 bytes", ": > \"$out\"", false, 3},
      {"half an image", "head -c 40 \"$screen\" > \"$out\"", false, 3},
      {"always refused", "exit 1", false, 3},
      {"written, but nowhere to put it",
       "mkdir -p \"$(dirname \"$out\")/shot.png/inside\"; cp \"$screen\" \"$out\"", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(artefacts_, ignored);
    fs::remove(root() / "calls", ignored);
    // An earlier run's screenshot of the same name.
    fs::create_directories(shot().parent_path());
    ASSERT_TRUE(QImage(8, 8, QImage::Format_RGB32).save(QString::fromStdString(shot().string()), "PNG"));
    standInForImport(c.import);

    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      qvtesting::saveScreenshot("suite", "shot");
    }
    EXPECT_EQ(calls(), c.calls);
    if (c.kept) {
      EXPECT_EQ(failures.size(), 0);
      EXPECT_EQ(QImage(QString::fromStdString(shot().string())).size(), QSize(64, 48));
    } else {
      ASSERT_EQ(failures.size(), 1);
      EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
      EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("could not be written"),
                std::string::npos)
          << failures.GetTestPartResult(0).message();
      // Nothing that could pass for it: no file of its name, no file left aside.
      EXPECT_FALSE(fs::is_regular_file(shot()));
      for (const auto& entry : fs::directory_iterator(shot().parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".shot.png")) << entry.path();
    }
  }
}

class ScreenshotChild : public qvtesting::GuiTest {};

// Runs only as the child of the test below: saves the same screenshot as the parent, as another test
// of the same suite does when CTest runs the two side by side.
TEST_F(ScreenshotChild, SavesTheSameScreenshot) {
  if (!std::getenv("QV_SCREENSHOT_CHILD")) GTEST_SKIP() << "runs as the child of a screenshot test only";
  qvtesting::saveScreenshot("suite", "shot");
}

// Two tests of one suite save a screenshot of one name at the same moment: what one writes before it
// puts it in place is its own, never cleared or taken by the other. Here, while this test's import
// writes, the other test's save runs whole (its start, its import, its putting in place).
TEST_F(ScreenshotTest, AnotherTestSavingTheSameScreenshotMeanwhileTakesNothingOfThisOnes) {
  const auto self = fs::read_symlink("/proc/self/exe");
  standInForImport(
      "cp \"$screen\" \"$out\"\n"
      "if [ -z \"$QV_SCREENSHOT_CHILD\" ]; then\n"
      "  QV_SCREENSHOT_CHILD=1 '" +
      self.string() +
      "' --gtest_filter=ScreenshotChild.SavesTheSameScreenshot >/dev/null 2>&1 || exit 1\n"
      "fi");
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    qvtesting::saveScreenshot("suite", "shot");
  }
  EXPECT_EQ(failures.size(), 0) << (failures.size() ? failures.GetTestPartResult(0).message() : "");
  EXPECT_EQ(calls(), 2) << "this test's import ran again: what it wrote was taken";
  EXPECT_EQ(QImage(QString::fromStdString(shot().string())).size(), QSize(64, 48));
  for (const auto& entry : fs::directory_iterator(shot().parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".shot.png")) << entry.path();
}

}  // namespace
