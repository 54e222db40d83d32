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
// `maximumBuiltBytes` would refuse for what it builds: the property list read, the values decoded
// (counted as the unarchiver counts them, copies of shared arrays and dictionaries at each, within
// PropertyList::kBuiltBytesPerByte times the archive's size plus PropertyList::kBuiltBytesAllowance
// and within the limit), and the texts and data taken at every reference (within the limit). The
// archiver counts as it encodes, for a decoder that decodes every value encoded once, in the order
// encoded; it decodes nothing.
class KeyedArchiver {
 public:
  explicit KeyedArchiver(std::uint64_t maximumBuiltBytes = std::numeric_limits<std::uint64_t>::max());
  KeyedArchiver(const KeyedArchiver&) = delete;
  KeyedArchiver& operator=(const KeyedArchiver&) = delete;

  // The archive of `root` under the top key "root", for a reader with `maximumBuiltBytes`.
  static Data archivedDataWithRootObject(
      const ArchiveObject& root, std::uint64_t maximumBuiltBytes = std::numeric_limits<std::uint64_t>::max());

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

  // Finishes the archive and returns its bytes.
  Data encodedData();

 private:
  // What the unarchiver counts for one reference to a value: the cost it hands to the value's holder,
  // what it charges against its bound while decoding it, and the bytes of the texts and data it takes.
  struct Count {
    std::uint64_t cost = 0;
    std::uint64_t charged = 0;
    std::uint64_t texts = 0;
  };
  struct Frame {
    PropertyList::Dictionary values;
    std::uint64_t unkeyed = 0;
    // The counts of the references encoded in this frame.
    std::uint64_t charged = 0;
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
};

}  // namespace platform
