#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ArchiveObject.h"
#include "platform/Data.h"
#include "platform/PropertyList.h"

namespace platform {

// Writes the keyed-archive format as a binary property list: a dictionary with "$archiver"
// "NSKeyedArchiver", "$version" 100000, "$top" (the keyed values encoded on the archiver itself;
// "root" for a root object) and "$objects", whose first entry is "$null" (nil). Every object is
// stored once in "$objects" and referenced by UID; an object of our classes is a dictionary of
// its keyed values whose "$class" points to a class record {"$classname", "$classes"}.
//
// Standard objects: strings, numbers and data are stored as they are; arrays as "NSArray" with
// "NS.objects"; dictionaries as "NSDictionary" with "NS.keys" and "NS.objects"; dates as "NSDate"
// with "NS.time" (seconds since 2001); UUIDs as "NSUUID" with "NS.uuidbytes"; the null marker as
// "NSNull"; colours as "NSColor" with "NSColorSpace" 2 and the reals "red", "green", "blue" and
// "alpha".
//
// One archiver writes one archive: encode, then take encodedData(). What its reader would refuse is
// not written: objects nested deeper than KeyedUnarchiver::kMaxDepth raise std::runtime_error as they
// are encoded, and encodedData() raises it for an archive that a KeyedUnarchiver given the same
// `maximumBuiltBytes` would refuse for what it builds (counted as the unarchiver counts it: the
// property list read, the decoder's tables, the values decoded, copies of shared arrays and
// dictionaries at each, and what the reader's decoders copy of what they are handed, within
// PropertyList::maximumBuiltBytesForSize(the archive's size) and the limit). The archiver counts as it
// encodes, for a decoder that decodes every value encoded once, in the order encoded; it decodes
// nothing.
class KeyedArchiver {
 public:
  // What the reader's decoders copy of what the unarchiver hands them, beside the values it decodes:
  // - nothing: they keep texts and data shared;
  // - texts: every text and data, at every reference (decodeStringForKey, decodeDataForKey, copiedText);
  // - json: every value once more as JSON (copiedJson), which takes at most what its decoding took and
  //   a copy of each of its texts.
  // What decoders build of their own (countDecoderBytes) counts once in each.
  enum class ReaderCopies { nothing, texts, json };

  explicit KeyedArchiver(std::uint64_t maximumBuiltBytes = std::numeric_limits<std::uint64_t>::max(),
                         ReaderCopies copies = ReaderCopies::nothing);
  KeyedArchiver(const KeyedArchiver&) = delete;
  KeyedArchiver& operator=(const KeyedArchiver&) = delete;

  // The archive of `root` under the top key "root", for a reader with `maximumBuiltBytes` whose
  // decoders copy `copies`.
  static Data archivedDataWithRootObject(
      const ArchiveObject& root, std::uint64_t maximumBuiltBytes = std::numeric_limits<std::uint64_t>::max(),
      ReaderCopies copies = ReaderCopies::nothing);

  // Keyed values of the object being encoded (of "$top" outside encodeWithCoder). Nil is
  // written as a reference to "$null" and reads back as nil.
  void encodeObject(const ArchiveObject& object, std::string_view key);
  // The next unkeyed value of the object being encoded (stored under "$0", "$1", ...).
  void encodeObject(const ArchiveObject& object);
  void encodeBool(bool value, std::string_view key);
  void encodeInt32(std::int32_t value, std::string_view key);
  void encodeInt64(std::int64_t value, std::string_view key);
  void encodeInteger(std::int64_t value, std::string_view key) { encodeInt64(value, key); }
  void encodeDouble(double value, std::string_view key);
  void encodeFloat(float value, std::string_view key);
  // What the decoder of the object being encoded charges of its own when it reads it back
  // (KeyedUnarchiver::chargeDecoderBytes): counted as its reader counts it. Decoders copy none of it.
  void countDecoderBytes(std::uint64_t bytes);

  // Finishes the archive and returns its bytes.
  Data encodedData();

  // Once encodedData() has answered: what reading the archive builds, as the unarchiver counts it, for
  // a reader whose decoders copy `copies`.
  std::uint64_t builtBytes(ReaderCopies copies) const;

 private:
  // What the unarchiver counts for one reference to a value: the cost it hands to the value's holder,
  // what it charges against its bound while decoding it (`own` of that charged by decoders of their
  // own), and what copies of its texts and data take.
  struct Count {
    std::uint64_t cost = 0;
    std::uint64_t charged = 0;
    std::uint64_t own = 0;
    std::uint64_t texts = 0;
  };
  struct Frame {
    PropertyList::Dictionary values;
    std::uint64_t unkeyed = 0;
    // The counts of the references encoded in this frame, and what its decoder charges of its own.
    std::uint64_t charged = 0;
    std::uint64_t own = 0;
    std::uint64_t texts = 0;
  };

  std::uint64_t uidFor(const ArchiveObject& object, Count& count);
  std::uint64_t entryFor(const ArchiveObject& object, Count& count);
  std::uint64_t classUID(const std::vector<std::string>& classes);
  std::uint64_t append(PropertyList entry);
  std::uint64_t reserve();

  // A number's kind (boolean, integer, real) and its bits.
  struct NumberKey {
    int kind;
    std::uint64_t bits;
    bool operator==(const NumberKey&) const = default;
  };
  struct NumberKeyHash {
    std::size_t operator()(const NumberKey& key) const {
      return std::hash<std::uint64_t>()(key.bits * 3 + static_cast<std::uint64_t>(key.kind));
    }
  };

  // The tables that find what is already stored are hashed: an archive of many objects looks each
  // of them up, and a sorted tree's lookups grow with its size.
  PropertyList::Array objects_;
  std::vector<Frame> frames_;
  std::unordered_map<std::string, std::uint64_t> strings_;
  std::unordered_map<NumberKey, std::uint64_t, NumberKeyHash> numbers_;
  std::unordered_map<std::string, std::uint64_t> classes_;
  std::unordered_map<const Coding*, std::uint64_t> objectsByIdentity_;
  std::uint64_t nullUID_ = 0;
  std::size_t depth_ = 0;
  std::uint64_t maximumBuiltBytes_;
  ReaderCopies copies_;
  // What the unarchiver counts for the property list and its own tables.
  std::uint64_t listBytes_ = 0;
};

}  // namespace platform
