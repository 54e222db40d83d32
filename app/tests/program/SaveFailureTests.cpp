// What the user is told when their data cannot be read or saved: a groups file that a start cannot read
// is named in the start's alert with why, and left as it is; a save of the groups that cannot be written
// is told once, in an alert over the dashboard, saying why and what to do.
#include <signal.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/tests/program/ProgramTest.h"
#include "engine/QVEngineSettings.h"
#include "platform/Files.h"
#include "platform/PropertyList.h"

namespace {

namespace fs = std::filesystem;
using platform::PropertyList;
using qvprogram::ProgramTest;

class SaveFailureXvfbTest : public ProgramTest {
 protected:
  // Not the first start: the program reads the groups file it finds and shows the dashboard.
  static void notTheFirstStart() {
    auto settings = settingsFile();
    QVEngineSettings::setLoadedDefaults(*settings, true);
    settings->setBool(false, "firstLaunch");
    ASSERT_TRUE(settings->synchronize());
  }

  // Whether some accessible text of the program holds every part.
  bool says(const QStringList& parts) const {
    for (const QString& name : accessibleNames()) {
      bool all = true;
      for (const QString& part : parts) all = all && name.contains(part);
      if (all) return true;
    }
    return false;
  }

  // How many lines of the program's output hold the text.
  std::size_t linesSaying(const std::string& text) const {
    const std::string output = programOutput();
    std::size_t count = 0;
    for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++count;
    return count;
  }

  // A click on the first group's row (above its first module's) folds or unfolds it, which saves; the
  // next click lands a little further along the row, so that two never make a double click. Waits until
  // `saved` tells that the save the fold asked for was made (the file written, or its failure logged):
  // that save is what these tests are about, and the dashboard's output, written beside it, may still
  // lag behind the fold on a busy machine.
  void toggleFirstGroup(const std::function<bool()>& saved, const char* what) {
    const QString dashboard = dashboardWindow();
    ASSERT_FALSE(dashboard.isEmpty()) << "no dashboard to click";
    ASSERT_FALSE(waitUntilLaidOut(dashboard).isEmpty()) << "the dashboard did not hold still";
    clickInWindow(dashboard, QPoint(60 + 40 * (clicks_++ % 3), 66));
    if (runUntil(saved, 15)) return;
    screenshot(std::string("fold-not-saved-") + std::to_string(clicks_));
    const auto expanded = firstGroupExpanded();
    FAIL() << "the fold was not " << what << " (the output has the first group "
           << (expanded ? (*expanded ? "unfolded" : "folded") : "nowhere") << ")";
  }

 private:
  int clicks_ = 0;
};

// A groups file that refers 64 times to one array of 65,536 references to one empty dictionary: 200 KB
// that would decode to four million values. The start says why it cannot read it, and quits at the
// user's choice without touching the file.
TEST_F(SaveFailureXvfbTest, AGroupsFileTheStartCannotReadIsNamedInItsAlertWithWhy) {
  ASSERT_NO_FATAL_FAILURE(notTheFirstStart());
  using UID = PropertyList::UID;
  const PropertyList archive(PropertyList::Dictionary{
      {"$archiver", "NSKeyedArchiver"},
      {"$version", 100000},
      {"$top", PropertyList::Dictionary{{"root", UID{1}}}},
      {"$objects",
       PropertyList::Array{
           "$null",
           PropertyList::Dictionary{{"NS.objects", PropertyList::Array(64, UID{2})}, {"$class", UID{4}}},
           PropertyList::Dictionary{{"NS.objects", PropertyList::Array(65536, UID{3})}, {"$class", UID{4}}},
           PropertyList::Dictionary{
               {"NS.keys", PropertyList::Array{}}, {"NS.objects", PropertyList::Array{}}, {"$class", UID{5}}},
           PropertyList::Dictionary{{"$classname", "NSArray"},
                                    {"$classes", PropertyList::Array{"NSArray", "NSObject"}}},
           PropertyList::Dictionary{{"$classname", "NSDictionary"},
                                    {"$classes", PropertyList::Array{"NSDictionary", "NSObject"}}}}}});
  const fs::path groups = supportFolder() / "Modules.plist";
  fs::create_directories(supportFolder());
  ASSERT_TRUE(platform::files::writeAtomically(groups, *archive.write(PropertyList::Format::Binary)));
  const auto before = platform::files::readFile(groups);
  ASSERT_TRUE(enableAccessibility()) << "no accessibility bus";
  launch();
  ASSERT_FALSE(waitForWindow(QStringLiteral("Quorvane Dashboard"), 20).isEmpty()) << "no alert came";
  QStringList said;
  EXPECT_TRUE(runUntil(
      [&] {
        said = accessibleNames();
        return said.join(QStringLiteral(" | ")).contains(QStringLiteral("cannot be read"));
      },
      15));
  EXPECT_TRUE(says({QStringLiteral("There was an error loading the Quorvane Dashboard modules database."),
                    QString::fromStdString(groups.string() + " cannot be read: "),
                    QStringLiteral("would expand beyond"), QStringLiteral("The file is left as it is")}))
      << said.join(QStringLiteral(" | ")).toStdString();
  screenshot("unreadable-groups-alert");
  // Escape answers with "Quit".
  activate(windowNamed(QStringLiteral("Quorvane Dashboard")));
  key(QStringLiteral("Escape"));
  EXPECT_EQ(waitForExit(15), 1);
  EXPECT_EQ(platform::files::readFile(groups), before) << "the groups file was changed";
}

// A save of the groups whose file cannot be written (a folder stands where it goes) is told in an
// alert over the dashboard, once: a later failure of the same save only goes to the program's output.
TEST_F(SaveFailureXvfbTest, AGroupsSaveThatCannotBeWrittenIsToldOnceOverTheDashboard) {
  ASSERT_TRUE(enableAccessibility()) << "no accessibility bus";
  ASSERT_NO_FATAL_FAILURE(launchAndWaitForDashboard());
  const QString dashboard = dashboardWindow();
  const fs::path groups = supportFolder() / "Modules.plist";
  ASSERT_TRUE(fs::is_regular_file(groups));
  const auto saved = platform::files::readFile(groups);
  const std::string failure = "Could not write the groups: ";

  fs::remove(groups);
  fs::create_directories(groups / "in the way");
  ASSERT_NO_FATAL_FAILURE(
      toggleFirstGroup([&] { return linesSaying(failure) >= 1; }, "tried as a save that failed"));
  ASSERT_TRUE(runUntil([&] { return !alertWindow(dashboard).isEmpty(); }, 15)) << "no alert told of the save";
  EXPECT_EQ(linesSaying(failure), 1u);
  QStringList said;
  EXPECT_TRUE(runUntil(
      [&] {
        said = accessibleNames();
        return said.join(QStringLiteral(" | ")).contains(QStringLiteral("could not be saved"));
      },
      15));
  EXPECT_TRUE(says({QStringLiteral("Your modules could not be saved")})) << said.join(" | ").toStdString();
  EXPECT_TRUE(says({QString::fromStdString(groups.string() + " could not be written: "),
                    QStringLiteral("changes made since are lost when Quorvane Dashboard quits"),
                    QStringLiteral("Free some space on the disk, or make ")}))
      << said.join(QStringLiteral(" | ")).toStdString();
  ASSERT_FALSE(waitUntilLaidOut(alertWindow(dashboard)).isEmpty());
  screenshot("groups-save-alert");
  activate(alertWindow(dashboard));
  key(QStringLiteral("Return"));
  ASSERT_TRUE(runUntil([&] { return alertWindow().isEmpty(); }, 10)) << "the alert did not close";

  // Saved again once the way is clear; failing again later is not told a second time.
  fs::remove_all(groups);
  ASSERT_NO_FATAL_FAILURE(toggleFirstGroup([&] { return fs::is_regular_file(groups); }, "saved again"));
  fs::remove(groups);
  fs::create_directories(groups / "in the way");
  ASSERT_NO_FATAL_FAILURE(toggleFirstGroup([&] { return linesSaying(failure) >= 2; }, "tried again"));
  EXPECT_EQ(linesSaying(failure), 2u);
  runFor(0.5);
  EXPECT_TRUE(alertWindow().isEmpty()) << "the same failure was told twice";
  fs::remove_all(groups);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid()), SIGTERM), 0);
  EXPECT_EQ(waitForExit(15), 0);
  EXPECT_TRUE(fs::is_regular_file(groups)) << "the groups were not saved at the end";
  EXPECT_NE(platform::files::readFile(groups), saved);
}

}  // namespace
