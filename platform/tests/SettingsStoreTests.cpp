/*
 * Checks how SettingsStore reads, converts, saves and guards its settings file: typed getters over
 * an in-memory store, registered defaults, the binary file with mode 0600, writes made without
 * synchronize or at destruction, files that are damaged, too large or forbidden, observers, many
 * threads at once, and the standard store through process exit. Each test works inside a sandbox
 * whose root() holds a config folder. The fixture decodes the saved file with PropertyList
 * directly rather than through a store, so what a check sees is the bytes on disk, not the store's
 * memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/BundleInfo.h"
#include "platform/Files.h"
#include "platform/SettingsStore.h"
#include "testing/Sandbox.h"
#include "testing/SaveFailureRecorder.h"
#include "testing/ThreadFileAccess.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Shared fixture: every store under test saves to root()/config/test.plist unless a test gives
// another path.
class SettingsStoreTest : public qvtesting::SandboxTest {
 protected:
  fs::path settingsPath() const { return root() / "config" / "test.plist"; }

  // The file's dictionary as the next launch would read it.
  std::optional<PropertyList::Dictionary> onDisk() const {
    auto bytes = files::readFile(settingsPath());
    if (!bytes) return std::nullopt;
    auto plist = PropertyList::read(*bytes);
    // A file whose top value is not a dictionary counts as no settings at all, the same as a
    // missing or undecodable file.
    if (!plist || !plist->asDictionary()) return std::nullopt;
    return *plist->asDictionary();
  }
};

}  // namespace

TEST_F(SettingsStoreTest, TypedReadsConvertAsUserDefaultsDo) {
  struct Case {
    const char* name;
    std::optional<PropertyList> stored;
    bool asBool;
    std::int64_t asInteger;
    double asDouble;
    std::optional<std::string> asString;
  } cases[] = {
      {"missing", std::nullopt, false, 0, 0, std::nullopt},
      {"true", true, true, 1, 1, "1"},
      {"false", false, false, 0, 0, "0"},
      {"integer", 8080, true, 8080, 8080, "8080"},
      {"negative integer", -3, true, -3, -3, "-3"},
      {"real", 2.75, true, 2, 2.75, "2.75"},
      {"negative real", -2.75, true, -2, -2.75, "-2.75"},
      {"zero real", 0.0, false, 0, 0, "0"},
      {"text YES", "YES", true, 0, 0, "YES"},
      {"text true", "true", true, 0, 0, "true"},
      {"text NO", "NO", false, 0, 0, "NO"},
      {"text number", "42abc", true, 42, 42, "42abc"},
      {"text zero", "0", false, 0, 0, "0"},
      {"data", Data{1}, false, 0, 0, std::nullopt},
      {"array", PropertyList::Array{1}, false, 0, 0, std::nullopt},
  };
  auto store = SettingsStore::inMemoryStore();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One key serves every row, so each row replaces the last row's value; storing nullopt leaves
    // objectForKey empty, as the "missing" row expects.
    store->setObject(c.stored, "key");
    EXPECT_EQ(store->boolForKey("key"), c.asBool);
    EXPECT_EQ(store->integerForKey("key"), c.asInteger);
    EXPECT_EQ(store->doubleForKey("key"), c.asDouble);
    // The float expected is the double expected cast to float, so 2.75 and -2.75 must come back
    // exactly.
    EXPECT_EQ(store->floatForKey("key"), static_cast<float>(c.asDouble));
    EXPECT_EQ(store->stringForKey("key"), c.asString);
    EXPECT_EQ(store->objectForKey("key"), c.stored);
  }
}

// Container and data getters accept only a value of exactly their kind: an array holding a number
// fails stringArrayForKey yet still reads through arrayForKey, and no kind reads as another.
TEST_F(SettingsStoreTest, ContainersAndDataReadOnlyAsThemselves) {
  auto store = SettingsStore::inMemoryStore();
  store->setObject(PropertyList::Array{"a", "b"}, "strings");
  store->setObject(PropertyList::Array{"a", 1}, "mixed");
  store->setObject(PropertyList::Dictionary{{"k", 1}}, "dict");
  store->setObject(Data{1, 2}, "data");
  EXPECT_EQ(store->stringArrayForKey("strings"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store->stringArrayForKey("mixed"), std::nullopt);
  EXPECT_EQ(store->arrayForKey("mixed")->size(), 2u);
  EXPECT_EQ(store->dictionaryForKey("dict")->at("k"), PropertyList(1));
  EXPECT_EQ(store->dataForKey("data"), (Data{1, 2}));
  EXPECT_EQ(store->dataForKey("strings"), std::nullopt);
  EXPECT_EQ(store->arrayForKey("data"), std::nullopt);
  EXPECT_EQ(store->dictionaryForKey("strings"), std::nullopt);
}

// Defaults answer reads of keys that were never set, and removing a set key brings its default
// back: serverPort is set to 9090, removed, and reads 8080 again.
TEST_F(SettingsStoreTest, RegisteredDefaultsAreReadButNeverWritten) {
  {
    auto store = SettingsStore::storeWithPath(settingsPath());
    store->registerDefaults({{"theme", 2}, {"showDockIcon", true}, {"serverPort", 8080}});
    EXPECT_EQ(store->integerForKey("theme"), 2);
    EXPECT_TRUE(store->boolForKey("showDockIcon"));
    EXPECT_FALSE(store->boolForKey("hideWindowAtStartup"));
    store->setInteger(0, "theme");
    EXPECT_EQ(store->integerForKey("theme"), 0);
    store->setInteger(9090, "serverPort");
    store->removeObjectForKey("serverPort");
    EXPECT_EQ(store->integerForKey("serverPort"), 8080);
    // The count of 3 is the merged view: theme (set to 0 over its default 2), showDockIcon and
    // serverPort from the defaults. hideWindowAtStartup was only read, so it adds nothing.
    EXPECT_EQ(store->dictionaryRepresentation().size(), 3u);
    EXPECT_TRUE(store->synchronize());
  }
  auto disk = onDisk();
  ASSERT_TRUE(disk);
  // Only the explicitly set value reaches the file. Defaults and the removed key are not written,
  // even though they show in dictionaryRepresentation.
  EXPECT_EQ(*disk, (PropertyList::Dictionary{{"theme", 0}}));
}

TEST_F(SettingsStoreTest, ValuesPersistAsABinaryPropertyListOfMode0600) {
  {
    auto store = SettingsStore::storeWithPath(settingsPath());
    store->setBool(true, "loadedDefaults");
    store->setObject("0 0 100 100", "undockedFrame");
    store->setObject(Data{0, 1, 2}, "seenNotificationIDs");
    store->setDouble(0.25, "ratio");
    EXPECT_TRUE(store->synchronize());
  }
  auto bytes = files::readFile(settingsPath());
  ASSERT_TRUE(bytes);
  // "bplist00" is the 8-byte header that starts a binary property list.
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
  struct stat info {};
  ASSERT_EQ(::stat(settingsPath().c_str(), &info), 0);
  // Masking with 0777 keeps only the permission bits: owner read and write, nothing for group or
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto reopened = SettingsStore::storeWithPath(settingsPath());
  EXPECT_TRUE(reopened->boolForKey("loadedDefaults"));
  EXPECT_EQ(reopened->stringForKey("undockedFrame"), "0 0 100 100");
  EXPECT_EQ(reopened->dataForKey("seenNotificationIDs"), (Data{0, 1, 2}));
  EXPECT_EQ(reopened->doubleForKey("ratio"), 0.25);
}

TEST_F(SettingsStoreTest, ChangesReachTheDiskSoonWithoutSynchronize) {
  auto store = SettingsStore::storeWithPath(settingsPath());
  // Fifty-one quick writes with no synchronize. The store may fold them into fewer file writes, so
  // only the final value 50 is awaited.
  for (int i = 0; i <= 50; ++i) store->setInteger(i, "counter");
  EXPECT_TRUE(runUntil([&] {
    auto disk = onDisk();
    return disk && disk->count("counter") && disk->at("counter") == PropertyList(50);
  }));
}

TEST_F(SettingsStoreTest, PendingChangesAreWrittenWhenTheStoreGoesAway) {
  // The temporary store is destroyed at the end of this statement, so its pending change must
  // already be on disk when onDisk runs on the next line.
  SettingsStore::storeWithPath(settingsPath())->setObject("last words", "key");
  auto disk = onDisk();
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->at("key"), PropertyList("last words"));
}

// For every kind of unreadable file, the store starts empty, logs it, copies the original byte for
// byte to the ".corrupt" name, and then saves new settings to the original path as usual.
TEST_F(SettingsStoreTest, AnUnreadableFileIsMovedAsideAndNeverOverwritten) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"garbage", "not a property list"},
      {"empty file", ""},
      {"truncated binary", "bplist00\xD1\x01\x02"},
      {"array at the top", "<plist version=\"1.0\"><array><string>a</string></array></plist>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder first keeps the previous row's ".corrupt" file from pushing this row's
    // copy to a numbered name.
    fs::remove_all(root() / "config");
    writeFile("config/test.plist", c.content);
    qvtesting::LogCapture log;
    auto store = SettingsStore::storeWithPath(settingsPath());
    EXPECT_TRUE(store->dictionaryRepresentation().empty());
    EXPECT_TRUE(log.contains("could not be read"));
    auto aside = files::readTextFile(settingsPath().string() + ".corrupt");
    ASSERT_TRUE(aside);
    EXPECT_EQ(*aside, c.content);
    store->setBool(true, "fresh");
    EXPECT_TRUE(store->synchronize());
    EXPECT_EQ(onDisk()->at("fresh"), PropertyList(true));
  }
}

// A ".corrupt" file that already exists is never replaced. The second damaged file takes the next
// free name, with the number placed before the suffix.
TEST_F(SettingsStoreTest, ASecondUnreadableFileKeepsTheFirst) {
  writeFile("config/test.plist.corrupt", "older");
  writeFile("config/test.plist", "newer");
  auto store = SettingsStore::storeWithPath(settingsPath());
  EXPECT_EQ(files::readTextFile(settingsPath().string() + ".corrupt"), "older");
  EXPECT_EQ(files::readTextFile(settingsPath().string() + ".2.corrupt"), "newer");
}

// With ".corrupt" and ".2.corrupt" through ".1000.corrupt" all taken, the store cannot move the
// file aside. It then keeps the file where it is, works from memory only, and refuses to save.
TEST_F(SettingsStoreTest, AnUnreadableFileThatCannotBeMovedIsLeftAlone) {
  writeFile("config/test.plist", "precious but unreadable");
  writeFile("config/test.plist.corrupt", "");
  for (int n = 2; n <= 1000; ++n) writeFile("config/test.plist." + std::to_string(n) + ".corrupt", "");
  qvtesting::LogCapture log;
  auto store = SettingsStore::storeWithPath(settingsPath());
  EXPECT_TRUE(log.contains("will not be saved"));
  store->setBool(true, "key");
  EXPECT_TRUE(store->boolForKey("key"));
  EXPECT_FALSE(store->synchronize());
  // Destroying the store runs its final write attempt, which must leave the original bytes
  // untouched as well.
  store.reset();
  EXPECT_EQ(files::readTextFile(settingsPath()), "precious but unreadable");
}

// Settings make a file of at most kMaximumFileBytes, which the next start reads whole: at the limit they
// are written and read back; one byte past it the write is refused, the file keeps the last settings
// written (never moved aside by the next start), and the failure is logged and posted once.
TEST_F(SettingsStoreTest, AFileAtItsSizeLimitIsWrittenAndOnePastItIsRefusedKeepingTheLastOne) {
  // The data under "big" that makes the settings file `bytes` long beside "small".
  auto dataMaking = [](std::uint64_t bytes) {
    // Encoded size of a dictionary holding `length` bytes under "big" and "kept" under "small".
    auto size = [](std::size_t length) {
      return PropertyList(PropertyList::Dictionary{{"big", Data(length, 0x42)}, {"small", "kept"}})
          .write(PropertyList::Format::Binary)
          ->size();
    };
    // Start a 4096-byte margin below the target, then add the shortfall, on the assumption that
    // the encoding's fixed overhead does not change between the two lengths. With an overhead of
    // 60 bytes, for example, size(near) is bytes - 4036, the shortfall is 4036, and length is
    // bytes - 60.
    const std::size_t near = static_cast<std::size_t>(bytes) - 4096;
    const std::size_t length = near + static_cast<std::size_t>(bytes - size(near));
    // Confirms that the assumption held, so the file really lands exactly on `bytes`.
    EXPECT_EQ(size(length), bytes);
    return Data(length, 0x42);
  };
  const Data atLimit = dataMaking(SettingsStore::kMaximumFileBytes);
  auto store = SettingsStore::storeWithPath(settingsPath());
  store->setObject(PropertyList("kept"), "small");
  store->setObject(PropertyList(atLimit), "big");
  ASSERT_TRUE(store->synchronize());
  EXPECT_EQ(fs::file_size(settingsPath()), SettingsStore::kMaximumFileBytes);
  // A fresh store reads a file of exactly kMaximumFileBytes back whole, so the limit itself is
  // allowed.
  EXPECT_EQ(SettingsStore::storeWithPath(settingsPath())->dataForKey("big"), atLimit);

  qvtesting::SaveFailureRecorder recorder;
  qvtesting::LogCapture log;
  // One more data byte makes the file one byte over the limit, and the write is refused.
  store->setObject(PropertyList(Data(atLimit.size() + 1, 0x43)), "big");
  EXPECT_FALSE(store->synchronize());
  store->setObject(PropertyList("changed"), "small");
  // A second refused save, with another change pending, must not post a second failure: the
  // recorder below expects exactly one.
  EXPECT_FALSE(store->synchronize());
  EXPECT_TRUE(
      log.contains("Could not write settings to " + settingsPath().string() + ": the settings would take " +
                   std::to_string(SettingsStore::kMaximumFileBytes + 1) + " bytes, more than the " +
                   std::to_string(SettingsStore::kMaximumFileBytes) + " bytes a settings file may hold"))
      << ::testing::PrintToString(log.lines());
  const auto failures = recorder.failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].store, SaveFailure::Store::settings);
  EXPECT_EQ(failures[0].cause, SaveFailure::Cause::refused);
  EXPECT_EQ(failures[0].path, settingsPath().string());
  // Destroying the store makes one last write attempt, also refused. The next store therefore sees
  // the last saved file, with "kept" and not "changed", and reads it without moving it aside.
  store.reset();
  auto next = SettingsStore::storeWithPath(settingsPath());
  EXPECT_EQ(next->dataForKey("big"), atLimit);
  EXPECT_EQ(next->stringForKey("small"), "kept");
  EXPECT_FALSE(fs::exists(settingsPath().string() + ".corrupt"));
}

// A settings file that may not be read (another user's) or is larger than the store reads is not
// damaged: the store starts empty, leaves it where it is as it is, never writes over it, and says so in
// the log and, once, to whoever is told of failed saves.
TEST_F(SettingsStoreTest, AFileThatMayNotBeReadStaysAsItIsAndNothingIsSavedOverIt) {
  struct Case {
    const char* name;
    std::function<void()> make;
    // Text that the posted failure's reason must contain for this row.
    const char* why;
  };
  const Case cases[] = {
      {"without permission to read it",
       [&] {
         // A real store writes the file first, so it is a valid property list; only then are all
         // its permissions removed.
         auto theirs = SettingsStore::storeWithPath(settingsPath());
         theirs->setObject(PropertyList("theirs"), "owner");
         ASSERT_TRUE(theirs->synchronize());
         fs::permissions(settingsPath(), fs::perms::none);
       },
       "Permission denied"},
      {"larger than the store reads",
       [&] { writeFile("config/test.plist", std::string(SettingsStore::kMaximumFileBytes + 1, ' ')); },
       "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(settingsPath().parent_path());
    c.make();
    // Read past its mode: a normal account may not read it as it is.
    const auto mode = fs::status(settingsPath()).permissions();
    fs::permissions(settingsPath(), mode | fs::perms::owner_read, fs::perm_options::replace);
    const auto before = files::readFile(settingsPath());
    fs::permissions(settingsPath(), mode, fs::perm_options::replace);
    ASSERT_TRUE(before);
    qvtesting::SaveFailureRecorder recorder;
    qvtesting::LogCapture log;
    bool obeyed = false;
    // The store runs on its own thread, where the helper makes permission checks apply. If the
    // helper cannot do that, the body is skipped and the assertion after the join fails the row.
    std::thread([&] {
      obeyed = qvtesting::obeyFilePermissionsOnThisThread();
      if (!obeyed) return;
      auto store = SettingsStore::storeWithPath(settingsPath());
      EXPECT_TRUE(store->dictionaryRepresentation().empty());
      store->setBool(true, "defaults");
      EXPECT_FALSE(store->synchronize());
      // The second refused save must not post again; the recorder below expects one failure in
      // all.
      EXPECT_FALSE(store->synchronize());
    }).join();
    ASSERT_TRUE(obeyed) << "file permissions cannot be made to count";
    // Owner read and write are restored so the bytes can be compared and the sandbox can remove
    // the file.
    fs::permissions(settingsPath(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(files::readFile(settingsPath()), before) << "the file was changed";
    // Unlike a damaged file, a forbidden or oversized one is never moved aside.
    EXPECT_FALSE(fs::exists(settingsPath().string() + ".corrupt"));
    EXPECT_TRUE(log.contains("Settings file " + settingsPath().string() + " cannot be read ("))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("); it is left as it is, and settings are not saved over it"));
    const auto failures = recorder.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].store, SaveFailure::Store::settings);
    EXPECT_EQ(failures[0].cause, SaveFailure::Cause::unreadable);
    EXPECT_NE(failures[0].reason.find(c.why), std::string::npos) << failures[0].reason;
  }
}

// A change made by another part of the program while the file is being written belongs to a later
// write: the write that succeeded says so, and the change reaches the disk after it.
TEST_F(SettingsStoreTest, AChangeDuringASuccessfulWriteDoesNotMakeItAFailure) {
  auto store = SettingsStore::storeWithPath(settingsPath());
  std::atomic<bool> changed{false};
  // The hook runs just before each file write. exchange lets only its first call change another
  // key, in the middle of the write of "mine".
  store->setWillWriteHookForTesting([&] {
    if (!changed.exchange(true)) store->setInteger(2, "newer");
  });
  store->setInteger(1, "mine");
  EXPECT_TRUE(store->synchronize());
  EXPECT_TRUE(changed);
  // Cleared before the locals go out of scope: `changed` is destroyed before `store`, and the
  // store's write at destruction would otherwise run a hook that refers to it.
  store->setWillWriteHookForTesting(nullptr);
  auto disk = onDisk();
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->count("mine"), 1u);
  // The newer change follows.
  EXPECT_TRUE(store->synchronize());
  disk = onDisk();
  ASSERT_TRUE(disk);
  EXPECT_EQ(*disk, (PropertyList::Dictionary{{"mine", 1}, {"newer", 2}}));
}

TEST_F(SettingsStoreTest, AFailedWriteIsReportedAndLogged) {
  // A regular file stands where the store's parent folder would have to be created, so the write
  // cannot succeed.
  writeFile("config/blocker", "a file where the folder should be");
  qvtesting::LogCapture log;
  auto store = SettingsStore::storeWithPath(root() / "config" / "blocker" / "test.plist");
  store->setBool(true, "key");
  EXPECT_FALSE(store->synchronize());
  EXPECT_TRUE(log.contains("Could not write settings"));
  // A failed save keeps the value in memory.
  EXPECT_TRUE(store->boolForKey("key"));
}

// Observers see the effective values, defaults included. Setting theme gives 2 to 1, and removing
// it gives 1 back to its default 2. Each call runs on the thread that made the change, changes to
// other keys are not reported, and nothing is heard after invalidate.
TEST_F(SettingsStoreTest, ObserversHearEveryChangeOfTheirKeyWithOldAndNewValues) {
  auto store = SettingsStore::inMemoryStore();
  store->registerDefaults({{"theme", 2}});
  struct Call {
    std::string key;
    std::optional<PropertyList> oldValue, newValue;
    std::thread::id thread;
  };
  std::vector<Call> calls;
  std::mutex mutex;
  auto observation = store->addObserverForKey(
      "theme", [&](const std::string& key, const auto& oldValue, const auto& newValue) {
        std::lock_guard lock(mutex);
        calls.push_back({key, oldValue, newValue, std::this_thread::get_id()});
      });
  store->setInteger(1, "theme");
  store->setInteger(1, "other");
  std::thread::id worker;
  std::thread([&] {
    worker = std::this_thread::get_id();
    store->removeObjectForKey("theme");
  }).join();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].key, "theme");
  EXPECT_EQ(calls[0].oldValue, PropertyList(2));
  EXPECT_EQ(calls[0].newValue, PropertyList(1));
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[1].oldValue, PropertyList(1));
  EXPECT_EQ(calls[1].newValue, PropertyList(2));
  EXPECT_EQ(calls[1].thread, worker);

  observation.invalidate();
  store->setInteger(0, "theme");
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(SettingsStoreTest, ObserversMayUseTheStoreAndEndTheirOwnObservation) {
  auto store = SettingsStore::inMemoryStore();
  int calls = 0;
  // Declared before the lambda so the lambda can capture it by reference and end its own
  // observation.
  SettingsStore::Observation observation;
  observation = store->addObserverForKey("a", [&](const std::string&, const auto&, const auto& newValue) {
    ++calls;
    store->setObject(newValue, "copy");  // no lock is held while observers run
    EXPECT_EQ(store->objectForKey("copy"), newValue);
    observation.invalidate();
  });
  // The observer re-enters the store and invalidates itself on this first change, so the second
  // change of "a" reaches no one and "copy" keeps "x".
  store->setObject("x", "a");
  store->setObject("y", "a");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(store->stringForKey("copy"), "x");
  EXPECT_FALSE(observation.isValid());
}

TEST_F(SettingsStoreTest, ManyThreadsWriteAndReadTogether) {
  auto store = SettingsStore::storeWithPath(settingsPath());
  std::vector<std::thread> threads;
  std::atomic<int> observed{0};
  // The store runs observers on the writing threads, so the counter must be atomic.
  auto observation = store->addObserverForKey("shared", [&](auto&&...) { ++observed; });
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        store->setInteger(i, "thread" + std::to_string(t));
        store->setInteger(i, "shared");
        store->integerForKey("shared");
        if (i % 50 == 0) store->synchronize();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads × 200 sets = 1600. The exact count needs one call for each set of "shared", even
  // when a thread writes the value it already holds.
  EXPECT_EQ(observed, 8 * 200);
  EXPECT_TRUE(store->synchronize());
  auto disk = onDisk();
  ASSERT_TRUE(disk);
  // Each thread's own key ends at its last value, 199, whatever order the threads ran in.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(disk->at("thread" + std::to_string(t)), PropertyList(199));
}

TEST_F(SettingsStoreTest, TheStandardStoreLivesInTheConfigFolderUnderTheBundleIdentifier) {
  std::string id = bundleinfo::kIdentifier;
  // The standard path is built from the sandbox root, the config folder and the bundle identifier
  // used twice.
  EXPECT_EQ(SettingsStore::standardPath(), root() / "config" / id / (id + ".plist"));
  auto installed = SettingsStore::inMemoryStore();
  SettingsStore::setStandardUserDefaults(installed);
  EXPECT_EQ(SettingsStore::standardUserDefaults(), installed);
  EXPECT_EQ(SettingsStore::standardUserDefaults(), SettingsStore::standardUserDefaults());
  // Passing nullptr uninstalls the store, so the next call builds a new one at standardPath.
  SettingsStore::setStandardUserDefaults(nullptr);
  auto standard = SettingsStore::standardUserDefaults();
  EXPECT_EQ(standard->path(), SettingsStore::standardPath());
  // Left uninstalled so no later test inherits this store.
  SettingsStore::setStandardUserDefaults(nullptr);
}

// Work on other threads may still use the standard store while the process exits; the store
// stays usable through static destruction, and what it holds still reaches the disk. A death test
// suite, so that GoogleTest runs it before the others: its child is forked, and a child forked after
// other tests ran would inherit their threads' memory without the threads, which the leak checker of
// the sanitizer build reports as leaked.
using SettingsStoreDeathTest = SettingsStoreTest;
TEST_F(SettingsStoreDeathTest, TheStandardStoreOutlivesExitAndIsWrittenThen) {
  // Uninstalled first, so the forked child builds its own standard store.
  SettingsStore::setStandardUserDefaults(nullptr);
  // In the child, a detached thread keeps writing while std::exit runs static destructors. The
  // wait makes sure "counter" was set at least once before exit.
  EXPECT_EXIT(
      {
        SettingsStore::standardUserDefaults()->setObject("last words", "key");
        static std::atomic<bool> writing{false};
        std::thread([] {
          for (std::int64_t i = 0;; ++i) {
            SettingsStore::standardUserDefaults()->setInteger(i, "counter");
            writing = true;
          }
        }).detach();
        while (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The parent reads what the child left: both the early value and the counter must have reached
  // the file.
  auto bytes = files::readFile(SettingsStore::standardPath());
  ASSERT_TRUE(bytes);
  auto plist = PropertyList::read(*bytes);
  ASSERT_TRUE(plist && plist->asDictionary());
  EXPECT_EQ(plist->asDictionary()->at("key"), PropertyList("last words"));
  EXPECT_TRUE(plist->asDictionary()->count("counter"));
}

// An in-memory store reports every save as successful, has an empty path, and creates nothing
// under config.
TEST_F(SettingsStoreTest, AnInMemoryStoreWritesNothing) {
  auto store = SettingsStore::inMemoryStore();
  store->setBool(true, "key");
  EXPECT_TRUE(store->synchronize());
  EXPECT_TRUE(store->path().empty());
  EXPECT_TRUE(fs::is_empty(root() / "config"));
}

// Many keys holding one value are written with the value once; the next start reads every key back
// and never takes the store's own file for a damaged one.
TEST_F(SettingsStoreTest, ManyKeysSharingOneValueReadBackWhole) {
  // Few long values and many short ones. With a copy for every key, the first case's text alone
  // would take 100 × 40000 = 4,000,000 bytes.
  struct Case {
    std::size_t count;
    std::size_t length;
  } cases[] = {{100, 40000}, {1000, 2500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " keys of " + std::to_string(c.length) + " bytes");
    fs::remove_all(settingsPath().parent_path());
    const std::string text(c.length, 'v');
    const Data bytes(c.length, 0x3C);
    {
      auto store = SettingsStore::storeWithPath(settingsPath());
      for (std::size_t i = 0; i < c.count; ++i) {
        store->setObject(text, "text " + std::to_string(i));
        store->setObject(bytes, "data " + std::to_string(i));
      }
      ASSERT_TRUE(store->synchronize());
    }
    auto reopened = SettingsStore::storeWithPath(settingsPath());
    // Counts the keys whose text and data both come back equal. Every key must, so no shared value
    // may be dropped or mixed up.
    std::size_t whole = 0;
    for (std::size_t i = 0; i < c.count; ++i) {
      if (reopened->stringForKey("text " + std::to_string(i)) == text &&
          reopened->dataForKey("data " + std::to_string(i)) == bytes)
        ++whole;
    }
    EXPECT_EQ(whole, c.count);
    // The store read its own file back without taking it for a damaged one.
    EXPECT_FALSE(fs::exists(settingsPath().string() + ".corrupt"));
  }
}
