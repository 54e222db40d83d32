#include "engine/QVJsonValues.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/QVModuleLogLine.h"

namespace {

// Diagnostics print at most this much of a value.
constexpr std::size_t kMaximumDescriptionBytes = 4096;

// The byte length of a white space or newline character starting at `i`, or 0.
std::size_t spaceWidth(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u; };
  unsigned first = byte(i);
  if (first == ' ' || (first >= 0x09 && first <= 0x0D)) return 1;
  if (first == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
  if (first == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;
  if (first == 0xE2 && byte(i + 1) == 0x80) {
    unsigned third = byte(i + 2);
    if ((third >= 0x80 && third <= 0x8A) || third == 0xA8 || third == 0xA9 || third == 0xAF) return 3;
  }
  if (first == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;
  if (first == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;
  return 0;
}

// The width of a space character ending just before `end`, or 0.
std::size_t spaceWidthBefore(std::string_view text, std::size_t end) {
  for (std::size_t width = 1; width <= 3 && width <= end; ++width) {
    if (spaceWidth(text, end - width) == width) return width;
  }
  return 0;
}

// Cuts a text to at most `limit` bytes without splitting a UTF-8 character.
std::string cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "\u2026";
  return text;
}

}  // namespace

const nlohmann::json* QVJsonMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string QVJsonClassName(const nlohmann::json* value) {
  if (!value) return "(null)";
  switch (value->type()) {
    case nlohmann::json::value_t::string:
      return "NSString";
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "NSNumber";
    case nlohmann::json::value_t::array:
      return "NSArray";
    case nlohmann::json::value_t::object:
      return "NSDictionary";
    case nlohmann::json::value_t::null:
      return "NSNull";
    default:
      return "(null)";
  }
}

std::string QVJsonDescription(const nlohmann::json* value) {
  if (!value || value->is_discarded()) return "(null)";
  return cut(QVModuleLogTextForValue(*value), kMaximumDescriptionBytes);
}

std::optional<bool> QVJsonNumberBool(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
  if (value->is_number_float()) {
    double number = value->get<double>();
    return number != 0.0 && !std::isnan(number);
  }
  return std::nullopt;
}

std::optional<std::string> QVJsonString(const nlohmann::json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

namespace {

bool isNumberLike(const nlohmann::json& value) { return value.is_number() || value.is_boolean(); }

double jsonNumberOf(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return value.get<double>();
}

}  // namespace

bool QVJsonValuesEqual(const nlohmann::json& a, const nlohmann::json& b) {
  if (isNumberLike(a) && isNumberLike(b)) {
    if (a.is_boolean() || b.is_boolean() || a.is_number_float() || b.is_number_float()) {
      return jsonNumberOf(a) == jsonNumberOf(b);
    }
    return a == b;  // integers: exact, also for large values
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!QVJsonValuesEqual(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !QVJsonValuesEqual(it.value(), *other)) return false;
    }
    return true;
  }
  return a.type() == b.type() && a == b;
}

namespace {

// Builds the value from the parser's events in one pass, leaving out every array and object that
// starts deeper than the limit together with all it holds. (The library's parse with a callback
// searched the whole parent for the dropped value each time an object closed, which cost time
// square in the length of an array of objects.)
class DepthLimitedBuilder {
 public:
  using json = nlohmann::json;

  DepthLimitedBuilder(std::size_t maximumDepth, std::size_t maximumValues)
      : maximumDepth_(maximumDepth), maximumValues_(maximumValues) {}

  bool null() { return add(json(nullptr)); }
  bool boolean(bool value) { return add(json(value)); }
  bool number_integer(json::number_integer_t value) { return add(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return add(json(value)); }
  bool string(json::string_t& value) { return add(json(std::move(value))); }
  bool binary(json::binary_t& value) { return add(json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    if (skipped_ == 0) key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  // The value, or nullopt when the text was a container and the limit is 0.
  std::optional<json> result() { return hasRoot_ ? std::optional<json>(std::move(root_)) : std::nullopt; }
  const std::string& error() const { return error_; }

 private:
  // Puts a value where the text has it: the root, the end of the open array, or the open object
  // under the last key (a later equal key replaces the value).
  json* place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      hasRoot_ = true;
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  // Counts one more value kept; false, with the reason, past the limit.
  bool count() {
    if (++values_ <= maximumValues_) return true;
    error_ = "The JSON text holds more than " + std::to_string(maximumValues_) + " values";
    return false;
  }

  bool add(json&& value) {
    if (skipped_ > 0) return true;
    if (!count()) return false;
    place(std::move(value));
    return true;
  }

  bool open(json::value_t type) {
    if (skipped_ > 0 || open_.size() >= maximumDepth_) {
      // Dropped as if the text did not hold it: an object keeps no key for it.
      ++skipped_;
      return true;
    }
    if (!count()) return false;
    // The open containers are the last members of their parents, so these pointers stay valid
    // while members are added further in.
    open_.push_back(place(json(type)));
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else if (!open_.empty()) {
      open_.pop_back();
    }
    return true;
  }

  const std::size_t maximumDepth_;
  const std::size_t maximumValues_;
  std::size_t values_ = 0;
  json root_;
  bool hasRoot_ = false;
  std::vector<json*> open_;
  std::size_t skipped_ = 0;  // containers open inside the outermost dropped one, itself included
  std::string key_;
  std::string error_;
};

// The value of four hexadecimal digits at text[at], or -1.
int hexQuad(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The text with each escaped unpaired surrogate ("\ud800" not followed by an escaped low one, or a low
// one alone) made "\ufffd", of the same length; nullopt when it holds none. A JavaScript string may hold
// an unpaired surrogate, and JSON.stringify writes it escaped so; the JSON library refuses it, which
// would cost the whole line. A backslash always starts an escape in valid JSON (outside strings it is an
// error whatever follows), so escapes are found by stepping over each in turn.
std::optional<std::string> withUnpairedSurrogatesReplaced(std::string_view text) {
  std::optional<std::string> out;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size();
       i = text.find('\\', i)) {
    if (text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const int unit = hexQuad(text, i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;
      continue;
    }
    if (unit <= 0xDBFF && text.compare(i + 6, 2, "\\u") == 0) {
      const int next = hexQuad(text, i + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i + 2, 4, "fffd");
    i += 6;
  }
  return out;
}

}  // namespace

std::optional<nlohmann::json> QVParseJSON(std::string_view text, std::string* error, std::size_t maximumDepth,
                                          std::size_t maximumValues) {
  DepthLimitedBuilder builder(maximumDepth, maximumValues);
  const std::optional<std::string> repaired = withUnpairedSurrogatesReplaced(text);
  if (repaired) text = *repaired;
  try {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
      if (error) *error = builder.error();
      return std::nullopt;
    }
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
  auto value = builder.result();
  if (!value && error) *error = "The JSON value nests too deeply";
  return value;
}

std::string QVTrimmedString(std::string_view text) {
  std::size_t start = 0;
  while (std::size_t width = spaceWidth(text, start)) start += width;
  std::size_t end = text.size();
  while (end > start) {
    std::size_t width = spaceWidthBefore(text, end);
    if (width == 0) break;
    end -= width;
  }
  return std::string(text.substr(start, end - start));
}
