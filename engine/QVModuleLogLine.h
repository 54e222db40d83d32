#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Date.h"

// What a log line tells. Stored as its code; a file may hold codes outside this list, which are kept.
enum class QVModuleLogLineType : std::int64_t {
  other = -1,           // an output line with a type word that is none of the below
  log = 0,              // "log"
  warning = 1,          // "warn", or the application's warnings
  error = 2,            // "error", or the application's errors
  info = 3,             // "info"
  finishedSuccess = 4,  // "finished" whose options say success
  finishedFailure = 5,  // "finished" without success
  notification = 6,     // "notification"
  system = 7,           // the application's own remarks about a run
};

// One line of a module's log: a type, a time and a text. Immutable once made, so lines are shared
// freely between the run threads, the log and its viewers.
class QVModuleLogLine {
 public:
  using Pointer = std::shared_ptr<const QVModuleLogLine>;

  // A line stamped now from a parsed line of module output; nullptr unless it is an object with both
  // "type" and "options".
  static Pointer lineWithDictionary(const nlohmann::json& dictionary);
  // The same, keeping the given value as the line's jsonDict without a copy (a line of a megabyte of
  // small objects parses into thirty times that); the value is left as it was when this gives nullptr.
  static Pointer lineWithDictionary(nlohmann::json&& dictionary);
  // A line stamped now from the application.
  static Pointer lineWithType(QVModuleLogLineType type, std::string log);
  static Pointer systemLogWithString(std::string log);
  static Pointer errorLogWithString(std::string log);
  static Pointer warningLogWithString(std::string log);
  // A line as stored in a log file (one parsed object); nullptr when it is not an object. Missing or
  // unreadable fields give 1970-01-01, type 0 and no text.
  static Pointer lineWithLogDict(const nlohmann::json& logDict);

  // The type a module output line gets from its "type" word and its "options".
  static QVModuleLogLineType determineType(const nlohmann::json& type, const nlohmann::json& options);

  // A log keeps at most this many bytes of the text of a line added to it: a module's output or
  // standard error can hand over a megabyte at a time, and the log keeps a thousand lines. Lines loaded
  // from its file keep their text, within the bytes the whole log keeps (QVModuleLog::kMaximumKeptBytes).
  static constexpr std::size_t kMaximumKeptTextBytes = 4096;
  // The line as a log keeps it, which is the form it is stored in: the type, the date and the text,
  // a text longer than kMaximumKeptTextBytes cut at a character boundary and marked as cut ("… [cut
  // from N bytes]"), and without the output line it was made from (parsed, a line of a megabyte of
  // small objects costs thirty times that). The line itself when there is nothing to leave out.
  static Pointer keptLine(const Pointer& line);
  // A text as keptLine keeps it: cut and marked when longer than kMaximumKeptTextBytes.
  static std::string keptText(std::string_view text);
  // The longest text of a line that keptLine gave, the mark of the cut included.
  static constexpr std::size_t kMaximumKeptLineBytes = kMaximumKeptTextBytes + 64;

  QVModuleLogLine(QVModuleLogLineType type, platform::Date date, std::optional<std::string> logString,
                  nlohmann::json jsonDict = nullptr);

  QVModuleLogLineType type() const { return type_; }
  const platform::Date& date() const { return date_; }
  // The text; nullopt when the line has none (stored as "<No Log>").
  const std::optional<std::string>& logString() const { return logString_; }
  // The output line as received; null for lines made by the application, read from a file, or kept by
  // a log (keptLine).
  const nlohmann::json& jsonDict() const { return jsonDict_; }

  // The stored form: one compact JSON object {"date": seconds since 1970, "type": code, "log": text}
  // that never contains a newline character, so that one line of the file holds one log line.
  std::string jsonString() const;
  // "<QVModuleLogLine 0x...: jsonDict=...>"
  std::string description() const;

 private:
  QVModuleLogLineType type_;
  platform::Date date_;
  std::optional<std::string> logString_;
  nlohmann::json jsonDict_;
};

// The text of a JSON value as a log shows it: strings as they are, numbers in decimal (booleans as 1
// and 0, as numbers), null as "null", arrays and objects as compact JSON with very deep nesting cut.
std::string QVModuleLogTextForValue(const nlohmann::json& value);
