#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Telemetry/Internals/Model/TLDevice.h"
#include "Telemetry/Internals/Model/TLSerializableObject.h"
#include "platform/Date.h"
#include "platform/KeyedUnarchiver.h"

// A launch of the program: its process id and when that process started. A crash report names both of
// the process that crashed, so a crash can be matched to the entries its own launch recorded however
// close in time other launches were. A process id says little on its own: a launcher that gives every
// launch a pid namespace of its own (a sandbox, a container) gives the program the same small id each
// time, and may start the next launch within the second.
// The start is known two ways. The kernel's: the start in clock ticks since boot, which never moves with
// the wall clock and tells apart launches of one boot a clock tick apart, and the boot's id, which tells
// the boots apart; launches and reports of earlier builds lack both, and a container may hide the boot's
// id. And the wall clock's: a reported start is whole seconds, cut down; a start read by the process
// itself is exact to the kernel's clock tick, and two reads of one process's start differ by far less
// than a second unless the wall clock was set in between.
struct TLLaunch {
  std::int64_t processId = 0;
  std::optional<platform::Date> startTime;           // absent: matched by the process id alone
  std::optional<std::string> bootId = std::nullopt;  // absent where it cannot be read
  std::optional<std::uint64_t> startTicks = std::nullopt;

  // How well this launch, whose start the process read itself, fits the launch a crash report names.
  enum class Fit {
    none,         // another process, or one that started in another second or clock tick
    processOnly,  // the same process id, and one side knows no start
    nearSecond,   // the same process id, started within a read's error of the reported second
    inSecond,     // the same process id, started inside the reported second
    sameStart,    // the same process id and start tick, and the same boot; or, where either boot is
                  // unknown, started within a read's error of the reported second: this very launch
  };

  // This process.
  static TLLaunch current();
  // `reported` is the launch a crash report names (its start in whole seconds, cut down). Where both
  // name their start tick, different ticks are different launches; where both name their boot,
  // different boots are too. The start second bounds a match only where a boot or a tick is unknown.
  Fit fitToReported(const TLLaunch& reported) const;
};

// One moment of a history: the value that was current from `timestamp` on. The class names and
// coding keys are the stored format of the histories. An entry also records the launch that made it,
// under keys of its own that a build not knowing them passes over; entries stored by such a build
// have none.
class TLHistoryInfo : public platform::Coding {
 public:
  static constexpr const char* kClassName = "TLHistoryInfo";

  TLHistoryInfo() = default;
  static std::shared_ptr<TLHistoryInfo> initWithTimestamp(std::optional<platform::Date> timestamp);
  static std::shared_ptr<TLHistoryInfo> initWithCoder(platform::KeyedUnarchiver& coder);
  std::vector<std::string> classesForCoder() const override { return {kClassName}; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;

  TL_PROPERTY(std::optional<platform::Date>, timestamp, setTimestamp)
  TL_PROPERTY(std::optional<TLLaunch>, launch, setLaunch)

 protected:
  void decodeFields(platform::KeyedUnarchiver& coder);
};

class TLSessionHistoryInfo : public TLHistoryInfo {
 public:
  static constexpr const char* kClassName = "TLSessionHistoryInfo";

  TLSessionHistoryInfo() = default;
  static std::shared_ptr<TLSessionHistoryInfo> initWithTimestamp(std::optional<platform::Date> timestamp,
                                                                 std::optional<std::string> sessionId);
  static std::shared_ptr<TLSessionHistoryInfo> initWithCoder(platform::KeyedUnarchiver& coder);
  std::vector<std::string> classesForCoder() const override {
    return {kClassName, TLHistoryInfo::kClassName};
  }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;

  TL_PROPERTY(std::optional<std::string>, sessionId, setSessionId)
};

class TLUserIdHistoryInfo : public TLHistoryInfo {
 public:
  static constexpr const char* kClassName = "TLUserIdHistoryInfo";

  TLUserIdHistoryInfo() = default;
  static std::shared_ptr<TLUserIdHistoryInfo> initWithTimestamp(std::optional<platform::Date> timestamp,
                                                                std::optional<std::string> userId);
  static std::shared_ptr<TLUserIdHistoryInfo> initWithCoder(platform::KeyedUnarchiver& coder);
  std::vector<std::string> classesForCoder() const override {
    return {kClassName, TLHistoryInfo::kClassName};
  }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;

  TL_PROPERTY(std::optional<std::string>, userId, setUserId)
};

class TLDeviceHistoryInfo : public TLHistoryInfo {
 public:
  static constexpr const char* kClassName = "TLDeviceHistoryInfo";

  TLDeviceHistoryInfo() = default;
  static std::shared_ptr<TLDeviceHistoryInfo> initWithTimestamp(std::optional<platform::Date> timestamp,
                                                                std::shared_ptr<TLDevice> device);
  static std::shared_ptr<TLDeviceHistoryInfo> initWithCoder(platform::KeyedUnarchiver& coder);
  std::vector<std::string> classesForCoder() const override {
    return {kClassName, TLHistoryInfo::kClassName};
  }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;

  TL_PROPERTY(std::shared_ptr<TLDevice>, device, setDevice)
};

// An auth token and the stretch of time it was current; no token marks time without a signed-in
// user.
class TLAuthTokenInfo : public platform::Coding {
 public:
  static constexpr const char* kClassName = "TLAuthTokenInfo";

  TLAuthTokenInfo() = default;
  static std::shared_ptr<TLAuthTokenInfo> initWithAuthToken(std::optional<std::string> authToken,
                                                            std::optional<std::string> accountId,
                                                            std::optional<platform::Date> startTime,
                                                            std::optional<platform::Date> expiresOn);
  static std::shared_ptr<TLAuthTokenInfo> initWithCoder(platform::KeyedUnarchiver& coder);
  std::vector<std::string> classesForCoder() const override { return {kClassName}; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;

  const std::optional<std::string>& authToken() const { return authToken_; }
  const std::optional<std::string>& accountId() const { return accountId_; }
  const std::optional<platform::Date>& startTime() const { return startTime_; }
  const std::optional<platform::Date>& expiresOn() const { return expiresOn_; }

 private:
  std::optional<std::string> authToken_;
  std::optional<std::string> accountId_;
  std::optional<platform::Date> startTime_;
  std::optional<platform::Date> expiresOn_;
};

// The window in which a token may be used; not archived.
class TLAuthTokenValidityInfo {
 public:
  TLAuthTokenValidityInfo(std::optional<std::string> authToken, std::optional<platform::Date> startTime,
                          std::optional<platform::Date> endTime)
      : authToken_(std::move(authToken)), startTime_(startTime), endTime_(endTime) {}
  static std::shared_ptr<TLAuthTokenValidityInfo> initWithAuthToken(std::optional<std::string> authToken,
                                                                    std::optional<platform::Date> startTime,
                                                                    std::optional<platform::Date> endTime) {
    return std::make_shared<TLAuthTokenValidityInfo>(std::move(authToken), startTime, endTime);
  }

  // The end lies strictly before now + 600 s; never without an end.
  bool expiresSoon(platform::Date now = platform::Date::now()) const;

  const std::optional<std::string>& authToken() const { return authToken_; }
  const std::optional<platform::Date>& startTime() const { return startTime_; }
  const std::optional<platform::Date>& endTime() const { return endTime_; }

 private:
  std::optional<std::string> authToken_;
  std::optional<platform::Date> startTime_;
  std::optional<platform::Date> endTime_;
};
