/*
 * Tests for QVDashboardModule: reading a module package folder (package.json plus main.js),
 * refusing bad manifests, snapping refresh intervals, comparing minimum app versions, copying,
 * archiving and restoring, portable paths, file removal, announcements and use from several
 * threads. ModuleTest builds on EngineTest and the enginetest helpers (fixturePackage,
 * writePackage, minimalManifest, root, supportFolder, runUntil), which give each test a sandbox of
 * folders. Most tests read a package with moduleWithPath and then check getters. Archive and
 * restore take a module through the keyed archiver and back. qvtesting::LogCapture collects log
 * lines while it lives, so the messages a refusal writes can be checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "engine/NSSound+SystemSounds.h"
#include "engine/NSString+QVPathConversions.h"
#include "engine/QVDashboardGroup.h"
#include "engine/QVDashboardModule.h"
#include "engine/QVModuleLog.h"
#include "engine/ZKKeychain.h"
#include "engine/tests/EngineTestSupport.h"
#include "platform/KeyedArchiver.h"
#include "platform/KeyedUnarchiver.h"
#include "platform/UUID.h"
#include "testing/Growth.h"
#include "testing/TreePaths.h"

namespace {

using namespace enginetest;
using nlohmann::json;
using Type = QVDMOptionType;

// Fixture with the shared helpers for reading options and for the archive round trip.
class ModuleTest : public EngineTest {
 protected:
  // Linear search of the module's user options by name; it returns the first match or nullptr, so
  // callers that dereference the result at once rely on the fixture defining that option.
  static QVDMUserOption::Pointer option(const QVDashboardModule& module, const std::string& name) {
    for (const auto& candidate : module.userOptions()) {
      if (candidate->name() == name) return candidate;
    }
    return nullptr;
  }

  // Makes the module the root object of a keyed archive and returns the raw bytes, which
  // contains() can then search.
  static platform::Data archive(const QVDashboardModule::Pointer& module) {
    return platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchiveObject(module));
  }
  // Builds a fresh class registry on every call, filled by QVRegisterArchivedClasses, and turns
  // the decoded root into a module pointer; the tests check that pointer for null before use.
  static QVDashboardModule::Pointer restore(const platform::Data& data) {
    platform::ClassRegistry registry;
    QVRegisterArchivedClasses(registry);
    return platform::KeyedUnarchiver::unarchiveObjectWithData(data, registry)
        .asObjectOfClass<QVDashboardModule>();
  }
  // Byte search of the archive data; this lets a test prove that a string, such as a secret or a
  // portable path, was or was not written.
  static bool contains(const platform::Data& data, const std::string& text) {
    return std::search(data.begin(), data.end(), text.begin(), text.end()) != data.end();
  }
};

// The Weather fixture sets every manifest field, so this test covers the full read path.
TEST_F(ModuleTest, ReadsAFullPackage) {
  auto path = fixturePackage("Weather.quorvanemodule").string();
  auto module = QVDashboardModule::moduleWithPath(path);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->path(), path);
  EXPECT_EQ(module->scriptPath(), path + "/main.js");
  // The fixture offers more than one help document: the txt one wins over html, and the Minimal
  // fixture shows that an rtf one is also picked up.
  EXPECT_EQ(module->helpDocumentPath(), path + "/README.txt") << "txt comes before html";
  EXPECT_EQ(module->moduleName(), "Weather") << "trimmed of spaces and newlines";
  EXPECT_EQ(module->moduleDescription(), "Current weather for a city");
  EXPECT_EQ(module->authorName(), "Quorvane");
  EXPECT_EQ(module->bundleID(), "com.quorvane.weather");
  EXPECT_EQ(module->version(), "1.2.0");
  EXPECT_EQ(module->website(), "https://example.org/weather");
  EXPECT_EQ(module->supportURL(), "https://example.org/support");
  EXPECT_EQ(module->category(), "Weather");
  EXPECT_EQ(module->minAppVersion(), "1.0");
  EXPECT_TRUE(module->canBeInstalled());
  EXPECT_TRUE(module->hasNotifications());
  // The manifest's 290 is kept as given for the default, while refreshInterval holds 300, the
  // table entry that 290 snaps to.
  EXPECT_EQ(module->defaultRefreshInterval(), 290);
  EXPECT_EQ(module->minimumRefreshInterval(), 60) << "snapped to the interval table";
  EXPECT_EQ(module->refreshInterval(), 300);
  EXPECT_TRUE(module->isUpdating());
  EXPECT_FALSE(module->isInvalid());
  // name() is the user's own name and stays empty until setName; displayName falls back to the
  // package's moduleName.
  EXPECT_FALSE(module->name());
  EXPECT_EQ(module->displayName(), "Weather");
  EXPECT_EQ(module->uid().size(), 36u);
  // Parsing the uid and formatting it again gives the same text, so the uid is stored in exactly
  // the form uuidString writes.
  EXPECT_EQ(module->uid(), platform::uuidString(*platform::parseUUID(module->uid()))) << "upper case";

  std::vector<std::string> names;
  for (const auto& o : module->userOptions()) names.push_back(o->name());
  EXPECT_EQ(names, (std::vector<std::string>{"city", "apiKey", "units", "feelsLike", "days", "since",
                                             "alertSound"}));
  EXPECT_EQ(option(*module, "city")->value()->stringValue(), "Oslo");
  // The secure option starts empty; hasAllRequiredFields below depends on that.
  EXPECT_TRUE(option(*module, "apiKey")->value()->isSecure());
  EXPECT_TRUE(option(*module, "apiKey")->value()->isEmpty());
  EXPECT_EQ(option(*module, "units")->value()->stringValue(), "imperial");
  EXPECT_TRUE(option(*module, "feelsLike")->value()->boolValue());
  EXPECT_EQ(option(*module, "days")->value()->numberValue(), 3);
  EXPECT_EQ(option(*module, "since")->value()->jsonValue(), "2021-03-04 05:06");
  // The alert sound default resolves to a full entry of the bundled sound list, index 5 here.
  EXPECT_EQ(option(*module, "alertSound")->value()->stringValue(), zk_bundledNotificationSounds()[5]);

  // The notification options every module carries.
  for (const char* name : {"playSound", "showPopup", "bounceDock"}) {
    // playSound, showPopup and bounceDock must all exist as boolean notification options, even
    // though the package does not define them as user options.
    auto o = module->notificationOptionWithKey(name);
    ASSERT_NE(o, nullptr) << name;
    EXPECT_EQ(o->type(), Type::boolean) << name;
  }
  // The soundName notification option takes the same bundled sound as the package's alert sound.
  auto sound = module->notificationOptionWithKey("soundName");
  ASSERT_NE(sound, nullptr);
  EXPECT_EQ(sound->value()->stringValue(), zk_bundledNotificationSounds()[5]);
  EXPECT_EQ(module->notificationOptionWithKey("nothing"), nullptr);

  // The secure key is required and empty.
  EXPECT_FALSE(module->hasAllRequiredFields());
  option(*module, "apiKey")->value()->setStringValue(std::optional<std::string>("k"));
  EXPECT_TRUE(module->hasAllRequiredFields());

  ASSERT_NE(module->log(), nullptr);
  // Log and database files are both named "<bundleID>_<uid>" inside their own support subfolders,
  // which keeps two instances of the same package apart.
  EXPECT_EQ(module->log()->path(),
            supportFolder() / "Logs" / ("com.quorvane.weather_" + module->uid() + ".log"));
  EXPECT_EQ(
      module->jsonDatabasePath(),
      (supportFolder() / "Module Databases" / ("com.quorvane.weather_" + module->uid() + ".json")).string());
  EXPECT_TRUE(fs::is_directory(supportFolder() / "Module Databases"));
  // Asking again after the folders went makes them again, with their parents.
  fs::remove_all(supportFolder());
  EXPECT_FALSE(module->jsonDatabasePath().empty());
  EXPECT_TRUE(fs::is_directory(supportFolder() / "Module Databases"));
  // description starts with the class name and address, and prints an unset name as "(null)".
  EXPECT_EQ(module->description().find("<QVDashboardModule 0x"), 0u);
  EXPECT_NE(module->description().find("name=(null) path=" + path + ">"), std::string::npos);
}

// Packages that leave out optional keys or carry odd values still load.
TEST_F(ModuleTest, ReadsSmallAndOddPackages) {
  auto minimal = QVDashboardModule::moduleWithPath(fixturePackage("Minimal.quorvanemodule"));
  ASSERT_NE(minimal, nullptr);
  EXPECT_EQ(minimal->helpDocumentPath(), fixturePackage("Minimal.quorvanemodule/README.rtf").string());
  EXPECT_FALSE(minimal->hasUserOptionList());
  EXPECT_TRUE(minimal->userOptions().empty());
  // -1 marks an interval the manifest leaves out; refreshInterval then falls back to 3600.
  EXPECT_EQ(minimal->defaultRefreshInterval(), -1);
  EXPECT_EQ(minimal->minimumRefreshInterval(), -1);
  EXPECT_EQ(minimal->refreshInterval(), 3600) << "the default interval";
  EXPECT_FALSE(minimal->hasNotifications());
  // An absent website is an empty optional, not an empty string.
  EXPECT_FALSE(minimal->website());
  EXPECT_TRUE(minimal->hasAllRequiredFields());

  // A name of spaces passes the check but is absent; "hasNotifications" as a text is no.
  auto blank = QVDashboardModule::moduleWithPath(fixturePackage("BlankName.quorvanemodule"));
  ASSERT_NE(blank, nullptr);
  // The blank name is trimmed to nothing, so moduleName and displayName are both empty.
  EXPECT_FALSE(blank->moduleName());
  EXPECT_FALSE(blank->displayName());
  EXPECT_FALSE(blank->hasNotifications());

  {
    qvtesting::LogCapture capture;
    // Every broken option definition is logged and skipped; only the valid "count" option
    // survives, starting at 0.
    auto bad = QVDashboardModule::moduleWithPath(fixturePackage("BadOptions.quorvanemodule"));
    ASSERT_NE(bad, nullptr) << "bad definitions are skipped, the module stays";
    ASSERT_EQ(bad->userOptions().size(), 1u);
    EXPECT_EQ(bad->userOptions()[0]->name(), "count");
    EXPECT_EQ(bad->userOptions()[0]->value()->numberValue(), 0);
    // Each kind of bad entry has its own message: a non-object entry, a missing name, an unknown
    // type, and an "options" field of the wrong type.
    EXPECT_TRUE(capture.contains("Skipping value because it's not a dictionary/object: just a string"));
    EXPECT_TRUE(capture.contains("Skipping value because it's not a dictionary/object: [1,2]"));
    EXPECT_TRUE(capture.contains("Invalid option name: (null)"));
    EXPECT_TRUE(capture.contains("Invalid option type: color"));
    EXPECT_TRUE(capture.contains("Invalid options type: NSString"));
  }
  {
    qvtesting::LogCapture capture;
    // When user_options is an object instead of an array, the list is dropped whole rather than
    // read entry by entry.
    auto object = QVDashboardModule::moduleWithPath(fixturePackage("OptionsNotArray.quorvanemodule"));
    ASSERT_NE(object, nullptr);
    EXPECT_FALSE(object->hasUserOptionList());
    EXPECT_TRUE(capture.contains(
        "Skipping options because it's in the wrong format. Excepted an array, got: NSDictionary"));
  }
}

// One refused package: the message it must log, and a second message to look for, or nullptr when
// there is none.
struct InvalidCase {
  const char* package;
  const char* logged;
  const char* logged2;
};

// Each package below is refused: moduleWithPath returns nullptr and logs why.
TEST_F(ModuleTest, InvalidPackagesGiveNoModule) {
  const InvalidCase cases[] = {
      {"NoMain.quorvanemodule", "Missing required module files (package.json or main.js)", nullptr},
      {"NoPackage.quorvanemodule", "Missing required module files (package.json or main.js)", nullptr},
      {"EmptyPackage.quorvanemodule", "Package file is empty", nullptr},
      {"Malformed.quorvanemodule", "An error occurred while parsing the JSON.", "parse error"},
      {"NotUTF8.quorvanemodule", "An error occurred while parsing the JSON.", "parse error"},
      {"RootArray.quorvanemodule", "Invalid Root Package Object Type. Exception dictionary got: NSArray",
       nullptr},
      {"RootEmpty.quorvanemodule", "Invalid Root Package Object Type. Exception dictionary got: NSDictionary",
       nullptr},
      {"RootString.quorvanemodule", "Invalid Root Package Object Type. Exception dictionary got: NSString",
       nullptr},
      {"NoAuthorNoVersion.quorvanemodule", "Missing required key: author", "Missing required keys"},
      {"NameNotString.quorvanemodule", "Missing required key: name", "Missing required keys"},
      {"EmptyDescription.quorvanemodule", "Missing required key: description", "Missing required keys"},
      {"VersionNumber.quorvanemodule", "Missing required key: version", "Missing required keys"},
      {"BundleIDSlash.quorvanemodule", "Invalid bundleID: ../../escape", nullptr},
      {"BundleIDDot.quorvanemodule", "Invalid bundleID: .hidden", nullptr},
      {"BundleIDNul.quorvanemodule", "Invalid bundleID: com.example", nullptr},
      {"BundleIDPaddedDot.quorvanemodule", "Invalid bundleID: ..", nullptr},
  };
  // A fresh capture per case keeps one case's messages from satisfying the next; the existence
  // check makes sure a missing fixture is not taken for a refusal.
  for (const auto& c : cases) {
    qvtesting::LogCapture capture;
    auto path = fixturePackage(std::string("invalid/") + c.package);
    ASSERT_TRUE(fs::exists(path)) << c.package;
    EXPECT_EQ(QVDashboardModule::moduleWithPath(path), nullptr) << c.package;
    EXPECT_TRUE(capture.contains(c.logged)) << c.package;
    if (c.logged2) {
      EXPECT_TRUE(capture.contains(c.logged2)) << c.package;
    }
  }
  {
    // Only the first missing key is told.
    qvtesting::LogCapture capture;
    // NoAuthorNoVersion lacks both author and version, but the check stops at the first missing
    // key it finds.
    QVDashboardModule::moduleWithPath(fixturePackage("invalid/NoAuthorNoVersion.quorvanemodule"));
    EXPECT_FALSE(capture.contains("Missing required key: version"));
  }
  {
    qvtesting::LogCapture capture;
    // A path that does not exist logs the full path; an empty path also gives nullptr.
    EXPECT_EQ(QVDashboardModule::moduleWithPath((root() / "nowhere.quorvanemodule").string()), nullptr);
    EXPECT_TRUE(
        capture.contains("File doesn't exist at path: " + (root() / "nowhere.quorvanemodule").string()));
    EXPECT_EQ(QVDashboardModule::moduleWithPath(""), nullptr);
  }
  // No bundle identifier reached outside the log and database folders.
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    EXPECT_EQ(entry.path().filename().string().find("escape"), std::string::npos) << entry.path();
  }
}

// A bundle identifier names the module's log and database files: control characters would end up in
// file names and log lines, so they make the package invalid, as "/" and a leading "." do.
TEST_F(ModuleTest, BundleIdentifiersWithControlCharactersAreRefused) {
  // logged holds the expected message, with each refused byte written as \xHH.
  struct Case {
    std::string bundleID;
    const char* logged;  // null: the package is a module
  };
  const std::vector<Case> cases = {
      {"com.example.a\x01"
       "b",
       "Invalid bundleID: com.example.a\\x01b"},
      {"com.example.a\nb", "Invalid bundleID: com.example.a\\x0Ab"},
      {"com.example.a\rb", "Invalid bundleID: com.example.a\\x0Db"},
      {"com.example.a\tb", "Invalid bundleID: com.example.a\\x09b"},
      {"com.example.a\x7F"
       "b",
       "Invalid bundleID: com.example.a\\x7Fb"},
      {"com.example.a\xC2\x85"
       "b",
       "Invalid bundleID: com.example.a\\xC2\\x85b"},
      {"com.example.a\x1B[31mred", "Invalid bundleID: com.example.a\\x1B[31mred"},
      // Bidirectional controls are invisible characters, refused only when a package is installed
      // (QVDashboardModuleManager): a package installed before keeps its id.
      {"com.example.\xE2\x80\xAEgpj.exe", nullptr},
      {"com.example.a\xE2\x81\xA6"
       "b",
       nullptr},
      {"com.example.trailing\n", nullptr},  // trimmed away before the check
      {"com.example.caf\xC3\xA9", nullptr},
  };
  // Counter that gives every case its own package folder.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundleID);
    // Starts from the minimal valid manifest and swaps only the bundle identifier, so the
    // identifier is the only reason for any refusal.
    json manifest = minimalManifest();
    manifest["bundleID"] = c.bundleID;
    const fs::path package =
        writePackage(root() / ("Id" + std::to_string(++n) + ".quorvanemodule"), manifest);
    qvtesting::LogCapture capture;
    auto module = QVDashboardModule::moduleWithPath(package.string());
    // Accepted ids must load and still yield a database path.
    if (!c.logged) {
      ASSERT_NE(module, nullptr);
      EXPECT_FALSE(module->jsonDatabasePath().empty());
      continue;
    }
    EXPECT_EQ(module, nullptr);
    EXPECT_TRUE(capture.contains(c.logged));
    // Every captured line must be free of control bytes other than tab, proving the message
    // escaped the id instead of writing it raw.
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(std::count_if(line.begin(), line.end(),
                              [](char ch) { return ch != '\t' && static_cast<unsigned char>(ch) < 0x20; }),
                0)
          << line;
    }
    // QVModuleLog refuses the same id on its own and returns an empty path, so no log file can be
    // named after it by any other route.
    EXPECT_TRUE(QVModuleLog::logFilePath(c.bundleID, "U1").empty());
  }
  // Nothing was named after a refused identifier.
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char ch) {
      return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
    })) << entry.path();
  }
}

// Both manifests are written by hand as JSON text so their size and depth can go beyond what
// building a json object would allow.
TEST_F(ModuleTest, HugeAndDeepManifestsAreRefused) {
  // A manifest far larger than any real one is not read.
  auto big = writePackage(root() / "Big.quorvanemodule", minimalManifest());
  {
    std::ofstream out(big / "package.json");
    out << "{\"name\": \"";
    // 5u << 20 is 5,242,880 bytes of 'a' in the name, enough to trip the size limit.
    out << std::string(5u << 20, 'a');
    out << "\", \"author\": \"A\", \"bundleID\": \"b\", \"version\": \"1\", \"description\": \"D\"}";
  }
  EXPECT_EQ(QVDashboardModule::moduleWithPath(big), nullptr);

  // Options nested far deeper than any definition are dropped, not followed.
  json manifest = minimalManifest();
  std::string deep(100000, '[');
  auto nested = writePackage(root() / "Deep.quorvanemodule", manifest);
  {
    std::ofstream out(nested / "package.json");
    std::string text = manifest.dump();
    // dump() ends with the root object's closing brace; removing it lets user_options be appended
    // inside the same object, and the final "}]}" closes the option, the array and the root.
    text.pop_back();
    out << text << ", \"user_options\": [{\"name\": \"a\", \"type\": \"string\", \"options\": " << deep
        << std::string(100000, ']') << "}]}";
  }
  // The package still loads and keeps option "a", so the over-deep value is cut off without
  // rejecting the module.
  auto module = QVDashboardModule::moduleWithPath(nested);
  ASSERT_NE(module, nullptr);
  EXPECT_FALSE(module->userOptions().empty());
}

// One interval case; a null json value leaves the key out of the manifest.
struct IntervalCase {
  const char* name;
  json refreshInterval;  // null: key absent
  json minimum;          // null: key absent
  double expectedDefault;
  double expectedMinimum;
  double expectedInterval;
};

TEST_F(ModuleTest, SnapsIntervalsToTheTable) {
  // Worked cases: 7 snaps to 5; a boolean true reads as 1 and snaps to the lowest entry, 5; 0 and
  // -20 also become 5; 100000 and 1e300 cap at 86400; a minimum of 45 sits halfway between 30 and
  // 60 and snaps up to 60; an interval of 60 with a minimum of 600 is raised to 600; a minimum of
  // 1e9 caps at 86400 and raises the interval with it. The raw default is reported unsnapped.
  const IntervalCase cases[] = {
      {"none", nullptr, nullptr, -1, -1, 3600},
      {"raised to the minimum", 60, 600, 60, 600, 600},
      {"between entries", 7, nullptr, 7, -1, 5},
      {"a text is no number", "60", nullptr, -1, -1, 3600},
      {"a boolean counts as a number", true, nullptr, 1, -1, 5},
      {"above the table", 100000, nullptr, 100000, -1, 86400},
      {"huge", 1e300, nullptr, 1e300, -1, 86400},
      {"minimum half-way snaps up", nullptr, 45, -1, 60, 3600},
      {"minimum -1 is none", 30, -1, 30, -1, 30},
      {"zero", 0, nullptr, 0, -1, 5},
      {"negative", -20, nullptr, -20, -1, 5},
      {"minimum above the table", 60, 1e9, 60, 86400, 86400},
  };
  int index = 0;
  for (const auto& c : cases) {
    json manifest = minimalManifest();
    // Null fields leave their key out of the manifest entirely.
    if (!c.refreshInterval.is_null()) manifest["refreshInterval"] = c.refreshInterval;
    if (!c.minimum.is_null()) manifest["minimumRefreshInterval"] = c.minimum;
    // index gives every case its own package folder, so no case reads a package left over from
    // another.
    auto path = writePackage(root() / ("Interval" + std::to_string(index++) + ".quorvanemodule"), manifest);
    auto module = QVDashboardModule::moduleWithPath(path);
    ASSERT_NE(module, nullptr) << c.name;
    EXPECT_EQ(module->defaultRefreshInterval(), c.expectedDefault) << c.name;
    EXPECT_EQ(module->minimumRefreshInterval(), c.expectedMinimum) << c.name;
    EXPECT_EQ(module->refreshInterval(), c.expectedInterval) << c.name;
  }
}

// Version strings are compared one numeric component at a time, not as text.
TEST_F(ModuleTest, ComparesTheMinimumAppVersionNumerically) {
  struct Case {
    const char* app;
    json minimum;
    bool canBeInstalled;
  } cases[] = {
      {"2.9", "2.10", false}, {"2.10", "2.9", true}, {"1.0", "1.0", true},    {"1.0.0", "1.0.1", false},
      {"1.0", "   ", true},   {"1.0", 99, true},     {"10.0", "9.9.9", true}, {"1.0", "1.0 beta", false},
  };
  int index = 0;
  for (const auto& c : cases) {
    // The app version is set before the package is read, for each case.
    QVEngineEnvironment::setAppShortVersion(c.app);
    json manifest = minimalManifest();
    manifest["minAppVersion"] = c.minimum;
    auto module = QVDashboardModule::moduleWithPath(
        writePackage(root() / ("Version" + std::to_string(index++) + ".quorvanemodule"), manifest));
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->canBeInstalled(), c.canBeInstalled) << c.app << " vs " << c.minimum;
  }
}

// Duplicating is a menu action: it runs on the main thread, while the main queue runs. The duplicate's
// secret is kept under its own uid there too, both a secret in memory and one restored from the
// keychain and not read yet, and the keychain is asked off the main thread.
TEST_F(ModuleTest, ADuplicateMadeOnTheMainThreadKeepsItsSecretUnderItsOwnUid) {
  // Two starting states for the secret: written in memory, or replaced by a value that still waits
  // for its keychain read.
  const struct {
    const char* what;
    bool restored;
  } cases[] = {{"a secret in memory", false}, {"a secret restored and not read yet", true}};
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    auto original = QVDashboardModule::moduleWithPath(fixturePackage("Weather.quorvanemodule"));
    ASSERT_NE(original, nullptr);
    auto key = option(*original, "apiKey");
    key->value()->setStringValue(std::optional<std::string>("key-456"));
    // Lets the keychain work caused by setting the secret settle before the value is replaced or
    // copied.
    enginetest::settleKeychain();
    if (entry.restored) {
      // A value built with the secure flag and the option's uid defers its text to the keychain,
      // so the copy must handle a secret it has not read yet.
      key->setValue(
          QVDMOptionValue::valueWithObject("ignored", Type::string, {{"secure", true}}, key->uid()));
      ASSERT_TRUE(key->value()->isSecureTextPending());
    }
    QVDashboardModule::Pointer duplicate;
    mainQueue().post([&] {
      ASSERT_TRUE(platform::MainQueue::isMainThread());
      duplicate = original->copyWithUserOptions();
    });
    // Pumps the main queue until the posted copy has run; the assertion fails the case if the
    // duplicate never appears.
    ASSERT_TRUE(runUntil([&] { return duplicate != nullptr; }));
    enginetest::settleKeychain();
    auto copied = option(*duplicate, "apiKey");
    // The duplicate's option has a new uid, and the keychain must hold the secret under that new
    // uid, not only under the original's.
    ASSERT_NE(copied->uid(), key->uid());
    EXPECT_EQ(ZKKeychain::sharedHelper()->secureValueForKey(copied->uid()), "key-456")
        << "the duplicate's secret is kept under its own uid";
    EXPECT_EQ(copied->value()->stringValue(), "key-456");
  }
}

// copy() takes the user's module settings but resets option values, while copyWithUserOptions()
// also carries the values over.
TEST_F(ModuleTest, CopiesTakeTheUsersSettingsButNotTheValues) {
  auto original = QVDashboardModule::moduleWithPath(fixturePackage("Weather.quorvanemodule"));
  ASSERT_NE(original, nullptr);
  original->setName("Home");
  original->setOnClickURLString("https://example.org/home");
  original->setRefreshInterval(600);
  option(*original, "city")->value()->setStringValue(std::optional<std::string>("Bergen"));
  option(*original, "apiKey")->value()->setStringValue(std::optional<std::string>("key-123"));
  option(*original, "days")->value()->setNumberValue(5);

  // Counts change announcements per sender, so the copy's own single announcement can be picked
  // out.
  NotificationCounter changes(QVModuleDidChangeNotification);
  auto copy = original->copy();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(changes.countFor(copy.get()), 1) << "the copy's name is set through setName";
  EXPECT_NE(copy->uid(), original->uid());
  EXPECT_EQ(copy->name(), "Home");
  EXPECT_EQ(copy->onClickURLString(), "https://example.org/home");
  EXPECT_EQ(copy->refreshInterval(), 600);
  EXPECT_TRUE(copy->isUpdating());
  // The plain copy is back at the package defaults: city "Oslo" and an empty key.
  EXPECT_EQ(option(*copy, "city")->value()->stringValue(), "Oslo");
  EXPECT_TRUE(option(*copy, "apiKey")->value()->isEmpty());
  EXPECT_NE(option(*copy, "city")->uid(), option(*original, "city")->uid());
  // Each copy writes its own log.
  EXPECT_NE(copy->log(), original->log());

  auto duplicate = original->copyWithUserOptions();
  ASSERT_NE(duplicate, nullptr);
  enginetest::settleKeychain();
  EXPECT_EQ(option(*duplicate, "city")->value()->stringValue(), "Bergen");
  EXPECT_EQ(option(*duplicate, "days")->value()->numberValue(), 5);
  auto key = option(*duplicate, "apiKey");
  EXPECT_EQ(key->value()->stringValue(), "key-123");
  EXPECT_NE(key->uid(), option(*original, "apiKey")->uid());
  // The secure value is keyed by its option's uid; this is what ties the keychain entry to this
  // option.
  EXPECT_EQ(key->value()->uid(), key->uid());
  EXPECT_EQ(ZKKeychain::sharedHelper()->secureValueForKey(key->uid()), "key-123")
      << "the duplicate's secret is kept under its own uid";
  // Copying leaves the original's keychain entry in place.
  EXPECT_EQ(ZKKeychain::sharedHelper()->secureValueForKey(option(*original, "apiKey")->uid()), "key-123");
  // Options of the duplicate are its own objects.
  option(*duplicate, "city")->value()->setStringValue(std::optional<std::string>("Tromsø"));
  EXPECT_EQ(option(*original, "city")->value()->stringValue(), "Bergen");

  // A package gone since: no copy.
  auto moved = copyPackage("Minimal.quorvanemodule", root() / "Moved.quorvanemodule");
  auto module = QVDashboardModule::moduleWithPath(moved);
  fs::remove_all(moved);
  EXPECT_EQ(module->copy(), nullptr);
  EXPECT_EQ(module->copyWithUserOptions(), nullptr);
}

TEST_F(ModuleTest, ArchivesAndRestoresWithOptions) {
  auto module = QVDashboardModule::moduleWithPath(fixturePackage("Weather.quorvanemodule"));
  module->setName("Office");
  module->setOnClickURLString("https://example.org/office");
  module->setRefreshInterval(1800);
  option(*module, "city")->value()->setStringValue(std::optional<std::string>("Trondheim"));
  option(*module, "apiKey")->value()->setStringValue(std::optional<std::string>("very-secret-key-7781"));
  option(*module, "units")->value()->setObjectValue("kelvin");
  option(*module, "feelsLike")->value()->setBoolValue(false);
  option(*module, "days")->value()->setNumberValue(6);
  option(*module, "since")->value()->setObjectValue("2022-11-12 13:14");
  const auto& sounds = zk_bundledNotificationSounds();
  module->notificationOptionWithKey("soundName")->value()->setObjectValue(sounds[1]);
  module->notificationOptionWithKey("playSound")->value()->setBoolValue(false);

  // The archive must leave out the secret's text, and must store the chosen sound as a
  // $SOUNDS_PATH placeholder plus its file name rather than an absolute path.
  auto data = archive(module);
  EXPECT_FALSE(contains(data, "very-secret-key-7781"));
  EXPECT_TRUE(contains(data, "$SOUNDS_PATH/" + fs::path(sounds[1]).filename().string()));

  // Set up before restore so that any announcement from decoding would be counted.
  NotificationCounter changes(QVModuleDidChangeNotification);
  auto restored = restore(data);
  ASSERT_NE(restored, nullptr);
  EXPECT_FALSE(restored->isInvalid());
  EXPECT_EQ(restored->uid(), module->uid());
  EXPECT_EQ(restored->path(), module->path());
  EXPECT_EQ(restored->name(), "Office");
  EXPECT_EQ(restored->onClickURLString(), "https://example.org/office");
  EXPECT_EQ(restored->refreshInterval(), 1800);
  EXPECT_TRUE(restored->isUpdating());
  // Loads the pending secure texts from the keychain so the secret compares equal below.
  enginetest::readSecureTexts(restored->userOptions());
  for (const auto& original : module->userOptions()) {
    auto back = option(*restored, original->name());
    ASSERT_NE(back, nullptr) << original->name();
    EXPECT_EQ(back->uid(), original->uid()) << original->name();
    EXPECT_EQ(back->value()->actualJsonValue(), original->value()->actualJsonValue()) << original->name();
    // required and tooltip come from reading the package again, not from the archive.
    EXPECT_EQ(back->required(), original->required()) << "from the package";
    EXPECT_EQ(back->tooltip(), original->tooltip()) << "from the package";
  }
  EXPECT_EQ(restored->notificationOptionWithKey("soundName")->value()->stringValue(), sounds[1]);
  EXPECT_FALSE(restored->notificationOptionWithKey("playSound")->value()->boolValue());
  // The live sound option kept its list of choices.
  EXPECT_TRUE(module->notificationOptionWithKey("soundName")->value()->options().is_array());
  EXPECT_EQ(module->notificationOptionWithKey("soundName")->value()->stringValue(), sounds[1]);
  EXPECT_EQ(changes.total(), 0) << "restoring a module posts nothing";
}

// Checks that archiving and restoring cost grows in step with the number of options.
TEST_F(ModuleTest, AModuleOfManyOptionsArchivesAndRestoresInLinearTime) {
  // A module of n number options, each set to its own value.
  auto moduleOfOptions = [&](std::size_t n) -> QVDashboardModule::Pointer {
    json manifest = minimalManifest();
    json options = json::array();
    for (std::size_t i = 0; i < n; ++i) {
      options.push_back({{"name", "option " + std::to_string(i)}, {"type", "number"}, {"default", 0}});
    }
    manifest["user_options"] = std::move(options);
    auto module = QVDashboardModule::moduleWithPath(
        writePackage(root() / ("Options" + std::to_string(n) + ".quorvanemodule"), manifest));
    if (!module || module->userOptions().size() != n) return nullptr;
    const auto userOptions = module->userOptions();  // the module's own options, listed once
    for (std::size_t i = 0; i < n; ++i) userOptions[i]->value()->setNumberValue(double(i));
    return module;
  };
  // Checks only the last option's value and uid, which is enough to show the whole list came back
  // in order.
  auto restoresAll = [](const QVDashboardModule::Pointer& restored, const QVDashboardModule& module,
                        std::size_t n) {
    ASSERT_NE(restored, nullptr);
    ASSERT_EQ(restored->userOptions().size(), n);
    EXPECT_EQ(restored->userOptions()[n - 1]->value()->numberValue(), double(n - 1));
    EXPECT_EQ(restored->userOptions()[n - 1]->uid(), module.userOptions()[n - 1]->uid());
  };
  // Modules of 125 and 2,000 options. The archiver and the writer visit their tables of objects at
  // random, and once the tables outgrow the processor's caches that costs more time per option, not
  // more work: from 1,250 to 20,000 options the count of instructions grows 15.6 times, the time 28 to
  // 52 times with other programs on the same cores. At these sizes the tables stay near the processor.
  constexpr std::size_t kOptions = 500;
  struct Case {
    const char* name;
    // Given a module and its option count, returns the closure whose cost is checked.
    std::function<std::function<void()>(QVDashboardModule::Pointer, std::size_t)> work;
  };
  const Case cases[] = {
      {"archived and restored",
       [&](QVDashboardModule::Pointer module, std::size_t n) -> std::function<void()> {
         // The closure captures the module pointer by value, so the module outlives this factory.
         return [=] { restoresAll(restore(archive(module)), *module, n); };
       }},
      {"archived",
       [&](QVDashboardModule::Pointer module, std::size_t n) -> std::function<void()> {
         // Archives only, and checks that the last option's name reached the bytes.
         return [=] { EXPECT_TRUE(contains(archive(module), "option " + std::to_string(n - 1))); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(qvtesting::growsLinearly(
        [&](std::size_t n) -> std::function<void()> {
          auto module = moduleOfOptions(n);
          if (!module) return [] { FAIL() << "the module was not read"; };
          return c.work(std::move(module), n);
        },
        kOptions));
  }
}

// The archive keeps option values, but restoring matches them against the package as it is now on
// disk.
TEST_F(ModuleTest, RestoringReadsTheChangedPackage) {
  json manifest = minimalManifest();
  manifest["minimumRefreshInterval"] = 30;
  manifest["user_options"] = {
      {{"name", "keep"}, {"type", "string"}, {"default", "a"}},
      {{"name", "retyped"}, {"type", "number"}, {"default", 4}},
      {{"name", "bounded"}, {"type", "number"}, {"default", 1}},
      {{"name", "choice"}, {"type", "string"}, {"options", {"x", "y"}}, {"default", "x"}},
      {{"name", "dropped"}, {"type", "boolean"}},
  };
  auto path = writePackage(root() / "Changing.quorvanemodule", manifest);
  auto module = QVDashboardModule::moduleWithPath(path);
  ASSERT_NE(module, nullptr);
  module->setRefreshInterval(60);
  option(*module, "keep")->value()->setStringValue(std::optional<std::string>("kept"));
  option(*module, "retyped")->value()->setNumberValue(9);
  option(*module, "bounded")->value()->setNumberValue(50);
  option(*module, "choice")->value()->setObjectValue("y");
  auto data = archive(module);

  // Between archiving and restoring the package changes: a higher minimum, a retyped option, a new
  // bound, a changed list of choices, one option dropped and one added.
  manifest["minimumRefreshInterval"] = 600;
  manifest["user_options"] = {
      {{"name", "keep"}, {"type", "string"}, {"default", "b"}},
      {{"name", "retyped"}, {"type", "string"}, {"default", "new"}},
      {{"name", "bounded"}, {"type", "number"}, {"default", 1}, {"options", {{"max", 10}}}},
      {{"name", "choice"}, {"type", "string"}, {"options", {"z"}}},
      {{"name", "added"}, {"type", "boolean"}, {"default", true}},
  };
  writePackage(path, manifest);
  auto restored = restore(data);
  ASSERT_NE(restored, nullptr);
  // An unchanged option keeps both its value and its uid.
  EXPECT_EQ(option(*restored, "keep")->value()->stringValue(), "kept");
  EXPECT_EQ(option(*restored, "keep")->uid(), option(*module, "keep")->uid());
  EXPECT_EQ(option(*restored, "retyped")->value()->stringValue(), "new")
      << "a changed type takes the new default";
  EXPECT_NE(option(*restored, "retyped")->uid(), option(*module, "retyped")->uid()) << "and a new uid";
  // 50 is clamped to the new max of 10.
  EXPECT_EQ(option(*restored, "bounded")->value()->numberValue(), 10)
      << "checked again against the new bounds";
  // "y" is no longer among the choices, which now hold only "z", yet the stored text is kept.
  EXPECT_EQ(option(*restored, "choice")->value()->stringValue(), "y") << "strings are taken over unchecked";
  EXPECT_EQ(option(*restored, "dropped"), nullptr);
  EXPECT_TRUE(option(*restored, "added")->value()->boolValue());
  // The stored 60 is raised to the package's new minimum of 600.
  EXPECT_EQ(restored->refreshInterval(), 600) << "raised to the package's new minimum";
}

TEST_F(ModuleTest, PathsAreStoredInPortableForm) {
  // Built-in modules: a resource folder of the sandbox's own.
  fs::path resources = root() / "resources";
  fs::create_directories(resources);
  // The resource folder is replaced below, so the notification preferences file is copied in first
  // to keep it available there.
  fs::copy_file(fs::path(QV_SOURCE_RESOURCES) / "notification_preferences.json",
                resources / "notification_preferences.json");
  QVEngineEnvironment::setResourceFolder(resources);
  auto builtIn = copyPackage("Minimal.quorvanemodule", resources / "Modules" / "Minimal.quorvanemodule");
  auto module = QVDashboardModule::moduleWithPath(builtIn);
  ASSERT_NE(module, nullptr);
  // Paths inside the bundled modules folder are exported with the $BUNDLED_MODULES_PATH
  // placeholder.
  EXPECT_EQ(zk_exportablePath(module->path()), "$BUNDLED_MODULES_PATH/Minimal.quorvanemodule");
  auto data = archive(module);
  EXPECT_TRUE(contains(data, "$BUNDLED_MODULES_PATH/Minimal.quorvanemodule"));
  auto restored = restore(data);
  EXPECT_EQ(restored->path(), builtIn.string());
  EXPECT_FALSE(restored->isInvalid());

  // A built-in package the application no longer ships: no path, an invalid module.
  fs::remove_all(builtIn);
  EXPECT_EQ(zk_importedPath("$BUNDLED_MODULES_PATH/Minimal.quorvanemodule"), std::nullopt);
  qvtesting::LogCapture capture;
  auto gone = restore(data);
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(gone->isInvalid());
  EXPECT_EQ(gone->uid(), module->uid());

  // User modules, also of the old extension.
  fs::path userModules = supportFolder() / "Modules";
  // A package with the old .dashboardmodule extension loads; its archived path uses
  // $USER_MODULES_PATH and, after the folder is renamed, resolves to the .quorvanemodule name.
  auto legacy = copyPackage("Legacy.dashboardmodule", userModules / "Legacy.dashboardmodule");
  auto old = QVDashboardModule::moduleWithPath(legacy);
  ASSERT_NE(old, nullptr);
  option(*old, "greeting")->value()->setStringValue(std::optional<std::string>("hej"));
  auto oldData = archive(old);
  EXPECT_TRUE(contains(oldData, "$USER_MODULES_PATH/Legacy.dashboardmodule"));
  fs::rename(legacy, userModules / "Legacy.quorvanemodule");
  auto converted = restore(oldData);
  ASSERT_NE(converted, nullptr);
  EXPECT_FALSE(converted->isInvalid());
  EXPECT_EQ(converted->path(), (userModules / "Legacy.quorvanemodule").string());
  EXPECT_EQ(option(*converted, "greeting")->value()->stringValue(), "hej");

  struct Case {
    const char* stored;
    std::optional<std::string> imported;
  } cases[] = {
      {"$USER_MODULES_PATH/A.quorvanemodule", (userModules / "A.quorvanemodule").string()},
      {"$USER_MODULES_PATH/A.dashboardmodule", (userModules / "A.quorvanemodule").string()},
      {"/elsewhere/B.dashboardmodule", "/elsewhere/B.quorvanemodule"},
      {"/elsewhere/B.quorvanemodule", "/elsewhere/B.quorvanemodule"},
      {"$USER_MODULES_PATH/..", std::nullopt},
      {"$USER_MODULES_PATH", "$USER_MODULES_PATH"},  // a placeholder is followed by a name
      {"$BUNDLED_MODULES_PATH/../../etc", std::nullopt},
      {"$SOUNDS_PATH/missing.wav", std::nullopt},
      {"relative/path", "relative/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(zk_importedPath(std::string(c.stored)), c.imported) << c.stored;
  EXPECT_EQ(zk_importedPath(std::nullopt), std::nullopt);
  EXPECT_EQ(zk_exportablePath("/elsewhere/B.quorvanemodule"), "/elsewhere/B.quorvanemodule");
  // Any path under the support folder, even from a subfolder other than Modules, is exported as
  // $USER_MODULES_PATH plus its file name only.
  EXPECT_EQ(zk_exportablePath((supportFolder() / "Other" / "C.quorvanemodule").string()),
            "$USER_MODULES_PATH/C.quorvanemodule");
  // An empty folder name returns the support folder itself.
  EXPECT_EQ(supportPathWithFolder(""), supportFolder().string());
  EXPECT_EQ(supportPathWithFolder("Logs"), (supportFolder() / "Logs").string());
}

TEST_F(ModuleTest, RemovingTheModuleDeletesItsFiles) {
  auto module = QVDashboardModule::moduleWithPath(fixturePackage("Minimal.quorvanemodule"));
  module->log()->addLogLine(QVModuleLogLine::systemLogWithString("hello"));
  // Writes the log to disk now, so there is a file for removal to delete.
  module->log()->actuallySave();
  std::string database = module->jsonDatabasePath();
  // Creates the database file for the same reason.
  std::ofstream(database) << "{}";
  ASSERT_TRUE(fs::exists(module->log()->path()));
  module->moduleWillBeRemoved();
  EXPECT_FALSE(fs::exists(module->log()->path()));
  EXPECT_FALSE(fs::exists(database));
  EXPECT_TRUE(fs::exists(fixturePackage("Minimal.quorvanemodule"))) << "the package stays";
  // Removing again with the files already gone must not fail.
  module->moduleWillBeRemoved();  // nothing left to delete: no harm
}

// Only a name change or a new result is announced.
TEST_F(ModuleTest, ResultsAndNamesAreAnnounced) {
  auto module = QVDashboardModule::moduleWithPath(fixturePackage("Minimal.quorvanemodule"));
  NotificationCounter changes(QVModuleDidChangeNotification);
  NotificationCounter results(QVModuleResultDidChangeNotification);
  int nameSignals = 0;
  // nameDidChange is a signal of the module itself, separate from the notification center.
  auto connection = module->nameDidChange.connect([&] { ++nameSignals; });
  module->setName("Mine");
  EXPECT_EQ(changes.countFor(module.get()), 1);
  EXPECT_EQ(nameSignals, 1);
  module->setOnClickURLString("x");
  // These setters change state without announcing anything, so the count stays at 1.
  module->setRefreshInterval(5);
  EXPECT_EQ(changes.countFor(module.get()), 1) << "only the name is announced";

  auto result = QVModuleResult::resultWithDictionary(
      {{"type", "finished"}, {"options", {{"result", "ok"}, {"success", true}}}});
  module->setLastResult(result);
  EXPECT_EQ(module->lastResult(), result);
  module->setLastResult(nullptr);
  EXPECT_EQ(module->lastResult(), nullptr);
  // Setting nullptr is announced too, so two sets give two announcements.
  EXPECT_EQ(results.countFor(module.get()), 2);

  // Set from a pipe thread: announced on that thread.
  std::thread::id writer;
  // A result set off the main thread is announced on that same thread, as the counter's record of
  // threads shows.
  std::thread thread([&] {
    writer = std::this_thread::get_id();
    module->setLastResult(result);
  });
  thread.join();
  // Three result announcements in all, the last one from the writer thread.
  ASSERT_EQ(results.threads().size(), 3u);
  EXPECT_EQ(results.threads().back(), writer);
}

// Four writers set results, add log lines and flip isUpdating while a reader keeps reading; the
// run must finish without tearing or a crash.
TEST_F(ModuleTest, ResultsAndLogLinesMayComeFromAnyThread) {
  auto module = QVDashboardModule::moduleWithPath(fixturePackage("Minimal.quorvanemodule"));
  auto result = QVModuleResult::resultWithDictionary(
      {{"type", "finished"}, {"options", {{"result", "ok"}, {"success", true}}}});
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        module->setLastResult(i % 2 ? result : nullptr);
        module->log()->addLogLine(QVModuleLogLine::systemLogWithString("line " + std::to_string(t)));
        module->setIsUpdating(i % 2 == 0);
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      auto last = module->lastResult();
      if (last) {
        // Any result the reader sees is whole, never half-written.
        EXPECT_EQ(last->resultString(), "ok");
      }
      (void)module->displayName();
      (void)module->log()->logLines().size();
    }
  });
  for (auto& writer : writers) writer.join();
  stop.store(true);
  reader.join();
  // 4 writers times 500 lines is 2,000 lines added, so the log holds exactly its maximum.
  EXPECT_EQ(module->log()->logLines().size(), QVModuleLog::kMaximumLines);
  // Waits until no save is pending, so no log write is still queued when the test ends.
  runUntil([&] { return !module->log()->hasPendingSave(); });
}

}  // namespace
