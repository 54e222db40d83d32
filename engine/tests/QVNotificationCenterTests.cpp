/*
 * Tests the notification center, which checks each "notification" line before delivering it
 * through a recording sink and remembers the ids it has delivered so that each id is shown only
 * once. Those ids are stored in a settings file that a later center reads back, and the list is
 * capped. The module's notification options pick the pop-up, sound and attention request. The
 * fixture builds a settings store, a recording sink, a center and a Notes module with
 * notifications enabled. nextLaunch waits for the pending store before reopening the same file, so
 * the new center sees what was written.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/QVDashboardModule.h"
#include "engine/QVNotificationCenter.h"
#include "engine/QVRecordingNotificationSink.h"
#include "engine/QVSeenNotificationIDs.h"
#include "engine/tests/EngineTestSupport.h"
#include "platform/KeyedUnarchiver.h"
#include "platform/SettingsStore.h"

using namespace enginetest;
using nlohmann::json;

namespace {

// The center reads only the first element of the options array, so this wraps one element in an
// array of one.
json notificationLine(json first) {
  return {{"type", "notification"}, {"options", json::array({std::move(first)})}};
}

// Each test gets fresh store, sink, center and module under the EngineTest root, so no ids carry
// over between tests.
class NotificationCenterTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    settingsPath_ = root() / "settings" / "defaults.plist";
    settings_ = platform::SettingsStore::storeWithPath(settingsPath_);
    sink_ = std::make_shared<QVRecordingNotificationSink>();
    center_ = QVNotificationCenter::make(sink_, settings_);
    // The manifest's name "Notes" is what the pop-up title is later expected to be, and
    // hasNotifications gives the module the notification options the tests set.
    module_ = QVDashboardModule::moduleWithPath(writePackage(root() / "Modules" / "Notes.quorvanemodule",
                                                             [] {
                                                               auto manifest = minimalManifest();
                                                               manifest["name"] = "Notes";
                                                               manifest["hasNotifications"] = true;
                                                               return manifest;
                                                             }())
                                                    .string());
    ASSERT_TRUE(module_);
  }

  // A missing option fails the test with its name, but ASSERT only returns from this helper, not
  // from the calling test.
  void setNotificationOption(const std::string& name, const json& value) {
    auto option = module_->notificationOptionWithKey(name);
    ASSERT_TRUE(option) << name;
    option->value()->setObjectValue(value);
  }

  // A new centre on the same settings file, as at the next launch.
  std::shared_ptr<QVNotificationCenter> nextLaunch() {
    // Storing may still be pending; without this wait the reopened store could read the file
    // before the ids reach it.
    center_->waitUntilStored();
    // settings_ is replaced so that later reads in the test go through the reopened store.
    settings_ = platform::SettingsStore::storeWithPath(settingsPath_);
    return QVNotificationCenter::make(sink_, settings_);
  }

  fs::path settingsPath_;
  std::shared_ptr<platform::SettingsStore> settings_;
  std::shared_ptr<QVRecordingNotificationSink> sink_;
  std::shared_ptr<QVNotificationCenter> center_;
  std::shared_ptr<QVDashboardModule> module_;
};

// The cases share one center and run in order, so "seen" depends on "unseen" having recorded "a",
// and the later id cases depend on earlier ones. Ids match by key: 1.0 and true fall on the key of
// the number 1 delivered just before, and so does the object id holding 1.0. The text "1" is a
// separate id, and null counts as a valid id. Lines rejected for their shape record nothing.
TEST_F(NotificationCenterTest, ChecksEachLineBeforeDelivering) {
  struct Case {
    std::string name;
    json line;
    bool delivered;
    bool recorded;  // whether the line's id counts as seen afterwards
  };
  const std::vector<Case> cases = {
      {"unseen", notificationLine({{"id", "a"}, {"message", "Hello"}}), true, true},
      {"seen", notificationLine({{"id", "a"}, {"message", "Hello again"}}), false, true},
      {"options not an array",
       {{"type", "notification"}, {"options", {{"id", "b"}, {"message", "m"}}}},
       false,
       false},
      {"no options", {{"type", "notification"}}, false, false},
      {"empty options", {{"type", "notification"}, {"options", json::array()}}, false, false},
      {"first element not an object",
       {{"type", "notification"}, {"options", json::array({"c", {{"id", "c"}}})}},
       false,
       false},
      {"no id", notificationLine({{"message", "m"}}), false, false},
      {"no message", notificationLine({{"id", "d"}}), false, false},
      {"empty message", notificationLine({{"id", "e"}, {"message", ""}}), false, false},
      {"message not a text", notificationLine({{"id", "f"}, {"message", 5}}), false, false},
      {"the number 1", notificationLine({{"id", 1}, {"message", "m"}}), true, true},
      {"the text 1 is another id", notificationLine({{"id", "1"}, {"message", "m"}}), true, true},
      {"1.0 is the number 1", notificationLine({{"id", 1.0}, {"message", "m"}}), false, true},
      {"true is the number 1", notificationLine({{"id", true}, {"message", "m"}}), false, true},
      {"an object id", notificationLine({{"id", {{"k", json::array({1, "x"})}}}, {"message", "m"}}), true,
       true},
      {"the same object id", notificationLine({{"id", {{"k", json::array({1.0, "x"})}}}, {"message", "m"}}),
       false, true},
      {"null is an id too", notificationLine({{"id", nullptr}, {"message", "m"}}), true, true},
  };
  // The sink keeps every notification, so the expected count is the running total of delivered
  // cases.
  std::size_t shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(center_->deliverNotificationForModule(module_, c.line), c.delivered);
    if (c.delivered) ++shown;
    EXPECT_EQ(sink_->notifications().size(), shown);
    // Only a line whose first option is an object with an id has an id to look for. Other shapes
    // are checked only for not being delivered.
    const json* options = c.line.contains("options") ? &c.line["options"] : nullptr;
    if (options && options->is_array() && !options->empty() && options->front().is_object() &&
        options->front().contains("id")) {
      auto ids = center_->deliveredNotificationIDs();
      // Comparing by key lets 1.0 or true find the stored 1. A plain json comparison would not
      // treat those as the same id.
      std::string key = QVNotificationCenter::keyForNotificationID(options->front()["id"]);
      bool seen = std::any_of(ids.begin(), ids.end(), [&](const json& id) {
        return QVNotificationCenter::keyForNotificationID(id) == key;
      });
      EXPECT_EQ(seen, c.recorded);
    }
  }
}

// After a reopen the number 7 is still seen, but the text "7" is new, so the sink ends with two
// pop-ups.
TEST_F(NotificationCenterTest, AnIdIsDeliveredOnceAcrossLaunches) {
  EXPECT_TRUE(
      center_->deliverNotificationForModule(module_, notificationLine({{"id", 7}, {"message", "m"}})));
  auto later = nextLaunch();
  EXPECT_FALSE(later->deliverNotificationForModule(module_, notificationLine({{"id", 7}, {"message", "m"}})));
  EXPECT_TRUE(
      later->deliverNotificationForModule(module_, notificationLine({{"id", "7"}, {"message", "m"}})));
  EXPECT_EQ(sink_->notifications().size(), 2u);

  // Stored as a keyed archive of the ids under the setting's key.
  later->waitUntilStored();
  // The ids sit under "seenNotificationIDs" as a keyed archive whose root is an array in delivery
  // order, here [7, "7"].
  auto data = settings_->dataForKey("seenNotificationIDs");
  ASSERT_TRUE(data);
  auto root = platform::KeyedUnarchiver::unarchiveObjectWithData(*data);
  ASSERT_TRUE(root.asArray());
  EXPECT_EQ(root.toJson(), json::array({7, "7"}));
}

// The ids are written, and another setting changes while they are: nothing failed, and the log says
// nothing of it.
TEST_F(NotificationCenterTest, ASettingChangedWhileTheIdsAreWrittenIsNoFailure) {
  // Atomic because the hook may run on whichever thread does the storing.
  std::atomic<bool> changed{false};
  settings_->setWillWriteHookForTesting([&] {
    // exchange lets only the first hook call change the other setting, so writes that follow,
    // including any the change itself causes, leave it alone.
    if (!changed.exchange(true)) settings_->setBool(true, "showDockIcon");
  });
  qvtesting::LogCapture log;
  EXPECT_TRUE(
      center_->deliverNotificationForModule(module_, notificationLine({{"id", 8}, {"message", "m"}})));
  center_->waitUntilStored();
  // The hook captures locals by reference and must be gone before nextLaunch replaces settings_.
  settings_->setWillWriteHookForTesting(nullptr);
  // If changed is still false, no write ran while the hook was set, and the log check below would
  // prove nothing.
  EXPECT_TRUE(changed) << "no write of the ids was seen";
  EXPECT_FALSE(log.contains("Could not save the delivered notification ids"))
      << testing::PrintToString(log.lines());
  auto later = nextLaunch();
  EXPECT_FALSE(later->deliverNotificationForModule(module_, notificationLine({{"id", 8}, {"message", "m"}})));
}

// Reading tells "nothing stored" (nullopt) from "stored but unreadable or empty" (an empty list).
// Zero-length data and non-archive data both read as an empty list, and written ids round-trip,
// including an array id.
TEST_F(NotificationCenterTest, StoredIdsReadBack) {
  struct Case {
    std::string name;
    std::function<void(platform::SettingsStore&)> store;
    std::optional<std::vector<json>> ids;
  };
  const std::vector<Case> cases = {
      {"nothing stored", [](platform::SettingsStore&) {}, std::nullopt},
      {"zero-length data",
       [](platform::SettingsStore& s) {
         s.setObject(platform::PropertyList(platform::Data{}), "seenNotificationIDs");
       },
       std::vector<json>{}},
      {"data that is no archive",
       [](platform::SettingsStore& s) {
         s.setObject(platform::PropertyList(platform::dataFromString("junk")), "seenNotificationIDs");
       },
       std::vector<json>{}},
      {"written ids",
       [](platform::SettingsStore& s) {
         QVWriteSeenNotificationIDs(s, {"a", 2, json::array({true})});
       },
       std::vector<json>{"a", 2, json::array({true})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate in-memory store per case keeps one case's setting from leaking into the next.
    auto store = platform::SettingsStore::inMemoryStore();
    c.store(*store);
    EXPECT_EQ(QVReadSeenNotificationIDs(*store), c.ids);
    // A centre starts from whatever could be read.
    auto center = QVNotificationCenter::make(sink_, store);
    // The center starts from the read list, or from an empty one when nothing was stored.
    EXPECT_EQ(center->deliveredNotificationIDs(), c.ids.value_or(std::vector<json>{}));
  }
}

// With limit L, L+50 ids are stored. Loading keeps the newest L, old-50 through old-(L+49). Five
// deliveries of 0 to 4 then push out old-50 to old-54, leaving old-55 first and 4 last.
TEST_F(NotificationCenterTest, KeepsOnlyTheNewestTenThousandIds) {
  const std::size_t limit = QVNotificationCenter::kMaximumSeenNotificationIDs;
  // A stored list that grew past the limit before is cut on loading.
  std::vector<json> stored;
  for (std::size_t i = 0; i < limit + 50; ++i) stored.push_back(fmt::format("old-{}", i));
  QVWriteSeenNotificationIDs(*settings_, stored);
  auto center = QVNotificationCenter::make(sink_, settings_);
  auto ids = center->deliveredNotificationIDs();
  ASSERT_EQ(ids.size(), limit);
  EXPECT_EQ(ids.front(), "old-50");
  EXPECT_EQ(ids.back(), fmt::format("old-{}", limit + 49));

  // Each new id pushes the oldest out, in memory and in the setting.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(
        center->deliverNotificationForModule(module_, notificationLine({{"id", i}, {"message", "m"}})));
  }
  ids = center->deliveredNotificationIDs();
  ASSERT_EQ(ids.size(), limit);
  EXPECT_EQ(ids.front(), "old-55");
  EXPECT_EQ(ids.back(), 4);
  center->waitUntilStored();
  auto read = QVReadSeenNotificationIDs(*settings_);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, ids);
  // An id that dropped out is new again; one still kept is not.
  EXPECT_TRUE(
      center->deliverNotificationForModule(module_, notificationLine({{"id", "old-0"}, {"message", "m"}})));
  EXPECT_FALSE(
      center->deliverNotificationForModule(module_, notificationLine({{"id", "old-60"}, {"message", "m"}})));
}

// Each case sets all three switches, so options set by an earlier case never carry over. Url and
// button title are trimmed of surrounding whitespace, and a blank or non-text value gives no user
// info and no button. A sound goes on the pop-up when there is one and plays by itself otherwise.
// Even with everything off, the id is recorded.
TEST_F(NotificationCenterTest, OptionsChooseTheActions) {
  struct Case {
    std::string name;
    json options;  // notification option values by name
    json first;    // the line's first options element
    bool popup;
    bool sound;  // played by itself
    bool attention;
    json userInfo;
    std::optional<std::string> actionButtonTitle;
    bool popupSound = false;  // the pop-up carries the sound
  };
  const json defaults = {{"showPopup", true}, {"playSound", false}, {"bounceDock", false}};
  const std::vector<Case> cases = {
      {"pop-up with link and button",
       defaults,
       {{"message", "Hi"}, {"url", "  https://example.org/a\n"}, {"actionButtonTitle", "\tOpen  "}},
       true,
       false,
       false,
       {{"url", "https://example.org/a"}},
       "Open"},
      {"a link of spaces gives no user info, a title of spaces no button",
       defaults,
       {{"message", "Hi"}, {"url", "   "}, {"actionButtonTitle", " \n "}},
       true,
       false,
       false,
       nullptr,
       std::nullopt},
      {"link and title that are not texts",
       defaults,
       {{"message", "Hi"}, {"url", 5}, {"actionButtonTitle", true}},
       true,
       false,
       false,
       nullptr,
       std::nullopt},
      {"sound without pop-up",
       {{"showPopup", false}, {"playSound", true}, {"bounceDock", false}},
       {{"message", "Hi"}},
       false,
       true,
       false,
       nullptr,
       std::nullopt},
      {"sound with pop-up goes with the pop-up, not by itself",
       {{"showPopup", true}, {"playSound", true}, {"bounceDock", false}},
       {{"message", "Hi"}},
       true,
       false,
       false,
       nullptr,
       std::nullopt,
       true},
      {"attention only",
       {{"showPopup", false}, {"playSound", false}, {"bounceDock", true}},
       {{"message", "Hi"}},
       false,
       false,
       true,
       nullptr,
       std::nullopt},
      {"everything off still records the id",
       {{"showPopup", false}, {"playSound", false}, {"bounceDock", false}},
       {{"message", "Hi"}},
       false,
       false,
       false,
       nullptr,
       std::nullopt},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.options.items()) setNotificationOption(name, value);
    // The sink accumulates across cases, so each case checks only what was added after these
    // counts.
    auto before = sink_->notifications().size();
    auto soundsBefore = sink_->sounds().size();
    auto attentionBefore = sink_->attentionRequests();
    json first = c.first;
    // A fresh numeric id per case keeps every line unseen, so a false return would mean a check
    // failed, not a repeat.
    first["id"] = ++id;
    EXPECT_TRUE(center_->deliverNotificationForModule(module_, notificationLine(first)));
    auto notifications = sink_->notifications();
    ASSERT_EQ(notifications.size() - before, c.popup ? 1u : 0u);
    if (c.popup) {
      EXPECT_EQ(notifications.back().title, "Notes");
      EXPECT_EQ(notifications.back().informativeText, "Hi");
      EXPECT_EQ(notifications.back().userInfo, c.userInfo);
      EXPECT_EQ(notifications.back().actionButtonTitle, c.actionButtonTitle);
      if (c.popupSound) {
        EXPECT_EQ(notifications.back().soundPath,
                  module_->notificationOptionWithKey("soundName")->value()->stringValue());
      } else {
        EXPECT_EQ(notifications.back().soundPath, std::nullopt);
      }
    }
    auto sounds = sink_->sounds();
    ASSERT_EQ(sounds.size() - soundsBefore, c.sound ? 1u : 0u);
    if (c.sound) {
      // The module's sound option names a sound file of the resources, read whole.
      auto soundName = module_->notificationOptionWithKey("soundName")->value()->stringValue();
      ASSERT_TRUE(soundName);
      EXPECT_EQ(sounds.back().path, *soundName);
      // The recorded size equals the file's size, so the sound file was read in full.
      EXPECT_EQ(sounds.back().size, fs::file_size(*soundName));
    }
    EXPECT_EQ(sink_->attentionRequests() - attentionBefore, c.attention ? 1u : 0u);
    EXPECT_EQ(center_->deliveredNotificationIDs().back(), id);
  }
}

// A file that is not a sound is dropped both when played by itself and when attached to a pop-up.
// Only the second delivery shows a pop-up, and it carries no sound path.
TEST_F(NotificationCenterTest, AFileThatIsNoSoundIsSkipped) {
  setNotificationOption("playSound", true);
  auto notSound = writeFile("not-a-sound.wav", "plain text");
  module_->notificationOptionWithKey("soundName")
      ->value()
      ->setStringValue(std::optional<std::string>(notSound.string()));
  // Neither by itself nor with the pop-up.
  setNotificationOption("showPopup", false);
  EXPECT_TRUE(
      center_->deliverNotificationForModule(module_, notificationLine({{"id", "s"}, {"message", "m"}})));
  setNotificationOption("showPopup", true);
  EXPECT_TRUE(
      center_->deliverNotificationForModule(module_, notificationLine({{"id", "t"}, {"message", "m"}})));
  EXPECT_TRUE(sink_->sounds().empty());
  ASSERT_EQ(sink_->notifications().size(), 1u);
  EXPECT_EQ(sink_->notifications()[0].soundPath, std::nullopt);
}

// Activating a notification whose user info holds a url opens that url. A null user info opens
// nothing, and activations are logged. Presenting is allowed even for an empty notification.
TEST_F(NotificationCenterTest, ClickOpensTheLinkWhenThereIsOne) {
  qvtesting::LogCapture log;
  center_->userNotificationCenterDidActivateNotification(
      {"Notes", "Hi", {{"url", "https://example.org/b"}}, std::nullopt, std::nullopt});
  center_->userNotificationCenterDidActivateNotification(
      {"Notes", "Hi", nullptr, std::nullopt, std::nullopt});
  EXPECT_EQ(sink_->openedURLs(), std::vector<std::string>{"https://example.org/b"});
  EXPECT_TRUE(log.contains("Activate"));
  EXPECT_TRUE(center_->userNotificationCenterShouldPresentNotification({}));
}

// Eight threads make 1600 calls over the same 200 ids, and exactly 200 must return true. That
// holds only if checking and recording an id happen as one step.
TEST_F(NotificationCenterTest, LinesFromManyRunsAtOnceAreDeliveredOnceEach) {
  // Eight threads send the same 200 ids: each id is delivered once, and the stored list holds all.
  std::vector<std::thread> threads;
  std::atomic<int> delivered{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (center_->deliverNotificationForModule(module_, notificationLine({{"id", i}, {"message", "m"}}))) {
          ++delivered;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(delivered.load(), 200);
  EXPECT_EQ(sink_->notifications().size(), 200u);
  // Without waiting, the stored list could be read before the last writes land and come up short
  // of 200.
  center_->waitUntilStored();
  auto read = QVReadSeenNotificationIDs(*settings_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 200u);
}

}  // namespace
