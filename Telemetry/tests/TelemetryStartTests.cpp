/*
 * Tests how the telemetry SDK starts, is configured and switched on and off, and how it handles
 * its environment variables, storage size request, install id, user id and custom properties. Each
 * test gets a TelemetryStartTest fixture, which resets telemetry state over an in-memory settings
 * store, records logged messages through a MessageRecorder and points sends at a dead URL so logs
 * stay stored. Tests check what they need through recorded message texts, service and SDK state,
 * settings keys, and logs caught by PreparedLogs delegates added to the channel group. freshLaunch
 * starts a new launch within a test, and TearDown drains the logs queue before and after its reset
 * so queued work finishes while the test's settings still exist.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>
#include <thread>

#include "PipelineTestSupport.h"
#include "ServiceTestSupport.h"
#include "Telemetry/Internals/Channel/TLChannelGroupDefault.h"
#include "Telemetry/Internals/Model/TLCustomPropertiesLog.h"
#include "Telemetry/Internals/Model/TLStartServiceLog.h"
#include "Telemetry/Internals/Util/TLUserDefaults.h"
#include "platform/UUID.h"

namespace {

using namespace tltesting;

// The app secret passed to start and configure, and compared with appSecret() after a start.
constexpr const char* kSecret = "5c1e7a9d-03b8-4f62-a7e0-d19c4b3f8a26";
// Nothing listens there: sends fail and the logs stay stored.
constexpr const char* kDeadUrl = "http://127.0.0.1:9";

// Matches whole texts only, so a test passes only when the exact message was logged at the level
// asked for.
bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class TelemetryStartTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    // A test that sets the disable variable would otherwise keep services from starting in the
    // tests after it.
    unsetenv(kTLDisableVariable);
    // The recorder is made after the reset, so its handler is in place for the test body.
    resetTelemetryState(platform::SettingsStore::inMemoryStore());
    recorder = std::make_unique<MessageRecorder>();
    TLTelemetry::setLogUrl(kDeadUrl);
  }
  // A new launch over a fresh settings store.
  void freshLaunch() {
    // Letting go of the token context's hold ends the old launch's channels; the sync waits for
    // its queued work, so the old and new launch never use the store at once.
    if (auto queue = pauseLaunchChannels(TokenContextHold::letGo)) queue->sync([] {});
    resetTelemetryState(platform::SettingsStore::inMemoryStore());
    TLTelemetry::setLogUrl(kDeadUrl);
  }
  void TearDown() override {
    unsetenv(kTLDisableVariable);
    // Work still queued on the pipeline, also what it queues in turn (a unit's state change passed on
    // to its Event Collector twin) and what resetting queues, finishes while the test's settings
    // still exist, not while the process exits.
    auto queue = pauseLaunchChannels(TokenContextHold::letGo);
    auto drain = [&] {
      // Each sync waits only for work queued before it; work that this queued work queues in turn
      // is caught by a later round, up to three levels deep.
      for (int round = 0; queue && round < 3; ++round) queue->sync([] {});
    };
    drain();
    // The recorder's destructor restores the default log handler and level before the reset runs.
    recorder.reset();
    resetTelemetryState(platform::SettingsStore::inMemoryStore());
    // The queue captured before the reset is drained again, so work that the reset queued on it
    // also finishes here.
    drain();
    PipelineTest::TearDown();
  }

  // Adds a PreparedLogs delegate to the current launch's channel group; keep holds each delegate
  // until the fixture is destroyed.
  std::shared_ptr<PreparedLogs> watchGroup() {
    auto prepared = std::make_shared<PreparedLogs>();
    TLTelemetry::sharedInstance()->channelGroup()->addDelegate(prepared);
    keep.push_back(prepared);
    return prepared;
  }

  std::unique_ptr<MessageRecorder> recorder;
  std::vector<std::shared_ptr<TLChannelDelegate>> keep;
};

// ---- Service base ----

TEST_F(TelemetryStartTest, AFreshServiceIsEnabledAndAvailableOnlyOnceStarted) {
  // Before start, the service is enabled by default but neither available nor usable.
  auto service = TestLow::sharedInstance();
  EXPECT_EQ(service->isEnabledKey(), "kTLTestLowIsEnabledKey");
  EXPECT_TRUE(service->isEnabled());
  EXPECT_FALSE(service->isAvailable());
  EXPECT_FALSE(service->canBeUsed());
  // Asking canBeUsed of an unstarted service logs this error.
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelError),
                       "TestLow service hasn't been started. You need to call [TLTelemetry "
                       "start:YOUR_APP_SECRET withServices:LIST_OF_SERVICES] first."));
  TLTelemetry::start(kSecret, {TestLow::serviceClass()});
  EXPECT_TRUE(service->isAvailable());
  EXPECT_TRUE(service->isStartedFromApplication());
  EXPECT_EQ(service->appSecret(), kSecret);
  ASSERT_TRUE(service->channelUnit());
  EXPECT_EQ(TLTelemetry::sharedInstance()->channelGroup()->channelUnitForGroupId("TestLow"),
            service->channelUnit());
  // applied counts how often the service applied an enabled state; a start applies it once.
  EXPECT_EQ(service->applied.load(), 1);
}

TEST_F(TelemetryStartTest, SettingTheSameStateNeitherAppliesNorWrites) {
  TLTelemetry::start(kSecret, {TestLow::serviceClass()});
  auto service = TestLow::sharedInstance();
  int applied = service->applied;
  // Setting the state the service already has applies nothing, and the enabled key stays
  // unwritten.
  service->setEnabled(true);
  EXPECT_EQ(service->applied.load(), applied);
  EXPECT_FALSE(TLUserDefaults::shared()->objectForKey("kTLTestLowIsEnabledKey"));
  // A real change applies once and stores false under the service's key.
  service->setEnabled(false);
  EXPECT_EQ(service->applied.load(), applied + 1);
  EXPECT_EQ(TLUserDefaults::shared()->objectForKey("kTLTestLowIsEnabledKey"), platform::PropertyList(false));
  EXPECT_FALSE(service->isAvailable());
}

TEST_F(TelemetryStartTest, TheClassSwitchIsRefusedWhileTheSdkIsDisabled) {
  TLTelemetry::start(kSecret, {TestCrashes::serviceClass()});
  auto crashes = TestCrashes::serviceClass();
  TLTelemetry::setEnabled(false);
  // Disabling the SDK switches its started services off with it.
  EXPECT_FALSE(TestCrashes::sharedInstance()->isEnabled());  // cascaded by the SDK
  // Switching the class on while the SDK is off is refused with an error, and the service stays
  // off.
  crashes.setEnabled(true);
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelError),
                       "The SDK is disabled. Re-enable the whole SDK from Telemetry first before enabling "
                       "Crashes service."));
  EXPECT_FALSE(TestCrashes::sharedInstance()->isEnabled());
  TLTelemetry::setEnabled(true);
  // Re-enabling the SDK switches the service back on.
  EXPECT_TRUE(crashes.isEnabled());
  // Switching a single service off leaves the SDK enabled.
  crashes.setEnabled(false);
  EXPECT_FALSE(crashes.isEnabled());
  EXPECT_TRUE(TLTelemetry::isEnabled());
}

TEST_F(TelemetryStartTest, ServiceSwitchesFromTwoThreadsNeverWaitOnEachOther) {
  TLTelemetry::start(kSecret, {TestLow::serviceClass()});
  auto low = TestLow::serviceClass();
  // Each switch keeps its state and queues work for the pipeline, near a millisecond alone: a few
  // thousand rounds give the two threads as many chances to cross, and a machine busy with other
  // work still runs them in well under a minute.
  constexpr int kRounds = 2000;
  std::thread sdk([] {
    // i % 2 alternates false and true; with 2000 rounds the last round, i = 1999, sets true, so
    // both threads end on enabled.
    for (int i = 0; i < kRounds; ++i) TLTelemetry::setEnabled(i % 2 != 0);
  });
  std::thread service([&] {
    for (int i = 0; i < kRounds; ++i) low.setEnabled(i % 2 != 0);
  });
  sdk.join();
  service.join();
  // The switches queued their pipeline work; it runs before the test's settings go away.
  auto group =
      std::dynamic_pointer_cast<TLChannelGroupDefault>(TLTelemetry::sharedInstance()->channelGroup());
  // A sync on the logs queue waits for all the pipeline work the switches queued.
  group->logsDispatchQueue()->sync([] {});
  // Settles the final state whatever order the two threads' switches crossed in.
  TLTelemetry::setEnabled(true);
  EXPECT_TRUE(TLTelemetry::isEnabled());
  EXPECT_TRUE(low.isEnabled());
}

// ---- Configuration ----

TEST_F(TelemetryStartTest, ALibraryThenTheApplicationConfigureAndASecondApplicationIsRefused) {
  auto telemetry = TLTelemetry::sharedInstance();
  TLTelemetry::startFromLibraryWithServices({TestLow::serviceClass()});
  // A library start configures the SDK, yet isConfigured stays false until an application
  // configures it.
  EXPECT_TRUE(telemetry->sdkConfigured());
  EXPECT_FALSE(TLTelemetry::isConfigured());
  EXPECT_TRUE(
      contains(recorder->texts(TLLogLevelInfo), "Telemetry SDK configured from a library successfully."));
  EXPECT_TRUE(TestLow::sharedInstance()->isAvailable());
  EXPECT_FALSE(TestLow::sharedInstance()->isStartedFromApplication());

  // Watching starts after the library start, so only logs from the application's start are caught.
  auto prepared = watchGroup();
  TLTelemetry::start(kSecret, {TestLow::serviceClass()});
  EXPECT_TRUE(TLTelemetry::isConfigured());
  EXPECT_EQ(telemetry->appSecret(), kSecret);
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelInfo), "Telemetry SDK configured successfully."));
  // Re-configured, not restarted, and named in the start-service log.
  EXPECT_TRUE(TestLow::sharedInstance()->isStartedFromApplication());
  EXPECT_EQ(TestLow::sharedInstance()->appSecret(), kSecret);
  // The library-started service is named in the application's one start-service log.
  auto starts = prepared->logsOf<TLStartServiceLog>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]->services(), std::vector<std::string>{"TestLow"});

  // A second application start is refused: the secret stays the first one and TestPeer is never
  // started.
  TLTelemetry::start("a-different-secret", {TestPeer::serviceClass()});
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelAssert), "Telemetry SDK has already been configured."));
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelAssert), "Telemetry SDK configuration failed."));
  EXPECT_EQ(telemetry->appSecret(), kSecret);
  EXPECT_FALSE(TestPeer::sharedInstance()->isStarted());
}

TEST_F(TelemetryStartTest, ALaterConfigurationKeepsTheSecretAlreadyHeld) {
  TLTelemetry::sharedInstance()->configureWithAppSecret("library-secret", std::nullopt, false);
  // The part after ";target=" sets the default target token, while the secret held from the
  // library configuration is kept.
  TLTelemetry::configureWithAppSecret(std::string(kSecret) + ";target=token-1");
  auto telemetry = TLTelemetry::sharedInstance();
  EXPECT_EQ(telemetry->appSecret(), "library-secret");
  EXPECT_EQ(telemetry->defaultTransmissionTargetToken(), "token-1");
  EXPECT_TRUE(TLTelemetry::isConfigured());
}

TEST_F(TelemetryStartTest, ServicesStartByDescendingPriorityInTheirGivenOrderOtherwise) {
  TLTelemetry::configure();
  auto telemetry = TLTelemetry::sharedInstance();
  // Sorts by descending priority and keeps the given order for equal priorities: Low, Peer, High,
  // Crashes come out as High, Crashes, Low, Peer.
  auto sorted = telemetry->sortServices({TestLow::serviceClass(), TestPeer::serviceClass(),
                                         TestHigh::serviceClass(), TestCrashes::serviceClass()});
  std::vector<std::string> names;
  for (const auto& service : sorted) names.push_back(service.className());
  EXPECT_EQ(names, (std::vector<std::string>{"TLTestHigh", "TLCrashes", "TLTestLow", "TLTestPeer"}));
  // An empty list sorts to an empty list.
  EXPECT_TRUE(telemetry->sortServices({}).empty());
}

TEST_F(TelemetryStartTest, TheStartServiceLogNamesTheStartedServicesInStartOrder) {
  auto telemetry = TLTelemetry::sharedInstance();
  ASSERT_TRUE(telemetry->configureWithAppSecret(kSecret, std::nullopt, true));
  auto prepared = watchGroup();
  // Verbose level is needed for the start message below to be recorded.
  TLTelemetry::setLogLevel(TLLogLevelVerbose);
  // Given Low, High, Peer; they start, and are listed in services(), as High, Low, Peer.
  telemetry->startServices({TestLow::serviceClass(), TestHigh::serviceClass(), TestPeer::serviceClass()},
                           kSecret, std::nullopt, true);
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelVerbose),
                       "Start services TLTestHigh, TLTestLow, TLTestPeer from an application"));
  auto services = telemetry->services();
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services[0], TestHigh::sharedInstance());
  EXPECT_EQ(services[1], TestLow::sharedInstance());
  EXPECT_EQ(services[2], TestPeer::sharedInstance());
  auto starts = prepared->logsOf<TLStartServiceLog>();
  ASSERT_EQ(starts.size(), 1u);
  // The start-service log uses service names, without the TL prefix of the class names.
  EXPECT_EQ(starts[0]->services(), (std::vector<std::string>{"TestHigh", "TestLow", "TestPeer"}));

  // A second start of an enabled service is refused without a message of its own.
  TLTelemetry::startService(TestLow::serviceClass());
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelDebug), "No services have been started."));
  EXPECT_EQ(prepared->logsOf<TLStartServiceLog>().size(), 1u);

  // Services started from a library never produce a start-service log.
  telemetry->startServices({TestCrashes::serviceClass()}, kSecret, std::nullopt, false);
  EXPECT_TRUE(TestCrashes::sharedInstance()->isStarted());
  EXPECT_EQ(prepared->logsOf<TLStartServiceLog>().size(), 1u);
}

TEST_F(TelemetryStartTest, ServicesNeedingASecretAreRefusedWithoutOne) {
  // Configured from the application without a secret.
  TLTelemetry::configure();
  auto prepared = watchGroup();
  // The configuration above came from the application: start its services through startService.
  for (const auto& service : {TestLow::serviceClass(), TestHigh::serviceClass()})
    TLTelemetry::startService(service);
  auto starts = prepared->logsOf<TLStartServiceLog>();
  // No secret was given: the high service needs one and is refused.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]->services(), std::vector<std::string>{"TestLow"});
  // No session exists yet, so the start-service log carries no sid.
  EXPECT_FALSE(starts[0]->sid());
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelError),
                       "Cannot start service TLTestHigh. Telemetry was started without app secret, but the "
                       "service requires it."));
}

TEST_F(TelemetryStartTest, ATargetOnlyConfigurationStartsOnlyServicesWithoutSecret) {
  // A secret string holding only a target token leaves appSecret empty and sets the token.
  TLTelemetry::start("target=abc-token", {TestLow::serviceClass(), TestCrashes::serviceClass()});
  EXPECT_TRUE(TestLow::sharedInstance()->isAvailable());
  EXPECT_FALSE(TestCrashes::sharedInstance()->isStarted());
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelError),
                       "Cannot start service TLCrashes. Telemetry was started without app secret, but the "
                       "service requires it."));
  EXPECT_FALSE(TLTelemetry::sharedInstance()->appSecret());
  EXPECT_EQ(TLTelemetry::sharedInstance()->defaultTransmissionTargetToken(), "abc-token");
}

TEST_F(TelemetryStartTest, ServicesAreRefusedBeforeConfigurationAndWhenNotServices) {
  auto telemetry = TLTelemetry::sharedInstance();
  // Before any configuration, startService returns false and logs an error.
  EXPECT_FALSE(telemetry->startService(TestLow::serviceClass(), kSecret, std::nullopt, true));
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelError),
                       "Telemetry has not been configured so it couldn't start the service."));
  TLTelemetry::configure();
  // A default-constructed service class is rejected, and the message names it as "(null)".
  EXPECT_FALSE(telemetry->startService(TLServiceClass(), kSecret, std::nullopt, true));
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelError),
                       "Cannot start service (null). Provided value is nil or invalid."));
}

TEST_F(TelemetryStartTest, UsingTheSdkBeforeConfigurationIsRefused) {
  // Before configuration isEnabled answers false, and setEnabled only logs an error; the SDK's own
  // flag stays true.
  EXPECT_FALSE(TLTelemetry::isEnabled());
  TLTelemetry::setEnabled(false);
  EXPECT_TRUE(TLTelemetry::sharedInstance()->isSdkEnabled());
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelError),
                       "Telemetry SDK hasn't been configured. You need to call [TLTelemetry "
                       "start:YOUR_APP_SECRET withServices:LIST_OF_SERVICES] first."));
}

// ---- Environment ----

TEST_F(TelemetryStartTest, TheDisableVariableNamesServicesOrAll) {
  struct Case {
    const char* value;  // nullptr: unset
    bool low;
    bool peer;
  };
  // The table shows the matching rules: names are comma-separated with spaces trimmed and match
  // case-sensitively, "All" anywhere disables every service, "all" disables none, near-miss names
  // match nothing, and an empty or unset variable disables nothing.
  const Case cases[] = {
      {nullptr, false, false},
      {"", false, false},
      {"TestLow", true, false},
      {" TestLow , TestPeer ", true, true},
      {"all", false, false},
      {"All", true, true},
      {"testlow", false, false},
      {"Other,All", true, true},
      {"TestLowX,TestPee", false, false},
  };
  auto telemetry = TLTelemetry::sharedInstance();
  for (const auto& c : cases) {
    if (c.value) {
      setenv(kTLDisableVariable, c.value, 1);
    } else {
      unsetenv(kTLDisableVariable);
    }
    EXPECT_EQ(telemetry->shouldDisable("TestLow"), c.low) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(telemetry->shouldDisable("TestPeer"), c.peer) << (c.value ? c.value : "(unset)");
  }
  // A start reads the variable: the named service is skipped with a debug message while its peer
  // starts.
  setenv(kTLDisableVariable, " TestLow ", 1);
  TLTelemetry::start(kSecret, {TestLow::serviceClass(), TestPeer::serviceClass()});
  EXPECT_FALSE(TestLow::sharedInstance()->isStarted());
  EXPECT_TRUE(TestPeer::sharedInstance()->isStarted());
  EXPECT_TRUE(
      contains(recorder->texts(TLLogLevelDebug),
               "Environment variable to disable service has been set; not starting service TLTestLow"));
}

TEST_F(TelemetryStartTest, TheTestCloudMarkIsExactlyOne) {
  // Only the exact string "1" counts; "true", "0" and " 1" with a leading space do not.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"1", true}, {"0", false}, {"true", false}, {" 1", false}};
  for (const auto& [value, expected] : cases) {
    if (value) {
      setenv(kTLRunningInTestCloudVariable, value, 1);
    } else {
      unsetenv(kTLRunningInTestCloudVariable);
    }
    EXPECT_EQ(TLTelemetry::isRunningInTelemetryTestCloud(), expected) << (value ? value : "(unset)");
  }
  // Cleared so the mark does not leak into later tests.
  unsetenv(kTLRunningInTestCloudVariable);
}

// ---- Storage size ----

TEST_F(TelemetryStartTest, StorageSizeRequestsFollowTheirRules) {
  // Kept in a shared_ptr with atomic fields, because the pipeline may call the handler later and
  // from another thread.
  struct Result {
    std::atomic<int> calls{0};
    std::atomic<bool> value{true};
  };
  auto handler = [](std::shared_ptr<Result> result) {
    return [result](bool ok) {
      result->value = ok;
      ++result->calls;
    };
  };
  auto tooSmall = std::make_shared<Result>();
  // 24575 is one byte below the 24576-byte minimum: refused at once, and it does not count as the
  // one allowed call.
  TLTelemetry::setMaxStorageSize(24575, handler(tooSmall));
  EXPECT_EQ(tooSmall->calls.load(), 1);
  EXPECT_FALSE(tooSmall->value.load());
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelWarning),
                       "Cannot set storage size to 24575 bytes, minimum value is 24576 bytes"));
  EXPECT_FALSE(TLTelemetry::sharedInstance()->setMaxStorageSizeHasBeenCalled());

  auto accepted = std::make_shared<Result>();
  // Accepted and recorded, but the handler waits until the pipeline exists to answer.
  TLTelemetry::setMaxStorageSize(24576, handler(accepted));
  EXPECT_EQ(TLTelemetry::sharedInstance()->requestedMaxStorageSizeInBytes(), 24576);
  EXPECT_EQ(accepted->calls.load(), 0);  // the pipeline answers once it exists

  auto twice = std::make_shared<Result>();
  // A second accepted-size request in the same launch is refused at once.
  TLTelemetry::setMaxStorageSize(40000, handler(twice));
  EXPECT_EQ(twice->calls.load(), 1);
  EXPECT_FALSE(twice->value.load());
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelWarning),
                       "setMaxStorageSize:completionHandler: may only be called once per app launch"));

  // Starting builds the pipeline, which then answers the earlier request with true.
  TLTelemetry::start(kSecret, {TestLow::serviceClass()});
  EXPECT_TRUE(waitFor([&] { return accepted->calls.load() == 1; }));
  EXPECT_TRUE(accepted->value.load());

  // After the application configured: refused (in a new launch, where the once-rule has not fired).
  freshLaunch();
  TLTelemetry::configure();
  auto late = std::make_shared<Result>();
  TLTelemetry::setMaxStorageSize(30000, handler(late));
  EXPECT_EQ(late->calls.load(), 1);
  EXPECT_FALSE(late->value.load());
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelWarning),
                       "Unable to set storage size after the application has configured Telemetry"));
}

// ---- Enabled state ----

TEST_F(TelemetryStartTest, DisablingClearsHistoriesAndStoredLogs) {
  TLTelemetry::start(kSecret, {TestLow::serviceClass()});
  // A user id and a session give the histories something for the disable to clear.
  TLUserIdContext::sharedInstance()->setUserId("alice");
  TLSessionContext::sharedInstance()->setSessionId("S1");
  for (int i = 0; i < 3; ++i) TestLow::sharedInstance()->channelUnit()->enqueueItem(testLog("TestLow"), 1);
  // The store is read on the logs queue, as the pipeline reads it.
  auto group =
      std::dynamic_pointer_cast<TLChannelGroupDefault>(TLTelemetry::sharedInstance()->channelGroup());
  auto rows = [&] {
    return group->logsDispatchQueue()->sync(
        [&] { return group->storage()->countLogs().value_or(std::numeric_limits<std::uint64_t>::max()); });
  };
  // Four rows: the three enqueued logs plus what the start itself stored.
  ASSERT_TRUE(waitFor([&] { return rows() == 4; })) << rows();
  EXPECT_FALSE(TLSessionContext::sharedInstance()->sessionHistory().empty());

  TLTelemetry::setEnabled(false);
  EXPECT_FALSE(TLTelemetry::isEnabled());
  EXPECT_EQ(TLUserDefaults::shared()->objectForKey(kTLTelemetryIsEnabledKey), platform::PropertyList(false));
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelInfo), "Telemetry SDK disabled."));
  // Disabling empties the session history, leaves one user id entry and no device history.
  EXPECT_TRUE(TLSessionContext::sharedInstance()->sessionHistory().empty());
  EXPECT_EQ(TLUserIdContext::sharedInstance()->historyCount(), 1u);
  EXPECT_EQ(TLDeviceTracker::sharedInstance()->historyCount(), 0u);
  EXPECT_FALSE(TestLow::sharedInstance()->isEnabled());
  // The stored logs are deleted on the pipeline, so the test waits for them.
  EXPECT_TRUE(waitFor([&] { return rows() == 0; }));

  TLTelemetry::setEnabled(true);
  EXPECT_TRUE(TestLow::sharedInstance()->isEnabled());
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelInfo), "Telemetry SDK enabled."));
}

TEST_F(TelemetryStartTest, ServicesStartedWhileDisabledAreNamedInOneLogOnReEnable) {
  TLTelemetry::configureWithAppSecret(kSecret);
  auto prepared = watchGroup();
  TLTelemetry::setEnabled(false);
  // Services started while the SDK is off are remembered by name, and no start-service log is made
  // yet.
  TLTelemetry::startService(TestLow::serviceClass());
  TLTelemetry::startService(TestPeer::serviceClass());
  EXPECT_TRUE(prepared->logsOf<TLStartServiceLog>().empty());
  EXPECT_EQ(TLTelemetry::sharedInstance()->startedServiceNames(),
            (std::vector<std::string>{"TestLow", "TestPeer"}));
  // A service started while the SDK is off is switched off with it.
  EXPECT_FALSE(TestLow::sharedInstance()->isEnabled());

  // Re-enabling sends one log naming every service remembered, then clears the list.
  TLTelemetry::setEnabled(true);
  auto starts = prepared->logsOf<TLStartServiceLog>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]->services(), (std::vector<std::string>{"TestLow", "TestPeer"}));
  EXPECT_FALSE(TLTelemetry::sharedInstance()->startedServiceNames());
  EXPECT_TRUE(TestLow::sharedInstance()->isEnabled());
}

// ---- Install id ----

TEST_F(TelemetryStartTest, TheInstallIdIsReadMadeOrReplaced) {
  struct Case {
    std::optional<platform::PropertyList> stored;
    std::optional<std::string> expected;  // nullopt: a new id
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {platform::PropertyList("not-a-uuid"), std::nullopt},
      {platform::PropertyList(42), std::nullopt},
      {platform::PropertyList("0b5e8a1c-2d3f-4a5b-8c7d-9e0f1a2b3c4d"),
       "0B5E8A1C-2D3F-4A5B-8C7D-9E0F1A2B3C4D"},
  };
  for (const auto& c : cases) {
    freshLaunch();
    // The stored value is written before installId is first read in this launch.
    if (c.stored) TLUserDefaults::shared()->setObject(*c.stored, kTLInstallIdKey);
    std::string id = TLTelemetry::installId();
    EXPECT_TRUE(platform::parseUUID(id));
    // A second read returns the same id.
    EXPECT_EQ(id, TLTelemetry::installId());
    if (c.expected) {
      // A valid stored id is kept, and comes back in upper case.
      EXPECT_EQ(id, *c.expected);
    } else {
      // A missing or invalid value is replaced by a new id, which is written back.
      EXPECT_EQ(TLUserDefaults::shared()->objectForKey(kTLInstallIdKey), platform::PropertyList(id));
    }
  }
}

// ---- User id and custom properties ----

TEST_F(TelemetryStartTest, UserIdsNeedAnApplicationConfigurationWithSecretOrToken) {
  // A library configuration cannot set a user id.
  TLTelemetry::sharedInstance()->configureWithAppSecret(std::nullopt, std::nullopt, false);
  TLTelemetry::setUserId("alice");
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelError),
                       "Telemetry must be configured from application, libraries cannot call setUserId."));
  // An application configuration without a secret or token is refused as well, and no user id is
  // set.
  TLTelemetry::configure();
  TLTelemetry::setUserId("alice");
  EXPECT_TRUE(contains(recorder->texts(TLLogLevelError),
                       "Telemetry must be configured with a secret from application to call setUserId."));
  EXPECT_FALSE(TLUserIdContext::sharedInstance()->userId());

  freshLaunch();
  TLTelemetry::configureWithAppSecret(kSecret);
  // 257 characters are refused, while "alice" is accepted.
  TLTelemetry::setUserId(std::string(257, 'u'));
  EXPECT_FALSE(TLUserIdContext::sharedInstance()->userId());
  TLTelemetry::setUserId("alice");
  EXPECT_EQ(TLUserIdContext::sharedInstance()->userId(), "alice");

  freshLaunch();
  // With only a target token, a user id needs a known prefix: "x:" is refused and "c:" accepted.
  TLTelemetry::configureWithAppSecret("target=tok-1");
  TLTelemetry::setUserId("x:alice");
  EXPECT_FALSE(TLUserIdContext::sharedInstance()->userId());
  TLTelemetry::setUserId("c:alice");
  EXPECT_EQ(TLUserIdContext::sharedInstance()->userId(), "c:alice");
}

TEST_F(TelemetryStartTest, EmptyCustomPropertiesAreRefused) {
  TLTelemetry::configureWithAppSecret(kSecret);
  auto prepared = watchGroup();
  TLTelemetry::setCustomProperties(std::nullopt);
  TLTelemetry::setCustomProperties(platform::ArchiveObject::Dictionary{});
  // Both an absent and an empty dictionary are refused, with one error each.
  EXPECT_EQ(recorder->texts(TLLogLevelError).size(), 2u);
  TLTelemetry::setCustomProperties(
      platform::ArchiveObject::Dictionary{{"plan", platform::ArchiveObject("pro")}});
  // A non-empty dictionary produces exactly one custom properties log.
  EXPECT_EQ(prepared->logsOf<TLCustomPropertiesLog>().size(), 1u);
}

TEST_F(TelemetryStartTest, NoDebuggerIsAttachedToTheTests) {
  EXPECT_FALSE(TLTelemetry::isDebuggerAttached());
}

}  // namespace
