#include "platform/KeyedArchiver.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/KeyedUnarchiver.h"

namespace platform {

namespace {

constexpr std::int64_t kArchiveVersion = 100000;

PropertyList::UID uid(std::uint64_t value) { return PropertyList::UID{value}; }

// Sums of counts stop at the largest number rather than wrap: past any limit all the same.
std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

constexpr std::uint64_t kPlaceBytes = KeyedUnarchiver::kDecodedValueBytes;

std::uint64_t bitsOf(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

KeyedArchiver::KeyedArchiver(std::uint64_t maximumBuiltBytes, ReaderCopies copies)
    : maximumBuiltBytes_(maximumBuiltBytes), copies_(copies) {
  objects_.emplace_back("$null");
  frames_.emplace_back();
}

Data KeyedArchiver::archivedDataWithRootObject(const ArchiveObject& root, std::uint64_t maximumBuiltBytes,
                                               ReaderCopies copies) {
  KeyedArchiver archiver(maximumBuiltBytes, copies);
  archiver.encodeObject(root, "root");
  return archiver.encodedData();
}

std::uint64_t KeyedArchiver::append(PropertyList entry) {
  objects_.push_back(std::move(entry));
  return objects_.size() - 1;
}

std::uint64_t KeyedArchiver::reserve() { return append(PropertyList()); }

std::uint64_t KeyedArchiver::classUID(const std::vector<std::string>& classes) {
  std::vector<std::string> chain = classes;
  if (chain.empty()) throw std::logic_error("an archived class needs a name");
  if (chain.back() != "NSObject") chain.push_back("NSObject");
  if (auto it = classes_.find(chain.front()); it != classes_.end()) return it->second;
  PropertyList::Array names(chain.begin(), chain.end());
  PropertyList::Dictionary record{{"$classname", chain.front()}, {"$classes", std::move(names)}};
  std::uint64_t at = append(std::move(record));
  classes_.emplace(chain.front(), at);
  return at;
}

std::uint64_t KeyedArchiver::uidFor(const ArchiveObject& object, Count& count) {
  // The unarchiver holds the objects to kMaxDepth levels: deeper ones are not written.
  struct Level {
    std::size_t& depth;
    explicit Level(std::size_t& d) : depth(d) {
      if (++depth > KeyedUnarchiver::kMaxDepth) {
        --depth;
        throw std::runtime_error("The archive's objects nest too deeply: its reader would refuse it");
      }
    }
    ~Level() { --depth; }
  } level(depth_);
  // A value that is no container (nil, a number, a text, data, a date, ...) counts its place at every
  // reference, and a text or data its bytes; containers add what they hold below.
  count = Count{kPlaceBytes, kPlaceBytes, 0, 0};
  if (const auto* text = object.asString()) count.texts = KeyedUnarchiver::copiedTextBytes(text->size());
  if (const auto* bytes = object.asData()) count.texts = bytes->size();
  return entryFor(object, count);
}

std::uint64_t KeyedArchiver::entryFor(const ArchiveObject& object, Count& count) {
  using Kind = ArchiveObject::Kind;
  switch (object.kind()) {
    case Kind::Nil:
      return 0;
    case Kind::Null: {
      if (nullUID_ == 0) nullUID_ = append(PropertyList::Dictionary{{"$class", uid(classUID({"NSNull"}))}});
      return nullUID_;
    }
    case Kind::Boolean:
    case Kind::Integer:
    case Kind::Real: {
      // Equal numbers share one entry, as equal strings do.
      NumberKey key{};
      PropertyList entry;
      if (auto b = object.asBoolean()) {
        key = {0, *b ? 1u : 0u};
        entry = PropertyList(*b);
      } else if (auto i = object.asInteger()) {
        key = {1, static_cast<std::uint64_t>(*i)};
        entry = PropertyList(*i);
      } else {
        key = {2, bitsOf(*object.asReal())};
        entry = PropertyList(*object.asReal());
      }
      if (auto it = numbers_.find(key); it != numbers_.end()) return it->second;
      std::uint64_t at = append(std::move(entry));
      numbers_.emplace(key, at);
      return at;
    }
    case Kind::String: {
      const std::string& text = *object.asString();
      if (auto it = strings_.find(text); it != strings_.end()) return it->second;
      std::uint64_t at = append(PropertyList(text));
      strings_.emplace(text, at);
      return at;
    }
    case Kind::Data:
      return append(PropertyList(*object.asData()));
    case Kind::Date:
      return append(PropertyList::Dictionary{{"NS.time", object.asDate()->timeIntervalSinceReferenceDate()},
                                             {"$class", uid(classUID({"NSDate"}))}});
    case Kind::UUID: {
      const auto& bytes = object.asUUID()->bytes;
      return append(PropertyList::Dictionary{{"NS.uuidbytes", Data(bytes.begin(), bytes.end())},
                                             {"$class", uid(classUID({"NSUUID"}))}});
    }
    case Kind::Color: {
      const Color& color = *object.asColor();
      return append(PropertyList::Dictionary{{"NSColorSpace", 2},
                                             {"red", color.red},
                                             {"green", color.green},
                                             {"blue", color.blue},
                                             {"alpha", color.alpha},
                                             {"$class", uid(classUID({Color::kClassName}))}});
    }
    case Kind::Array: {
      // The unarchiver builds an array at each reference; this archiver writes each array anew.
      std::uint64_t at = reserve();
      PropertyList::Array refs;
      std::uint64_t members = 0;
      for (const auto& item : *object.asArray()) {
        Count member;
        refs.emplace_back(uid(uidFor(item, member)));
        count.cost = saturatingSum(count.cost, member.cost);
        members = saturatingSum(members, member.charged);
        count.own = saturatingSum(count.own, member.own);
        count.texts = saturatingSum(count.texts, member.texts);
      }
      count.charged = std::max(count.cost, members);
      objects_[at] =
          PropertyList::Dictionary{{"NS.objects", std::move(refs)}, {"$class", uid(classUID({"NSArray"}))}};
      return at;
    }
    case Kind::Dictionary: {
      // Each entry holds a copy of its key's text, however often the key is stored once.
      std::uint64_t at = reserve();
      PropertyList::Array keys, values;
      std::uint64_t members = 0;
      for (const auto& [key, item] : *object.asDictionary()) {
        Count keyCount, member;
        keys.emplace_back(uid(uidFor(ArchiveObject(key), keyCount)));
        values.emplace_back(uid(uidFor(item, member)));
        count.cost = saturatingSum(
            count.cost,
            saturatingSum(KeyedUnarchiver::kDecodedEntryBytes,
                          saturatingSum(KeyedUnarchiver::decodedKeyBytes(key.size()), member.cost)));
        members = saturatingSum(members, saturatingSum(keyCount.charged, member.charged));
        count.own = saturatingSum(count.own, member.own);
        // The key's text is the entry's own, counted above; decoders copy values, not keys.
        count.texts = saturatingSum(count.texts, member.texts);
      }
      count.charged = std::max(count.cost, members);
      objects_[at] = PropertyList::Dictionary{{"NS.keys", std::move(keys)},
                                              {"NS.objects", std::move(values)},
                                              {"$class", uid(classUID({"NSDictionary"}))}};
      return at;
    }
    case Kind::Object: {
      std::shared_ptr<Coding> coding = object.asObject();
      // The unarchiver builds an object of ours once and shares it: a further reference takes one byte
      // and no texts; the first takes what the object's values take.
      count = Count{1, 1, 0, 0};
      // An object met again (shared, or on a cycle) is referenced, not written twice; its UID is
      // known before its own values are encoded.
      if (auto it = objectsByIdentity_.find(coding.get()); it != objectsByIdentity_.end()) return it->second;
      std::uint64_t at = reserve();
      objectsByIdentity_.emplace(coding.get(), at);
      frames_.emplace_back();
      coding->encodeWithCoder(*this);
      PropertyList::Dictionary values = std::move(frames_.back().values);
      count.charged = std::max<std::uint64_t>(1, frames_.back().charged);
      count.own = frames_.back().own;
      count.texts = frames_.back().texts;
      frames_.pop_back();
      values.insert_or_assign("$class", uid(classUID(coding->classesForCoder())));
      objects_[at] = std::move(values);
      return at;
    }
  }
  return 0;
}

void KeyedArchiver::encodeObject(const ArchiveObject& object, std::string_view key) {
  Count count;
  std::uint64_t at = uidFor(object, count);
  Frame& frame = frames_.back();
  frame.values.insert_or_assign(std::string(key), uid(at));
  frame.charged = saturatingSum(frame.charged, count.charged);
  frame.own = saturatingSum(frame.own, count.own);
  frame.texts = saturatingSum(frame.texts, count.texts);
}

void KeyedArchiver::countDecoderBytes(std::uint64_t bytes) {
  Frame& frame = frames_.back();
  frame.charged = saturatingSum(frame.charged, bytes);
  frame.own = saturatingSum(frame.own, bytes);
}

void KeyedArchiver::encodeObject(const ArchiveObject& object) {
  encodeObject(object, "$" + std::to_string(frames_.back().unkeyed++));
}

void KeyedArchiver::encodeBool(bool value, std::string_view key) {
  frames_.back().values.insert_or_assign(std::string(key), value);
}

void KeyedArchiver::encodeInt32(std::int32_t value, std::string_view key) {
  frames_.back().values.insert_or_assign(std::string(key), value);
}

void KeyedArchiver::encodeInt64(std::int64_t value, std::string_view key) {
  frames_.back().values.insert_or_assign(std::string(key), value);
}

void KeyedArchiver::encodeDouble(double value, std::string_view key) {
  frames_.back().values.insert_or_assign(std::string(key), value);
}

void KeyedArchiver::encodeFloat(float value, std::string_view key) {
  frames_.back().values.insert_or_assign(std::string(key), static_cast<double>(value));
}

Data KeyedArchiver::encodedData() {
  // The object table goes into the archive's value and comes back after the write, rather than
  // being copied: it is the bulk of the archive. (A dictionary made from a list of entries would
  // copy them.)
  PropertyList::Dictionary entries;
  entries.emplace("$archiver", "NSKeyedArchiver");
  entries.emplace("$version", kArchiveVersion);
  entries.emplace("$top", frames_.front().values);
  entries.emplace("$objects", std::move(objects_));
  PropertyList archive(std::move(entries));
  Error error;
  std::uint64_t listBytes = 0;
  auto bytes = archive.write(PropertyList::Format::Binary, maximumBuiltBytes_, &error, &listBytes);
  objects_ = std::move(*archive.asDictionary()->find("$objects")->second.asArray());
  // The archive nests only as deep as its reader reads, so writing cannot fail on depth; a value that
  // its reader would refuse for what it would build is not written.
  if (!bytes) throw std::runtime_error(error.description);
  // The unarchiver's bound on the whole read, checked on the counts taken while encoding.
  listBytes_ = saturatingSum(listBytes, objects_.size() * KeyedUnarchiver::kTableBytesPerObject);
  const std::uint64_t limit =
      std::min(PropertyList::maximumBuiltBytesForSize(bytes->size()), maximumBuiltBytes_);
  if (builtBytes(copies_) > limit) {
    throw std::runtime_error(
        "The keyed archive cannot be written: its reader would refuse it: its values would "
        "expand beyond " +
        std::to_string(limit) + " bytes in memory");
  }
  return *bytes;
}

std::uint64_t KeyedArchiver::builtBytes(ReaderCopies copies) const {
  const Frame& top = frames_.front();
  const std::uint64_t decoded = saturatingSum(listBytes_, top.charged);
  switch (copies) {
    case ReaderCopies::nothing:
      return decoded;
    case ReaderCopies::texts:
      return saturatingSum(decoded, top.texts);
    case ReaderCopies::json:
      return saturatingSum(decoded, saturatingSum(top.charged - top.own, top.texts));
  }
  return decoded;
}

}  // namespace platform
