/*
 * Checks the telemetry model types against fixed JSON goldens, validity rules, equality, and
 * keyed-archive round trips: devices, logs, custom and typed properties, and the log container.
 * Shared helpers build a device with only its required fields or with every field, plus a valid
 * start-service log. `roundTrip` passes an object through `TLArchivedData` and
 * `TLUnarchivedObject`, and `fixture` decodes hand-written archives from the fixtures folder. The
 * decoding tests also expect nil for mistyped, unknown, truncated or non-archive bytes. One test
 * decodes in a child process to measure memory use against the archive's size bound.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Telemetry/Internals/Context/TLHistoryInfo.h"
#include "Telemetry/Internals/Model/TLAbstractLog.h"
#include "Telemetry/Internals/Model/TLArchiving.h"
#include "Telemetry/Internals/Model/TLCustomPropertiesLog.h"
#include "Telemetry/Internals/Model/TLLogContainer.h"
#include "Telemetry/Internals/Model/TLLogWithProperties.h"
#include "Telemetry/Internals/Model/TLStartServiceLog.h"
#include "Telemetry/Internals/Model/TLTypedProperty.h"
#include "Telemetry/Internals/Util/TLUtility.h"
#include "TelemetryTestSupport.h"
#include "platform/Files.h"
#include "platform/KeyedArchiver.h"
#include "testing/ChildPeakMemory.h"
#include "testing/TreePaths.h"

namespace {

using nlohmann::json;

// A fixed instant with a fractional part, so each golden below checks that milliseconds survive
// into the ISO-8601 text ending in `.120Z`.
const platform::Date kWhen = platform::Date::fromTimeIntervalSince1970(1554111005.120);

// Sets exactly the eight fields whose removal `ValidityNeedsEveryRequiredField` shows to break
// validity, so the result is the smallest valid device.
std::shared_ptr<TLDevice> requiredDevice() {
  auto device = TLDevice::init();
  device->setSdkName("telemetry.macos");
  device->setSdkVersion("2.5.0");
  device->setOsName("Debian GNU/Linux");
  device->setOsVersion("12.11.0");
  device->setLocale("en_GB");
  device->setTimeZoneOffset(-300);
  device->setAppVersion("1.0.0");
  device->setAppBuild("42");
  return device;
}

// Adds the fourteen optional fields to the required eight, giving the 22 keys the full golden
// counts.
std::shared_ptr<TLDevice> fullDevice() {
  auto device = requiredDevice();
  device->setWrapperSdkVersion("1.2");
  device->setWrapperSdkName("wrapper");
  device->setWrapperRuntimeVersion("20.1");
  device->setLiveUpdateReleaseLabel("v3");
  device->setLiveUpdateDeploymentKey("staging");
  device->setLiveUpdatePackageHash("cafe");
  device->setModel("ThinkPad X1");
  device->setOemName("LENOVO");
  device->setOsBuild("6.1.0-18-amd64");
  device->setOsApiLevel(33);
  device->setScreenSize("1800x2880");
  device->setCarrierName("none");
  device->setCarrierCountry("GB");
  device->setAppNamespace("com.quorvane.dashboard");
  return device;
}

// The serialized form of `requiredDevice()`; reused as the `device` member inside the log goldens.
const json kRequiredDeviceJson = json::parse(R"({
  "sdkName": "telemetry.macos", "sdkVersion": "2.5.0", "osName": "Debian GNU/Linux", "osVersion": "12.11.0",
  "locale": "en_GB", "timeZoneOffset": -300, "appVersion": "1.0.0", "appBuild": "42"})");

// Returns null when decoding fails or the decoded root is not a `T`, which is why callers
// `ASSERT_TRUE` the result before using it.
template <typename T>
std::shared_ptr<T> roundTrip(const std::shared_ptr<T>& object) {
  auto data = TLArchivedData(object);
  return TLUnarchivedObject(data).template asObjectOfClass<T>();
}

// Records a failure naming the missing fixture but still returns an empty `ArchiveObject`, so the
// caller's own `ASSERT_TRUE` stops the test rather than a crash.
platform::ArchiveObject fixture(const std::string& name) {
  auto data = platform::files::readFile(std::string(QV_TELEMETRY_FIXTURES) + "/" + name);
  EXPECT_TRUE(data) << name;
  return data ? TLUnarchivedObject(*data) : platform::ArchiveObject();
}

// ---- Device ----

TEST(Device, GoldenJsonWithEightAndTwentyTwoFields) {
  auto required = requiredDevice();
  EXPECT_TRUE(required->isValid());
  EXPECT_EQ(required->serializeToDictionary(), kRequiredDeviceJson);
  // The negative offset must be written as a JSON integer, not a float, even though equality alone
  // would not catch that.
  EXPECT_TRUE(required->serializeToDictionary()["timeZoneOffset"].is_number_integer());

  auto full = fullDevice();
  json expected = kRequiredDeviceJson;
  // `update` overlays the optional keys onto the required ones, so the expected object is a
  // superset of `kRequiredDeviceJson`.
  expected.update(json::parse(R"({
    "wrapperSdkVersion": "1.2", "wrapperSdkName": "wrapper", "wrapperRuntimeVersion": "20.1",
    "liveUpdateReleaseLabel": "v3", "liveUpdateDeploymentKey": "staging", "liveUpdatePackageHash": "cafe",
    "model": "ThinkPad X1", "oemName": "LENOVO", "osBuild": "6.1.0-18-amd64", "osApiLevel": 33,
    "screenSize": "1800x2880", "carrierName": "none", "carrierCountry": "GB",
    "appNamespace": "com.quorvane.dashboard"})"));
  EXPECT_EQ(full->serializeToDictionary(), expected);
  // 8 required + 14 optional = 22, so no extra or null keys are written.
  EXPECT_EQ(full->serializeToDictionary().size(), 22u);
}

TEST(Device, ValidityNeedsEveryRequiredField) {
  using Setter = void (*)(TLDevice&);
  // Each entry clears one required field on an otherwise full device; the optional fields being
  // set must not make up for the missing one.
  const std::pair<const char*, Setter> removals[] = {
      {"sdkName", [](TLDevice& d) { d.setSdkName(std::nullopt); }},
      {"sdkVersion", [](TLDevice& d) { d.setSdkVersion(std::nullopt); }},
      {"osName", [](TLDevice& d) { d.setOsName(std::nullopt); }},
      {"osVersion", [](TLDevice& d) { d.setOsVersion(std::nullopt); }},
      {"locale", [](TLDevice& d) { d.setLocale(std::nullopt); }},
      {"timeZoneOffset", [](TLDevice& d) { d.setTimeZoneOffset(std::nullopt); }},
      {"appVersion", [](TLDevice& d) { d.setAppVersion(std::nullopt); }},
      {"appBuild", [](TLDevice& d) { d.setAppBuild(std::nullopt); }},
  };
  for (const auto& [name, remove] : removals) {
    auto device = fullDevice();
    remove(*device);
    EXPECT_FALSE(device->isValid()) << name;
  }
  auto empty = requiredDevice();
  // Validity checks that a field is present, not its content, so an empty locale still passes.
  empty->setLocale("");
  EXPECT_TRUE(empty->isValid());
}

TEST(Device, EqualityAndArchiveRoundTrip) {
  auto a = fullDevice();
  auto b = fullDevice();
  EXPECT_TRUE(a->isEqual(*b));
  b->setLiveUpdatePackageHash("beef");
  EXPECT_FALSE(a->isEqual(*b));
  auto wrapper = TLWrapperSdk::init();
  // A wrapper SDK object never equals a device, even one whose fields it shares.
  EXPECT_FALSE(a->isEqual(*wrapper));

  // Includes a device with nothing set, so the archive must also round-trip absent fields as
  // absent.
  for (const auto& device : {fullDevice(), requiredDevice(), TLDevice::init()}) {
    auto copy = roundTrip(device);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->isEqual(*device));
    EXPECT_EQ(copy->serializeToDictionary(), device->serializeToDictionary());
  }
  // The sixth argument lands in `liveUpdatePackageHash` and the `nullopt` ones are left out of the
  // dictionary, as the expected JSON at 136 shows.
  auto sdk = TLWrapperSdk::initWithWrapperSdkVersion("1", "n", std::nullopt, std::nullopt, std::nullopt, "h");
  auto sdkCopy = roundTrip(sdk);
  ASSERT_TRUE(sdkCopy);
  EXPECT_TRUE(sdkCopy->isEqual(*sdk));
  EXPECT_EQ(sdkCopy->serializeToDictionary(), json::parse(R"({"wrapperSdkVersion":"1","wrapperSdkName":"n",
    "liveUpdatePackageHash":"h"})"));
}

// ---- Logs ----

std::shared_ptr<TLStartServiceLog> startServiceLog() {
  // A valid start-service log used as the base for most log tests; tests change one field at a
  // time from it.
  auto log = TLStartServiceLog::init();
  log->setTimestamp(kWhen);
  log->setDevice(requiredDevice());
  log->setServices(std::vector<std::string>{"Analytics", "Crashes"});
  return log;
}

TEST(Logs, StartServiceGolden) {
  auto log = startServiceLog();
  EXPECT_TRUE(log->isValid());
  json expected = {{"type", "startService"},
                   {"timestamp", "2019-04-01T09:30:05.120Z"},
                   {"device", kRequiredDeviceJson},
                   {"services", {"Analytics", "Crashes"}}};
  EXPECT_EQ(log->serializeToDictionary(), expected);
  EXPECT_EQ(json::parse(*log->serializeLogWithPrettyPrinting(false)), expected);
  EXPECT_EQ(json::parse(*log->serializeLogWithPrettyPrinting(true)), expected);
  EXPECT_NE(log->serializeLogWithPrettyPrinting(true)->find('\n'), std::string::npos);
  // A start-service log is a `TLNoAutoAssignSessionIdLog`.
  EXPECT_NE(dynamic_cast<TLNoAutoAssignSessionIdLog*>(log.get()), nullptr);
  log->setServices(std::vector<std::string>{});
  EXPECT_EQ(log->serializeToDictionary()["services"], json::array());
}

// The base log needs a type, a timestamp and a valid device; each step below adds one and checks
// it was not yet enough.
TEST(Logs, ValidityOfTheBase) {
  auto log = TLAbstractLog::init();
  log->setType("event");
  EXPECT_FALSE(log->isValid());
  log->setTimestamp(kWhen);
  EXPECT_FALSE(log->isValid());
  auto device = requiredDevice();
  device->setAppBuild(std::nullopt);
  log->setDevice(device);
  EXPECT_FALSE(log->isValid());
  log->setDevice(requiredDevice());
  EXPECT_TRUE(log->isValid());
  // No null members are ever written.
  EXPECT_EQ(log->serializeToDictionary().size(), 3u);
}

TEST(Logs, SlashesAreNeverEscapedAndBackslashesKept) {
  auto log = startServiceLog();
  log->device()->setAppNamespace("a/b");
  // In C++ this is `a\/b`; the backslash must be kept and escaped in the JSON, so parsing gives
  // back the same three characters around it.
  log->setUserId("a\\/b");
  auto text = *log->serializeLogWithPrettyPrinting(false);
  // A plain slash is written as `/`, never as `\/`.
  EXPECT_NE(text.find("\"appNamespace\":\"a/b\""), std::string::npos) << text;
  auto parsed = json::parse(text);
  EXPECT_EQ(parsed["userId"], "a\\/b");
  // The container's text goes through the same writer, so the backslash survives one level deeper
  // too.
  auto container = TLLogContainer::initWithBatchId("batch", {log});
  EXPECT_EQ(json::parse(*container->serializeLog())["logs"][0]["userId"], "a\\/b");
}

TEST(Logs, InvalidUtf8IsReplacedWhenWritten) {
  auto log = startServiceLog();
  // `\xff` can never appear in UTF-8; the writer must swap it for the three-byte replacement
  // character instead of failing or dropping the string.
  log->setSid(std::string("bad\xff"));
  auto parsed = json::parse(*log->serializeLogWithPrettyPrinting(false));
  EXPECT_EQ(parsed["sid"], "bad\xEF\xBF\xBD");
}

TEST(Logs, EqualityComparesTagButNotTokens) {
  auto a = startServiceLog();
  auto b = startServiceLog();
  EXPECT_TRUE(a->isEqual(*b));
  // Target tokens do not take part in equality, so adding one leaves the logs equal.
  a->addTransmissionTargetToken("t1");
  EXPECT_TRUE(a->isEqual(*b));
  // The same shared pointer is set on both logs at 210, and after that the logs are equal again.
  auto tag = std::make_shared<int>(1);
  a->setTag(tag);
  EXPECT_FALSE(a->isEqual(*b));
  b->setTag(tag);
  EXPECT_TRUE(a->isEqual(*b));
  b->setServices(std::vector<std::string>{"Analytics"});
  EXPECT_FALSE(a->isEqual(*b));
  auto plain = TLAbstractLog::init();
  EXPECT_FALSE(a->isEqual(*plain));
  auto withProperties = TLLogWithProperties::init();
  EXPECT_FALSE(withProperties->isEqual(*plain));
}

TEST(Logs, TargetTokensAreReplacedNotChanged) {
  auto log = TLAbstractLog::init();
  // No token set exists until the first add, so the accessor returns null, not an empty set.
  EXPECT_FALSE(log->transmissionTargetTokens());
  log->addTransmissionTargetToken("a");
  auto before = log->transmissionTargetTokens();
  // Adding a duplicate is a no-op on the set's contents.
  log->addTransmissionTargetToken("a");
  log->addTransmissionTargetToken("b");
  EXPECT_EQ(*before, (std::set<std::string>{"a"}));
  EXPECT_EQ(*log->transmissionTargetTokens(), (std::set<std::string>{"a", "b"}));
  // Readers iterate while writers add.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        log->addTransmissionTargetToken(fmt::format("{}-{}", t, i));
        std::size_t n = 0;
        auto tokens = log->transmissionTargetTokens();
        // Iterates a snapshot while other threads keep adding; a set changed in place could
        // invalidate this loop.
        for (const auto& token : *tokens) n += token.size() > 0;
        EXPECT_GT(n, 0u);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 2 tokens (`a`, `b`) + 4 threads × 200 distinct `t-i` tokens = 802, so no concurrent add was
  // lost.
  EXPECT_EQ(log->transmissionTargetTokens()->size(), 802u);
}

TEST(Logs, LogWithProperties) {
  auto log = TLLogWithProperties::init();
  log->setType("event");
  log->setProperties(std::map<std::string, std::string>{});
  // An empty property map is dropped from the dictionary altogether.
  EXPECT_FALSE(log->serializeToDictionary().contains("properties"));
  log->setProperties(std::map<std::string, std::string>{{"key", "value"}});
  EXPECT_EQ(log->serializeToDictionary()["properties"], json({{"key", "value"}}));
  auto copy = roundTrip(log);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->isEqual(*log));
  auto other = TLLogWithProperties::init();
  other->setType("event");
  // A log without properties is unequal to one with them, even when the type matches.
  EXPECT_FALSE(other->isEqual(*log));
}

// The tag and target tokens live only in memory; every other field must come back from the
// archive.
TEST(Logs, ArchiveRoundTripKeepsFieldsAndDropsTagAndTokens) {
  auto log = startServiceLog();
  log->setSid("5F7C3D2E-0000-4000-8000-000000000001");
  log->setUserId("alice");
  log->setDistributionGroupId("group");
  log->setTag(std::make_shared<int>(3));
  log->addTransmissionTargetToken("token");
  auto copy = roundTrip(log);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->tag());
  EXPECT_FALSE(copy->transmissionTargetTokens());
  // The copy has no tag, so the original's tag is cleared before comparing; otherwise the tag
  // alone would make them unequal.
  log->setTag(nullptr);
  EXPECT_TRUE(copy->isEqual(*log));
  EXPECT_EQ(copy->serializeToDictionary(), log->serializeToDictionary());
}

TEST(Logs, HandWrittenArchivesDecode) {
  // A hand-written archive, not one made by `TLArchivedData`; its device adds only
  // `wrapperSdkName` to the required fields.
  auto log = fixture("archive-start-service-log.xml").asObjectOfClass<TLStartServiceLog>();
  ASSERT_TRUE(log);
  json expectedDevice = kRequiredDeviceJson;
  expectedDevice["wrapperSdkName"] = "wrapper";
  json expected = {{"type", "startService"},
                   {"timestamp", "2019-04-01T09:30:05.120Z"},
                   {"device", expectedDevice},
                   {"services", {"Analytics", "Crashes"}}};
  EXPECT_EQ(log->serializeToDictionary(), expected);
  EXPECT_TRUE(log->isValid());

  // The decoded properties come out as a name-sorted array of typed entries, and the `clear` entry
  // has no value.
  auto custom = fixture("archive-custom-properties-log.xml").asObjectOfClass<TLCustomPropertiesLog>();
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->type(), "customProperties");
  json properties = custom->serializeToDictionary()["properties"];
  json expectedProperties = json::parse(R"([
    {"name": "count", "type": "number", "value": 7},
    {"name": "flag", "type": "boolean", "value": true},
    {"name": "gone", "type": "clear"},
    {"name": "ratio", "type": "number", "value": 2.5},
    {"name": "when", "type": "dateTime", "value": "2019-04-01T09:30:05.120Z"}])");
  EXPECT_EQ(properties, expectedProperties);
}

TEST(Logs, BadArchivesDecodeToNil) {
  // The start-service fixture with mistyped fields, and bytes that are no archive at all.
  auto text =
      *platform::files::readTextFile(std::string(QV_TELEMETRY_FIXTURES) + "/archive-start-service-log.xml");
  // The fixture with every occurrence of `from` replaced.
  auto mistyped = [&](const std::string& from, const std::string& to, const std::string& from2 = "",
                      const std::string& to2 = "") {
    // The closure works on a fresh copy of the fixture text each time, so one call's changes never
    // leak into the next.
    std::string changed = text;
    // Up to two find/replace pairs; an empty `from` means the pair is unused.
    for (const auto& [a, b] : {std::pair(from, to), std::pair(from2, to2)}) {
      if (a.empty()) continue;
      // Fails loudly if a pattern is absent, so a test cannot pass only because nothing was
      // changed.
      EXPECT_NE(changed.find(a), std::string::npos) << a;
      // Searching resumes after the inserted text, so a replacement that contains the pattern is
      // not matched again.
      for (auto at = changed.find(a); at != std::string::npos; at = changed.find(a, at + b.size()))
        changed.replace(at, a.size(), b);
    }
    return TLUnarchivedObject(platform::dataFromString(changed));
  };
  // The type is a number.
  EXPECT_TRUE(mistyped("<string>startService</string>", "<integer>5</integer>").isNil());
  // A service name is a number.
  EXPECT_TRUE(mistyped("<string>Crashes</string>", "<integer>5</integer>").isNil());
  // The device is a string.
  EXPECT_TRUE(mistyped("<string>TLDevice</string>", "<string>NSString</string>").isNil());
  // A class chain with no known class.
  EXPECT_TRUE(mistyped("<string>TLStartServiceLog</string>", "<string>TLNoSuchLog</string>",
                       "<string>TLAbstractLog</string>", "<string>TLNoSuchBase</string>")
                  .isNil());
  // A log kind unknown here but known by its base class decodes as the base.
  auto base = mistyped("<string>TLStartServiceLog</string>", "<string>TLFutureLog</string>");
  // An unknown subclass with a known base in its class chain decodes as that base, not as the
  // subclass it names.
  ASSERT_TRUE(base.asObjectOfClass<TLAbstractLog>());
  EXPECT_FALSE(base.asObjectOfClass<TLStartServiceLog>());
  EXPECT_TRUE(TLUnarchivedObject(platform::dataFromString("garbage")).isNil());
  // Empty input decodes to nil, as does text that is no archive at all.
  EXPECT_TRUE(TLUnarchivedObject({}).isNil());
  // A truncated archive.
  auto data = TLArchivedData(startServiceLog());
  // Keeping only the first half of a valid archive must give nil, not a partial log.
  data.resize(data.size() / 2);
  EXPECT_TRUE(TLUnarchivedObject(data).isNil());
}

// ---- Custom properties ----

// Archives that refer to one long text from thousands of places, as a log store's row, a crash-time
// buffer or a history in the settings may hold them: the models copy each text they decode, so each copy
// counts against the bound of the archive's size, and the archive is refused (nil) within it, measured
// in a process of its own, where copying at each reference would take gigabytes.
TEST(Logs, ArchivesSharingOneLongTextThousandsOfTimesAreRefusedWithinTheirBound) {
  // 100,000 references to an 18,000-byte text would need about 1.8 GB if each were copied; the
  // 20,000-entry cases about 360 MB.
  const std::string text(18000, 't');
  auto startService = TLStartServiceLog::init();
  startService->setServices(std::vector<std::string>(100000, text));
  auto withProperties = TLLogWithProperties::init();
  std::map<std::string, std::string> properties;
  for (int i = 0; i < 20000; ++i) properties.emplace("key " + std::to_string(i), text);
  withProperties->setProperties(properties);
  std::vector<std::shared_ptr<TLSessionHistoryInfo>> sessions;
  for (int i = 0; i < 20000; ++i) sessions.push_back(TLSessionHistoryInfo::initWithTimestamp(kWhen, text));
  struct Case {
    const char* name;
    platform::ArchiveObject root;
  };
  const Case cases[] = {
      {"a start-service log naming 100,000 services", platform::ArchiveObject(startService)},
      {"a log of 20,000 properties", platform::ArchiveObject(withProperties)},
      {"a history of 20,000 sessions", platform::ArchiveObject(sessions)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written as another program may have written it: the archiver is not told that its reader copies.
    const platform::Data data = platform::KeyedArchiver::archivedDataWithRootObject(c.root);
    // Decodes in a child process, which reports only `nil` or `read` back as text. The second
    // argument, 768 MiB, is passed to the child helper with the probe.
    const auto peak = qvtesting::peakMemoryInChild(
        [&] { return TLUnarchivedObject(data).isNil() ? std::string("nil") : std::string("read"); },
        std::uint64_t(768) << 20);
    // The child must have run to completion; otherwise its answer and growth mean nothing.
    ASSERT_TRUE(peak.finished) << peak.answer;
    EXPECT_EQ(peak.answer, "nil");
    // Growth may exceed what the property list may build for an archive of this size by only 4 MiB
    // of slack.
    EXPECT_LE(peak.growth,
              platform::PropertyList::maximumBuiltBytesForSize(data.size()) + (std::uint64_t(4) << 20))
        << "an archive of " << data.size() << " bytes took " << peak.growth;
    // The telemetry's own archiver refuses to write what its reader refuses.
    EXPECT_THROW(TLArchivedData(c.root), std::runtime_error);
  }
}

TEST(CustomProperties, GoldenAndValueKinds) {
  auto log = TLCustomPropertiesLog::init();
  log->setTimestamp(kWhen);
  log->setDevice(requiredDevice());
  // An empty property map makes the log invalid, though it still serializes as an empty array.
  log->setProperties(platform::ArchiveObject::Dictionary{});
  EXPECT_FALSE(log->isValid());
  EXPECT_EQ(log->serializeToDictionary()["properties"], json::array());
  // Eight values go in, but only six kinds are written: the array and the data value are dropped,
  // leaving the six entries expected at 400.
  log->setProperties(platform::ArchiveObject::Dictionary{
      {"color", "blue"},
      {"flag", true},
      {"one", 1},
      {"half", 0.5},
      {"when", kWhen},
      {"clear", platform::Null{}},
      {"list", platform::ArchiveObject::Array{"a"}},
      {"blob", platform::Data{1, 2}},
  });
  EXPECT_TRUE(log->isValid());
  // Properties come out sorted by name, whatever order they were given in.
  json expected = {{"type", "customProperties"},
                   {"timestamp", "2019-04-01T09:30:05.120Z"},
                   {"device", kRequiredDeviceJson},
                   {"properties", json::parse(R"([
                      {"name": "clear", "type": "clear"},
                      {"name": "color", "type": "string", "value": "blue"},
                      {"name": "flag", "type": "boolean", "value": true},
                      {"name": "half", "type": "number", "value": 0.5},
                      {"name": "one", "type": "number", "value": 1},
                      {"name": "when", "type": "dateTime", "value": "2019-04-01T09:30:05.120Z"}])")}};
  EXPECT_EQ(log->serializeToDictionary(), expected);
  // `clear` sorts first and is the one kind written without a `value` key.
  EXPECT_FALSE(log->serializeToDictionary()["properties"][0].contains("value"));
}

TEST(CustomProperties, ArchiveHoldsTypeTwiceAndDecodesFromItsOwnKey) {
  auto log = TLCustomPropertiesLog::init();
  log->setTimestamp(kWhen);
  log->setDevice(requiredDevice());
  log->setProperties(platform::ArchiveObject::Dictionary{{"flag", true}, {"n", 1}, {"when", kWhen}});
  auto data = TLArchivedData(log);
  // Decoding must give back the subclass, not just the base log.
  auto copy = TLUnarchivedObject(data).asObjectOfClass<TLCustomPropertiesLog>();
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->isEqual(*log));
  // Booleans stay booleans, distinct from the number 1.
  EXPECT_TRUE(copy->properties()->at("flag").asBoolean());
  // The integer 1 stays an integer, not a boolean or a double.
  EXPECT_TRUE(copy->properties()->at("n").asInteger());

  // An archive without "customProperties" gives a log without a type.
  platform::KeyedArchiver archiver;
  // Writes a type only under `type`. The decoder takes the type from the `customProperties` key,
  // so the decoded log has none.
  struct Partial : platform::Coding {
    std::vector<std::string> classesForCoder() const override {
      // The class chain makes the archive decode as a `TLCustomPropertiesLog`, though `Partial` is
      // no such class.
      return {"TLCustomPropertiesLog", "TLAbstractLog"};
    }
    void encodeWithCoder(platform::KeyedArchiver& coder) const override {
      coder.encodeObject("customProperties", "type");
      coder.encodeObject(platform::ArchiveObject::Dictionary{{"a", "b"}}, "properties");
    }
  };
  auto partial = TLUnarchivedObject(TLArchivedData(std::make_shared<Partial>()))
                     .asObjectOfClass<TLCustomPropertiesLog>();
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->type());
  EXPECT_FALSE(partial->isValid());
}

// ---- Typed properties ----

TEST(TypedProperties, GoldensEqualityAndArchives) {
  // One property of each kind, plus at 463 a string property with no value, whose golden has no
  // `value` key.
  auto text = TLStringTypedProperty::init();
  text->setName("s");
  text->setValue("v");
  auto flag = TLBooleanTypedProperty::init();
  flag->setName("b");
  flag->setValue(true);
  auto count = TLLongTypedProperty::init();
  count->setName("l");
  count->setValue(5);
  auto ratio = TLDoubleTypedProperty::init();
  ratio->setName("d");
  ratio->setValue(5.0);
  auto when = TLDateTimeTypedProperty::init();
  when->setName("t");
  when->setValue(kWhen);
  auto noValue = TLStringTypedProperty::init();
  noValue->setName("empty");

  const std::pair<std::shared_ptr<TLTypedProperty>, json> goldens[] = {
      {text, {{"type", "string"}, {"name", "s"}, {"value", "v"}}},
      {flag, {{"type", "boolean"}, {"name", "b"}, {"value", true}}},
      {count, {{"type", "long"}, {"name", "l"}, {"value", 5}}},
      {ratio, {{"type", "double"}, {"name", "d"}, {"value", 5.0}}},
      {when, {{"type", "dateTime"}, {"name", "t"}, {"value", "2019-04-01T09:30:05.120Z"}}},
      {noValue, {{"type", "string"}, {"name", "empty"}}},
  };
  for (const auto& [property, expected] : goldens) {
    EXPECT_EQ(property->serializeToDictionary(), expected);
    auto copy = roundTrip(property);
    ASSERT_TRUE(copy) << expected.dump();
    EXPECT_TRUE(copy->isEqual(*property)) << expected.dump();
    EXPECT_EQ(copy->serializeToDictionary(), expected);
  }
  // `long` 5 must serialize as an integer and `double` 5.0 as a float, so the two kinds stay apart
  // in JSON.
  EXPECT_TRUE(goldens[2].second["value"].is_number_integer());
  EXPECT_TRUE(goldens[3].second["value"].is_number_float());
  // The name is not compared; the kind is.
  auto renamed = TLLongTypedProperty::init();
  renamed->setName("other");
  renamed->setValue(5);
  // Equal values of the same kind compare equal whatever their names.
  EXPECT_TRUE(renamed->isEqual(*count));
  // Same numeric value, different kinds: unequal, checked in both directions since each class does
  // its own comparison.
  EXPECT_FALSE(count->isEqual(*ratio));
  EXPECT_FALSE(ratio->isEqual(*count));
}

// ---- Container ----

TEST(Container, ValidityAndText) {
  // An empty container is invalid, yet still writes an empty `logs` array.
  auto empty = TLLogContainer::initWithBatchId("b", {});
  EXPECT_FALSE(empty->isValid());
  EXPECT_EQ(*empty->serializeLog(), R"({"logs":[]})");

  auto first = startServiceLog();
  auto second = TLCustomPropertiesLog::init();
  second->setTimestamp(kWhen);
  second->setDevice(requiredDevice());
  second->setProperties(
      platform::ArchiveObject::Dictionary{{"color", "blue"}, {"list", platform::ArchiveObject::Array{}}});
  // Each log serializes just as it does on its own; the container only wraps them in a `logs`
  // array.
  auto container = TLLogContainer::initWithBatchId("batch-1", {first, second});
  EXPECT_TRUE(container->isValid());
  auto compact = *container->serializeLog();
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  json expected = {{"logs", {first->serializeToDictionary(), second->serializeToDictionary()}}};
  EXPECT_EQ(json::parse(compact), expected);
  EXPECT_EQ(json::parse(*container->serializeLogWithPrettyPrinting(true)), expected);
  // The batch id is kept out of the written text.
  EXPECT_EQ(compact.find("batch-1"), std::string::npos);
  // The empty list is dropped, leaving only `color`.
  EXPECT_EQ(expected["logs"][1]["properties"].size(), 1u);

  auto third = startServiceLog();
  auto broken = startServiceLog();
  broken->setTimestamp(std::nullopt);
  // One log missing its timestamp makes the whole container invalid, even between two valid logs.
  EXPECT_FALSE(TLLogContainer::initWithBatchId("b", {first, broken, third})->isValid());
}

}  // namespace
