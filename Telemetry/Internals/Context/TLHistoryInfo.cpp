/*
 * Matches the running process against a launch named by a crash report, and reads and writes
 * history entries and auth token records through keyed archives. TLLaunch::current reads the
 * process id, wall-clock start, boot id and start ticks once. fitToReported rules out a differing
 * pid, boot or tick first, and only then falls back to the wall-clock start second. Each history
 * entry kind writes and reads the base's timestamp and launch through encodeWithCoder and
 * decodeFields, then adds one key of its own. Launch parts are written only when known, so
 * decoding tests for their keys before reading them.
 */
#include "Telemetry/Internals/Context/TLHistoryInfo.h"

#include <cmath>

#include "platform/KeyedArchiver.h"
#include "platform/ProcessTable.h"

namespace {
constexpr const char* kTimestampKey = "timestampKey";
constexpr const char* kLaunchProcessIdKey = "launchProcessIdKey";
constexpr const char* kLaunchStartTimeKey = "launchStartTimeKey";
constexpr const char* kLaunchBootIdKey = "launchBootIdKey";
constexpr const char* kLaunchStartTicksKey = "launchStartTicksKey";
// Two reads of one process's start differ by less than this: each adds the same clock ticks to the
// boot instant as the wall clock then gave it.
constexpr double kStartReadError = 0.25;
constexpr const char* kSessionIdKey = "sessionIdKey";
constexpr const char* kUserIdKey = "userIdKey";
constexpr const char* kDeviceKey = "deviceKey";
constexpr const char* kAuthTokenKey = "authTokenKey";
constexpr const char* kAccountIdKey = "accountIdKey";
constexpr const char* kStartTimeKey = "startTimeKey";
constexpr const char* kExpiresOnKey = "expiresOnKey";
constexpr double kExpiresSoonInterval = 600;
}  // namespace

// Held in a function-local static, so every call returns the first read; C++ runs that first
// initialization once, even when threads race to it.
TLLaunch TLLaunch::current() {
  static const TLLaunch launch{static_cast<std::int64_t>(::getpid()), platform::processes::startDate(),
                               platform::processes::bootId(), platform::processes::startTicks()};
  return launch;
}

TLLaunch::Fit TLLaunch::fitToReported(const TLLaunch& reported) const {
  if (processId != reported.processId) return Fit::none;
  const bool bothKnowTheBoot = bootId && reported.bootId;
  // Another boot: another launch, whatever its start tick.
  if (bothKnowTheBoot && *bootId != *reported.bootId) return Fit::none;
  // Both name their start tick, and the ticks differ: another launch of the pid (of this boot or
  // another), whatever the wall clock said.
  const bool bothKnowTheTick = startTicks && reported.startTicks;
  if (bothKnowTheTick && *startTicks != *reported.startTicks) return Fit::none;
  // The same boot and start tick: the same launch, whatever the wall clock said at either read.
  if (bothKnowTheTick && bothKnowTheBoot) return Fit::sameStart;
  // Reached when a tick is unknown on either side, or the ticks match but a boot id is unknown.
  // Without a wall-clock start on both sides, nothing narrows the match beyond the pid.
  if (!startTime || !reported.startTime) return Fit::processOnly;
  // The reported start is whole seconds cut down, so the same launch's exact start lies in
  // [second, second + 1). Example: reported 1000.0 and own start 1000.9 give inSecond; 999.8 gives
  // nearSecond; 1001.3 is not below 1001.25 and gives none.
  const double second = std::floor(reported.startTime->timeIntervalSince1970());
  const double start = startTime->timeIntervalSince1970();
  const bool inSecond = start >= second && start < second + 1;
  if (!inSecond && !(start >= second - kStartReadError && start < second + 1 + kStartReadError))
    return Fit::none;
  // The same start tick where a boot's id could not be read (a container may hide it): a launch of
  // another boot may have had that tick too, so it decides only within the reported start second.
  if (bothKnowTheTick) return Fit::sameStart;
  return inSecond ? Fit::inSecond : Fit::nearSecond;
}

std::shared_ptr<TLHistoryInfo> TLHistoryInfo::initWithTimestamp(std::optional<platform::Date> timestamp) {
  auto info = std::make_shared<TLHistoryInfo>();
  info->timestamp_ = timestamp;
  return info;
}

std::shared_ptr<TLHistoryInfo> TLHistoryInfo::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto info = std::make_shared<TLHistoryInfo>();
  info->decodeFields(coder);
  return info;
}

void TLHistoryInfo::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeObject(timestamp_, kTimestampKey);
  // Each launch part gets a key only when it is known, so a missing key means unknown on decoding.
  // An entry without a launch writes only its timestamp here.
  if (launch_) {
    coder.encodeInt64(launch_->processId, kLaunchProcessIdKey);
    if (launch_->startTime) coder.encodeObject(launch_->startTime, kLaunchStartTimeKey);
    if (launch_->bootId) coder.encodeObject(*launch_->bootId, kLaunchBootIdKey);
    // Ticks are stored as a signed 64-bit value. A count above INT64_MAX would read back negative,
    // and decodeFields then leaves startTicks empty.
    if (launch_->startTicks)
      coder.encodeInt64(static_cast<std::int64_t>(*launch_->startTicks), kLaunchStartTicksKey);
  }
}

void TLHistoryInfo::decodeFields(platform::KeyedUnarchiver& coder) {
  timestamp_ = coder.decodeDateForKey(kTimestampKey);
  // The process id key alone marks a recorded launch; entries stored without it keep launch_
  // empty. startTicks starts empty and is set only when its own key holds a non-negative value.
  if (coder.containsValueForKey(kLaunchProcessIdKey)) {
    TLLaunch launch{coder.decodeInt64ForKey(kLaunchProcessIdKey), coder.decodeDateForKey(kLaunchStartTimeKey),
                    coder.decodeStringForKey(kLaunchBootIdKey), std::nullopt};
    if (coder.containsValueForKey(kLaunchStartTicksKey)) {
      const std::int64_t ticks = coder.decodeInt64ForKey(kLaunchStartTicksKey);
      if (ticks >= 0) launch.startTicks = static_cast<std::uint64_t>(ticks);
    }
    launch_ = std::move(launch);
  }
}

std::shared_ptr<TLSessionHistoryInfo> TLSessionHistoryInfo::initWithTimestamp(
    std::optional<platform::Date> timestamp, std::optional<std::string> sessionId) {
  auto info = std::make_shared<TLSessionHistoryInfo>();
  info->setTimestamp(timestamp);
  info->sessionId_ = std::move(sessionId);
  return info;
}

std::shared_ptr<TLSessionHistoryInfo> TLSessionHistoryInfo::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto info = std::make_shared<TLSessionHistoryInfo>();
  info->decodeFields(coder);
  // decodeFields restores the shared timestamp and launch first. The session id sits under its own
  // key in the same archive, so the two sets of keys never collide.
  info->sessionId_ = coder.decodeStringForKey(kSessionIdKey);
  return info;
}

void TLSessionHistoryInfo::encodeWithCoder(platform::KeyedArchiver& coder) const {
  // The base writes the timestamp and launch into the same archive, so a subclass entry carries
  // them besides its own key.
  TLHistoryInfo::encodeWithCoder(coder);
  coder.encodeObject(sessionId_, kSessionIdKey);
}

std::shared_ptr<TLUserIdHistoryInfo> TLUserIdHistoryInfo::initWithTimestamp(
    std::optional<platform::Date> timestamp, std::optional<std::string> userId) {
  auto info = std::make_shared<TLUserIdHistoryInfo>();
  info->setTimestamp(timestamp);
  info->userId_ = std::move(userId);
  return info;
}

std::shared_ptr<TLUserIdHistoryInfo> TLUserIdHistoryInfo::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto info = std::make_shared<TLUserIdHistoryInfo>();
  info->decodeFields(coder);
  info->userId_ = coder.decodeStringForKey(kUserIdKey);
  return info;
}

void TLUserIdHistoryInfo::encodeWithCoder(platform::KeyedArchiver& coder) const {
  TLHistoryInfo::encodeWithCoder(coder);
  coder.encodeObject(userId_, kUserIdKey);
}

std::shared_ptr<TLDeviceHistoryInfo> TLDeviceHistoryInfo::initWithTimestamp(
    std::optional<platform::Date> timestamp, std::shared_ptr<TLDevice> device) {
  auto info = std::make_shared<TLDeviceHistoryInfo>();
  info->setTimestamp(timestamp);
  info->device_ = std::move(device);
  return info;
}

std::shared_ptr<TLDeviceHistoryInfo> TLDeviceHistoryInfo::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto info = std::make_shared<TLDeviceHistoryInfo>();
  info->decodeFields(coder);
  info->setDevice(coder.decodeObjectOfClass<TLDevice>(kDeviceKey));
  return info;
}

void TLDeviceHistoryInfo::encodeWithCoder(platform::KeyedArchiver& coder) const {
  TLHistoryInfo::encodeWithCoder(coder);
  coder.encodeObject(device_, kDeviceKey);
}

std::shared_ptr<TLAuthTokenInfo> TLAuthTokenInfo::initWithAuthToken(std::optional<std::string> authToken,
                                                                    std::optional<std::string> accountId,
                                                                    std::optional<platform::Date> startTime,
                                                                    std::optional<platform::Date> expiresOn) {
  auto info = std::make_shared<TLAuthTokenInfo>();
  info->authToken_ = std::move(authToken);
  info->accountId_ = std::move(accountId);
  info->startTime_ = startTime;
  info->expiresOn_ = expiresOn;
  return info;
}

std::shared_ptr<TLAuthTokenInfo> TLAuthTokenInfo::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto info = std::make_shared<TLAuthTokenInfo>();
  info->authToken_ = coder.decodeStringForKey(kAuthTokenKey);
  info->accountId_ = coder.decodeStringForKey(kAccountIdKey);
  info->startTime_ = coder.decodeDateForKey(kStartTimeKey);
  info->expiresOn_ = coder.decodeDateForKey(kExpiresOnKey);
  return info;
}

void TLAuthTokenInfo::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeObject(authToken_, kAuthTokenKey);
  coder.encodeObject(accountId_, kAccountIdKey);
  coder.encodeObject(startTime_, kStartTimeKey);
  coder.encodeObject(expiresOn_, kExpiresOnKey);
}

bool TLAuthTokenValidityInfo::expiresSoon(platform::Date now) const {
  if (!endTime_) return false;
  // Example: an end 599 s from now gives true; an end exactly 600 s from now gives false.
  return *endTime_ < now.addingTimeInterval(kExpiresSoonInterval);
}
