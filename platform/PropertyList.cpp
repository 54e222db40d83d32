// Property lists: the form is told by its signature, and each form has a reader and a writer of its
// own (PropertyListBinaryReader.cpp, PropertyListXMLReader.cpp, PropertyListWriter.cpp).
#include "platform/PropertyList.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "platform/PropertyListFormats.h"

namespace platform {

namespace plist {

// Encodes one code point as UTF-8 in one to four bytes, chosen by its size; for example U+00E9
// takes two: 0xC0 | (0xE9 >> 6) gives 0xC3, and 0x80 | (0xE9 & 0x3F) gives 0xA9.
void appendUTF8(std::uint32_t codePoint, std::string& out) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

std::string quotedExcerpt(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04X", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + (text.size() > limit ? "\"..." : "\"");
}

// The wording shared by the binary walker and the writer when a list would build more than its
// bound.
std::string expandsBeyond(std::uint64_t limit) {
  return "the values would expand beyond " + std::to_string(limit) + " bytes in memory";
}

}  // namespace plist

namespace {

// Every read failure carries the read-corrupt code, with `why` appended to one fixed sentence.
Error readError(const std::string& why) {
  return Error::make(kCocoaErrorDomain, kPropertyListReadCorruptError,
                     "The property list could not be read: " + why);
}

Error writeError(const std::string& why) {
  return Error::make(kCocoaErrorDomain, kPropertyListWriteInvalidError,
                     "The property list could not be written: " + why);
}

}  // namespace

// Null both for a value that is not a dictionary and for a missing key, so a caller can chain
// lookups without checking the type first.
const PropertyList* PropertyList::find(std::string_view key) const {
  const Dictionary* dictionary = asDictionary();
  if (!dictionary) return nullptr;
  auto it = dictionary->find(key);
  return it == dictionary->end() ? nullptr : &it->second;
}

std::optional<PropertyList> PropertyList::read(std::string_view bytes, Error* error, Format* format) {
  return read(bytes, ReadOptions{}, error, format);
}

std::optional<PropertyList> PropertyList::read(std::string_view bytes, const ReadOptions& options,
                                               Error* error, Format* format) {
  // Inputs past the 32-bit range are refused before anything is parsed, whichever form they are
  // in.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    fail(error, readError("the data is larger than 4 GiB"));
    return std::nullopt;
  }
  if (bytes.empty()) {
    fail(error, readError("the data is empty"));
    return std::nullopt;
  }
  // Only the binary signature is tested: any other bytes go to the XML reader, whose errors then
  // describe them.
  const bool binary = bytes.starts_with(plist::kBinarySignature);
  std::string why;
  PropertyList out;
  plist::BuildBound bound;
  // The tighter of the size rule and the caller's own limit applies; a 1,000-byte list may build
  // at most 16 × 1,000 + 16 MiB = 16,793,216 bytes unless the caller asks for less.
  bound.limit = std::min(maximumBuiltBytesForSize(bytes.size()), options.maximumBuiltBytes);
  if (!(binary ? plist::readBinary(bytes, out, &why, bound) : plist::readXML(bytes, out, &why, bound))) {
    fail(error, readError(why));
    return std::nullopt;
  }
  if (format) *format = binary ? Format::Binary : Format::XML;
  // The format and the count are only reported on success; after a failure both outputs are left
  // untouched.
  if (options.builtBytes) *options.builtBytes = bound.built;
  return out;
}

namespace {

// A value's cost, a text or data held in several places counted at the first.
std::uint64_t costOf(const PropertyList& value, std::unordered_set<const void*>& shared) {
  // Every value pays for its own place; a text or data pays for its holder and bytes only the
  // first time its pointer enters `shared`, so copies that share one buffer are counted once,
  // while a dictionary key is counted in each entry.
  std::uint64_t cost = plist::kValueBytes;
  if (const auto* text = value.asString()) {
    if (shared.insert(text).second) cost += plist::sharedTextBytes(text->size());
  } else if (const auto* bytes = value.asData()) {
    if (shared.insert(bytes).second) cost += plist::sharedDataBytes(bytes->size());
  } else if (const auto* array = value.asArray()) {
    for (const auto& item : *array) cost += costOf(item, shared);
  } else if (const auto* dictionary = value.asDictionary()) {
    for (const auto& [key, item] : *dictionary)
      cost += plist::kEntryBytes + plist::textBytes(key.size()) + costOf(item, shared);
  }
  return cost;
}

}  // namespace

std::uint64_t PropertyList::memoryCost() const {
  std::unordered_set<const void*> shared;
  return costOf(*this, shared);
}

std::optional<PropertyList> PropertyList::read(const Data& bytes, Error* error, Format* format) {
  return read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error, format);
}

namespace {

// What the XML reader counts for a value, which it builds anew at every place.
std::uint64_t xmlReadCost(const PropertyList& value) {
  // A UID counts as its place only, and texts and data are counted at every occurrence, since the
  // XML reader builds them anew each time instead of sharing them.
  if (value.asUID()) return plist::kValueBytes;
  std::uint64_t cost = plist::kValueBytes;
  if (const auto* text = value.asString()) {
    cost += plist::sharedTextBytes(text->size());
  } else if (const auto* bytes = value.asData()) {
    cost += plist::sharedDataBytes(bytes->size());
  } else if (const auto* array = value.asArray()) {
    for (const auto& item : *array) cost += xmlReadCost(item);
  } else if (const auto* dictionary = value.asDictionary()) {
    for (const auto& [key, item] : *dictionary)
      cost += plist::kEntryBytes + plist::textBytes(key.size()) + xmlReadCost(item);
  }
  return cost;
}

}  // namespace

std::optional<Data> PropertyList::write(Format format, Error* error) const {
  // With no caller limit, only the size rule bounds what a reader could build.
  return write(format, std::numeric_limits<std::uint64_t>::max(), error);
}

std::optional<Data> PropertyList::write(Format format, std::uint64_t maximumBuiltBytes, Error* error,
                                        std::uint64_t* builtBytes) const {
  std::string why;
  auto bytes = format == Format::Binary ? plist::writeBinary(*this, &why) : plist::writeXML(*this, &why);
  // What a reader would refuse is not written: a value that shares a container in many places is
  // written once but built at each, beyond what the reader builds for a list of this size.
  if (bytes && bytes->size() > std::numeric_limits<std::uint32_t>::max()) {
    why = "its reader would refuse it: the data is larger than 4 GiB";
    bytes.reset();
  }
  if (bytes) {
    // The bound is taken from the size of the bytes just written, as a reader would take it from
    // the size of its input.
    const std::uint64_t limit = std::min(maximumBuiltBytesForSize(bytes->size()), maximumBuiltBytes);
    std::string beyond;
    std::uint64_t built = 0;
    if (format == Format::Binary) {
      // The written bytes go through the same walk that reading runs first, so the count matches
      // what a read of these bytes would report and refuse.
      if (!plist::checkBinary(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                              limit, &beyond, &built)) {
        why = "its reader would refuse it: " + beyond;
        bytes.reset();
      }
    } else if ((built = xmlReadCost(*this)) > limit) {
      why = "its reader would refuse it: " + plist::expandsBeyond(limit);
      bytes.reset();
    }
    if (bytes && builtBytes) *builtBytes = built;
  }
  // Every refusal above leaves `bytes` empty and `why` set, so one error is reported for all of
  // them.
  if (!bytes) fail(error, writeError(why));
  return bytes;
}

}  // namespace platform
