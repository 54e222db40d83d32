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

// Reads the binary form; false, with `why`, when the bytes are not a sound property list or hold a
// value that cannot be read exactly.
bool readBinary(std::string_view bytes, PropertyList& out, std::string* why);
// Reads the XML form; false, with `why`, likewise.
bool readXML(std::string_view text, PropertyList& out, std::string* why);

// The bytes of `value` in each form; nullopt, with `why`, for what the form cannot hold.
std::optional<Data> writeBinary(const PropertyList& value, std::string* why);
std::optional<Data> writeXML(const PropertyList& value, std::string* why);

// Appends the UTF-8 bytes of a code point.
void appendUTF8(std::uint32_t codePoint, std::string& out);

// At most the first `limit` bytes of `text` in quotes, control characters as \uXXXX, for an error
// message that names a value.
std::string quotedExcerpt(std::string_view text, std::size_t limit = 40);

}  // namespace platform::plist
