#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Telemetry/Internals/Channel/TLChannelGroupDefault.h"
#include "Telemetry/Internals/Context/TLAuthTokenContext.h"
#include "Telemetry/Internals/Util/TLLogger.h"
#include "Telemetry/TLTelemetry.h"
#include "platform/DispatchQueue.h"

namespace tltesting {

// One message as a handler saw it.
struct LoggedMessage {
  TLLogLevel level;
  std::string tag;
  std::string function;
  std::string text;
};

// Records every message through a custom handler while alive, then restores the default handler
// and level. The messages live in state shared with the handler, so a message logged on another
// thread while the recorder goes away lands safely.
class MessageRecorder {
 public:
  MessageRecorder() : state_(std::make_shared<State>()) {
    TLLogger::setLogHandler([state = state_](const TLLogMessageProvider& message, TLLogLevel level,
                                             const std::string& tag, const char*, const char* function,
                                             unsigned) {
      LoggedMessage entry{level, tag, function ? function : "", message ? message() : ""};
      std::lock_guard lock(state->mutex);
      state->messages.push_back(std::move(entry));
    });
  }
  ~MessageRecorder() {
    TLLogger::resetLogHandler();
    TLLogger::setCurrentLogLevel(TLLogLevelAssert);
    TLLogger::setIsUserDefinedLogLevel(false);
  }
  std::vector<LoggedMessage> messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->messages;
  }
  // The texts of messages at the level.
  std::vector<std::string> texts(TLLogLevel level) const {
    std::vector<std::string> out;
    for (const auto& message : messages())
      if (message.level == level) out.push_back(message.text);
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<LoggedMessage> messages;
  };
  std::shared_ptr<State> state_;
};

// What pauseLaunchChannels() does with the token context's hold on the channels.
enum class TokenContextHold {
  kept,
  // The token context holds its listeners, and each channel the context: let go, the channels end
  // with the launch, and with them their queue's threads.
  letGo,
};

// Pauses every channel of the shared launch: a paused channel cancels its flush timer and starts
// none, so no timer of this launch fires later, in the next launch of the same process or in the
// next test (whose sandbox changes the environment a flush reads). Answers the launch's logs queue,
// which runs the pauses: a sync on it also waits for the work already queued (the store's opening,
// a send's deletions), so that two launches never use the store at once. Null without a launch.
inline std::shared_ptr<platform::DispatchQueue> pauseLaunchChannels(
    TokenContextHold hold = TokenContextHold::kept) {
  auto group =
      std::dynamic_pointer_cast<TLChannelGroupDefault>(TLTelemetry::sharedInstance()->channelGroup());
  if (!group) return nullptr;
  auto ended = std::make_shared<int>();
  for (const auto& unit : group->channels()) {
    unit->pauseWithIdentifyingObject(ended);
    if (hold == TokenContextHold::letGo) TLAuthTokenContext::sharedInstance()->removeDelegate(unit);
  }
  return group->logsDispatchQueue();
}

// Runs the command with a shell; its exit status and everything it printed (both streams).
inline int runCapturing(const std::string& command, std::string* output) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  return ::pclose(pipe);
}

}  // namespace tltesting
