/*
 * Decodes keyed archives into ArchiveObject values under one memory bound for the whole read. The
 * constructor parses the property list, checks its outer keys, sizes the per-object tables and
 * pushes a frame for "$top". Each decode call looks its key up in the innermost frame and resolves
 * the UID through decodeUID, which guards against cycles and excess depth with Scope, caches
 * shared values, and hands class records to decodeEntry. decodeEntry tries each name of the class
 * chain against the built-in decoders, then the registry; a registered factory runs with its own
 * frame pushed, so its keyed calls read that object's values. Every value built and every copy
 * handed out is charged against budget_ through charge.
 */
#include "platform/KeyedUnarchiver.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace platform {

namespace {

// The code attached to every failure that unarchiveTopLevelObjectWithData reports instead of
// raising.
constexpr std::int64_t kCoderReadCorruptError = 4864;

// An integer entry as an archive object, which holds signed 64-bit integers: one past that range
// is held as a real, as archive objects made from JSON hold it.
ArchiveObject integerObject(const PropertyList& value) {
  if (const std::int64_t* number = value.asInteger()) return ArchiveObject(*number);
  // asInteger is empty only when the value does not fit a signed 64-bit integer, so the unsigned
  // reading is taken as a double: 2^63 becomes 9.223372036854775808e18, and large values lose
  // precision past 2^53.
  return ArchiveObject(static_cast<double>(*value.asUnsignedInteger()));
}
// What the decoder counts for the values it builds, as the property-list readers count theirs: each
// value its own place, a dictionary entry its tree node and key. A string's or data's bytes are the
// property list's, shared, not copied: the decoder takes nothing more for them.
constexpr std::uint64_t kValueCost = KeyedUnarchiver::kDecodedValueBytes;
constexpr std::uint64_t kEntryCost = KeyedUnarchiver::kDecodedEntryBytes;
// Zero for a text that fits the string's in-place buffer; otherwise its length plus the
// terminator. If that buffer holds 15 bytes, a 20-byte key costs 21.
std::uint64_t textCost(std::size_t length) { return KeyedUnarchiver::decodedKeyBytes(length); }
// A string or data entry as an object sharing the list's text or bytes.
ArchiveObject sharedObject(const PropertyList& value) {
  // An empty result means the entry is not a string, so it is taken as data.
  if (auto text = value.sharedString()) return ArchiveObject(std::move(text));
  return ArchiveObject(value.sharedData());
}

// What a copy of a value as JSON takes: its places as decoding counts them, and its texts copied.
std::uint64_t copiedJsonBytes(const ArchiveObject& value) {
  // The value's own place is counted at every level, including containers. An array of two short
  // strings that fit in place costs three value places.
  std::uint64_t bytes = kValueCost;
  if (const auto* text = value.asString()) {
    bytes += KeyedUnarchiver::copiedTextBytes(text->size());
  } else if (const auto* array = value.asArray()) {
    for (const auto& item : *array) bytes += copiedJsonBytes(item);
  } else if (const auto* dictionary = value.asDictionary()) {
    for (const auto& [key, item] : *dictionary)
      bytes += kEntryCost + textCost(key.size()) + copiedJsonBytes(item);
  }
  return bytes;
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

bool isOneOf(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ClassRegistry

ClassRegistry& ClassRegistry::shared() {
  // A function-local static, initialised once even when first reached from several threads.
  static ClassRegistry registry;
  return registry;
}

void ClassRegistry::registerClass(const std::string& name, Factory factory) {
  std::lock_guard lock(mutex_);
  // Registering a name again replaces its earlier factory.
  factories_.insert_or_assign(name, std::move(factory));
}

ClassRegistry::Factory ClassRegistry::factoryForClass(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = factories_.find(name);
  // The factory is returned as a copy, so the caller can run it after the lock is released. The
  // transparent comparator lets a string_view be looked up without building a string.
  return it == factories_.end() ? Factory() : it->second;
}

// ---------------------------------------------------------------------------------------------
// KeyedUnarchiver

// Marks an archive entry as being decoded and the decoder one level deeper, undoing both on the
// way out, also when a decoder below raises and a caller above carries on.
class KeyedUnarchiver::Scope {
 public:
  Scope(KeyedUnarchiver& owner, std::uint64_t uid) : owner_(owner), uid_(uid) {
    // Reaching an entry that is still being decoded further up the stack means its references form
    // a cycle.
    if (owner_.decoding_[uid_]) throw DecodingError("The archive's objects refer to themselves");
    owner_.decoding_[uid_] = true;
    if (++owner_.depth_ > kMaxDepth) {
      // The destructor does not run when the constructor throws, so both marks are undone here by
      // hand.
      owner_.decoding_[uid_] = false;
      --owner_.depth_;
      throw DecodingError("The archive's objects nest too deeply");
    }
  }
  ~Scope() {
    owner_.decoding_[uid_] = false;
    --owner_.depth_;
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  KeyedUnarchiver& owner_;
  std::uint64_t uid_;
};

KeyedUnarchiver::KeyedUnarchiver(const Data& data, const ClassRegistry& registry,
                                 std::uint64_t maximumBuiltBytes)
    : registry_(registry) {
  // One bound for the whole read: the property list, which lives while its values are decoded, takes
  // its part first.
  limit_ = std::min(PropertyList::maximumBuiltBytesForSize(data.size()), maximumBuiltBytes);
  Error error;
  std::uint64_t listBytes = 0;
  PropertyList::ReadOptions options;
  options.maximumBuiltBytes = limit_;
  options.builtBytes = &listBytes;
  auto archive = PropertyList::read(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                                    options, &error);
  if (!archive) throw DecodingError(error.description);
  archive_ = std::move(*archive);
  // What the parsed list took is removed first, so the tables and decoded values share what
  // remains.
  budget_ = limit_ - listBytes;
  const PropertyList* archiver = archive_.find("$archiver");
  const PropertyList* objects = archive_.find("$objects");
  const PropertyList* top = archive_.find("$top");
  // The root must be a dictionary whose "$archiver" is exactly "NSKeyedArchiver"; anything else is
  // refused before "$objects" is used.
  if (!archive_.asDictionary() || !archiver || !archiver->asString() ||
      *archiver->asString() != "NSKeyedArchiver") {
    throw DecodingError("The data is not a keyed archive");
  }
  if (!objects || !objects->asArray() || !top || !top->asDictionary()) {
    throw DecodingError("The keyed archive has no object table");
  }
  objects_ = objects->asArray();
  // A cached value and a flag for each object.
  static_assert(sizeof(std::optional<Cached>) + sizeof(bool) <= kTableBytesPerObject);
  // The tables are charged before they are resized, so an oversized object count fails before the
  // allocation is made.
  charge(objects_->size() * kTableBytesPerObject);
  cache_.resize(objects_->size());
  decoding_.resize(objects_->size(), false);
  // The first frame is "$top" with an empty class chain. Keyed calls made outside a factory
  // therefore read the top-level keys.
  frames_.push_back(Frame{top->asDictionary(), {}, 0});
}

ArchiveObject KeyedUnarchiver::unarchiveObjectWithData(const Data& data, const ClassRegistry& registry,
                                                       std::uint64_t maximumBuiltBytes) {
  KeyedUnarchiver unarchiver(data, registry, maximumBuiltBytes);
  // A missing root raises here instead of decoding to nil, as decodeObjectForKey would return for
  // an absent key.
  if (!unarchiver.containsValueForKey("root")) throw DecodingError("The keyed archive has no root object");
  return unarchiver.decodeObjectForKey("root");
}

ArchiveObject KeyedUnarchiver::unarchiveTopLevelObjectWithData(const Data& data, Error* error,
                                                               const ClassRegistry& registry,
                                                               std::uint64_t maximumBuiltBytes) {
  try {
    return unarchiveObjectWithData(data, registry, maximumBuiltBytes);
  } catch (const std::exception& e) {
    // Any std::exception, including DecodingLimitError, becomes an error with the read-corrupt
    // code; the caller gets nil.
    fail(error, Error::make(kCocoaErrorDomain, kCoderReadCorruptError, e.what()));
    return ArchiveObject();
  }
}

void KeyedUnarchiver::throwWrongType(std::string_view key, std::string_view expected) const {
  throw DecodingError("The value for key " + inQuotes(key) + " is not " + std::string(expected));
}

const PropertyList* KeyedUnarchiver::valueForKey(std::string_view key) const {
  // Lookups use only the innermost frame: the object a factory is decoding, or "$top".
  const auto& values = *frames_.back().values;
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const { return valueForKey(key) != nullptr; }

const std::vector<std::string>& KeyedUnarchiver::classesOfCurrentObject() const {
  return frames_.back().classes;
}

void KeyedUnarchiver::charge(std::uint64_t cost) {
  // The check comes before the subtraction, so the unsigned budget never wraps below zero.
  if (cost > budget_) {
    throw DecodingLimitError("The keyed archive's values would expand beyond " + std::to_string(limit_) +
                             " bytes in memory");
  }
  budget_ -= cost;
}

ArchiveObject KeyedUnarchiver::decodeUID(std::uint64_t uid, std::uint64_t* cost) {
  if (uid >= objects_->size()) throw DecodingError("The keyed archive refers to a missing object");
  // A repeat reference charges its cached cost again: 1 for an object of a registered class, or a
  // value place for a string, data or scalar.
  if (cache_[uid]) {
    // A further reference shares the value: an object of our classes takes a byte, a text or data (the
    // property list's) and a scalar their place.
    charge(cache_[uid]->cost);
    *cost = cache_[uid]->cost;
    return cache_[uid]->object;
  }
  ArchiveObject object;
  {
    Scope scope(*this, uid);
    // The members were counted as they were decoded; what the object adds of its own is counted here.
    const std::uint64_t before = limit_ - budget_;
    object = decodeEntry(uid, cost);
    const std::uint64_t members = limit_ - budget_ - before;
    charge(*cost > members ? *cost - members : 0);
  }
  // Arrays and dictionaries are built anew at every reference, each copy counted, and kept by the
  // caller alone: the decoder holds no copy of its own that it did not count.
  const auto kind = object.kind();
  // Arrays and dictionaries are never cached, so each reference rebuilds them and charges them
  // again.
  if (kind == ArchiveObject::Kind::Array || kind == ArchiveObject::Kind::Dictionary) return object;
  // A class object is shared through its pointer, so a repeat reference costs one byte instead of
  // the object's full cost.
  cache_[uid] = Cached{object, kind == ArchiveObject::Kind::Object ? 1 : *cost};
  return object;
}

ArchiveObject KeyedUnarchiver::decodeEntry(std::uint64_t uid, std::uint64_t* cost) {
  const PropertyList& entry = (*objects_)[uid];
  *cost = kValueCost;
  switch (entry.type()) {
    case PropertyList::Type::String:
      // "$null" means nil only at index 0; the same text at any other index decodes as an ordinary
      // string.
      if (uid == 0 && *entry.asString() == "$null") return ArchiveObject();
      return sharedObject(entry);
    case PropertyList::Type::Integer:
      return integerObject(entry);
    case PropertyList::Type::Real:
      return ArchiveObject(*entry.asReal());
    case PropertyList::Type::Boolean:
      return ArchiveObject(*entry.asBoolean());
    case PropertyList::Type::Data:
      return sharedObject(entry);
    case PropertyList::Type::Date:
      return ArchiveObject(*entry.asDate());
    case PropertyList::Type::Dictionary:
      break;
    default:
      throw DecodingError("The keyed archive holds an object of no known form");
  }
  const PropertyList::Dictionary& values = *entry.asDictionary();
  const PropertyList* classRef = entry.find("$class");
  // The class reference must be a UID inside "$objects" before the record is indexed.
  if (!classRef || !classRef->asUID() || classRef->asUID()->value >= objects_->size()) {
    throw DecodingError("An archived object has no class");
  }
  const PropertyList& record = (*objects_)[classRef->asUID()->value];
  const PropertyList* className = record.find("$classname");
  if (!className || !className->asString()) throw DecodingError("An archived class record has no name");
  std::vector<std::string> chain{*className->asString()};
  if (const PropertyList* classes = record.find("$classes")) {
    if (!classes->asArray()) throw DecodingError("An archived class record is damaged");
    for (const auto& name : *classes->asArray()) {
      if (!name.asString()) throw DecodingError("An archived class record is damaged");
      // The class name comes first, and only repeats of that first name are dropped from
      // "$classes". Other repeated names stay in the chain.
      if (*name.asString() != chain.front()) chain.push_back(*name.asString());
    }
  }
  // The names are tried in chain order, and for each name the built-in forms come before the
  // registry. With chain ["MyList", "NSArray"] and MyList unregistered, the entry decodes as a
  // plain array.
  for (const auto& name : chain) {
    bool handled = false;
    ArchiveObject object = decodeStandard(name, values, cost, &handled);
    if (handled) return object;
    if (auto factory = registry_.factoryForClass(name)) {
      // The pushed frame makes the factory's keyed and unkeyed calls read this object's values and
      // class chain. Pop removes it even when the factory throws.
      frames_.push_back(Frame{&values, chain, 0});
      struct Pop {
        std::vector<Frame>& frames;
        ~Pop() { frames.pop_back(); }
      } pop{frames_};
      std::shared_ptr<Coding> decoded = factory(*this);
      *cost = 1;
      return decoded ? ArchiveObject(decoded) : ArchiveObject();
    }
  }
  // Reached only when no name in the chain is built in or registered; the error names the chain's
  // first class.
  throw DecodingError("The keyed archive holds an object of the unknown class " + inQuotes(chain.front()));
}

ArchiveObject KeyedUnarchiver::decodeStandard(const std::string& name, const PropertyList::Dictionary& values,
                                              std::uint64_t* cost, bool* handled) {
  auto field = [&](const char* key) -> const PropertyList* {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  };
  // Every element must be a UID before any is decoded, so member can read asUID without checking.
  auto refs = [&](const char* key) -> const PropertyList::Array& {
    const PropertyList* list = field(key);
    if (!list || !list->asArray()) throw DecodingError("An archived " + name + " has no " + key);
    for (const auto& item : *list->asArray()) {
      if (!item.asUID())
        throw DecodingError("An archived " + name + " holds a value that is not a reference");
    }
    return *list->asArray();
  };
  // Members go through decodeUID, so the cycle, depth and bound checks apply. Each member's cost
  // is added to the container's, and nil members are refused.
  auto member = [&](const PropertyList& ref) {
    std::uint64_t memberCost = 0;
    ArchiveObject object = decodeUID(ref.asUID()->value, &memberCost);
    *cost += memberCost;
    if (object.isNil()) throw DecodingError("An archived " + name + " holds nil");
    return object;
  };
  *handled = true;
  if (isOneOf(name, {"NSArray", "NSMutableArray"})) {
    const auto& objects = refs("NS.objects");
    ArchiveObject::Array array;
    array.reserve(objects.size());
    for (const auto& ref : objects) array.push_back(member(ref));
    return ArchiveObject(std::move(array));
  }
  if (isOneOf(name, {"NSDictionary", "NSMutableDictionary"})) {
    const auto& keys = refs("NS.keys");
    const auto& objects = refs("NS.objects");
    // Keys and objects pair by index, so their counts must match.
    if (keys.size() != objects.size()) throw DecodingError("An archived dictionary has unpaired keys");
    ArchiveObject::Dictionary dictionary;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ArchiveObject key = member(keys[i]);
      if (!key.asString()) throw DecodingError("An archived dictionary has a key that is not a string");
      // The key is kept as an entry's text and node, not as the value it was decoded to: the text is
      // copied into each entry.
      *cost = *cost - kValueCost + kEntryCost + textCost(key.asString()->size());
      // A repeated key replaces the earlier value, but what the earlier value cost stays charged.
      dictionary.insert_or_assign(*key.asString(), member(objects[i]));
    }
    return ArchiveObject(std::move(dictionary));
  }
  if (isOneOf(name, {"NSString", "NSMutableString"})) {
    const PropertyList* text = field("NS.string");
    if (!text || !text->asString()) throw DecodingError("An archived string has no text");
    return sharedObject(*text);
  }
  if (isOneOf(name, {"NSData", "NSMutableData"})) {
    const PropertyList* bytes = field("NS.data");
    if (!bytes || !bytes->asData()) throw DecodingError("An archived data object has no bytes");
    return sharedObject(*bytes);
  }
  if (name == "NSDate") {
    const PropertyList* time = field("NS.time");
    // The time may be stored as a real or as an integer; both are seconds from the reference date.
    if (time && time->asReal())
      return ArchiveObject(Date::fromTimeIntervalSinceReferenceDate(*time->asReal()));
    if (time && time->asInteger()) {
      return ArchiveObject(Date::fromTimeIntervalSinceReferenceDate(static_cast<double>(*time->asInteger())));
    }
    throw DecodingError("An archived date has no time");
  }
  if (name == "NSUUID") {
    const PropertyList* bytes = field("NS.uuidbytes");
    // Exactly 16 bytes are required before copying, so the copy always fills the UUID.
    if (!bytes || !bytes->asData() || bytes->asData()->size() != 16) {
      throw DecodingError("An archived UUID does not hold 16 bytes");
    }
    UUIDBytes uuid;
    std::copy(bytes->asData()->begin(), bytes->asData()->end(), uuid.bytes.begin());
    return ArchiveObject(uuid);
  }
  // NSNull decodes to a Null value, which is distinct from nil.
  if (name == "NSNull") return ArchiveObject(Null{});
  if (name == Color::kClassName) {
    auto component = [&](const char* key) -> std::optional<double> {
      const PropertyList* value = field(key);
      // A missing component is returned as empty; a component that is present but not a number
      // raises.
      if (!value) return std::nullopt;
      if (value->asReal()) return *value->asReal();
      if (value->asInteger()) return static_cast<double>(*value->asInteger());
      throw DecodingError("An archived colour has a component that is not a number");
    };
    auto red = component("red"), green = component("green"), blue = component("blue");
    // Alpha defaults to 1 when it is absent.
    if (red && green && blue)
      return ArchiveObject(Color{*red, *green, *blue, component("alpha").value_or(1.0)});
    // The text form "r g b [a]" of device and calibrated RGB colours written elsewhere.
    if (const PropertyList* rgb = field("NSRGB"); rgb && rgb->asData()) {
      // Read without the C library's locale-dependent number functions.
      std::string text(rgb->asData()->begin(), rgb->asData()->end());
      // Alpha keeps its default of 1 when the text has only three numbers.
      double parts[4] = {0, 0, 0, 1};
      const char* p = text.data();
      const char* end = text.data() + text.size();
      int count = 0;
      for (; count < 4; ++count) {
        while (p < end && *p == ' ') ++p;
        auto [next, error] = std::from_chars(p, end, parts[count]);
        // Parsing stops at the first token that is not a number. For "0.5 0.25 1", count ends at 3
        // and alpha stays 1.
        if (error != std::errc()) break;
        p = next;
      }
      // Fewer than three numbers fall through to the error.
      if (count >= 3) return ArchiveObject(Color{parts[0], parts[1], parts[2], parts[3]});
    }
    throw DecodingError("An archived colour has no RGB components");
  }
  *handled = false;
  return ArchiveObject();
}

ArchiveObject KeyedUnarchiver::decodeObjectForKey(std::string_view key) {
  const PropertyList* value = valueForKey(key);
  // An absent key decodes to nil; a present key that is not a UID raises.
  if (!value) return ArchiveObject();
  if (!value->asUID()) throwWrongType(key, "an object reference");
  std::uint64_t cost = 0;
  // The cost is discarded, because decodeUID has already charged it.
  return decodeUID(value->asUID()->value, &cost);
}

ArchiveObject KeyedUnarchiver::decodeObject() {
  // The frame's counter advances on every call, even when the key is absent, so successive calls
  // read "$0", "$1", and so on.
  std::string key = "$" + std::to_string(frames_.back().unkeyed++);
  return decodeObjectForKey(key);
}

std::optional<std::string> KeyedUnarchiver::decodeStringForKey(std::string_view key) {
  ArchiveObject object = decodeObjectForKey(key);
  if (object.isNil()) return std::nullopt;
  if (!object.asString()) throwWrongType(key, "a string");
  // The decoded string is shared, so the copy handed back is charged here.
  return copiedText(*object.asString());
}

std::optional<Data> KeyedUnarchiver::decodeDataForKey(std::string_view key) {
  ArchiveObject object = decodeObjectForKey(key);
  if (object.isNil()) return std::nullopt;
  if (!object.asData()) throwWrongType(key, "data");
  // The data is shared with the property list, so the returned copy is charged at its size.
  charge(object.asData()->size());
  return *object.asData();
}

std::optional<Date> KeyedUnarchiver::decodeDateForKey(std::string_view key) {
  ArchiveObject object = decodeObjectForKey(key);
  if (object.isNil()) return std::nullopt;
  if (!object.asDate()) throwWrongType(key, "a date");
  return *object.asDate();
}

std::optional<Color> KeyedUnarchiver::decodeColorForKey(std::string_view key) {
  ArchiveObject object = decodeObjectForKey(key);
  if (object.isNil()) return std::nullopt;
  if (!object.asColor()) throwWrongType(key, "a colour");
  return *object.asColor();
}

std::optional<UUIDBytes> KeyedUnarchiver::decodeUUIDForKey(std::string_view key) {
  ArchiveObject object = decodeObjectForKey(key);
  if (object.isNil()) return std::nullopt;
  if (!object.asUUID()) throwWrongType(key, "a UUID");
  return *object.asUUID();
}

std::optional<ArchiveObject::Array> KeyedUnarchiver::decodeArrayForKey(std::string_view key) {
  ArchiveObject object = decodeObjectForKey(key);
  if (object.isNil()) return std::nullopt;
  if (!object.asArray()) throwWrongType(key, "an array");
  // The array was built for this reference and is not cached, so moving it out leaves no cached
  // value empty.
  return std::move(*object.asArray());
}

std::optional<ArchiveObject::Dictionary> KeyedUnarchiver::decodeDictionaryForKey(std::string_view key) {
  ArchiveObject object = decodeObjectForKey(key);
  if (object.isNil()) return std::nullopt;
  if (!object.asDictionary()) throwWrongType(key, "a dictionary");
  return std::move(*object.asDictionary());
}

std::string KeyedUnarchiver::copiedText(const std::string& text) {
  charge(copiedTextBytes(text.size()));
  return text;
}

nlohmann::json KeyedUnarchiver::copiedJson(const ArchiveObject& value) {
  // The charge comes before toJson, so an over-limit copy fails before it is built.
  charge(copiedJsonBytes(value));
  return value.toJson();
}

void KeyedUnarchiver::chargeDecoderBytes(std::uint64_t bytes) { charge(bytes); }

std::optional<ArchiveObject> KeyedUnarchiver::decodeNumberForKey(std::string_view key) {
  ArchiveObject object = decodeObjectForKey(key);
  if (object.isNil()) return std::nullopt;
  if (!object.isNumber()) throwWrongType(key, "a number");
  return object;
}

std::optional<ArchiveObject> KeyedUnarchiver::scalarForKey(std::string_view key) {
  const PropertyList* value = valueForKey(key);
  if (!value) return std::nullopt;
  // Plain scalars are read directly from the frame. A UID goes through object decoding, then must
  // be a number.
  switch (value->type()) {
    case PropertyList::Type::Boolean:
      return ArchiveObject(*value->asBoolean());
    case PropertyList::Type::Integer:
      return integerObject(*value);
    case PropertyList::Type::Real:
      return ArchiveObject(*value->asReal());
    case PropertyList::Type::UID:
      // A number written as an object reads as the scalar it holds.
      return decodeNumberForKey(key);
    default:
      // throwWrongType never returns, so this branch needs no value.
      throwWrongType(key, "a number");
  }
}

bool KeyedUnarchiver::decodeBoolForKey(std::string_view key) {
  auto value = scalarForKey(key);
  // A value without a boolean reading decodes as false.
  return value ? value->boolValue().value_or(false) : false;
}

std::int64_t KeyedUnarchiver::decodeInt64ForKey(std::string_view key) {
  auto value = scalarForKey(key);
  if (!value) return 0;
  if (auto real = value->asReal()) {
    // The range is written as the negation of a comparison, so NaN fails it too. Exactly ±2^63
    // also fails, so 1e19 or -9.3e18 raise instead of converting.
    if (!(*real > -9.2233720368547758e18 && *real < 9.2233720368547758e18)) {
      throwWrongType(key, "a number within the range of a 64-bit integer");
    }
  }
  // Per the header's contract, reals are truncated toward an integer here.
  return value->integerValue().value_or(0);
}

std::int32_t KeyedUnarchiver::decodeInt32ForKey(std::string_view key) {
  std::int64_t value = decodeInt64ForKey(key);
  // An out-of-range value raises instead of being narrowed, so 3000000000 fails while -2147483648
  // passes.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    throwWrongType(key, "a number within the range of a 32-bit integer");
  }
  return static_cast<std::int32_t>(value);
}

double KeyedUnarchiver::decodeDoubleForKey(std::string_view key) {
  auto value = scalarForKey(key);
  return value ? value->doubleValue().value_or(0.0) : 0.0;
}

float KeyedUnarchiver::decodeFloatForKey(std::string_view key) {
  double value = decodeDoubleForKey(key);
  constexpr double kMax = std::numeric_limits<float>::max();
  // Finite doubles beyond float's range saturate to infinity, since converting them with a cast
  // would be undefined; NaN and infinities go through the cast.
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

}  // namespace platform
