/*
 * Builds module log lines, turns JSON values into their log text, and writes and reads the stored
 * form of a line. A parsed output object goes through lineWithDictionary, which picks a type with
 * determineType and takes its text from a finished line's result or from the options array joined
 * by QVModuleLogTextForValue; lines from the application get a type and text stamped now. Before a
 * log keeps a line, keptLine drops the parsed output and cuts a long text at a character boundary.
 * jsonString writes the stored object by hand, escaping every newline character, and
 * lineWithLogDict reads it back, using zero for a missing date or type. appendJSON and numberText
 * render values compactly, with nesting depth capped.
 */
#include "engine/QVModuleLogLine.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdio>

#include "platform/Json.h"
#include "platform/Utf8.h"

namespace {

// Nesting deeper than this is written as an ellipsis: the text stays readable and the recursion bounded.
constexpr int kMaximumTextDepth = 32;

// Booleans become 1 and 0, and integers keep their exact value. A double with no fractional part
// below 1e15 prints without a fraction (3.0 gives "3"), and the bound keeps the int64 conversion
// in range; anything else, NaN and infinity included, goes to fmt's default form (2.5 gives "2.5",
// 1e20 gives "1e+20").
std::string numberText(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  double number = value.get<double>();
  if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(number));
  }
  return fmt::format("{}", number);
}

// depth counts the containers already entered. At depth 32 a container is written as an ellipsis
// inside its brackets. Scalars are written by platform::json::dump at any depth, so nested numbers
// keep JSON form rather than numberText's form.
void appendJSON(std::string& out, const nlohmann::json& value, int depth) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      if (depth >= kMaximumTextDepth) {
        out += "{\u2026}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        // Keys are dumped as JSON strings, so they come out quoted and escaped like any string
        // value.
        out += platform::json::dump(nlohmann::json(it.key()));
        out += ':';
        appendJSON(out, it.value(), depth + 1);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (depth >= kMaximumTextDepth) {
        out += "[\u2026]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        appendJSON(out, element, depth + 1);
      }
      out += ']';
      return;
    }
    default:
      out += platform::json::dump(value);
  }
}

// The text of a finished line's result, or of a stored "log": absent and null give no text.
std::optional<std::string> optionalText(const nlohmann::json* value) {
  // A null result gives no text, not the word "null" that QVModuleLogTextForValue would give.
  if (!value || value->is_null()) return std::nullopt;
  return QVModuleLogTextForValue(*value);
}

// Any value may be passed: a non-object, such as array options, simply has no members.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Newline characters that JSON leaves raw inside strings; escaped so that no stored line is split.
void escapeRawNewlines(std::string& text) {
  // Only used on text already dumped by nlohmann. The bounds checks keep a sequence cut short at
  // the end of the text from being read past the end; such bytes are copied as they are.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\u0085";
      ++i;
    } else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  text = std::move(out);
}

// A log text as a JSON string, as nlohmann writes it (UTF-8 kept, control characters escaped as
// \b \f \n \r \t or lowercase \u00xx), with the newline characters that JSON leaves raw (U+0085,
// U+2028, U+2029) escaped too, so that no stored line is split. Text that is not UTF-8 takes
// nlohmann's replacement of the bad bytes.
void appendStoredString(std::string& out, const std::string& text) {
  // nlohmann's replace handler swaps bad bytes, but the raw newline characters it leaves still
  // need escaping afterwards.
  if (!platform::utf8::isValid(text)) {
    std::string dumped = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    escapeRawNewlines(dumped);
    out += dumped;
    return;
  }
  out += '"';
  // Bytes that need no escape are copied in runs, not one at a time. At each escape, the pending
  // run from plain up to i is appended, then the escape. For a"b: at i=1, "a" and \" are appended
  // and plain becomes 2; the final append adds "b".
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const char* escaped = nullptr;
    std::size_t length = 1;
    char control[8];
    switch (byte) {
      case '"':
        escaped = "\\\"";
        break;
      case '\\':
        escaped = "\\\\";
        break;
      case '\b':
        escaped = "\\b";
        break;
      case '\f':
        escaped = "\\f";
        break;
      case '\n':
        escaped = "\\n";
        break;
      case '\r':
        escaped = "\\r";
        break;
      case '\t':
        escaped = "\\t";
        break;
      default:
        if (byte < 0x20) {
          std::snprintf(control, sizeof control, "\\u%04x", byte);
          escaped = control;
        } else if (byte == 0xC2 && i + 1 < size && static_cast<unsigned char>(text[i + 1]) == 0x85) {
          escaped = "\\u0085";
          length = 2;
        } else if (byte == 0xE2 && i + 2 < size && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          escaped = static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          length = 3;
        }
    }
    if (!escaped) continue;
    out.append(text, plain, i - plain);
    out += escaped;
    // One less than the sequence length, because the loop adds one. For U+2028 at i=4, i becomes 6
    // and plain becomes 7.
    i += length - 1;
    plain = i + 1;
  }
  out.append(text, plain, size - plain);
  out += '"';
}

}  // namespace

std::string QVModuleLogTextForValue(const nlohmann::json& value) {
  // A top-level string is returned bare and unquoted; inside arrays and objects, strings keep
  // their JSON quotes.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "null";
  // Only top-level numbers get numberText's form; numbers inside containers are written by
  // appendJSON.
  if (platform::json::isNumber(value)) return numberText(value);
  std::string out;
  appendJSON(out, value, 0);
  return out;
}

QVModuleLogLine::QVModuleLogLine(QVModuleLogLineType type, platform::Date date,
                                 std::optional<std::string> logString, nlohmann::json jsonDict)
    : type_(type), date_(date), logString_(std::move(logString)), jsonDict_(std::move(jsonDict)) {}

QVModuleLogLineType QVModuleLogLine::determineType(const nlohmann::json& type,
                                                   const nlohmann::json& options) {
  // A type that is not a string gives other, whatever the options hold.
  if (!type.is_string()) return QVModuleLogLineType::other;
  const auto& word = type.get_ref<const std::string&>();
  if (word == "finished") {
    // A success that is not a number, boolean or string (an object, say) is no success.
    const nlohmann::json* success = member(options, "success");
    // A missing success, or one boolValue cannot read, makes the line a failure.
    bool succeeded = success && platform::json::boolValue(*success).value_or(false);
    return succeeded ? QVModuleLogLineType::finishedSuccess : QVModuleLogLineType::finishedFailure;
  }
  if (word == "log") return QVModuleLogLineType::log;
  if (word == "info") return QVModuleLogLineType::info;
  if (word == "warn") return QVModuleLogLineType::warning;
  if (word == "error") return QVModuleLogLineType::error;
  if (word == "notification") return QVModuleLogLineType::notification;
  return QVModuleLogLineType::other;
}

QVModuleLogLine::Pointer QVModuleLogLine::lineWithDictionary(const nlohmann::json& dictionary) {
  // The check comes before the copy, so a rejected dictionary is never copied.
  if (!member(dictionary, "type") || !member(dictionary, "options")) return nullptr;
  return lineWithDictionary(nlohmann::json(dictionary));
}

QVModuleLogLine::Pointer QVModuleLogLine::lineWithDictionary(nlohmann::json&& dictionary) {
  const nlohmann::json* type = member(dictionary, "type");
  const nlohmann::json* options = member(dictionary, "options");
  // Checked again because the rvalue overload can also be called directly.
  if (!type || !options) return nullptr;
  QVModuleLogLineType code = determineType(*type, *options);
  std::optional<std::string> text;
  // A finished line takes only its result as text. Any other type with array options joins the
  // texts of its elements with single spaces: ["a", 2, {"b":1}] gives a 2 {"b":1}. Options that
  // are not an array leave no text.
  if (code == QVModuleLogLineType::finishedSuccess || code == QVModuleLogLineType::finishedFailure) {
    text = optionalText(member(*options, "result"));
  } else if (options->is_array()) {
    std::string joined;
    bool first = true;
    for (const auto& element : *options) {
      if (!first) joined += ' ';
      first = false;
      joined += QVModuleLogTextForValue(element);
    }
    text = std::move(joined);
  }
  return std::make_shared<const QVModuleLogLine>(code, platform::Date::now(), std::move(text),
                                                 std::move(dictionary));
}

QVModuleLogLine::Pointer QVModuleLogLine::keptLine(const Pointer& line) {
  // A null pointer passes through unchanged.
  if (!line) return line;
  const bool longText = line->logString_ && line->logString_->size() > kMaximumKeptTextBytes;
  // With no long text and no parsed output to drop, the same shared line is returned and nothing
  // is allocated.
  if (!longText && line->jsonDict_.is_null()) return line;
  // The new line takes the constructor's default null jsonDict, so the parsed output is freed once
  // the old line goes.
  if (!longText) return std::make_shared<const QVModuleLogLine>(line->type_, line->date_, line->logString_);
  return std::make_shared<const QVModuleLogLine>(line->type_, line->date_, keptText(*line->logString_));
}

std::string QVModuleLogLine::keptText(std::string_view text) {
  // For 5000 bytes whose byte 4096 is a continuation byte, cut steps back to that character's lead
  // byte. The result is the bytes before cut followed by "… [cut from 5000 bytes]".
  if (text.size() <= kMaximumKeptTextBytes) return std::string(text);
  std::size_t cut = kMaximumKeptTextBytes;
  // Back to the start of the character the limit falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // A string of its own, not the long one cut down: that would keep the long one's memory.
  return std::string(text.substr(0, cut)) + fmt::format("\u2026 [cut from {} bytes]", text.size());
}

QVModuleLogLine::Pointer QVModuleLogLine::lineWithType(QVModuleLogLineType type, std::string log) {
  return std::make_shared<const QVModuleLogLine>(type, platform::Date::now(), std::move(log));
}

QVModuleLogLine::Pointer QVModuleLogLine::systemLogWithString(std::string log) {
  return lineWithType(QVModuleLogLineType::system, std::move(log));
}

QVModuleLogLine::Pointer QVModuleLogLine::errorLogWithString(std::string log) {
  return lineWithType(QVModuleLogLineType::error, std::move(log));
}

QVModuleLogLine::Pointer QVModuleLogLine::warningLogWithString(std::string log) {
  return lineWithType(QVModuleLogLineType::warning, std::move(log));
}

QVModuleLogLine::Pointer QVModuleLogLine::lineWithLogDict(const nlohmann::json& logDict) {
  if (!logDict.is_object()) return nullptr;
  double seconds = 0;
  // A non-finite date falls back to 0, so the line is dated 1970-01-01.
  if (const auto* date = member(logDict, "date")) seconds = platform::json::doubleValue(*date).value_or(0);
  if (!std::isfinite(seconds)) seconds = 0;
  std::int64_t type = 0;
  if (const auto* code = member(logDict, "type")) type = platform::json::integerValue(*code).value_or(0);
  // Any integer code is kept. jsonString writes it back as the same integer, so unknown codes
  // survive a save.
  return std::make_shared<const QVModuleLogLine>(static_cast<QVModuleLogLineType>(type),
                                                 platform::Date::fromTimeIntervalSince1970(seconds),
                                                 optionalText(member(logDict, "log")));
}

std::string QVModuleLogLine::jsonString() const {
  // Written piece by piece, as a JSON object of these three members would be: a full log is 999 of
  // these, written again after each run, and building an object for each line cost most of it.
  static const std::string kNoLog = "<No Log>";
  // A line with no text is stored as "<No Log>", so reading it back gives that text, not nullopt.
  const std::string& log = logString_ ? *logString_ : kNoLog;
  std::string text;
  // The 56 extra bytes cover the fixed keys, the date and the type code.
  text.reserve(log.size() + 56);
  text += "{\"date\":";
  const double seconds = date_.timeIntervalSince1970();
  if (std::isfinite(seconds)) {
    std::array<char, 64> number{};
    // nlohmann's own number formatting, the same that dump uses for a double.
    const char* end = nlohmann::detail::to_chars(number.data(), number.data() + number.size(), seconds);
    text.append(static_cast<const char*>(number.data()), end);
  } else {
    // JSON has no form for NaN or infinity, so they are written as null.
    text += "null";
  }
  text += ",\"type\":";
  // The type is stored as its integer code.
  text += fmt::format_int(static_cast<std::int64_t>(type_)).c_str();
  text += ",\"log\":";
  appendStoredString(text, log);
  text += '}';
  return text;
}

std::string QVModuleLogLine::description() const {
  std::string dict;
  if (jsonDict_.is_null()) {
    dict = "(null)";
  } else {
    // Uses the same depth-capped compact form as log text, so a deeply nested output line cannot
    // recurse without bound.
    appendJSON(dict, jsonDict_, 0);
  }
  return fmt::format("<QVModuleLogLine {}: jsonDict={}>", fmt::ptr(this), dict);
}
