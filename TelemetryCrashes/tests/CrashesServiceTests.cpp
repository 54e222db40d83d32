#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>

#include "ChildProcess.h"
#include "CrashesTestSupport.h"
#include "ReportBuilder.h"
#include "Telemetry/Internals/Channel/TLChannelGroupDefault.h"
#include "Telemetry/Internals/Context/TLAuthTokenContext.h"
#include "Telemetry/Internals/Context/TLHistoryStorage.h"
#include "Telemetry/Internals/Util/TLUserDefaults.h"
#include "Telemetry/Internals/Util/TLUtility.h"
#include "Telemetry/TLTelemetry.h"
#include "Telemetry/tests/TelemetryTestSupport.h"
#include "TelemetryCrashes/Internals/Util/TLWrapperExceptionManager.h"
#include "TelemetryCrashes/TLCrashes.h"
#include "platform/AsioMainQueue.h"
#include "platform/SecretStore.h"
#include "platform/UUID.h"
#include "testing/telemetry/TelemetryIngestionServer.h"

namespace fs = std::filesystem;
using crtesting::ReportBuilder;
using crtesting::ReportSpec;

namespace {

constexpr const char* kSecret = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";

ReportSpec crashSpec(std::uint8_t uuidByte) {
  ReportSpec spec;
  spec.images = {{0x400000, 0x10000, "/opt/quorvane/crashy", {0xab}}};
  spec.threads = {{0, true, {{0x401234, std::nullopt, 0}}, {{"rip", 0x401234}}}};
  spec.reportUuid[15] = uuidByte;
  return spec;
}

std::string uuidText(std::uint8_t uuidByte) {
  std::array<std::uint8_t, 16> bytes{};
  auto spec = crashSpec(uuidByte);
  std::copy(spec.reportUuid.begin(), spec.reportUuid.end(), bytes.begin());
  return platform::uuidString(bytes);
}

void writeBytes(const fs::path& path, const platform::Data& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A fresh launch of the SDK in this process, over the sandbox's settings and the loopback service.
// Nothing is armed in the test process: the crash service sees a (simulated) debugger.
class CrashesService : public crtesting::CrashesTest {
 protected:
  void SetUp() override {
    CrashesTest::SetUp();
    crtesting::g_sdkThreadsStarted = true;
    setenv("no_proxy", "127.0.0.1", 1);
    platform::SecretStore::setShared(platform::SecretStore::memoryStore());
    platform::SettingsStore::setStandardUserDefaults(
        platform::SettingsStore::storeWithPath(root() / "settings.plist"));
    ASSERT_TRUE(stub.start());
    TLCrashes::setDebuggerAttachedForTesting(true);
    relaunch();
  }
  void TearDown() override {
    TLTelemetry::resetSharedInstance();
    TLCrashes::resetSharedInstance();
    TLCrashes::setDebuggerAttachedForTesting(std::nullopt);
    stub.stop();
    platform::SecretStore::setShared(nullptr);
    CrashesTest::TearDown();
  }
  // Forgets every shared object, as a new process would start.
  void relaunch() {
    // The launch ends before the next begins: its store is never used by both at once.
    if (auto queue = tltesting::pauseLaunchChannels()) queue->sync([] {});
    TLTelemetry::resetSharedInstance();
    TLCrashes::resetSharedInstance();
    TLSessionContext::resetSharedInstance();
    TLUserIdContext::resetSharedInstance();
    TLDeviceTracker::resetSharedInstance();
    TLAuthTokenContext::resetSharedInstance();
    TLCrashesUtil::resetDirectory();
    TLTelemetry::setLogUrl(stub.baseURL());
  }
  void start() { TLTelemetry::start(kSecret, {TLServiceClass::of<TLCrashes>()}); }
  fs::path pendingReportPath() { return CRCrashReporter::initWithConfiguration(nullptr)->crashReportPath(); }
  void placePendingReport(std::uint8_t uuidByte) {
    writeBytes(pendingReportPath(), ReportBuilder::bytes(crashSpec(uuidByte)));
  }
  fs::path crashesFolder() { return TLUtility::telemetryDirectoryURL() / "crashes"; }
  std::vector<fs::path> crashFilesOnDisk() {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(crashesFolder(), error)) files.push_back(entry.path());
    return files;
  }
  // The ids of the crash logs the service received so far.
  std::vector<std::string> receivedCrashIds() {
    std::vector<std::string> ids;
    for (const auto& log : stub.allLogs())
      if (log.value("type", "") == "appleError") ids.push_back(log.value("id", ""));
    return ids;
  }
  bool waitForCrashIds(std::size_t count, double seconds = 15) {
    return runUntil([&] { return receivedCrashIds().size() >= count; }, seconds);
  }
  // Every crash log received carries this session and user id.
  void expectCrashLogsCarry(const std::string& session, const std::string& user) {
    for (const auto& log : stub.allLogs()) {
      if (log.value("type", "") != "appleError") continue;
      EXPECT_EQ(log.value("sid", "(none)"), session) << log.dump();
      EXPECT_EQ(log.value("userId", "(none)"), user);
    }
  }
  // Crash logs in the store, waiting to be sent or being sent.
  std::optional<std::uint64_t> storedCrashLogs() {
    auto group =
        std::dynamic_pointer_cast<TLChannelGroupDefault>(TLTelemetry::sharedInstance()->channelGroup());
    std::optional<std::uint64_t> count;
    group->logsDispatchQueue()->sync(
        [&] { count = group->storage()->countLogsWithGroupId(TLCrashes::kGroupId); });
    return count;
  }
  // Waits until the first processing pass is over, no crash file is left and the store holds no crash
  // log: every crash this launch sends has been received.
  bool waitUntilEveryCrashIsSent() {
    TLCrashes::sharedInstance()->unprocessedCrashReports();
    return runUntil([&] { return crashFilesOnDisk().empty() && storedCrashLogs() == std::uint64_t{0}; }, 30);
  }

  qvtesting::TelemetryIngestionServer stub;
};

}  // namespace

namespace {
struct ConsentCase {
  const char* name;
  bool handler;
  bool handlerAnswer;               // true: the application answers later
  std::optional<int> notification;  // the later answer
  bool sent;
  bool fileKept;
};
class CrashesConsent : public CrashesService, public ::testing::WithParamInterface<ConsentCase> {};
}  // namespace

TEST_P(CrashesConsent, PendingReportIsCopiedProcessedAndSentAfterConsent) {
  const ConsentCase& row = GetParam();
  const std::uint8_t uuidByte = 1;
  placePendingReport(uuidByte);
  std::atomic<int> asked{0};
  std::atomic<bool> onMain{false};
  std::atomic<std::size_t> reportCount{0};
  if (row.handler) {
    TLCrashes::setUserConfirmationHandler([&](const std::vector<std::shared_ptr<TLErrorReport>>& reports) {
      onMain = platform::MainQueue::isMainThread();
      reportCount = reports.size();
      ++asked;
      if (row.notification)
        platform::postToMain([answer = *row.notification] { TLCrashes::notifyWithUserConfirmation(answer); });
      return row.handlerAnswer;
    });
  }
  start();
  auto crashes = TLCrashes::sharedInstance();
  EXPECT_TRUE(crashes->didCrashInLastSession());
  ASSERT_TRUE(crashes->getLastSessionCrashReport());
  EXPECT_EQ(crashes->getLastSessionCrashReport()->incidentIdentifier(), uuidText(uuidByte));
  EXPECT_FALSE(fs::exists(pendingReportPath()));
  EXPECT_EQ(crashFilesOnDisk().size(), 1u);
  if (row.handler) {
    ASSERT_TRUE(runUntil([&] { return asked.load() == 1; }));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(reportCount.load(), 1u);
  }
  if (row.sent) {
    ASSERT_TRUE(waitForCrashIds(1));
    EXPECT_EQ(receivedCrashIds(), std::vector<std::string>{uuidText(uuidByte)});
  } else {
    runFor(2.5);
    EXPECT_TRUE(receivedCrashIds().empty());
  }
  EXPECT_EQ(crashFilesOnDisk().size(), row.fileKept ? 1u : 0u);
  EXPECT_EQ(TLUserDefaults::shared()->objectForKey(kTLUserConfirmationKey).has_value(),
            row.notification == 2);
  TLCrashes::setUserConfirmationHandler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Answers, CrashesConsent,
                         ::testing::Values(ConsentCase{"NoHandler", false, false, std::nullopt, true, false},
                                           ConsentCase{"HandlerSendsAtOnce", true, false, std::nullopt, true,
                                                       false},
                                           ConsentCase{"AnswerSend", true, true, 1, true, false},
                                           ConsentCase{"AnswerDontSend", true, true, 0, false, false},
                                           ConsentCase{"AnswerAlways", true, true, 2, true, false},
                                           ConsentCase{"NoAnswerYet", true, true, std::nullopt, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CrashesService, AlwaysSendSkipsTheQuestionAtTheNextCrash) {
  TLUserDefaults::shared()->setObject(platform::PropertyList(true), kTLUserConfirmationKey);
  placePendingReport(7);
  std::atomic<int> asked{0};
  TLCrashes::setUserConfirmationHandler([&](const auto&) {
    ++asked;
    return true;
  });
  start();
  ASSERT_TRUE(waitForCrashIds(1));
  EXPECT_EQ(asked.load(), 0);
}

TEST_F(CrashesService, TwoCrashesWithinOneSecondKeepBothReports) {
  // Copies named for the seconds around now already exist: the new copy must take a name of its own.
  const double now = std::round(platform::Date::now().timeIntervalSinceReferenceDate());
  for (int delta = -1; delta <= 3; ++delta)
    writeBytes(crashesFolder() / fmt::format("{:.0f}", now + delta),
               ReportBuilder::bytes(crashSpec(static_cast<std::uint8_t>(100 + delta))));
  TLCrashes::setUserConfirmationHandler([](const auto&) { return true; });
  placePendingReport(1);
  start();
  relaunch();
  placePendingReport(2);
  std::atomic<std::size_t> asked{0};
  TLCrashes::setUserConfirmationHandler([&](const auto& reports) {
    asked = reports.size();
    platform::postToMain([] { TLCrashes::notifyWithUserConfirmation(1); });
    return true;
  });
  start();
  std::size_t suffixed = 0;
  for (const auto& file : crashFilesOnDisk())
    suffixed += file.filename().string().find('-') != std::string::npos;
  EXPECT_EQ(suffixed, 2u);
  ASSERT_TRUE(waitForCrashIds(7));
  auto ids = receivedCrashIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(asked.load(), 7u);
  EXPECT_TRUE(crashFilesOnDisk().empty());
}

TEST_F(CrashesService, AFailedCopyKeepsTheEnginesReportForTheNextStart) {
  tltesting::MessageRecorder recorder;
  fs::remove_all(crashesFolder());
  fs::create_directories(crashesFolder().parent_path());
  std::ofstream(crashesFolder()) << "a file where the folder should be";
  placePendingReport(3);
  start();
  EXPECT_TRUE(fs::exists(pendingReportPath()));
  auto errors = recorder.texts(TLLogLevelError);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "No persisted crashes found."), errors.end());
  runFor(1.5);
  EXPECT_TRUE(receivedCrashIds().empty());

  fs::remove(crashesFolder());
  relaunch();
  start();
  ASSERT_TRUE(waitForCrashIds(1));
  EXPECT_EQ(receivedCrashIds(), std::vector<std::string>{uuidText(3)});
  EXPECT_FALSE(fs::exists(pendingReportPath()));
}

TEST_F(CrashesService, DamagedFilesAreLoggedAndNeverBlockTheStart) {
  tltesting::MessageRecorder recorder;
  const platform::Data good = ReportBuilder::bytes(crashSpec(9));
  writeBytes(crashesFolder() / "100", good);
  writeBytes(crashesFolder() / "101", platform::Data(good.begin(), good.begin() + 20));
  writeBytes(crashesFolder() / "102", platform::Data(TLCrashes::kMaxCrashFileSize + 1, 'c'));
  writeBytes(crashesFolder() / "103",
             platform::Data{'n', 'o', 't', ' ', 'a', ' ', 'r', 'e', 'p', 'o', 'r', 't'});
  writeBytes(crashesFolder() / "104.desc", good);
  writeBytes(crashesFolder() / "105", {});
  // An engine report that is no report at all.
  writeBytes(pendingReportPath(), platform::Data{'j', 'u', 'n', 'k'});
  start();
  EXPECT_FALSE(fs::exists(pendingReportPath()));
  ASSERT_TRUE(waitForCrashIds(1));
  runFor(1.0);
  EXPECT_EQ(receivedCrashIds(), std::vector<std::string>{uuidText(9)});
  std::vector<std::string> left;
  for (const auto& file : crashFilesOnDisk()) left.push_back(file.filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"104.desc", "105"}));
  auto warnings = recorder.texts(TLLogLevelWarning);
  std::size_t discarded = 0;
  for (const auto& text : warnings)
    discarded += text.rfind("Crash report found but couldn't parse it, discard the crash report: ", 0) == 0;
  EXPECT_EQ(discarded, 3u);
  EXPECT_NE(
      std::find_if(warnings.begin(), warnings.end(),
                   [](const std::string& t) { return t.rfind("Couldn't parse crash report: ", 0) == 0; }),
      warnings.end());
}

TEST_F(CrashesService, AReportWhoseAnalysisDiedIsPurgedUnread) {
  tltesting::MessageRecorder recorder;
  writeBytes(crashesFolder() / "TLCrashes.analyzer", {});
  placePendingReport(4);
  start();
  EXPECT_FALSE(fs::exists(pendingReportPath()));
  EXPECT_FALSE(fs::exists(crashesFolder() / "TLCrashes.analyzer"));
  EXPECT_TRUE(crashFilesOnDisk().empty());
  auto errors = recorder.texts(TLLogLevelError);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Error on loading the crash report, it will be purged."),
            errors.end());
  // Nothing to process: the wait for the first pass is over at once.
  EXPECT_FALSE(TLCrashes::sharedInstance()->unprocessedCrashReports().has_value());
}

TEST_F(CrashesService, DisablingCleansUpAndEnablingAgainPurgesWhatCameMeanwhile) {
  start();
  auto crashes = TLCrashes::sharedInstance();
  writeBytes(crashesFolder() / "100", ReportBuilder::bytes(crashSpec(5)));
  writeBytes(TLUtility::telemetryDirectoryURL() / "crasheswrapperexceptions" / "x", {1});
  const fs::path buffer = TLUtility::telemetryDirectoryURL() / "crasheslogbuffer" / "3.tlcrasheslogbuffer";
  writeBytes(buffer, {1, 2, 3});
  TLUserDefaults::shared()->setObject(platform::PropertyList(true), kTLAppDidReceiveMemoryWarningKey);
  TLUserDefaults::shared()->setObject(platform::PropertyList(true), kTLUserConfirmationKey);
  crashes->setEnabled(false);
  EXPECT_FALSE(fs::exists(crashesFolder()));
  EXPECT_FALSE(fs::exists(TLUtility::telemetryDirectoryURL() / "crasheswrapperexceptions"));
  EXPECT_EQ(fs::file_size(buffer), 0u);
  EXPECT_FALSE(TLUserDefaults::shared()->objectForKey(kTLAppDidReceiveMemoryWarningKey));
  EXPECT_TRUE(TLUserDefaults::shared()->objectForKey(kTLUserConfirmationKey));
  EXPECT_FALSE(crashes->memoryPressureSource());

  // A crash while disabled is never reported.
  placePendingReport(6);
  crashes->setEnabled(true);
  EXPECT_FALSE(fs::exists(pendingReportPath()));
  runFor(1.5);
  EXPECT_TRUE(receivedCrashIds().empty());
}

TEST_F(CrashesService, MemoryWarningIsReportedAtTheNextStart) {
  start();
  auto source = TLCrashes::sharedInstance()->memoryPressureSource();
  ASSERT_TRUE(source);
  source->injectEvent();
  ASSERT_TRUE(runUntil(
      [] { return TLUserDefaults::shared()->objectForKey(kTLAppDidReceiveMemoryWarningKey).has_value(); }));
  relaunch();
  start();
  EXPECT_TRUE(TLCrashes::hasReceivedMemoryWarningInLastSession());
  EXPECT_FALSE(TLUserDefaults::shared()->objectForKey(kTLAppDidReceiveMemoryWarningKey));
}

TEST_F(CrashesService, HandledErrorsCarryPropertiesOnlyWhenGiven) {
  start();
  auto exception = TLException::init();
  exception->setType("E");
  exception->setFrames(std::vector{TLStackFrame::init()});
  TLCrashes::trackModelException(exception, std::map<std::string, std::string>{});
  TLCrashes::trackModelException(exception, std::map<std::string, std::string>{{"k", "v"}});
  auto handled = [&] {
    std::vector<nlohmann::json> logs;
    for (const auto& log : stub.allLogs())
      if (log.value("type", "") == "handledError") logs.push_back(log);
    return logs;
  };
  ASSERT_TRUE(runUntil([&] { return handled().size() == 2; }, 15));
  std::size_t withProperties = 0;
  for (const auto& log : handled()) withProperties += log.contains("properties");
  EXPECT_EQ(withProperties, 1u);
  TLCrashes::sharedInstance()->setEnabled(false);
  TLCrashes::trackModelException(exception);
  runFor(1.5);
  EXPECT_EQ(handled().size(), 2u);
}

TEST_F(CrashesService, WithADebuggerNothingIsArmedAndArmingHappensOnce) {
  tltesting::MessageRecorder recorder;
  start();
  auto crashes = TLCrashes::sharedInstance();
  ASSERT_TRUE(crashes->crCrashReporter());
  EXPECT_FALSE(crashes->crCrashReporter()->isEnabled());
  auto warnings = recorder.texts(TLLogLevelWarning);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "Detecting crashes is NOT enabled due to running the app with a debugger attached."),
            warnings.end());
  // After the first enabling the handler type is fixed.
  TLCrashes::disableMachExceptionHandler();
  crashes->setEnabled(false);
  crashes->setEnabled(true);
  auto debug = recorder.texts(TLLogLevelDebug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Already configured CRCrashReporter."), debug.end());
}

TEST_F(CrashesService, WrapperExceptionGoesToTheReportOfItsProcess) {
  auto record = TLWrapperException::init();
  record->setProcessId(4321);  // the hand-built reports' process
  auto model = TLException::init();
  model->setType("Wrapped");
  record->setModelException(model);
  TLWrapperExceptionManager::saveWrapperException(record);
  placePendingReport(8);
  start();
  ASSERT_TRUE(waitForCrashIds(1));
  for (const auto& log : stub.allLogs()) {
    if (log.value("type", "") != "appleError") continue;
    ASSERT_TRUE(log.contains("exception"));
    EXPECT_EQ(log["exception"]["type"], "Wrapped");
  }
  EXPECT_FALSE(fs::exists(TLUtility::telemetryDirectoryURL() / "crasheswrapperexceptions" /
                          "last_saved_wrapper_exception"));
}

namespace {

// What one launch left in the session and user-id histories: its session and user (either may be
// absent), when it last set them, and its process.
struct LaunchEntry {
  std::optional<std::string> session;
  std::optional<std::string> user;
  double timestamp;
  std::int64_t processId;
  double start;
  // The kernel's start (boot and clock ticks), which histories of earlier builds lack.
  std::optional<std::string> bootId = std::nullopt;
  std::optional<std::uint64_t> startTicks = std::nullopt;
};

void storeHistories(const std::vector<LaunchEntry>& launches) {
  std::vector<std::shared_ptr<TLSessionHistoryInfo>> sessions;
  std::vector<std::shared_ptr<TLUserIdHistoryInfo>> users;
  for (const LaunchEntry& launch : launches) {
    const auto at = platform::Date::fromTimeIntervalSince1970(launch.timestamp);
    const TLLaunch process{launch.processId, platform::Date::fromTimeIntervalSince1970(launch.start),
                           launch.bootId, launch.startTicks};
    sessions.push_back(TLSessionHistoryInfo::initWithTimestamp(at, launch.session));
    sessions.back()->setLaunch(process);
    users.push_back(TLUserIdHistoryInfo::initWithTimestamp(at, launch.user));
    users.back()->setLaunch(process);
  }
  TLStoreHistory(*TLUserDefaults::shared(), TLSessionContext::kHistoryKey, sessions);
  TLStoreHistory(*TLUserDefaults::shared(), TLUserIdContext::kHistoryKey, users);
}

ReportSpec launchCrashSpec(std::uint8_t uuidByte, std::uint32_t processId, std::uint64_t start,
                           std::int64_t crashSecond) {
  ReportSpec spec = crashSpec(uuidByte);
  spec.processId = processId;
  spec.startTime = start;
  spec.timestamp = crashSecond;
  return spec;
}

}  // namespace

// A crash sent by a later launch carries the session and user id of the process that crashed: here it
// crashed at 0.03 s into its second, the next launch began at 0.36 s into the same second and set its
// own session before it was ended with the consent question unanswered, and this launch sends it.
TEST_F(CrashesService, CrashLogCarriesTheSessionOfTheLaunchThatCrashed) {
  storeHistories({{"session-A", "user-A", 1699999100.0, 4321, 1699999000.2},
                  {"session-B", "user-B", 1700000000.4, 4322, 1700000000.36}});
  writeBytes(pendingReportPath(), ReportBuilder::bytes(launchCrashSpec(1, 4321, 1699999000, 1700000000)));
  start();
  ASSERT_TRUE(waitForCrashIds(1));
  expectCrashLogsCarry("session-A", "user-A");
}

// An autostart crash loop: three launches crash within two seconds, the third before it set a session
// or a user id; the fourth sends all three, each with its own launch's.
TEST_F(CrashesService, CrashLoopReportsKeepTheirOwnSessions) {
  storeHistories({{"session-A", "user-A", 1700000000.05, 4321, 1699999999.9},
                  {"session-B", "user-B", 1700000000.5, 4322, 1700000000.3},
                  {std::nullopt, std::nullopt, 1700000001.1, 4323, 1700000001.05}});
  writeBytes(crashesFolder() / "100",
             ReportBuilder::bytes(launchCrashSpec(11, 4321, 1699999999, 1700000000)));
  writeBytes(crashesFolder() / "101",
             ReportBuilder::bytes(launchCrashSpec(12, 4322, 1700000000, 1700000000)));
  writeBytes(crashesFolder() / "102",
             ReportBuilder::bytes(launchCrashSpec(13, 4323, 1700000001, 1700000001)));
  start();
  ASSERT_TRUE(waitForCrashIds(3));
  std::map<std::string, std::pair<std::string, std::string>> seen;
  for (const auto& log : stub.allLogs()) {
    if (log.value("type", "") == "appleError")
      seen[log.value("id", "")] = {log.value("sid", "(none)"), log.value("userId", "(none)")};
  }
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {uuidText(11), {"session-A", "user-A"}},
      {uuidText(12), {"session-B", "user-B"}},
      {uuidText(13), {"(none)", "(none)"}},
  };
  EXPECT_EQ(seen, expected);
}

// A launcher that gives every launch a pid namespace of its own gives the program the same pid each
// time. This process id was reused: the launch that started at .2 s crashed 1.5 s later, and the next
// started 1.57 s after it, within the crash's second; this third launch sends the crash with the first
// launch's session.
TEST_F(CrashesService, AReusedProcessIdGivesTheCrashItsOwnLaunchsSession) {
  storeHistories({{"session-A", "user-A", 1700000000.3, 2, 1700000000.2},
                  {"session-B", "user-B", 1700000001.8, 2, 1700000001.77}});
  writeBytes(pendingReportPath(), ReportBuilder::bytes(launchCrashSpec(21, 2, 1700000000, 1700000001)));
  start();
  ASSERT_TRUE(waitForCrashIds(1));
  expectCrashLogsCarry("session-A", "user-A");
}

namespace {
// Whether the launches could read the boot's id (a container may hide it), where they recorded
// themselves and where they wrote their reports.
struct BootCase {
  const char* name;
  bool historyBoot;
  bool reportBoot;
};
void PrintTo(const BootCase& row, std::ostream* out) { *out << row.name; }
class CrashesOfSameSecondLaunches : public CrashesService, public ::testing::WithParamInterface<BootCase> {};
}  // namespace

// A supervisor restarts the program at once after each crash, each launch in a pid namespace of its own:
// two launches of pid 2 begin 0.4 s apart in one second and both crash. Each report and history entry
// names its start tick, so each crash is sent with its own launch's session and user id, whether or not
// the boot's id could be read.
TEST_P(CrashesOfSameSecondLaunches, EachSendsItsOwnSession) {
  const std::string boot = "2b0f4c1e-9d3a-4f6b-8e27-5c1d0a9b3e44";
  const std::optional<std::string> historyBoot =
      GetParam().historyBoot ? std::optional<std::string>(boot) : std::nullopt;
  storeHistories({{"session-A", "user-A", 1700000000.2, 2, 1700000000.1, historyBoot, 81000},
                  {"session-B", "user-B", 1700000000.6, 2, 1700000000.5, historyBoot, 81040}});
  ReportSpec first = launchCrashSpec(31, 2, 1700000000, 1700000000);
  ReportSpec second = launchCrashSpec(32, 2, 1700000000, 1700000000);
  if (GetParam().reportBoot) {
    first.bootId = boot;
    second.bootId = boot;
  }
  first.startTicks = 81000;
  second.startTicks = 81040;
  writeBytes(crashesFolder() / "100", ReportBuilder::bytes(first));
  writeBytes(crashesFolder() / "101", ReportBuilder::bytes(second));
  start();
  ASSERT_TRUE(waitForCrashIds(2));
  std::map<std::string, std::pair<std::string, std::string>> seen;
  for (const auto& log : stub.allLogs()) {
    if (log.value("type", "") == "appleError")
      seen[log.value("id", "")] = {log.value("sid", "(none)"), log.value("userId", "(none)")};
  }
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {uuidText(31), {"session-A", "user-A"}},
      {uuidText(32), {"session-B", "user-B"}},
  };
  EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(Boots, CrashesOfSameSecondLaunches,
                         ::testing::Values(BootCase{"BootRead", true, true},
                                           BootCase{"BootHidden", false, false},
                                           BootCase{"BootHiddenInTheReports", true, false},
                                           BootCase{"BootHiddenInTheHistory", false, true}),
                         [](const ::testing::TestParamInfo<BootCase>& info) { return info.param.name; });

// A crash is pending while the store's folder cannot be written: the start keeps the engine's report,
// and with it the histories that tell the crash's session and user; the next start, on a store that can
// be written, sends the crash with them.
TEST_F(CrashesService, AStartThatCannotStoreThePendingCrashKeepsItsSession) {
  storeHistories({{"session-A", "user-A", 1699999100.0, 4321, 1699999000.2}});
  fs::remove_all(crashesFolder());
  fs::create_directories(crashesFolder().parent_path());
  std::ofstream(crashesFolder()) << "a file where the folder should be";
  writeBytes(pendingReportPath(), ReportBuilder::bytes(launchCrashSpec(22, 4321, 1699999000, 1700000000)));
  start();
  ASSERT_TRUE(fs::exists(pendingReportPath()));

  fs::remove(crashesFolder());
  relaunch();
  start();
  ASSERT_TRUE(waitForCrashIds(1));
  expectCrashLogsCarry("session-A", "user-A");
}

// ---- A launch ended at each step of sending a crash ----

namespace {

const char* nameOf(TLCrashes::DeliveryStep step) {
  switch (step) {
    case TLCrashes::DeliveryStep::handingOverLog:
      return "handingOverLog";
    case TLCrashes::DeliveryStep::handedOverLog:
      return "handedOverLog";
    case TLCrashes::DeliveryStep::deletingCrashFile:
      return "deletingCrashFile";
    case TLCrashes::DeliveryStep::deletedCrashFile:
      return "deletedCrashFile";
  }
  return "";
}

// Holds a queue: closing it queues a task that waits until the gate opens, and returns once that task
// runs, so that nothing queued later runs before the gate opens.
class QueueGate {
 public:
  void close(const std::shared_ptr<platform::DispatchQueue>& queue) {
    queue->async([this] {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

}  // namespace

// The launch that sends the pending crash, ended by SIGKILL at the step QV_DELIVERY_KILL_AT names.
// The pipeline's queue is held from the moment the log is handed over until the service says the
// crash's file waits for the store: a launch that deleted the file before its log was stored does so
// with the log not stored.
TEST(CrashDeliveryChild, SendingLaunch) {
  const char* killAt = std::getenv("QV_DELIVERY_KILL_AT");
  if (killAt == nullptr) GTEST_SKIP();
  auto mainQueue = platform::AsioMainQueue::make();
  platform::MainQueue::install(mainQueue);
  setenv("no_proxy", "127.0.0.1", 1);
  platform::SecretStore::setShared(platform::SecretStore::memoryStore());
  TLTelemetry::setLogUrl(std::getenv("QV_DELIVERY_URL"));
  TLCrashes::setDebuggerAttachedForTesting(true);
  QueueGate gate;
  TLCrashes::setDeliveryHookForTesting([&gate, step = std::string(killAt)](TLCrashes::DeliveryStep reached) {
    if (reached == TLCrashes::DeliveryStep::handingOverLog) {
      auto group =
          std::dynamic_pointer_cast<TLChannelGroupDefault>(TLTelemetry::sharedInstance()->channelGroup());
      gate.close(group->logsDispatchQueue());
    }
    if (reached == TLCrashes::DeliveryStep::handedOverLog) gate.open();
    if (step == nameOf(reached)) ::raise(SIGKILL);
  });
  TLTelemetry::start(kSecret, {TLServiceClass::of<TLCrashes>()});
  // The first processing pass is over, then whatever it queued.
  TLCrashes::sharedInstance()->unprocessedCrashReports();
  gate.open();
  std::dynamic_pointer_cast<TLChannelGroupDefault>(TLTelemetry::sharedInstance()->channelGroup())
      ->logsDispatchQueue()
      ->sync([] {});
  ADD_FAILURE() << "the launch went past " << killAt;
}

namespace {
class CrashDelivery : public CrashesService, public ::testing::WithParamInterface<TLCrashes::DeliveryStep> {};
}  // namespace

// A launch ended while it sends a crash (before the log is handed over, before its file is deleted,
// right after) loses nothing and sends nothing twice: the next launch sends the crash exactly once.
TEST_P(CrashDelivery, ALaunchEndedWhileSendingACrashLeavesItToBeSentOnce) {
  if (std::getenv("QV_DELIVERY_KILL_AT") != nullptr) GTEST_SKIP();
  placePendingReport(31);
  auto sending = crtesting::runTestChild(
      "CrashDeliveryChild.SendingLaunch",
      {{"QV_DELIVERY_KILL_AT", nameOf(GetParam())}, {"QV_DELIVERY_URL", stub.baseURL()}}, root(), {},
      [this] { runFor(0.02); });
  ASSERT_TRUE(sending.signalled(SIGKILL)) << sending.output;

  relaunch();
  start();
  TLCrashes::sharedInstance()->unprocessedCrashReports();
  ASSERT_TRUE(
      runUntil([&] { return crashFilesOnDisk().empty() && storedCrashLogs() == std::uint64_t{0}; }, 30))
      << crashFilesOnDisk().size() << " crash files, " << storedCrashLogs().value_or(999) << " stored";
  EXPECT_EQ(receivedCrashIds(), std::vector<std::string>{uuidText(31)});
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashDelivery,
                         ::testing::Values(TLCrashes::DeliveryStep::handingOverLog,
                                           TLCrashes::DeliveryStep::deletingCrashFile,
                                           TLCrashes::DeliveryStep::deletedCrashFile),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

// One report copied twice (a launch that ended between its copy and the engine's purge leaves the
// engine's report to be copied again) is sent once.
TEST_F(CrashesService, AReportCopiedTwiceIsSentOnce) {
  writeBytes(crashesFolder() / "100", ReportBuilder::bytes(crashSpec(41)));
  writeBytes(crashesFolder() / "101", ReportBuilder::bytes(crashSpec(41)));
  start();
  ASSERT_TRUE(waitUntilEveryCrashIsSent());
  EXPECT_EQ(receivedCrashIds(), std::vector<std::string>{uuidText(41)});
}
