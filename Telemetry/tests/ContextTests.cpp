#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "Telemetry/Internals/Context/TLDeviceTracker.h"
#include "Telemetry/Internals/Context/TLHistoryStorage.h"
#include "Telemetry/Internals/Context/TLSessionContext.h"
#include "Telemetry/Internals/Context/TLUserIdContext.h"
#include "TelemetryTestSupport.h"
#include "platform/Files.h"
#include "testing/Sandbox.h"

namespace {

using platform::Date;

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<double>> seconds = std::make_shared<std::atomic<double>>(1700000000.0);
  TLClock clock() const {
    auto s = seconds;
    return [s] { return Date::fromTimeIntervalSince1970(s->load()); };
  }
  Date now() const { return Date::fromTimeIntervalSince1970(seconds->load()); }
  void advance(double by) { *seconds = seconds->load() + by; }
};

class ContextTest : public qvtesting::SandboxTest {
 protected:
  std::shared_ptr<platform::SettingsStore> store = platform::SettingsStore::inMemoryStore();
  std::shared_ptr<TLUserDefaults> settings = TLUserDefaults::userDefaultsWithStore(store);
  ManualClock clock;

  template <typename T>
  std::vector<std::shared_ptr<T>> stored(const char* key) {
    return TLLoadHistory<T>(*settings, key);
  }
};

// ---- History entries ----

TEST_F(ContextTest, ValidityWindowsExpireSoon) {
  Date now = Date::fromTimeIntervalSince1970(1000);
  const std::pair<std::optional<Date>, bool> cases[] = {
      {std::nullopt, false},
      {now.addingTimeInterval(600), false},
      {now.addingTimeInterval(599.999), true},
      {now.addingTimeInterval(-10), true},
      {now.addingTimeInterval(3600), false},
  };
  for (const auto& [end, soon] : cases) {
    TLAuthTokenValidityInfo info("t", Date::fromTimeIntervalSince1970(0), end);
    EXPECT_EQ(info.expiresSoon(now), soon);
  }
}

TEST_F(ContextTest, EntriesRoundTripThroughArchives) {
  std::vector<std::shared_ptr<TLSessionHistoryInfo>> sessions = {
      TLSessionHistoryInfo::initWithTimestamp(Date::fromTimeIntervalSince1970(10), "A"),
      TLSessionHistoryInfo::initWithTimestamp(Date::fromTimeIntervalSince1970(20), std::nullopt),
      TLSessionHistoryInfo::initWithTimestamp(Date::fromTimeIntervalSince1970(30), "C")};
  TLStoreHistory(*settings, "h", sessions);
  auto back = stored<TLSessionHistoryInfo>("h");
  ASSERT_EQ(back.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i]->timestamp(), sessions[i]->timestamp());
    EXPECT_EQ(back[i]->sessionId(), sessions[i]->sessionId());
    EXPECT_FALSE(back[i]->launch());
  }
  // The launch that made an entry comes back with it, with or without its start.
  const TLLaunch launches[] = {
      {42, Date::fromTimeIntervalSince1970(12.25), std::nullopt, std::nullopt},
      {43, std::nullopt, std::nullopt, std::nullopt},
      {44, Date::fromTimeIntervalSince1970(12.5), "6f1c2a53-0d7e-4c8a-9a61-3b7e2f0c9d14", 4294967396u},
      {45, Date::fromTimeIntervalSince1970(12.75), std::nullopt, 70000u}};  // the boot's id hidden
  for (const TLLaunch& launch : launches) {
    auto user = TLUserIdHistoryInfo::initWithTimestamp(Date::fromTimeIntervalSince1970(40), "u");
    user->setLaunch(launch);
    auto userBack = TLUnarchivedObject(TLArchivedData(user)).asObjectOfClass<TLUserIdHistoryInfo>();
    ASSERT_TRUE(userBack);
    ASSERT_TRUE(userBack->launch());
    EXPECT_EQ(userBack->launch()->processId, launch.processId);
    EXPECT_EQ(userBack->launch()->startTime, launch.startTime);
    EXPECT_EQ(userBack->launch()->bootId, launch.bootId);
    EXPECT_EQ(userBack->launch()->startTicks, launch.startTicks);
    EXPECT_EQ(userBack->userId(), "u");
  }
  auto token = TLAuthTokenInfo::initWithAuthToken("tok", std::nullopt, Date::fromTimeIntervalSince1970(5),
                                                  std::nullopt);
  auto tokenBack = TLUnarchivedObject(TLArchivedData(token)).asObjectOfClass<TLAuthTokenInfo>();
  ASSERT_TRUE(tokenBack);
  EXPECT_EQ(tokenBack->authToken(), "tok");
  EXPECT_FALSE(tokenBack->accountId());
  EXPECT_EQ(tokenBack->startTime(), Date::fromTimeIntervalSince1970(5));
  EXPECT_FALSE(tokenBack->expiresOn());
}

TEST_F(ContextTest, DamagedHistoriesCountAsEmpty) {
  tltesting::MessageRecorder recorder;
  const std::optional<platform::PropertyList> values[] = {
      platform::PropertyList("not data"),
      platform::PropertyList(platform::dataFromString("garbage")),
      // An archive of the wrong entry class.
      platform::PropertyList(
          TLArchivedData(platform::ArchiveObject(std::vector<std::shared_ptr<TLUserIdHistoryInfo>>{
              TLUserIdHistoryInfo::initWithTimestamp(Date::now(), "u")}))),
      // An archive of a single entry, not an array.
      platform::PropertyList(TLArchivedData(TLSessionHistoryInfo::initWithTimestamp(Date::now(), "s"))),
  };
  for (const auto& value : values) {
    store->setObject(value, TLSessionContext::kHistoryKey);
    TLSessionContext context(settings, clock.clock());
    EXPECT_EQ(context.sessionHistory().size(), 1u);
  }
  EXPECT_EQ(recorder.texts(TLLogLevelWarning).size(), 4u);
}

// ---- Session context ----

TEST_F(ContextTest, SessionFirstLaunchAndSetting) {
  TLSessionContext context(settings, clock.clock());
  EXPECT_FALSE(context.sessionId());
  EXPECT_FALSE(store->objectForKey(TLSessionContext::kHistoryKey));  // nothing written at creation
  EXPECT_FALSE(context.sessionIdAt(clock.now().addingTimeInterval(-1)));
  clock.advance(5);
  context.setSessionId("S1");
  clock.advance(5);
  context.setSessionId("S2");
  auto history = stored<TLSessionHistoryInfo>(TLSessionContext::kHistoryKey);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]->sessionId(), "S2");
  EXPECT_EQ(history[0]->timestamp(), clock.now());
  EXPECT_EQ(context.sessionId(), "S2");
}

TEST_F(ContextTest, SessionLookupsAcrossLaunches) {
  Date a = clock.now();
  {
    TLSessionContext first(settings, clock.clock());
    first.setSessionId("A");
  }
  clock.advance(100);
  Date b = clock.now();
  {
    TLSessionContext second(settings, clock.clock());
    second.setSessionId("B");
  }
  clock.advance(100);
  TLSessionContext third(settings, clock.clock());
  EXPECT_EQ(third.sessionHistory().size(), 3u);
  const std::pair<Date, std::optional<std::string>> lookups[] = {
      {a, std::nullopt},
      {a.addingTimeInterval(50), "A"},
      {b, "A"},  // equal to B's timestamp: the entry before it
      {b.addingTimeInterval(1), "B"},
      {clock.now().addingTimeInterval(1), std::nullopt},  // this launch's entry, no id yet
  };
  for (const auto& [date, expected] : lookups)
    EXPECT_EQ(third.sessionIdAt(date), expected) << date.timeIntervalSince1970();
  third.clearSessionHistoryAndKeepCurrentSession(false);
  third.setSessionId("C");
  auto history = stored<TLSessionHistoryInfo>(TLSessionContext::kHistoryKey);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]->sessionId(), "C");
  third.clearSessionHistoryAndKeepCurrentSession(true);
  EXPECT_EQ(stored<TLSessionHistoryInfo>(TLSessionContext::kHistoryKey).size(), 1u);
}

// A crash found at launch is from an earlier launch. Its time is whole seconds, read as the end of its
// second; a relaunch within that second must not take it. Here the report names no launch: the time
// decides.
TEST_F(ContextTest, CrashOfAnEarlierLaunchTakesAnEarlierLaunchsSession) {
  {
    TLSessionContext first(settings, clock.clock());
    first.setSessionId("Z");
  }
  clock.advance(10);
  const Date a = clock.now();
  {
    TLSessionContext crashed(settings, clock.clock());
    crashed.setSessionId("A");
  }
  clock.advance(0.4);
  TLSessionContext relaunch(settings, clock.clock());
  relaunch.setSessionId("B");
  const auto endOfSecond = [](const Date& date) {
    return Date::fromTimeIntervalSince1970(std::floor(date.timeIntervalSince1970()) + 0.999);
  };
  const std::pair<Date, std::optional<std::string>> lookups[] = {
      {endOfSecond(a), "A"},                                  // in the second B began in too
      {endOfSecond(clock.now().addingTimeInterval(5)), "A"},  // reported after this launch began
      {a.addingTimeInterval(-5), "Z"},
      {a.addingTimeInterval(-20), std::nullopt},
  };
  for (const auto& [date, expected] : lookups)
    EXPECT_EQ(relaunch.crashedLaunchSessionIdAt(date, std::nullopt), expected)
        << date.timeIntervalSince1970();
}

namespace {

// One launch of the program in a crash case: its process, when it started, when (if at all) it set a
// session and a user id, and when it crashed (times from the case's start, in seconds).
struct LaunchStep {
  std::int64_t processId;
  double start;
  std::optional<double> sessionAt;
  std::optional<double> crashAt;
};

struct CrashHistoryCase {
  const char* name;
  std::vector<LaunchStep> launches;  // the last one processes the crashes of the others
  // Per crashed launch, in order: the launch (its index) whose session and user id its crash log must
  // carry.
  std::vector<std::optional<std::size_t>> expected;
};

}  // namespace

// The crash log carries the session and user id of the process that crashed, however many launches
// began in the crash's second before the one that sends it, and whatever process ids they had. Launch i
// has the session "S<i>" and the user "u<i>"; a report gives the crashed process's id and its start in
// whole seconds, and its crash time at the end of its second.
TEST_F(ContextTest, CrashTakesTheSessionAndUserOfItsOwnLaunch) {
  const CrashHistoryCase cases[] = {
      // Crash at .03; the next launch begins at .36 in the same second, shows the consent question and is
      // ended unanswered; a third sends the report.
      {"relaunch in the crash's second",
       {{101, 0, 1, 10.03}, {102, 10.36, 10.4, std::nullopt}, {103, 20, 20.5, std::nullopt}},
       {0}},
      // An autostart crash loop: each launch crashes within a second of the last, the third before it set
      // a session (it had none, and its user id was never set).
      {"crash loop",
       {{201, 0, 0.05, 0.1},
        {202, 0.3, 0.5, 0.8},
        {203, 1.1, std::nullopt, 1.5},
        {204, 2, 2.1, std::nullopt}},
       {0, 1, std::nullopt}},
      // A launcher that puts every launch in a pid namespace of its own gives each the same pid. The
      // crashed launch started at .2 and crashed 1.5 s later; the next started 1.57 s after it, less than
      // two seconds after the reported start, and within the crash's second.
      {"reused process id, the next launch 1.57 s later",
       {{2, 0.2, 0.3, 1.7}, {2, 1.77, 1.8, std::nullopt}, {3, 5, 5.1, std::nullopt}},
       {0}},
      // The next launch started just after the crash's second, within a read's error of the reported
      // start second: it began after the crash, so it cannot be the one that crashed.
      {"reused process id, the next launch just after the crash's second",
       {{2, 0.1, 0.2, 0.5}, {2, 1.05, 1.1, std::nullopt}, {3, 5, 5.1, std::nullopt}},
       {0}},
      // Both started in the reported second: the one that ran first is the one that crashed.
      {"reused process id, both launches in one second",
       {{2, 0.1, 0.2, 0.4}, {2, 0.6, 0.7, std::nullopt}, {3, 5, 5.1, std::nullopt}},
       {0}},
  };
  for (const CrashHistoryCase& row : cases) {
    SCOPED_TRACE(row.name);
    store = platform::SettingsStore::inMemoryStore();
    settings = TLUserDefaults::userDefaultsWithStore(store);
    const double base = std::floor(clock.now().timeIntervalSince1970()) + 1000;
    const auto at = [&](double offset) { return Date::fromTimeIntervalSince1970(base + offset); };
    const auto launchOf = [&](const LaunchStep& step) {
      // The start as the report gives it: whole seconds, cut down.
      return TLLaunch{step.processId, Date::fromTimeIntervalSince1970(std::floor(base + step.start))};
    };
    std::vector<std::pair<Date, TLLaunch>> crashes;
    std::unique_ptr<TLSessionContext> sessions;
    std::unique_ptr<TLUserIdContext> users;
    for (std::size_t index = 0; index < row.launches.size(); ++index) {
      const LaunchStep& step = row.launches[index];
      sessions.reset();
      users.reset();
      // The process's own start, as it reads it, a little after the reported whole second.
      const TLLaunch launch{step.processId, at(step.start)};
      *clock.seconds = base + step.start + 0.001;
      sessions = std::make_unique<TLSessionContext>(settings, clock.clock(), launch);
      users = std::make_unique<TLUserIdContext>(settings, clock.clock(), launch);
      if (step.sessionAt) {
        *clock.seconds = base + *step.sessionAt;
        sessions->setSessionId("S" + std::to_string(index));
        users->setUserId("u" + std::to_string(index));
      }
      if (step.crashAt)
        crashes.emplace_back(Date::fromTimeIntervalSince1970(std::floor(base + *step.crashAt) + 0.999),
                             launchOf(step));
    }
    ASSERT_EQ(crashes.size(), row.expected.size());
    for (std::size_t i = 0; i < crashes.size(); ++i) {
      const auto& [time, launch] = crashes[i];
      const auto& expected = row.expected[i];
      EXPECT_EQ(sessions->crashedLaunchSessionIdAt(time, launch),
                expected ? std::optional<std::string>("S" + std::to_string(*expected)) : std::nullopt)
          << "crash " << i;
      EXPECT_EQ(users->crashedLaunchUserIdAt(time, launch),
                expected ? std::optional<std::string>("u" + std::to_string(*expected)) : std::nullopt)
          << "crash " << i;
    }
  }
}

// Histories stored by a build that recorded no launches: their entries are matched by time, and an entry
// that names another launch is never taken for the crashed one's.
TEST_F(ContextTest, EntriesWithoutALaunchAreMatchedByTime) {
  const Date crash = Date::fromTimeIntervalSince1970(std::floor(clock.now().timeIntervalSince1970()) + 0.999);
  auto old = TLSessionHistoryInfo::initWithTimestamp(crash.addingTimeInterval(-30), "old");
  TLStoreHistory(*settings, TLSessionContext::kHistoryKey, std::vector{old});
  clock.advance(60);
  TLSessionContext later(settings, clock.clock(), TLLaunch{301, clock.now()});
  const TLLaunch crashed{300, crash.addingTimeInterval(-100)};
  EXPECT_EQ(later.crashedLaunchSessionIdAt(crash, crashed), "old");
  EXPECT_EQ(later.crashedLaunchSessionIdAt(crash, std::nullopt), "old");
  // A launch that recorded itself came between: the crashed launch left no entry of its own.
  auto other = TLSessionHistoryInfo::initWithTimestamp(crash.addingTimeInterval(-10), "other");
  other->setLaunch(TLLaunch{299, crash.addingTimeInterval(-11)});
  TLStoreHistory(*settings, TLSessionContext::kHistoryKey, std::vector{old, other});
  TLSessionContext again(settings, clock.clock(), TLLaunch{302, clock.now()});
  EXPECT_EQ(again.crashedLaunchSessionIdAt(crash, crashed), std::nullopt);
  EXPECT_EQ(again.crashedLaunchSessionIdAt(crash, TLLaunch{299, crash.addingTimeInterval(-10.5)}), "other");
  // A start more than a couple of seconds off is another process that had the same id.
  EXPECT_EQ(again.crashedLaunchSessionIdAt(crash, TLLaunch{299, crash.addingTimeInterval(-20)}),
            std::nullopt);
}

namespace {

constexpr const char* kBoot = "2b0f4c1e-9d3a-4f6b-8e27-5c1d0a9b3e44";
constexpr const char* kOtherBoot = "c7e95a10-3f28-4b6d-a1c4-0e8f2d7b6a93";

TLLaunch launchAt(std::int64_t processId, double start, std::optional<std::string> boot = std::nullopt,
                  std::optional<std::uint64_t> ticks = std::nullopt) {
  return TLLaunch{processId, Date::fromTimeIntervalSince1970(start), std::move(boot), ticks};
}

// A crash whose report names `reported` and its crash time (`crashSecond`, read as the end of that
// second, as crash logs have it); `owner` is the launch whose session and user it must carry.
struct NamedCrash {
  const char* name;
  std::vector<TLLaunch> launches;  // as each launch read its own start
  TLLaunch reported;
  double crashSecond;
  std::optional<std::size_t> owner;
};

class CrashedLaunchTest : public ContextTest {
 protected:
  // Each launch in turn starts, sets the session "S<i>" and the user "u<i>", and ends; then the launch
  // that sends the crashes starts.
  void play(const std::vector<TLLaunch>& launches) {
    store = platform::SettingsStore::inMemoryStore();
    settings = TLUserDefaults::userDefaultsWithStore(store);
    for (std::size_t i = 0; i < launches.size(); ++i) {
      if (launches[i].startTime) *clock.seconds = launches[i].startTime->timeIntervalSince1970() + 0.001;
      TLSessionContext sessions(settings, clock.clock(), launches[i]);
      TLUserIdContext users(settings, clock.clock(), launches[i]);
      clock.advance(0.01);
      sessions.setSessionId("S" + std::to_string(i));
      users.setUserId("u" + std::to_string(i));
    }
    clock.advance(30);
    const TLLaunch sender = launchAt(9999, clock.now().timeIntervalSince1970(), kBoot, 999999);
    sessions_ = std::make_unique<TLSessionContext>(settings, clock.clock(), sender);
    users_ = std::make_unique<TLUserIdContext>(settings, clock.clock(), sender);
  }

  // The launch whose session and user the crash carries; both histories must agree.
  std::optional<std::size_t> owner(double crashSecond, const TLLaunch& reported) {
    const Date crashTime = Date::fromTimeIntervalSince1970(crashSecond + 0.999);
    const auto session = sessions_->crashedLaunchSessionIdAt(crashTime, reported);
    const auto user = users_->crashedLaunchUserIdAt(crashTime, reported);
    if (!session) {
      EXPECT_EQ(user, std::nullopt);
      return std::nullopt;
    }
    const std::size_t index = std::stoul(session->substr(1));
    EXPECT_EQ(user, "u" + std::to_string(index));
    return index;
  }

  void expectOwners(const std::vector<NamedCrash>& rows) {
    for (const NamedCrash& row : rows) {
      SCOPED_TRACE(row.name);
      play(row.launches);
      EXPECT_EQ(owner(row.crashSecond, row.reported), row.owner);
    }
  }

  double second() const { return std::floor(clock.now().timeIntervalSince1970()) + 1000; }

  std::unique_ptr<TLSessionContext> sessions_;
  std::unique_ptr<TLUserIdContext> users_;
};

// Every way a launch's start can be known where it recorded itself (the history) and where its crash
// report was written: the boot's id read or hidden (a container may hide it), the start tick named or
// left out (by an earlier build).
struct StartKnown {
  bool historyBoot;
  bool reportBoot;
  bool historyTicks;
  bool reportTicks;
};

std::vector<StartKnown> everyWayTheStartIsKnown() {
  std::vector<StartKnown> ways;
  for (const bool historyBoot : {true, false})
    for (const bool reportBoot : {true, false})
      for (const bool historyTicks : {true, false})
        for (const bool reportTicks : {true, false})
          ways.push_back({historyBoot, reportBoot, historyTicks, reportTicks});
  return ways;
}

std::string howTheStartIsKnown(bool historyBoot, bool reportBoot, bool historyTicks, bool reportTicks) {
  return fmt::format(
      "boot id {} in the history, {} in the report; start ticks {} in the history, {} in the "
      "report",
      historyBoot ? "read" : "hidden", reportBoot ? "read" : "hidden", historyTicks ? "named" : "left out",
      reportTicks ? "named" : "left out");
}

std::optional<std::string> bootIf(bool known) {
  return known ? std::optional<std::string>(kBoot) : std::nullopt;
}

std::optional<std::uint64_t> ticksIf(bool known, std::uint64_t ticks) {
  return known ? std::optional<std::uint64_t>(ticks) : std::nullopt;
}

}  // namespace

// A supervisor restarts the program at once after a crash, each launch in a pid namespace of its own:
// two launches of pid 2 begin in one second, 0.2 to 0.9 s apart, and both crash. Each report names its
// boot and its start in clock ticks, so each crash carries its own launch's session and user.
TEST_F(CrashedLaunchTest, LaunchesOfOnePidInOneSecondAreToldApartByTheirStartTicks) {
  const double gaps[] = {0.2, 0.25, 0.3, 0.4, 0.45, 0.5, 0.6, 0.7, 0.8, 0.9};
  const std::uint64_t ticks = 512340;  // 100 a second
  std::size_t laterRight = 0;
  std::size_t earlierRight = 0;
  for (const double gap : gaps) {
    SCOPED_TRACE(gap);
    const double s = second();
    const auto laterTicks = ticks + static_cast<std::uint64_t>(std::lround(gap * 100));
    play({launchAt(2, s + 0.05, kBoot, ticks), launchAt(2, s + 0.05 + gap, kBoot, laterTicks)});
    // Both reports give the start second s, and both crashes happened in it.
    const auto earlier = owner(s, launchAt(2, s, kBoot, ticks));
    const auto later = owner(s, launchAt(2, s, kBoot, laterTicks));
    EXPECT_EQ(earlier, 0u);
    EXPECT_EQ(later, 1u);
    earlierRight += earlier == 0u;
    laterRight += later == 1u;
  }
  std::printf(
      "launches of one pid in one second: the later launch's crash carried its own session in %zu "
      "of %zu cases, the earlier's in %zu\n",
      laterRight, std::size(gaps), earlierRight);
}

// Where both the history and the report name the kernel's start, it decides alone, whatever the wall
// clock said at either read; where one of them was written by an earlier build, the start second does.
TEST_F(CrashedLaunchTest, TheStartTickDecidesWhereBothNameIt) {
  const double s = second();
  expectOwners({
      {"the wall clock set 10 s forward between the launch's two reads of its start",
       {launchAt(2, s + 0.3, kBoot, 70000)},
       launchAt(2, s + 10, kBoot, 70000),
       s + 20,
       0},
      {"the wall clock set back a minute after the launch began, before it crashed",
       {launchAt(2, s + 0.3, kBoot, 70000)},
       launchAt(2, s, kBoot, 70000),
       s - 60,
       0},
      {"the same pid and start tick in another boot",
       {launchAt(2, s + 0.3, kOtherBoot, 70000)},
       launchAt(2, s, kBoot, 70000),
       s,
       std::nullopt},
      {"a report of an earlier build, without the boot and start tick",
       {launchAt(2, s + 0.1, kBoot, 70000), launchAt(2, s + 0.6, kBoot, 70050)},
       launchAt(2, s),
       s,
       0},
      {"a history of an earlier build, without boots and start ticks",
       {launchAt(2, s + 0.1), launchAt(2, s + 0.6)},
       launchAt(2, s, kBoot, 70050),
       s,
       0},
  });
}

// Two launches of pid 2 begin 0.5 s apart in one second and both crash, in every way their boot and
// start tick can be known: the boot's id read or hidden (a container may hide it) where each launch
// recorded itself and where each report was written, the start ticks in both or left out of one (by an
// earlier build). Where both the report and the history name the start tick, each crash carries its own
// launch's session; where one does not, both carry the earliest launch's, which is all the second tells.
TEST_F(CrashedLaunchTest, SameSecondLaunchesAreToldApartByTheirStartTicksWhetherOrNotTheBootIsKnown) {
  std::size_t apart = 0;
  std::size_t named = 0;
  for (const auto& [historyBoot, reportBoot, historyTicks, reportTicks] : everyWayTheStartIsKnown()) {
    SCOPED_TRACE(howTheStartIsKnown(historyBoot, reportBoot, historyTicks, reportTicks));
    const double s = second();
    play({launchAt(2, s + 0.1, bootIf(historyBoot), ticksIf(historyTicks, 91000)),
          launchAt(2, s + 0.6, bootIf(historyBoot), ticksIf(historyTicks, 91050))});
    const auto earlier = owner(s, launchAt(2, s, bootIf(reportBoot), ticksIf(reportTicks, 91000)));
    const auto later = owner(s, launchAt(2, s, bootIf(reportBoot), ticksIf(reportTicks, 91050)));
    EXPECT_EQ(earlier, 0u);
    EXPECT_EQ(later, historyTicks && reportTicks ? 1u : 0u);
    named += historyTicks && reportTicks;
    apart += earlier == 0u && later == 1u;
  }
  std::printf(
      "same-second launches of one pid: each crash carried its own launch's session in %zu of the %zu "
      "ways, boot id read or hidden, in which both the report and the history name the start tick\n",
      apart, named);
}

// Where a boot id cannot be read on either side, the same pid and start tick may be a launch of another
// boot: it decides only within the reported start second, and a launch that started after the crash
// never takes it. The crashed launch here recorded no entry; the history holds launches of other boots
// with the same pid and start tick.
TEST_F(CrashedLaunchTest, WithoutTheBootTheStartSecondBoundsTheStartTick) {
  const double s = second();
  const TLLaunch reported = launchAt(2, s, std::nullopt, 7000);
  expectOwners({
      {"the same start tick, a launch of another boot that started after the crash",
       {launchAt(2, s + 100.3, std::nullopt, 7000)},
       reported,
       s + 50,
       std::nullopt},
      {"the same start tick, a launch of another boot that started before, in another second",
       {launchAt(2, s - 300.3, std::nullopt, 7000)},
       reported,
       s + 50,
       std::nullopt},
      {"the same start tick, the boot hidden only in the report",
       {launchAt(2, s - 300.3, kOtherBoot, 7000)},
       reported,
       s + 50,
       std::nullopt},
      {"the same start tick, boots hidden, the launch's own read of its start a tenth of a second past the "
       "reported second",
       {launchAt(2, s + 1.1, std::nullopt, 7000)},
       reported,
       s,
       0},
      {"another start tick in the reported second",
       {launchAt(2, s + 0.3, std::nullopt, 7001)},
       reported,
       s,
       std::nullopt},
  });
}

// A launch that started after the crash is never taken for the one that crashed, even where it fits
// the reported start better: here the crashed launch read its own start 0.1 s before the second its
// report gives (a read's error), it crashed before that second began, and the next launch of its pid
// started inside that second. So in every way the boot and the start ticks can be known.
TEST_F(CrashedLaunchTest, ALaunchThatStartedAfterTheCrashIsNeverTakenForIt) {
  for (const auto& [historyBoot, reportBoot, historyTicks, reportTicks] : everyWayTheStartIsKnown()) {
    SCOPED_TRACE(howTheStartIsKnown(historyBoot, reportBoot, historyTicks, reportTicks));
    const double s = second();
    play({launchAt(2, s - 0.1, bootIf(historyBoot), ticksIf(historyTicks, 80000)),
          launchAt(2, s + 0.3, bootIf(historyBoot), ticksIf(historyTicks, 80040))});
    EXPECT_EQ(owner(s - 1, launchAt(2, s, bootIf(reportBoot), ticksIf(reportTicks, 80000))), 0u);
  }
}

TEST_F(ContextTest, SharedInstancesAreResettable) {
  platform::SettingsStore::setStandardUserDefaults(store);
  auto first = TLSessionContext::sharedInstance();
  EXPECT_EQ(first, TLSessionContext::sharedInstance());
  first->setSessionId("X");
  TLSessionContext::resetSharedInstance();
  auto second = TLSessionContext::sharedInstance();
  EXPECT_NE(first, second);
  EXPECT_FALSE(second->sessionId());
  EXPECT_EQ(second->sessionHistory().size(), 2u);
  TLSessionContext::resetSharedInstance();
  TLUserIdContext::resetSharedInstance();
  platform::SettingsStore::setStandardUserDefaults(nullptr);
}

// ---- User id context ----

struct Listener : TLUserIdContextDelegate {
  std::vector<std::optional<std::string>> seen;
  void userIdContextDidUpdateUserId(TLUserIdContext& context,
                                    const std::optional<std::string>& userId) override {
    seen.push_back(userId);
    EXPECT_EQ(context.userId(), userId);  // may call back in: no lock is held
  }
};

TEST_F(ContextTest, UserIdChangesTellListenersOnce) {
  TLUserIdContext context(settings, clock.clock());
  EXPECT_EQ(stored<TLUserIdHistoryInfo>(TLUserIdContext::kHistoryKey).size(), 1u);  // stored at creation
  auto listener = std::make_shared<Listener>();
  auto gone = std::make_shared<Listener>();
  context.addDelegate(listener);
  context.addDelegate(gone);
  gone.reset();
  context.setUserId(std::nullopt);
  clock.advance(1);
  context.setUserId("alice");
  Date set = clock.now();
  clock.advance(1);
  context.setUserId("alice");
  context.setUserId(std::nullopt);
  EXPECT_EQ(listener->seen, (std::vector<std::optional<std::string>>{"alice", std::nullopt}));
  auto history = stored<TLUserIdHistoryInfo>(TLUserIdContext::kHistoryKey);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_FALSE(history[0]->userId());
  EXPECT_EQ(history[0]->timestamp(), clock.now());
  EXPECT_NE(history[0]->timestamp(), set);
  context.removeDelegate(listener);
  context.setUserId("bob");
  EXPECT_EQ(listener->seen.size(), 2u);
}

TEST_F(ContextTest, UserIdLookupsAndClear) {
  Date first = clock.now();
  { TLUserIdContext(settings, clock.clock()).setUserId("u1"); }
  clock.advance(10);
  TLUserIdContext context(settings, clock.clock());
  EXPECT_EQ(context.historyCount(), 2u);
  EXPECT_EQ(context.userIdAt(first), std::nullopt);
  EXPECT_EQ(context.userIdAt(first.addingTimeInterval(1)), "u1");
  EXPECT_EQ(context.userIdAt(clock.now()), "u1");  // equal timestamp: the entry before
  EXPECT_EQ(context.userIdAt(clock.now().addingTimeInterval(1)), std::nullopt);
  context.clearUserIdHistory();
  EXPECT_EQ(context.historyCount(), 1u);
}

TEST_F(ContextTest, UserIdRules) {
  tltesting::MessageRecorder recorder;
  EXPECT_TRUE(TLUserIdContext::isUserIdValidForTelemetry(std::nullopt));
  EXPECT_TRUE(TLUserIdContext::isUserIdValidForTelemetry(std::string(256, 'a')));
  EXPECT_FALSE(TLUserIdContext::isUserIdValidForTelemetry(std::string(257, 'a')));
  std::string emoji;
  for (int i = 0; i < 128; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(TLUserIdContext::isUserIdValidForTelemetry(emoji));  // 256 UTF-16 units
  EXPECT_FALSE(TLUserIdContext::isUserIdValidForTelemetry(emoji + "a"));
  EXPECT_EQ(recorder.texts(TLLogLevelError).back(), "userId is limited to 256 characters.");

  const std::tuple<std::optional<std::string>, bool, const char*> cases[] = {
      {std::nullopt, true, nullptr},
      {"alice", true, nullptr},
      {"c:alice", true, nullptr},
      {"c:", false, "userId must not be empty."},
      {":alice", false, "userId prefix must be 'c', '' is not supported."},
      {"d:alice", false, "userId prefix must be 'c', 'd' is not supported."},
      {"", false, "userId must not be empty."},
  };
  for (const auto& [id, valid, message] : cases) {
    tltesting::MessageRecorder each;
    EXPECT_EQ(TLUserIdContext::isUserIdValidForEventCollector(id), valid) << id.value_or("(nil)");
    auto errors = each.texts(TLLogLevelError);
    if (message) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], message);
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
  EXPECT_EQ(TLUserIdContext::prefixedUserIdFromUserId("alice"), "c:alice");
  EXPECT_EQ(TLUserIdContext::prefixedUserIdFromUserId("c:alice"), "c:alice");
  EXPECT_EQ(TLUserIdContext::prefixedUserIdFromUserId("d:alice"), "d:alice");
  EXPECT_EQ(TLUserIdContext::prefixedUserIdFromUserId(std::nullopt), std::nullopt);
}

// ---- Device tracker ----

class DeviceTrackerTest : public ContextTest {
 protected:
  void TearDown() override {
    TLDeviceTracker::resetSharedInstance();
    ContextTest::TearDown();
  }
  TLDeviceFacts facts() {
    writeFile("machine/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    writeFile("machine/etc/debian_version", "12.11\n");
    writeFile("machine/sys/class/dmi/id/product_name", "Standard PC\n");
    TLDeviceFacts::Source source;
    source.root = root() / "machine";
    source.environment = std::map<std::string, std::string>{{"LANG", "en_GB.UTF-8"}};
    source.machine = "x86_64";
    source.release = "6.1.0-18-amd64";
    return TLDeviceFacts(source);
  }
  std::unique_ptr<TLDeviceTracker> tracker() {
    return std::make_unique<TLDeviceTracker>(settings, clock.clock(), facts());
  }
};

TEST_F(DeviceTrackerTest, FirstLaunchBuildsAndStoresOneEntry) {
  auto t = tracker();
  EXPECT_EQ(stored<TLDeviceHistoryInfo>(TLDeviceTracker::kHistoryKey).size(), 1u);
  auto device = t->device();
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->isValid());
  EXPECT_EQ(device->sdkName(), "telemetry.macos");
  EXPECT_EQ(device->osName(), "Debian GNU/Linux");
  EXPECT_EQ(device->osVersion(), "12.11.0");
  EXPECT_EQ(device->osBuild(), "6.1.0-18-amd64");
  EXPECT_EQ(device->model(), "Standard PC");
  EXPECT_EQ(device->locale(), "en_GB");
  EXPECT_EQ(device->screenSize(), "0x0");
  EXPECT_EQ(device->appNamespace(), "com.quorvane.dashboard");
  EXPECT_FALSE(device->carrierCountry());
  EXPECT_EQ(t->device(), device);  // cached
  EXPECT_EQ(t->historyCount(), 1u);
}

TEST_F(DeviceTrackerTest, RefreshTriggersAndTheFiveEntryCap) {
  auto t = tracker();
  clock.advance(1);
  t->setCountryCode("GB");
  auto withCountry = t->device();
  EXPECT_EQ(withCountry->carrierCountry(), "GB");
  EXPECT_EQ(t->historyCount(), 2u);
  clock.advance(1);
  t->setWrapperSdk(TLWrapperSdk::initWithWrapperSdkVersion("1.0", "wrap", std::nullopt, std::nullopt,
                                                           std::nullopt, std::nullopt));
  EXPECT_EQ(t->device()->wrapperSdkName(), "wrap");
  for (int i = 0; i < 6; ++i) {
    clock.advance(1);
    TLDeviceTracker::refreshDeviceNextTime();
    t->device();
  }
  EXPECT_EQ(t->historyCount(), 5u);
  EXPECT_EQ(stored<TLDeviceHistoryInfo>(TLDeviceTracker::kHistoryKey).size(), 5u);
}

TEST_F(DeviceTrackerTest, LookupsByTimestamp) {
  // Three launches, each with its own app build told apart by the country code.
  Date first = clock.now();
  { tracker(); }
  clock.advance(100);
  Date second = clock.now();
  {
    auto t = tracker();
    t->setCountryCode("B");
    t->device();
  }
  clock.advance(100);
  Date third = clock.now();
  auto t = tracker();
  t->setCountryCode("C");
  t->device();
  ASSERT_EQ(t->historyCount(), 3u);
  const std::tuple<std::optional<Date>, std::optional<std::string>> cases[] = {
      {first.addingTimeInterval(-10), std::nullopt},  // before every entry: the oldest
      {first, std::nullopt},                          // equal to the first: the oldest
      {second, std::nullopt},                         // equal to an entry: the one before
      {second.addingTimeInterval(1), "B"},
      {third.addingTimeInterval(1), "C"},  // after all: the newest
      {std::nullopt, "C"},                 // no date: the current one
  };
  for (const auto& [date, country] : cases) EXPECT_EQ(t->deviceForTimestamp(date)->carrierCountry(), country);
}

TEST_F(DeviceTrackerTest, ClearDevicesStartsOver) {
  auto t = tracker();
  t->clearDevices();
  EXPECT_FALSE(store->objectForKey(TLDeviceTracker::kHistoryKey));
  EXPECT_EQ(t->historyCount(), 0u);
  EXPECT_TRUE(t->deviceForTimestamp(clock.now()));
  EXPECT_EQ(t->historyCount(), 1u);
}

// Contexts used from eight threads at once stay consistent.
TEST_F(DeviceTrackerTest, ContextsFromEightThreads) {
  auto t = tracker();
  TLSessionContext sessions(settings, clock.clock());
  TLUserIdContext users(settings, clock.clock());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 100; ++k) {
        sessions.setSessionId(fmt::format("s{}-{}", i, k));
        users.setUserId(fmt::format("u{}", k % 3));
        EXPECT_TRUE(t->device());
        if (k % 10 == 0) TLDeviceTracker::refreshDeviceNextTime();
        EXPECT_TRUE(t->deviceForTimestamp(clock.now()));
        sessions.sessionIdAt(clock.now());
        users.userIdAt(clock.now());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sessions.sessionHistory().size(), 1u);
  EXPECT_LE(t->historyCount(), 5u);
}

}  // namespace
