#pragma once

// The readers and writers of the two property-list forms, and what they share. PropertyList::read and
// PropertyList::write choose among them; nothing else includes this header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Data.h"
#include "platform/PropertyList.h"

namespace platform::plist {

inline constexpr std::string_view kBinarySignature = "bplist00";

// What values take in memory, as the readers count it against their bound (PropertyList::memoryCost).
// Every value takes its own place (in an array's buffer, a dictionary entry or the top), also an empty
// one; a string its bytes past what its place holds in itself, data its bytes; a dictionary entry the
// tree node's links and its key beside the value.
inline constexpr std::uint64_t kValueBytes = sizeof(PropertyList);
inline constexpr std::uint64_t kEntryBytes = 4 * sizeof(void*) + sizeof(std::string);
// The bytes a text of `length` bytes takes outside its string (a dictionary key's, held in its entry).
inline std::uint64_t textBytes(std::uint64_t length) {
  static const std::uint64_t inPlace = std::string().capacity();
  return length > inPlace ? length + 1 : 0;
}
// A string or data value's text or bytes sit in a block of their own, shared by every place that holds
// them: the block's counts and the string or vector, then what these take outside themselves.
inline constexpr std::uint64_t kSharedBlockBytes = 2 * sizeof(void*);
inline std::uint64_t sharedTextBytes(std::uint64_t length) {
  return kSharedBlockBytes + sizeof(std::string) + textBytes(length);
}
inline std::uint64_t sharedDataBytes(std::uint64_t length) {
  return kSharedBlockBytes + sizeof(Data) + length;
}

// What a reader may build, and what it counted.
struct BuildBound {
  std::uint64_t limit = 0;
  std::uint64_t built = 0;
};

// The message of a list whose values would take more than `limit` bytes.
std::string expandsBeyond(std::uint64_t limit);

// Reads the binary form; false, with `why`, when the bytes are not a sound property list, hold a
// value that cannot be read exactly, or would build more than the bound's limit.
bool readBinary(std::string_view bytes, PropertyList& out, std::string* why, BuildBound& bound);
// Whether the binary form's reader would read the bytes within `limit`, without building the values,
// and what it would count (`built`); false, with `why`, when it would not.
bool checkBinary(std::string_view bytes, std::uint64_t limit, std::string* why, std::uint64_t* built);
// Reads the XML form; false, with `why`, likewise.
bool readXML(std::string_view text, PropertyList& out, std::string* why, BuildBound& bound);

// The bytes of `value` in each form; nullopt, with `why`, for what the form cannot hold.
std::optional<Data> writeBinary(const PropertyList& value, std::string* why);
std::optional<Data> writeXML(const PropertyList& value, std::string* why);

// Appends the UTF-8 bytes of a code point.
void appendUTF8(std::uint32_t codePoint, std::string& out);

// At most the first `limit` bytes of `text` in quotes, control characters as \uXXXX, for an error
// message that names a value.
std::string quotedExcerpt(std::string_view text, std::size_t limit = 40);

}  // namespace platform::plist
