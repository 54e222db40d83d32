#include "engine/QVDMOptionValue.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "engine/NSSound+SystemSounds.h"
#include "engine/QVArchiveReading.h"
#include "engine/QVJsonValues.h"
#include "engine/ZKKeychain.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/SecretStore.h"

namespace {

// The keychain may wait on a prompt: its calls go to the secret store's queue and their answers to
// the main queue. A tool without an event loop (no main queue) runs both at once.
void offMainThread(std::function<void()> work) {
  // With no main queue the work runs synchronously on the caller's thread, so keychain calls block
  // there.
  if (platform::MainQueue::shared()) {
    platform::SecretStore::queue()->async(std::move(work));
  } else {
    work();
  }
}

void onMainThread(std::function<void()> work) {
  // Without a main queue, answers and completions also run inline on the thread that produced
  // them.
  if (auto main = platform::MainQueue::shared()) {
    main->post(std::move(work));
  } else {
    work();
  }
}

// Dates are written as "yyyy-MM-dd HH:mm" with ASCII digits in the Gregorian calendar whatever the
// user's locale, so that an archive reads back the same anywhere; the time zone is the user's. The C
// library's local-time conversion does the work: a calendar library would load its locale and time
// zone data into every start of the program for the few date options of the module catalogue.

// Reads 1 to `most` ASCII digits at `at`; nothing when there is no digit.
std::optional<int> readDigits(const std::string& text, std::size_t& at, std::size_t most) {
  int value = 0;
  std::size_t count = 0;
  // Stops at the first non-digit or after `most` digits and leaves `at` there, so the caller
  // continues from the stop. For example, "123-" with most 4 gives 123 with at = 3.
  while (at < text.size() && count < most && text[at] >= '0' && text[at] <= '9') {
    value = value * 10 + (text[at] - '0');
    ++at;
    ++count;
  }
  if (count == 0) return std::nullopt;
  return value;
}

bool readSeparator(const std::string& text, std::size_t& at, char separator) {
  if (at >= text.size() || text[at] != separator) return false;
  ++at;
  return true;
}

// A year divisible by 100 is a leap year only when it is also divisible by 400.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Requires month to be in 1..12; dateFromString checks the month range before it calls this.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

bool isOfClass(const nlohmann::json& value, QVDMOptionClass kind) {
  switch (kind) {
    case QVDMOptionClass::string:
      return value.is_string();
    case QVDMOptionClass::number:
      // Booleans count as numbers because normalisedNumber stores them as 0 and 1.
      return value.is_number() || value.is_boolean();
    case QVDMOptionClass::none:
      return false;
  }
  return false;
}

bool isSoundSettings(const nlohmann::json& options) {
  auto special = QVJsonString(QVJsonMember(options, "specialType"));
  return special && *special == QVDMOptionValue::kSoundNamesSpecialType;
}

// The sound choices, made once: the sound lists they are made of are made once too.
const std::shared_ptr<const nlohmann::json>& sharedSoundsOptions() {
  // A function-local static, so it is built once, on the first call, even if several threads make
  // that first call at the same time.
  static const auto list = [] {
    nlohmann::json list = nlohmann::json::array();
    auto entry = [](const std::string& path) {
      return nlohmann::json{{"name", path}, {"title", std::filesystem::path(path).stem().string()}};
    };
    for (const auto& path : zk_bundledNotificationSounds()) list.push_back(entry(path));
    // A null entry separates the bundled sounds from the full list. It can never match a non-null
    // value in valueWithDefault.
    list.push_back(nullptr);
    for (const auto& path : zk_allSoundsArray()) list.push_back(entry(path));
    return std::make_shared<const nlohmann::json>(std::move(list));
  }();
  return list;
}

// The index among the built-in sounds of the default of every sound option: the sixth (the last one
// when fewer are shipped); nothing when there are none.
std::optional<std::size_t> defaultSoundIndex() {
  const auto& sounds = zk_bundledNotificationSounds();
  if (sounds.empty()) return std::nullopt;
  // With 8 bundled sounds this gives index 5. With 3 it gives index 2, the last one.
  return sounds.size() > 5 ? 5 : sounds.size() - 1;
}

// The default sound's path, the empty text when there is no sound.
nlohmann::json defaultSound() {
  const auto index = defaultSoundIndex();
  // The empty text is used when no sounds are bundled.
  return index ? nlohmann::json(zk_bundledNotificationSounds()[*index]) : nlohmann::json("");
}

// The same path as the sound choices hold it (the built-in sounds come first), shared with them.
std::shared_ptr<const std::string> sharedDefaultSound() {
  const auto index = defaultSoundIndex();
  if (!index) return nullptr;
  const auto& list = sharedSoundsOptions();
  // The aliasing constructor keeps the whole list alive while pointing at one name. The index is
  // valid in the list because the bundled sounds are pushed first, in the same order.
  return {list, &(*list)[*index].at("name").get_ref<const std::string&>()};
}

double optionNumberOf(const nlohmann::json& value) {
  // Booleans read as 1.0 or 0.0, so a boolean can be compared against min and max.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return value.get<double>();
}

// Numbers compare by value; integers exactly.
int compareNumbers(const nlohmann::json& a, const nlohmann::json& b) {
  // Two integers are compared as int64 so that large values do not round together in double. For
  // example, 2^53+1 and 2^53 compare as different here but equal as doubles.
  if (a.is_number_integer() && b.is_number_integer()) {
    auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  double x = optionNumberOf(a), y = optionNumberOf(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// A number value as it is kept: booleans become the integers 0 and 1; anything else not a number is
// absent.
nlohmann::json normalisedNumber(const nlohmann::json& number) {
  // true becomes 1 and false becomes 0. A null result is what isEmpty treats as an empty number.
  if (number.is_boolean()) return number.get<bool>() ? 1 : 0;
  if (number.is_number()) return number;
  return nullptr;
}

}  // namespace

QVDMOptionValue::QVDMOptionValue(QVDMOptionType type) : type_(type) {}

// The invalid type, and any other, has no class, so isOfClass never accepts a candidate for it.
QVDMOptionClass QVDMOptionValue::classForType(QVDMOptionType type) {
  switch (type) {
    case QVDMOptionType::string:
    case QVDMOptionType::date:
      return QVDMOptionClass::string;
    case QVDMOptionType::boolean:
    case QVDMOptionType::number:
      return QVDMOptionClass::number;
    default:
      return QVDMOptionClass::none;
  }
}

// Matching is exact and case-sensitive; any other word gives invalid.
QVDMOptionType QVDMOptionValue::typeForString(const std::string& word) {
  if (word == "string") return QVDMOptionType::string;
  if (word == "number") return QVDMOptionType::number;
  if (word == "boolean") return QVDMOptionType::boolean;
  if (word == "date") return QVDMOptionType::date;
  return QVDMOptionType::invalid;
}

std::optional<platform::Date> QVDMOptionValue::dateFromString(const std::string& text) {
  // Strict: every field present and in range (no 30 February), nothing before or after.
  std::size_t at = 0;
  // Each field has a digit limit, so "12345-..." fails when it meets the fifth digit instead of a
  // separator.
  auto year = readDigits(text, at, 4);
  if (!year || !readSeparator(text, at, '-')) return std::nullopt;
  auto month = readDigits(text, at, 2);
  if (!month || !readSeparator(text, at, '-')) return std::nullopt;
  auto day = readDigits(text, at, 2);
  if (!day || !readSeparator(text, at, ' ')) return std::nullopt;
  auto hour = readDigits(text, at, 2);
  if (!hour || !readSeparator(text, at, ':')) return std::nullopt;
  auto minute = readDigits(text, at, 2);
  if (!minute || at != text.size()) return std::nullopt;
  // Because of short-circuit evaluation, the month range test runs before daysInMonth, so kDays is
  // never indexed out of range.
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
      *minute > 59) {
    return std::nullopt;
  }
  std::tm fields{};
  fields.tm_year = *year - 1900;
  fields.tm_mon = *month - 1;
  fields.tm_mday = *day;
  fields.tm_hour = *hour;
  fields.tm_min = *minute;
  fields.tm_isdst = -1;  // the zone's rules decide whether summer time applies
  errno = 0;
  // mktime reads the fields as local time.
  const std::time_t seconds = std::mktime(&fields);
  // -1 is also a valid time (one second before the epoch), so errno decides whether the call
  // failed.
  if (seconds == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return platform::Date::fromTimeIntervalSince1970(static_cast<double>(seconds));
}

std::string QVDMOptionValue::stringFromDate(const platform::Date& date) {
  // floor moves a negative fractional interval to the earlier second. NaN and infinity give the
  // empty text.
  const double interval = std::floor(date.timeIntervalSince1970());
  if (!std::isfinite(interval)) return {};
  const auto seconds = static_cast<std::time_t>(interval);
  std::tm fields{};
  // localtime_r returns null when the time cannot be converted to local fields.
  if (!localtime_r(&seconds, &fields)) return {};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", fields.tm_year + 1900, fields.tm_mon + 1,
                     fields.tm_mday, fields.tm_hour, fields.tm_min);
}

const nlohmann::json& QVDMOptionValue::soundsOptionsArray() { return *sharedSoundsOptions(); }

nlohmann::json QVDMOptionValue::valueWithDefault(const nlohmann::json& candidate,
                                                 const nlohmann::json& options, QVDMOptionType type) {
  // Computed on the original candidate, before any default replaces it. The min clamp below relies
  // on it.
  const bool wellTyped = isOfClass(candidate, classForType(type));
  nlohmann::json result = candidate;

  // A sound option always gets the default sound, whatever the candidate was.
  if (type == QVDMOptionType::string && options.is_object() && isSoundSettings(options)) {
    result = defaultSound();
  } else if (type == QVDMOptionType::date) {
    std::optional<platform::Date> date;
    if (candidate.is_string()) date = dateFromString(candidate.get<std::string>());
    result = date ? nlohmann::json(stringFromDate(*date)) : nlohmann::json(nullptr);
  } else if (!wellTyped) {
    switch (type) {
      case QVDMOptionType::string:
        result = "";
        break;
      case QVDMOptionType::boolean:
        result = false;
        break;
      case QVDMOptionType::number:
        result = 0;
        break;
      default:
        result = nullptr;
        break;
    }
  }

  // The value has to equal a choice's "name" (for object entries) or the entry itself, otherwise
  // the first choice is taken. For example, with choices ["a","b"] the candidate "c" becomes "a".
  // An empty list gives null.
  if (options.is_array()) {
    bool found = false;
    // A null result never searches the list, so it always falls through to the first choice.
    if (!result.is_null()) {
      for (const auto& choice : options) {
        const nlohmann::json* name = choice.is_object() ? QVJsonMember(choice, "name") : &choice;
        if (name && QVJsonValuesEqual(*name, result)) {
          found = true;
          break;
        }
      }
    }
    if (!found) {
      if (options.empty()) {
        result = nullptr;
      } else {
        const nlohmann::json& first = options.front();
        if (first.is_object()) {
          const nlohmann::json* name = QVJsonMember(first, "name");
          // A first choice that is an object without a "name" member gives null.
          result = name ? *name : nlohmann::json(nullptr);
        } else {
          result = first;
        }
      }
    }
  } else if (options.is_object() && type == QVDMOptionType::number) {
    const nlohmann::json* minimum = QVJsonMember(options, "min");
    const nlohmann::json* maximum = QVJsonMember(options, "max");
    if (minimum && isOfClass(*minimum, QVDMOptionClass::number)) {
      // The minimum also replaces a candidate that was not a number to begin with. With
      // {"min":5,"max":10}, "x" becomes 0 and then 5, 12 becomes 10, and 7 stays 7.
      if (!wellTyped || !isOfClass(result, QVDMOptionClass::number) || compareNumbers(result, *minimum) < 0) {
        result = *minimum;
      }
    }
    // Only a numeric result is clamped to the maximum; a non-numeric max is ignored.
    if (maximum && isOfClass(*maximum, QVDMOptionClass::number) &&
        isOfClass(result, QVDMOptionClass::number) && compareNumbers(result, *maximum) > 0) {
      result = *maximum;
    }
  }
  return result;
}

QVDMOptionValue::Pointer QVDMOptionValue::valueWithObject(const nlohmann::json& object, QVDMOptionType type,
                                                          const nlohmann::json& options,
                                                          const std::string& uid) {
  // The options are stored as a fresh copy through optionsOf; explicit null options become none.
  return valueWithConverted(valueWithDefault(object, options, type), type, optionsOf(options), uid);
}

QVDMOptionValue::Pointer QVDMOptionValue::valueWithConverted(const nlohmann::json& converted,
                                                             QVDMOptionType type, Options options,
                                                             const std::string& uid, Text text) {
  switch (type) {
    case QVDMOptionType::string:
      // A text supplied by the caller wins. Otherwise a string is copied, and any non-string
      // leaves the text null.
      if (!text && converted.is_string())
        text = std::make_shared<const std::string>(converted.get_ref<const std::string&>());
      return initWithText(std::move(text), uid, std::move(options));
    case QVDMOptionType::boolean:
      // A value that cannot be read as a flag becomes false.
      return makeBool(platform::json::boolValue(converted).value_or(false), uid, std::move(options));
    case QVDMOptionType::number:
      return makeNumber(converted, uid, std::move(options));
    case QVDMOptionType::date: {
      std::optional<platform::Date> date;
      // The string produced by valueWithDefault is parsed again here; null gives no date.
      if (converted.is_string()) date = dateFromString(converted.get<std::string>());
      return makeDate(date, uid, std::move(options));
    }
    // An invalid type yields a null Pointer.
    default:
      return nullptr;
  }
}

QVDMOptionValue::Pointer QVDMOptionValue::valueWithText(std::shared_ptr<const std::string> text,
                                                        QVDMOptionType type, const nlohmann::json& options,
                                                        const std::string& uid) {
  // What valueWithDefault gives a string option without choices or sound settings: the text as it is.
  const bool keptAsItIs = text && type == QVDMOptionType::string && !options.is_array() &&
                          !(options.is_object() && isSoundSettings(options));
  if (keptAsItIs) return initWithText(std::move(text), uid, optionsOf(options));
  // A null text goes this way and comes out as the type default: "" for a plain string, or the
  // first choice when there is a list.
  return valueWithObject(text ? nlohmann::json(*text) : nlohmann::json(nullptr), type, options, uid);
}

namespace {

// A share of the definition's own text that equals the converted value: its default, or one of its
// choices, or for a sound option the default sound as the sound choices hold it.
std::shared_ptr<const std::string> definitionText(const std::shared_ptr<const nlohmann::json>& definition,
                                                  const nlohmann::json* given, const nlohmann::json* options,
                                                  const nlohmann::json& converted) {
  // A non-string value has nothing to share, and valueWithConverted then makes no text either.
  if (!converted.is_string()) return nullptr;
  const std::string& text = converted.get_ref<const std::string&>();
  if (options && options->is_object() && isSoundSettings(*options)) {
    auto sound = sharedDefaultSound();
    // A sound option shares the name from the sound choices list, but only when the value is that
    // default sound.
    return sound && *sound == text ? sound : nullptr;
  }
  auto shareOf = [&](const nlohmann::json* candidate) -> std::shared_ptr<const std::string> {
    if (!candidate || !candidate->is_string() || candidate->get_ref<const std::string&>() != text)
      return nullptr;
    // Aliases the definition, so the text stays alive as long as any share of the definition does.
    return {definition, &candidate->get_ref<const std::string&>()};
  };
  // The default is checked first, then the choices in their order; the first equal text is the one
  // shared.
  if (auto shared = shareOf(given)) return shared;
  if (options && options->is_array()) {
    for (const auto& choice : *options) {
      if (auto shared = shareOf(choice.is_object() ? QVJsonMember(choice, "name") : &choice)) return shared;
    }
  }
  return nullptr;
}

}  // namespace

QVDMOptionValue::Pointer QVDMOptionValue::newValueWithObject(const nlohmann::json& object,
                                                             QVDMOptionType type,
                                                             const nlohmann::json& options,
                                                             const std::string& uid) {
  auto value = valueWithObject(object, type, options, uid);
  // For a secure option, initWithText dropped the text and marked it pending. Clearing that means
  // the new value starts with no text and never reads the keychain.
  if (value) value->forgetKeychain();
  return value;
}

QVDMOptionValue::Pointer QVDMOptionValue::newValueWithDefinition(
    const std::shared_ptr<const nlohmann::json>& definition, QVDMOptionType type, const std::string& uid) {
  static const nlohmann::json kNone;
  // The definition's "default" and "options" members feed valueWithDefault; a null definition
  // behaves like one with neither.
  const nlohmann::json* given = definition ? QVJsonMember(*definition, "default") : nullptr;
  const nlohmann::json* options = definition ? QVJsonMember(*definition, "options") : nullptr;
  // Options given as an explicit null are treated as absent.
  if (options && options->is_null()) options = nullptr;
  const nlohmann::json converted = valueWithDefault(given ? *given : kNone, options ? *options : kNone, type);
  // The options point into the definition through the aliasing constructor instead of being
  // copied.
  auto value = valueWithConverted(converted, type, options ? Options(definition, options) : nullptr, uid,
                                  definitionText(definition, given, options, converted));
  if (value) value->forgetKeychain();
  return value;
}

void QVDMOptionValue::forgetKeychain() {
  auto state = state_.lock();
  state->pendingSecureUid.reset();
  // Resets the record of what the keychain holds, so a later failed write has nothing to restore.
  state->kept = {};
}

void QVDMOptionValue::initWithUID(const std::string& uid, Options options) {
  state_.lock()->uid = uid;
  // This has to run before the secure check in initWithText, because setSharedOptions is what sets
  // isSecure for string options.
  setSharedOptions(std::move(options));
}

QVDMOptionValue::Text QVDMOptionValue::textOf(const std::optional<std::string>& string) {
  // nullopt gives a null Text; an empty string gives a shared empty text, which is not the same
  // thing.
  return string ? std::make_shared<const std::string>(*string) : nullptr;
}

QVDMOptionValue::Options QVDMOptionValue::optionsOf(const nlohmann::json& options) {
  // Null options are kept as nullptr, so options() returns null.
  return options.is_null() ? nullptr : std::make_shared<const nlohmann::json>(options);
}

QVDMOptionValue::Pointer QVDMOptionValue::initWithString(std::optional<std::string> string,
                                                         const std::string& uid,
                                                         const nlohmann::json& options) {
  return initWithText(textOf(string), uid, optionsOf(options));
}

QVDMOptionValue::Pointer QVDMOptionValue::initWithText(Text text, const std::string& uid, Options options) {
  auto value = std::make_shared<QVDMOptionValue>(QVDMOptionType::string);
  value->initWithUID(uid, std::move(options));
  {
    auto state = value->state_.lock();
    // A secure value with a uid keeps no text in memory. It is marked to read the item under uid
    // on demand, and kept records that this item is what the keychain holds. Without a uid the
    // text stays in memory.
    if (state->isSecure && !uid.empty()) {
      state->pendingSecureUid = uid;
      state->kept = {nullptr, uid};
      text.reset();
    }
    state->stringValue = std::move(text);
  }
  return value;
}

QVDMOptionValue::Pointer QVDMOptionValue::initWithBool(bool flag, const std::string& uid,
                                                       const nlohmann::json& options) {
  return makeBool(flag, uid, optionsOf(options));
}

QVDMOptionValue::Pointer QVDMOptionValue::initWithNumber(const nlohmann::json& number, const std::string& uid,
                                                         const nlohmann::json& options) {
  return makeNumber(number, uid, optionsOf(options));
}

QVDMOptionValue::Pointer QVDMOptionValue::initWithDate(std::optional<platform::Date> date,
                                                       const std::string& uid,
                                                       const nlohmann::json& options) {
  return makeDate(date, uid, optionsOf(options));
}

QVDMOptionValue::Pointer QVDMOptionValue::makeBool(bool flag, const std::string& uid, Options options) {
  auto value = std::make_shared<QVDMOptionValue>(QVDMOptionType::boolean);
  value->initWithUID(uid, std::move(options));
  value->state_.lock()->boolValue = flag;
  return value;
}

QVDMOptionValue::Pointer QVDMOptionValue::makeNumber(const nlohmann::json& number, const std::string& uid,
                                                     Options options) {
  auto value = std::make_shared<QVDMOptionValue>(QVDMOptionType::number);
  value->initWithUID(uid, std::move(options));
  value->state_.lock()->numberValue = normalisedNumber(number);
  return value;
}

QVDMOptionValue::Pointer QVDMOptionValue::makeDate(std::optional<platform::Date> date, const std::string& uid,
                                                   Options options) {
  auto value = std::make_shared<QVDMOptionValue>(QVDMOptionType::date);
  value->initWithUID(uid, std::move(options));
  value->state_.lock()->dateValue = date;
  return value;
}

QVDMOptionValue::Pointer QVDMOptionValue::copy() const {
  // The copy has no uid, no write or read of its own yet: only the value and its settings go over.
  State copied;
  {
    auto state = state_.lock();
    copied.options = state->options;
    copied.boolValue = state->boolValue;
    copied.stringValue = state->stringValue;
    copied.pendingSecureUid = state->pendingSecureUid;
    // The copy treats what the source holds as what its keychain holds, so a failed write on the
    // copy restores the source's text or pending item.
    copied.kept = {state->stringValue, state->pendingSecureUid};
    copied.numberValue = state->numberValue;
    copied.dateValue = state->dateValue;
    copied.isSecure = state->isSecure;
  }
  auto value = std::make_shared<QVDMOptionValue>(type_);
  // Members not copied above keep State's defaults.
  value->state_.set(std::move(copied));
  return value;
}

bool QVDMOptionValue::boolValue() const { return state_.lock()->boolValue; }

bool QVDMOptionValue::isSecure() const { return state_.lock()->isSecure; }

nlohmann::json QVDMOptionValue::options() const {
  auto state = state_.lock();
  return state->options ? *state->options : nlohmann::json(nullptr);
}

std::string QVDMOptionValue::uid() const { return state_.lock()->uid; }

std::optional<std::string> QVDMOptionValue::stringValue() const {
  // Starts a read if one is pending but does not wait for it, so a pending secure text reads as
  // nullopt unless the read ran inline (no main queue).
  loadSecureText();
  Text text = state_.lock()->stringValue;
  if (!text) return std::nullopt;
  return *text;
}

std::shared_ptr<const std::string> QVDMOptionValue::archivedStringValue() const {
  if (type_ != QVDMOptionType::string) return nullptr;
  auto state = state_.lock();
  // Secure text never reaches an archive, even when it is loaded in memory.
  return state->isSecure ? nullptr : state->stringValue;
}

nlohmann::json QVDMOptionValue::numberValue() const { return state_.lock()->numberValue; }

std::optional<platform::Date> QVDMOptionValue::dateValue() const { return state_.lock()->dateValue; }

void QVDMOptionValue::setOptions(const nlohmann::json& options) { setSharedOptions(optionsOf(options)); }

void QVDMOptionValue::setSharedOptions(Options options) {
  std::optional<bool> secure;
  // isSecure is recomputed only for string values whose options are an object; other options leave
  // it as it was.
  if (type_ == QVDMOptionType::string && options && options->is_object()) {
    // Read as Foundation reads a flag, so that "secure": "true" also keeps the text out of archives.
    const nlohmann::json* flag = QVJsonMember(*options, "secure");
    // A missing "secure" member means not secure.
    secure = flag ? platform::json::boolValue(*flag).value_or(false) : false;
    // Sound settings are replaced by the shared list of sound choices, so options() and any later
    // setObjectValue see a list of choices.
    if (isSoundSettings(*options)) options = sharedSoundsOptions();
  }
  auto state = state_.lock();
  if (secure) state->isSecure = *secure;
  state->options = std::move(options);
}

void QVDMOptionValue::setUid(const std::string& uid) { state_.lock()->uid = uid; }

// Either returns true or throws; it never returns false.
bool QVDMOptionValue::forceType(QVDMOptionType type) const {
  if (type == type_) return true;
  throw OptionTypeException(fmt::format(
      "You're attempting to set the value for a different type. Expected type: {}, received type: {}",
      static_cast<std::int64_t>(type_), static_cast<std::int64_t>(type)));
}

void QVDMOptionValue::setStringValue(std::optional<std::string> string, SecureStoreCompletion completion) {
  setText(textOf(string), std::move(completion));
}

void QVDMOptionValue::setText(Text string, SecureStoreCompletion completion) {
  forceType(QVDMOptionType::string);
  bool secure;
  std::string uid;
  std::uint64_t generation;
  {
    auto state = state_.lock();
    // The text is set and the pending read dropped before the keychain write, so an outstanding
    // read finds nothing pending and discards its older result.
    state->stringValue = string;
    state->pendingSecureUid.reset();
    // The generation of this set. A failed write restores the old text only if the generation is
    // still this one when the write completes.
    generation = ++state->textGeneration;
    secure = state->isSecure;
    uid = state->uid;
  }
  // A run waiting for the keychain's text takes this one.
  state_.notifyAll();
  if (!secure) {
    // A non-secure value calls the completion at once, on the caller's thread, with a default
    // result.
    if (completion) completion({});
    return;
  }
  storeSecureString(string, uid, generation, std::move(completion));
}

void QVDMOptionValue::setStringValue(const nlohmann::json& string) { setStringValue(QVJsonString(&string)); }

std::string QVDMOptionValue::SecureStoreResult::reason() const {
  // A text that was kept has no reason; otherwise the reason is the secret store's description of
  // the status.
  return kept() ? std::string() : platform::SecretStore::statusDescription(status);
}

void QVDMOptionValue::storeSecureString(const Text& string, const std::string& uid, std::uint64_t generation,
                                        SecureStoreCompletion completion) {
  // With no uid the keychain is left untouched and the text exists only in memory.
  if (uid.empty()) {
    platform::log("NOT SETTING SECURE BECAUSE WE'RE MISSING THE UID!!");
    if (completion) completion({});
    return;
  }
  // Held weakly so the value can be destroyed before the queue runs; the write and the completion
  // still happen.
  std::weak_ptr<QVDMOptionValue> weak = weak_from_this();
  offMainThread([weak, string, uid, generation, completion = std::move(completion)] {
    auto keychain = ZKKeychain::sharedHelper();
    std::int32_t status;
    // A null or empty text deletes the item instead of writing it.
    if (string && !string->empty()) {
      status = keychain->writeSecureValue(*string, uid);
    } else {
      // Removing an item that is not there leaves the keychain as wanted.
      status = keychain->writeSecureValue(std::nullopt, uid);
      if (status == platform::errSecItemNotFound) status = platform::errSecSuccess;
    }
    if (auto self = weak.lock()) {
      auto state = self->state_.lock();
      if (status == platform::errSecSuccess) {
        // On success, kept records what the keychain now holds: the text, or null after a
        // deletion.
        state->kept = {string && !string->empty() ? string : nullptr, std::nullopt};
      } else if (state->textGeneration == generation) {
        // Not kept: the value holds what the keychain holds, unless it was set again meanwhile.
        state->stringValue = state->kept.text;
        state->pendingSecureUid = state->kept.pendingUid;
      }
    }
    // The completion receives the raw status, on the main queue or inline when there is none.
    if (completion) onMainThread([completion, status] { completion({status}); });
  });
}

void QVDMOptionValue::takeStringValueFrom(const QVDMOptionValue& other) {
  forceType(QVDMOptionType::string);
  // Taking from itself does nothing.
  if (&other == this) return;
  Text text;
  std::optional<std::string> pending;
  bool otherSecure;
  std::string otherUid;
  {
    // The two states are locked one after the other, never both at once.
    auto theirs = other.state_.lock();
    text = theirs->stringValue;
    pending = theirs->pendingSecureUid;
    otherSecure = theirs->isSecure;
    otherUid = theirs->uid;
  }
  bool secure;
  bool sameItem;
  {
    auto state = state_.lock();
    secure = state->isSecure;
    // Both values are secure under the same non-empty uid, so the keychain already holds this text
    // and no write is needed.
    sameItem = secure && otherSecure && !state->uid.empty() && state->uid == otherUid;
    if (sameItem || pending) {
      // With a pending source this value waits on the other value's item, and its text stays null
      // until that item is read.
      state->stringValue = pending ? nullptr : text;
      state->pendingSecureUid = pending;
      ++state->textGeneration;
      // kept changes only in the same-item case, where it really matches the keychain.
      if (sameItem) state->kept = {state->stringValue, state->pendingSecureUid};
    }
  }
  // Plain text goes through setText, which also writes the keychain if this value is secure.
  if (!pending && !sameItem) {
    setText(text, {});
  } else if (pending && !sameItem) {
    // The text is in another item, or not kept in the keychain at all now: read it, and keep it
    // under this value's uid where it is secure.
    if (secure) {
      // A secure value reads the source item and writes the result under its own uid. A non-secure
      // one only loads the text into memory.
      keepSecureText();
    } else {
      loadSecureText();
    }
  }
}

void QVDMOptionValue::keepSecureText() {
  // Called on any thread, the main one included (a duplicate made from a menu): the keychain is asked
  // on the secret store's queue below, where ZKKeychain checks that it is off the main thread.
  std::optional<std::string> source;
  Text text;
  std::string uid;
  std::uint64_t generation;
  {
    auto state = state_.lock();
    // Only secure string values use the keychain; for any other value this does nothing.
    if (!state->isSecure || type_ != QVDMOptionType::string) return;
    source = state->pendingSecureUid;
    text = state->stringValue;
    uid = state->uid;
    generation = state->textGeneration;
  }
  // The text is already in memory, so it is written directly.
  if (!source) {
    storeSecureString(text, uid, generation, {});
    return;
  }
  if (uid.empty()) {
    platform::log("NOT SETTING SECURE BECAUSE WE'RE MISSING THE UID!!");
    return;
  }
  std::weak_ptr<const QVDMOptionValue> weak = weak_from_this();
  offMainThread([weak, from = *source, uid] {
    auto keychain = ZKKeychain::sharedHelper();
    std::int32_t status = 0;
    auto read = keychain->secureValueForKey(from, &status);
    // wasLoad is false, so this read neither clears secureReadRunning nor starts another read.
    if (auto self = weak.lock()) self->finishSecureRead(from, read, status, false);
    // The write happens even if the value is gone, and its status is ignored. An empty read skips
    // it, so any old item under uid is left as it was.
    if (read && !read->empty()) keychain->writeSecureValue(*read, uid);
  });
}

bool QVDMOptionValue::isSecureTextPending() const { return state_.lock()->pendingSecureUid.has_value(); }

std::int32_t QVDMOptionValue::secureReadStatus() const { return state_.lock()->secureReadStatus; }

void QVDMOptionValue::loadSecureText(std::function<void()> completion) const {
  std::string uid;
  {
    auto state = state_.lock();
    // Only one load runs at a time. Later callers queue their completion here and return, and
    // finishSecureRead runs the queue.
    if (state->pendingSecureUid) {
      if (completion) state->secureReadWaiters.push_back(std::move(completion));
      if (state->secureReadRunning) return;
      state->secureReadRunning = true;
      uid = *state->pendingSecureUid;
    }
  }
  // Nothing is pending, so the completion runs at once on this thread.
  if (uid.empty()) {
    if (completion) completion();
    return;
  }
  std::weak_ptr<const QVDMOptionValue> weak = weak_from_this();
  offMainThread([weak, uid] {
    auto self = weak.lock();
    // If the value was destroyed, the read is skipped and its queued completions never run.
    if (!self) return;
    std::int32_t status = 0;
    auto text = ZKKeychain::sharedHelper()->secureValueForKey(uid, &status);
    self->finishSecureRead(uid, std::move(text), status, true);
  });
}

void QVDMOptionValue::finishSecureRead(const std::string& uid, std::optional<std::string> text,
                                       std::int32_t status, bool wasLoad) const {
  std::vector<std::function<void()>> waiters;
  bool readAgain = false;
  {
    auto state = state_.lock();
    if (wasLoad) state->secureReadRunning = false;
    // A text set meanwhile wins over the keychain's older one.
    if (state->pendingSecureUid && *state->pendingSecureUid == uid) {
      state->stringValue = textOf(text);
      state->pendingSecureUid.reset();
      // kept is updated only when it named this item, so it keeps tracking the keychain.
      if (state->kept.pendingUid == uid) state->kept = {state->stringValue, std::nullopt};
      // A missing item counts as a successful read of no text.
      state->secureReadStatus = status == platform::errSecItemNotFound ? platform::errSecSuccess : status;
    }
    // Still to be read from elsewhere (the text was taken from another value meanwhile).
    readAgain = wasLoad && state->pendingSecureUid.has_value();
    // Waiters are released only once nothing is pending; otherwise they wait for the next read.
    if (!state->pendingSecureUid) waiters.swap(state->secureReadWaiters);
  }
  // Wakes waitForSecureText, whose predicate holds once nothing is pending.
  state_.notifyAll();
  if (status != platform::errSecSuccess && status != platform::errSecItemNotFound) {
    platform::log("Could not read the secure value {}: {}", platform::files::visibleText(uid),
                  platform::SecretStore::statusDescription(status));
  }
  if (readAgain) loadSecureText();
  if (!waiters.empty()) {
    onMainThread([waiters = std::move(waiters)] {
      for (const auto& waiter : waiters) waiter();
    });
  }
}

bool QVDMOptionValue::waitForSecureText(const std::function<bool()>& shouldStop) const {
  loadSecureText();
  // The main thread never blocks: it only reports whether the text is in memory now.
  if (platform::MainQueue::isMainThread()) return !isSecureTextPending();
  for (;;) {
    // Waits in 100 ms slices so that shouldStop is polled; the result is false only when a stop is
    // requested.
    const bool read = state_.lock().waitFor(std::chrono::milliseconds(100),
                                            [](const State& state) { return !state.pendingSecureUid; });
    if (read) return true;
    if (shouldStop && shouldStop()) return false;
  }
}

void QVDMOptionValue::setBoolValue(bool flag) {
  forceType(QVDMOptionType::boolean);
  state_.lock()->boolValue = flag;
}

void QVDMOptionValue::setNumberValue(const nlohmann::json& number) {
  forceType(QVDMOptionType::number);
  // Booleans become 0 and 1 and non-numbers become null, the same as at creation.
  state_.lock()->numberValue = normalisedNumber(number);
}

void QVDMOptionValue::setDateValue(std::optional<platform::Date> date) {
  forceType(QVDMOptionType::date);
  state_.lock()->dateValue = date;
}

void QVDMOptionValue::setObjectValue(const nlohmann::json& object, QVDMOptionType type) {
  static const nlohmann::json kNone;
  const Options options = state_.lock()->options;
  // Uses the value's current options, so a sound option is checked against the sound choices list.
  nlohmann::json converted = valueWithDefault(object, options ? *options : kNone, type);
  switch (type) {
    // Each setter calls forceType, so a type other than the value's own throws OptionTypeException
    // after conversion.
    case QVDMOptionType::string:
      // For a secure value this writes the keychain, with no completion.
      setStringValue(converted);
      break;
    case QVDMOptionType::boolean:
      setBoolValue(platform::json::boolValue(converted).value_or(false));
      break;
    case QVDMOptionType::number:
      setNumberValue(converted);
      break;
    case QVDMOptionType::date: {
      std::optional<platform::Date> date;
      if (converted.is_string()) date = dateFromString(converted.get<std::string>());
      setDateValue(date);
      break;
    }
    case QVDMOptionType::invalid:
      platform::log("Unsupported type");
      break;
    default:
      break;
  }
}

void QVDMOptionValue::setObjectValue(const nlohmann::json& object) { setObjectValue(object, type_); }

nlohmann::json QVDMOptionValue::jsonValueWithIncludeSecure(bool includeSecure) const {
  // Starts a read but does not wait, so a pending secure text comes out null unless the read ran
  // inline.
  if (includeSecure) loadSecureText();
  auto state = state_.lock();
  switch (type_) {
    case QVDMOptionType::string:
      // A secure text is left out unless includeSecure is set.
      if (!state->stringValue || (state->isSecure && !includeSecure)) return nullptr;
      return *state->stringValue;
    case QVDMOptionType::boolean:
      return state->boolValue;
    case QVDMOptionType::number:
      return state->numberValue;
    case QVDMOptionType::date:
      if (!state->dateValue) return nullptr;
      return stringFromDate(*state->dateValue);
    default:
      return nullptr;
  }
}

bool QVDMOptionValue::isEmpty() const {
  loadSecureText();
  auto state = state_.lock();
  switch (type_) {
    case QVDMOptionType::string:
      // A pending secure text counts as present even though its text is null.
      if (state->pendingSecureUid) return false;
      return !state->stringValue || state->stringValue->empty();
    case QVDMOptionType::boolean:
      return false;
    case QVDMOptionType::number:
      // A number is empty only when it is null, for example after a non-number was set.
      return state->numberValue.is_null();
    case QVDMOptionType::date:
      return !state->dateValue;
    case QVDMOptionType::invalid:
      return true;
    default:
      return false;
  }
}

std::uint64_t QVDMOptionValue::heldBytes() const {
  auto state = state_.lock();
  // An estimate built from kQVAllocationBytes, not a measurement. A string value counts a shared
  // string object, but not the characters of its text.
  const std::uint64_t uid = QVTextBytes(state->uid.size());
  std::uint64_t bytes = QVSharedObjectBytes<QVDMOptionValue>() + uid;
  if (type_ == QVDMOptionType::string) bytes += QVSharedObjectBytes<std::string>();
  if (state->isSecure) bytes += 2 * uid;
  return bytes;
}

std::string QVDMOptionValue::description() const {
  nlohmann::json value = jsonValue();
  nlohmann::json options = this->options();
  return fmt::format("<QVDMOptionValue: {}: type={}, value={}, options={}>", static_cast<const void*>(this),
                     static_cast<std::int64_t>(type_), QVJsonDescription(&value),
                     QVJsonDescription(&options));
}
