#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/Data.h"
#include "platform/Date.h"
#include "platform/Error.h"

namespace platform {

// One value of a property list: a dictionary, array, string, integer, real, boolean, date, data
// or UID (the reference type of keyed archives). Property lists are read and written in the binary
// ("bplist00") and XML forms by readers and writers of our own, in time linear in their size and with
// memory near the size of the value read (the input is never copied).
//
// Reading is safe on hostile input: the structure is checked first (nesting depth, references that
// point outside the object table, cycles), so malformed or truncated bytes give an error and never a
// crash. Reading bounds what it builds, not only what it reads: every value counts at what it takes in
// memory (memoryCost; an empty container or string takes its place all the same), and the binary
// form's walk over its objects its tables, which live while the values are built. Texts and data are
// immutable and held by shared pointer: a string or data object that a binary list refers to many
// times is built once and shared, so its bytes count once and each further reference its place only;
// a container it refers to many times is built at each reference, so it counts at each. A list that would
// take more than maximumBuiltBytesForSize(its size), or more than a caller's own limit, is refused before
// the binary form builds anything and as soon as the XML form has built that much.
// Reading refuses, with an error naming it, what it cannot read exactly:
// - XML integers, reals, data and dates of another form than theirs, and dates the calendar lacks
//   (30 February, second 60); of equal XML keys the last one stays, as other readers have it.
// - A binary dictionary whose keys, stored differently, read as the same text.
// - Integers outside -2^63 to 2^64 - 1 (the binary form holds those past 2^63 - 1 in 16 bytes).
// An unpaired surrogate in a binary UTF-16 string reads as U+FFFD.
//
// Writing:
// - Strings are written as valid UTF-8: invalid sequences are replaced by U+FFFD, and so are NUL
//   characters in the XML form, which cannot hold them. XML refuses a string or key holding another
//   character XML forbids (U+0001 to U+001F but tab, LF and CR; U+FFFE; U+FFFF); a CR is written so
//   that it reads back as a CR. Reading keeps strings as found.
// - UIDs are 32-bit in the binary form: a larger one is refused when written.
// - Dates are seconds since 2001 as a double: the binary form keeps them to the bit; the XML form
//   holds the second a date falls in, of the years 1 to 9999, and refuses a date outside them.
// - Reals keep their sign (-0.0) in both forms.
class PropertyList {
 public:
  enum class Type { Dictionary, Array, String, Integer, Real, Boolean, Date, Data, UID };
  enum class Format { Binary, XML };

  // A reference to an entry of a keyed archive's "$objects" array.
  struct UID {
    std::uint64_t value = 0;
    auto operator<=>(const UID&) const = default;
  };
  using Array = std::vector<PropertyList>;
  using Dictionary = std::map<std::string, PropertyList, std::less<>>;

  // Deeper nesting than this is refused when reading and writing: a value at the top is at level 1,
  // a container's members one level below it, and no value may be below level kMaxDepth.
  static constexpr std::size_t kMaxDepth = 256;

  // The memory a list of `size` bytes may make its reader take (and a keyed archive of that size its
  // unarchiver, with every copy its callers take of what they are handed): kBuiltBytesPerByte times
  // its size plus kBuiltBytesAllowance. The lists the program keeps (settings, resources, keyed
  // archives) take a few times their size, well within it: the allowance holds every list under a
  // megabyte whatever its shape, where a reference of one byte may become a value of 56; past it, only
  // what shares values beyond that multiple is refused.
  static constexpr std::uint64_t kBuiltBytesPerByte = 16;
  static constexpr std::uint64_t kBuiltBytesAllowance = std::uint64_t(16) << 20;
  static std::uint64_t maximumBuiltBytesForSize(std::uint64_t size) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    return size > (most - kBuiltBytesAllowance) / kBuiltBytesPerByte
               ? most
               : kBuiltBytesPerByte * size + kBuiltBytesAllowance;
  }

  // A read's own limit on the memory it takes beside its input (the multiple of the size holds too),
  // and where it answers what it counted: the value's memoryCost, and in the binary form the walk's
  // tables besides.
  struct ReadOptions {
    std::uint64_t maximumBuiltBytes = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t* builtBytes = nullptr;
  };

  // An empty dictionary.
  PropertyList() : value_(Dictionary{}) {}
  PropertyList(Dictionary value) : value_(std::move(value)) {}
  PropertyList(Array value) : value_(std::move(value)) {}
  PropertyList(std::string value) : value_(Shared<std::string>::of(std::move(value))) {}
  PropertyList(std::string_view value) : value_(Shared<std::string>::of(std::string(value))) {}
  PropertyList(const char* value) : value_(Shared<std::string>::of(std::string(value))) {}
  // A text held by others too: the value shares it (a null pointer is the empty text).
  PropertyList(std::shared_ptr<const std::string> value)
      : value_(Shared<std::string>::of(std::move(value))) {}
  template <typename B>
  requires std::same_as<B, bool> PropertyList(B value) : value_(value) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) PropertyList(I value) : value_(static_cast<std::int64_t>(value)) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (value > static_cast<I>(std::numeric_limits<std::int64_t>::max())) value_ = std::uint64_t(value);
    }
  }
  template <std::floating_point F>
  PropertyList(F value) : value_(static_cast<double>(value)) {}
  PropertyList(platform::Date value) : value_(value) {}
  PropertyList(platform::Data value) : value_(Shared<platform::Data>::of(std::move(value))) {}
  // Bytes held by others too: the value shares them (a null pointer is empty data).
  PropertyList(std::shared_ptr<const platform::Data> value)
      : value_(Shared<platform::Data>::of(std::move(value))) {}
  PropertyList(UID value) : value_(value) {}

  Type type() const {
    return value_.index() == kUnsignedIndex ? Type::Integer : static_cast<Type>(value_.index());
  }

  // Typed access: null when the value is of another type.
  const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&value_); }
  Dictionary* asDictionary() { return std::get_if<Dictionary>(&value_); }
  const Array* asArray() const { return std::get_if<Array>(&value_); }
  Array* asArray() { return std::get_if<Array>(&value_); }
  const std::string* asString() const {
    const auto* text = std::get_if<Shared<std::string>>(&value_);
    return text ? text->value.get() : nullptr;
  }
  // The text itself, to share it; null when the value is of another type.
  std::shared_ptr<const std::string> sharedString() const {
    const auto* text = std::get_if<Shared<std::string>>(&value_);
    return text ? text->value : nullptr;
  }
  // An integer of the signed 64-bit range.
  const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&value_); }
  // An integer from 2^63 to 2^64 - 1, which asInteger cannot hold; null for every other value.
  const std::uint64_t* asUnsignedInteger() const { return std::get_if<std::uint64_t>(&value_); }
  const double* asReal() const { return std::get_if<double>(&value_); }
  const bool* asBoolean() const { return std::get_if<bool>(&value_); }
  const platform::Date* asDate() const { return std::get_if<platform::Date>(&value_); }
  const platform::Data* asData() const {
    const auto* bytes = std::get_if<Shared<platform::Data>>(&value_);
    return bytes ? bytes->value.get() : nullptr;
  }
  // The bytes themselves, to share them; null when the value is of another type.
  std::shared_ptr<const platform::Data> sharedData() const {
    const auto* bytes = std::get_if<Shared<platform::Data>>(&value_);
    return bytes ? bytes->value : nullptr;
  }
  const UID* asUID() const { return std::get_if<UID>(&value_); }

  // The dictionary entry under `key`; null when this is not a dictionary or the key is absent.
  const PropertyList* find(std::string_view key) const;

  // Values are equal when their types and contents are (an integer 1 differs from a real 1.0 and
  // from true; reals compare by value, so a NaN differs from itself).
  bool operator==(const PropertyList& other) const = default;

  // Reads a binary or XML property list (the form is told by the "bplist00" signature). In XML
  // a dictionary whose only key is "CF$UID" with an integer value is a UID, as keyed archives
  // write them. nullopt, with the error, when the bytes are not a well-formed property list.
  static std::optional<PropertyList> read(std::string_view bytes, Error* error = nullptr,
                                          Format* format = nullptr);
  static std::optional<PropertyList> read(const platform::Data& bytes, Error* error = nullptr,
                                          Format* format = nullptr);
  static std::optional<PropertyList> read(std::string_view bytes, const ReadOptions& options,
                                          Error* error = nullptr, Format* format = nullptr);

  // The bytes this value takes in memory as the readers count them: its own place, a string's and
  // data's holder and bytes (once for a text or data shared by several places of the value), and for
  // a container its members' (a dictionary's keys and tree nodes too).
  std::uint64_t memoryCost() const;

  // The bytes of this value in the given form; nullopt, with the error, when the value nests
  // deeper than kMaxDepth, holds a UID past 32 bits, or would be refused by the form's reader for what
  // it would build (a long key or a container copied into many places). The binary form is written
  // by our own writer (equal scalars stored once), in time linear in the value's size.
  std::optional<platform::Data> write(Format format, Error* error = nullptr) const;
  // The same, refusing as well what a read with the reader's `maximumBuiltBytes` would refuse; what
  // that read counts goes to `builtBytes` when the bytes are written.
  std::optional<platform::Data> write(Format format, std::uint64_t maximumBuiltBytes, Error* error = nullptr,
                                      std::uint64_t* builtBytes = nullptr) const;

 private:
  // The alternatives in the order of Type, then integers past the signed range (of Type Integer;
  // integers within it are always held as std::int64_t, so equal numbers compare equal).
  static constexpr std::size_t kUnsignedIndex = 9;
  // An immutable text or data, shared by every copy of the value; compared by content.
  template <typename T>
  struct Shared {
    std::shared_ptr<const T> value;
    static Shared of(T content) { return Shared{std::make_shared<const T>(std::move(content))}; }
    static Shared of(std::shared_ptr<const T> content) {
      return content ? Shared{std::move(content)} : of(T());
    }
    bool operator==(const Shared& other) const { return *value == *other.value; }
  };
  std::variant<Dictionary, Array, Shared<std::string>, std::int64_t, double, bool, platform::Date,
               Shared<platform::Data>, UID, std::uint64_t>
      value_;
  static_assert(std::is_same_v<std::variant_alternative_t<kUnsignedIndex, decltype(value_)>, std::uint64_t>);
};

// The value in a readable form, for diagnostics and failed test comparisons: each scalar with its
// kind, containers with their members; a long value is cut.
std::ostream& operator<<(std::ostream& out, const PropertyList& value);
std::ostream& operator<<(std::ostream& out, const PropertyList::UID& value);

// The error domain and codes of property-list reading and writing.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t kPropertyListReadCorruptError = 3840;
inline constexpr std::int64_t kPropertyListWriteInvalidError = 3852;

}  // namespace platform
