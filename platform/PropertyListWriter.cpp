// Writing both forms: the binary form by a writer that keeps equal scalars once, the XML form as
// text that other readers read back as the same value, or an error naming what XML cannot hold.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/Base64.h"
#include "platform/PropertyListFormats.h"
#include "platform/Utf8.h"

namespace platform::plist {

namespace {

void appendBigEndian(std::string& out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = size; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The bytes of the smallest of the widths 1, 2, 4 and 8 that holds the value (what a marker's
// length and an integer object take).
std::size_t powerOfTwoBytesFor(std::uint64_t value) {
  if (value <= 0xFF) return 1;
  if (value <= 0xFFFF) return 2;
  if (value <= 0xFFFFFFFF) return 4;
  return 8;
}

// The bytes of the smallest width that holds the value, 1 to 8 (what offsets and references
// take: the format allows any width for them).
std::size_t bytesFor(std::uint64_t value) {
  std::size_t size = 1;
  while (size < 8 && (value >> (8 * size)) != 0) ++size;
  return size;
}

std::uint8_t log2Of(std::size_t size) { return size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3; }

// An object's marker with its length: in the low nibble when it fits, else followed by an integer.
void appendMarker(std::string& out, std::uint8_t kind, std::uint64_t length) {
  if (length < 15) {
    out += static_cast<char>((kind << 4) | length);
    return;
  }
  out += static_cast<char>((kind << 4) | 0x0F);
  const std::size_t size = powerOfTwoBytesFor(length);
  out += static_cast<char>(0x10 | log2Of(size));
  appendBigEndian(out, length, size);
}

// Writes the binary form, in time linear in the value's size: equal scalars are kept once, as other
// writers keep them, through a hash table that grows with them. Scalars are encoded into one buffer and found
// again through an open-addressed table of their indices, so that a list of many objects costs no allocation
// per object and few visits to memory far apart.
class BinaryPlistWriter {
 public:
  // The bytes of `value`; nullopt, with `why`, when it nests too deeply.
  std::optional<Data> write(const PropertyList& value, std::string* why) {
    why_ = why;
    // Room for every object and reference at once: growing the tables as the walk goes would
    // copy them over and over.
    std::size_t objects = 0, refs = 0;
    count(value, 0, objects, refs);
    objects_.reserve(objects);
    refs_.reserve(refs);
    slots_.assign(1024, 0);
    std::optional<std::uint64_t> top = add(value, 0);
    if (!top) return std::nullopt;
    return finish(*top);
  }

 private:
  // A scalar's encoding (`size` bytes of scalars_ from `start`, kept once), or a container's marker
  // with its count and its references (`size` of refs_ from `start`, a dictionary's keys first).
  struct Object {
    bool scalar = false;
    std::uint8_t headSize = 0;
    std::array<char, 10> head{};
    std::size_t start = 0;
    std::size_t size = 0;
  };

  // The objects and references of `value` at most (equal scalars are kept once).
  static void count(const PropertyList& value, std::size_t depth, std::size_t& objects, std::size_t& refs) {
    ++objects;
    if (depth > PropertyList::kMaxDepth) return;
    if (const auto* array = value.asArray()) {
      refs += array->size();
      for (const auto& item : *array) count(item, depth + 1, objects, refs);
    } else if (const auto* dictionary = value.asDictionary()) {
      objects += dictionary->size();
      refs += 2 * dictionary->size();
      for (const auto& entry : *dictionary) count(entry.second, depth + 1, objects, refs);
    }
  }

  std::uint64_t addContainer(std::uint8_t kind, std::size_t size) {
    Object object;
    std::string head;
    appendMarker(head, kind, size);
    std::memcpy(object.head.data(), head.data(), head.size());
    object.headSize = static_cast<std::uint8_t>(head.size());
    object.start = refs_.size();
    object.size = kind == 0xD ? 2 * size : size;
    refs_.resize(refs_.size() + object.size);
    objects_.push_back(object);
    return objects_.size() - 1;
  }

  static void appendDouble(std::string& out, std::uint8_t markerByte, double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    out += static_cast<char>(markerByte);
    appendBigEndian(out, bits, 8);
  }
  // A real in 4 bytes when a float holds it exactly, else in 8.
  static void appendReal(std::string& out, double value) {
    const auto single = static_cast<float>(value);
    if (static_cast<double>(single) == value && !std::isnan(value)) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &single, sizeof bits);
      out += '\x22';
      appendBigEndian(out, bits, 4);
    } else {
      appendDouble(out, 0x23, value);
    }
  }
  // Text as ASCII when it is, else as UTF-16; NUL characters are kept, ill-formed UTF-8 repaired.
  static void appendString(std::string& out, std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      appendMarker(out, 0x5, text.size());
      out.append(text);
      return;
    }
    std::string repaired;
    if (!utf8::isValid(text)) {
      repaired = utf8::wellFormed(text);
      text = repaired;
    }
    std::u16string units;
    for (std::size_t i = 0; i < text.size();) {
      auto lead = static_cast<unsigned char>(text[i]);
      std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      if (lead < 0x80) length = 1;
      std::uint32_t code = length == 1   ? lead
                           : length == 2 ? lead & 0x1F
                           : length == 3 ? lead & 0x0F
                                         : lead & 0x07;
      for (std::size_t k = 1; k < length; ++k)
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      i += length;
      if (code >= 0x10000) {
        code -= 0x10000;
        units += static_cast<char16_t>(0xD800 + (code >> 10));
        units += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
      } else {
        units += static_cast<char16_t>(code);
      }
    }
    appendMarker(out, 0x6, units.size());
    for (char16_t unit : units) appendBigEndian(out, unit, 2);
  }
  static void appendScalar(std::string& out, const PropertyList& value) {
    switch (value.type()) {
      case PropertyList::Type::String:
        appendString(out, *value.asString());
        return;
      case PropertyList::Type::Integer: {
        if (const std::uint64_t* large = value.asUnsignedInteger()) {
          // Past 2^63 - 1: sixteen bytes, the high eight zero.
          out += '\x14';
          appendBigEndian(out, 0, 8);
          appendBigEndian(out, *large, 8);
          return;
        }
        auto number = static_cast<std::uint64_t>(*value.asInteger());
        std::size_t size = *value.asInteger() < 0 ? 8 : powerOfTwoBytesFor(number);
        out += static_cast<char>(0x10 | log2Of(size));
        appendBigEndian(out, number, size);
        return;
      }
      case PropertyList::Type::Real:
        appendReal(out, *value.asReal());
        return;
      case PropertyList::Type::Boolean:
        out += *value.asBoolean() ? '\x09' : '\x08';
        return;
      case PropertyList::Type::Date:
        // The seconds since 2001 the date holds, to the bit.
        appendDouble(out, 0x33, value.asDate()->timeIntervalSinceReferenceDate());
        return;
      case PropertyList::Type::Data: {
        const Data& data = *value.asData();
        appendMarker(out, 0x4, data.size());
        out.append(reinterpret_cast<const char*>(data.data()), data.size());
        return;
      }
      case PropertyList::Type::UID: {
        // Callers refuse UIDs past 32 bits, which other readers do not read.
        std::uint64_t uid = value.asUID()->value;
        std::size_t size = powerOfTwoBytesFor(uid);
        out += static_cast<char>(0x80 | (size - 1));
        appendBigEndian(out, uid, size);
        return;
      }
      default:
        return;
    }
  }

  std::size_t slotOf(std::string_view bytes) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = std::hash<std::string_view>()(bytes) & mask;
    while (slots_[slot] != 0) {
      const Object& candidate = objects_[slots_[slot] - 1];
      if (candidate.size == bytes.size() && scalars_.compare(candidate.start, candidate.size, bytes) == 0)
        break;
      slot = (slot + 1) & mask;
    }
    return slot;
  }

  // The table at twice its size, once it is half full: kept small, its visits stay near.
  void growSlots() {
    std::vector<std::uint32_t> old(2 * slots_.size(), 0);
    old.swap(slots_);
    for (std::uint32_t entry : old) {
      if (entry == 0) continue;
      const Object& object = objects_[entry - 1];
      slots_[slotOf(std::string_view(scalars_).substr(object.start, object.size))] = entry;
    }
  }

  // The index of the scalar encoded in scratch_: an equal one's, or a new object's.
  std::uint64_t addScalar() {
    const std::string_view bytes = scratch_;
    const std::size_t slot = slotOf(bytes);
    if (slots_[slot] != 0) return slots_[slot] - 1;
    Object object;
    object.scalar = true;
    object.start = scalars_.size();
    object.size = bytes.size();
    scalars_.append(bytes);
    objects_.push_back(object);
    slots_[slot] = static_cast<std::uint32_t>(objects_.size());
    if (2 * ++scalarCount_ > slots_.size()) growSlots();
    return objects_.size() - 1;
  }

  std::uint64_t addKey(std::string_view key) {
    scratch_.clear();
    appendString(scratch_, key);
    return addScalar();
  }

  // A value at `depth` below the top is at level depth + 1, which the reader holds to kMaxDepth.
  std::optional<std::uint64_t> add(const PropertyList& value, std::size_t depth) {
    if (depth >= PropertyList::kMaxDepth) {
      *why_ = "the value nests too deeply";
      return std::nullopt;
    }
    if (const auto* array = value.asArray()) {
      const std::uint64_t index = addContainer(0xA, array->size());
      std::size_t ref = objects_[index].start;
      for (const auto& item : *array) {
        auto child = add(item, depth + 1);
        if (!child) return std::nullopt;
        refs_[ref++] = *child;
      }
      return index;
    }
    if (const auto* dictionary = value.asDictionary()) return addDictionary(*dictionary, depth);
    if (const auto* uid = value.asUID(); uid && uid->value > std::numeric_limits<std::uint32_t>::max()) {
      *why_ = "a UID is larger than 32 bits";
      return std::nullopt;
    }
    scratch_.clear();
    appendScalar(scratch_, value);
    return addScalar();
  }

  // Keys in the order of their written form; of keys that write alike the last value stays. Keys
  // that are well-formed UTF-8 are written as they are, in the dictionary's own order.
  std::optional<std::uint64_t> addDictionary(const PropertyList::Dictionary& dictionary, std::size_t depth) {
    const bool wellFormed = std::all_of(dictionary.begin(), dictionary.end(),
                                        [](const auto& entry) { return utf8::isValid(entry.first); });
    std::vector<std::pair<std::string, const PropertyList*>> repaired;
    if (!wellFormed) {
      std::vector<std::pair<std::string, const PropertyList*>> entries;
      for (const auto& [key, item] : dictionary) entries.emplace_back(utf8::wellFormed(key), &item);
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& entry : entries) {
        if (!repaired.empty() && repaired.back().first == entry.first) {
          repaired.back().second = entry.second;
        } else {
          repaired.push_back(std::move(entry));
        }
      }
    }
    const std::size_t count = wellFormed ? dictionary.size() : repaired.size();
    const std::uint64_t index = addContainer(0xD, count);
    const std::size_t first = objects_[index].start;
    auto addEntry = [&](std::size_t i, std::string_view key, const PropertyList& item) {
      refs_[first + i] = addKey(key);
      auto child = add(item, depth + 1);
      if (!child) return false;
      refs_[first + count + i] = *child;
      return true;
    };
    std::size_t i = 0;
    if (wellFormed) {
      for (const auto& [key, item] : dictionary) {
        if (!addEntry(i++, key, item)) return std::nullopt;
      }
    } else {
      for (const auto& [key, item] : repaired) {
        if (!addEntry(i++, key, *item)) return std::nullopt;
      }
    }
    return index;
  }

  // Offsets and references take the smallest width that holds the largest of them.
  Data finish(std::uint64_t top) {
    const std::size_t refSize = bytesFor(objects_.size() - 1);
    auto sizeOf = [&](const Object& object) {
      return object.scalar ? object.size : object.headSize + object.size * refSize;
    };
    std::uint64_t table = kBinarySignature.size();
    for (const auto& object : objects_) table += sizeOf(object);
    const std::size_t offsetSize = bytesFor(table - sizeOf(objects_.back()));
    Data out(static_cast<std::size_t>(table) + objects_.size() * offsetSize + 32);
    std::uint8_t* at = out.data();
    auto put = [&](std::uint64_t value, std::size_t size) {
      for (std::size_t i = size; i-- > 0;) *at++ = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
    };
    auto putBytes = [&](const char* bytes, std::size_t size) {
      std::memcpy(at, bytes, size);
      at += size;
    };
    putBytes(kBinarySignature.data(), kBinarySignature.size());
    std::uint8_t* offsets = out.data() + table;
    for (const auto& object : objects_) {
      std::uint64_t offset = static_cast<std::uint64_t>(at - out.data());
      for (std::size_t i = offsetSize; i-- > 0;)
        *offsets++ = static_cast<std::uint8_t>((offset >> (8 * i)) & 0xFF);
      if (object.scalar) {
        putBytes(scalars_.data() + object.start, object.size);
      } else {
        putBytes(object.head.data(), object.headSize);
        for (std::size_t r = 0; r < object.size; ++r) put(refs_[object.start + r], refSize);
      }
    }
    at = offsets;
    at += 6;  // unused, zero
    *at++ = static_cast<std::uint8_t>(offsetSize);
    *at++ = static_cast<std::uint8_t>(refSize);
    put(objects_.size(), 8);
    put(top, 8);
    put(table, 8);
    return out;
  }

  std::string* why_ = nullptr;
  std::vector<Object> objects_;
  std::vector<std::uint64_t> refs_;
  std::string scalars_;               // every distinct scalar's encoding, one after the other
  std::vector<std::uint32_t> slots_;  // index + 1 of the scalar hashed there, 0 for none
  std::size_t scalarCount_ = 0;
  std::string scratch_;  // the scalar being encoded
};

// Writes the XML form as other writers lay it out (a tab for each level). What XML cannot hold is
// refused with the value named: characters XML 1.0 forbids in text (U+0001 to U+001F other than tab,
// LF and CR; U+FFFE and U+FFFF), and dates outside the years 1 to 9999 (or not a number). A CR is
// written as a character reference, which readers keep, where a raw one would read as LF; a NUL
// becomes U+FFFD, as the type's contract says; ill-formed UTF-8 is repaired.
class XMLWriter {
 public:
  std::optional<Data> write(const PropertyList& value, std::string* why) {
    why_ = why;
    out_ =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    if (!add(value, 0)) return std::nullopt;
    out_ += "</plist>\n";
    return Data(out_.begin(), out_.end());
  }

 private:
  bool fail(std::string why) {
    *why_ = std::move(why);
    return false;
  }

  void indent(std::size_t depth) { out_.append(depth, '\t'); }

  // Text for element content: escaped, or false when it holds what XML cannot.
  bool appendText(std::string_view raw, const char* what) {
    const std::string text = utf8::sanitized(raw);
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        char code[8];
        std::snprintf(code, sizeof code, "U+%04X", c);
        return fail(std::string(what) + " holds " + code + ", which XML cannot hold: " + quotedExcerpt(raw));
      }
      if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
        return fail(std::string(what) + " holds " + (text[i + 2] == '\xBE' ? "U+FFFE" : "U+FFFF") +
                    ", which XML cannot hold: " + quotedExcerpt(raw));
      }
      switch (c) {
        case '&':
          out_ += "&amp;";
          break;
        case '<':
          out_ += "&lt;";
          break;
        case '>':
          out_ += "&gt;";
          break;
        case '\r':
          out_ += "&#13;";
          break;
        default:
          out_ += static_cast<char>(c);
      }
    }
    return true;
  }

  void appendReal(double value) {
    if (std::isnan(value)) {
      out_ += "nan";
    } else if (std::isinf(value)) {
      out_ += value < 0 ? "-infinity" : "+infinity";
    } else {
      // The shortest text that reads back as the same double, its sign kept (-0.0 too).
      char text[64];
      const auto written = std::to_chars(text, text + sizeof text, value);
      const std::string_view number(text, static_cast<std::size_t>(written.ptr - text));
      out_ += number;
      if (number.find_first_of(".e") == std::string_view::npos) out_ += ".0";
    }
  }

  // The second the date falls in, of the years 1 to 9999.
  bool appendDate(const Date& date) {
    static const double first = Date::fromISO8601("0001-01-01T00:00:00Z")->timeIntervalSinceReferenceDate();
    static const double last = Date::fromISO8601("9999-12-31T23:59:59Z")->timeIntervalSinceReferenceDate();
    const double seconds = date.timeIntervalSinceReferenceDate();
    const double whole = std::floor(seconds);
    if (!(whole >= first && whole <= last)) {
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", seconds);
      return fail("a date of " + std::string(text) +
                  " seconds since 2001 lies outside the years 1 to 9999, which XML holds");
    }
    out_ += date.iso8601();
    return true;
  }

  // The XML reader holds a list to kMaxDepth open elements of dictionaries and arrays; a scalar inside
  // the deepest is read.
  bool add(const PropertyList& value, std::size_t depth) {
    const bool container = value.asArray() || value.asDictionary() || value.asUID();  // a UID is a dictionary
    if (depth > PropertyList::kMaxDepth || (container && depth >= PropertyList::kMaxDepth))
      return fail("the value nests too deeply");
    indent(depth);
    switch (value.type()) {
      case PropertyList::Type::Dictionary:
        return addDictionary(*value.asDictionary(), depth);
      case PropertyList::Type::Array: {
        const auto& items = *value.asArray();
        if (items.empty()) {
          out_ += "<array/>\n";
          return true;
        }
        out_ += "<array>\n";
        for (const auto& item : items) {
          if (!add(item, depth + 1)) return false;
        }
        indent(depth);
        out_ += "</array>\n";
        return true;
      }
      case PropertyList::Type::String:
        out_ += "<string>";
        if (!appendText(*value.asString(), "a string")) return false;
        out_ += "</string>\n";
        return true;
      case PropertyList::Type::Integer:
        out_ += "<integer>";
        out_ += value.asUnsignedInteger() ? std::to_string(*value.asUnsignedInteger())
                                          : std::to_string(*value.asInteger());
        out_ += "</integer>\n";
        return true;
      case PropertyList::Type::Real:
        out_ += "<real>";
        appendReal(*value.asReal());
        out_ += "</real>\n";
        return true;
      case PropertyList::Type::Boolean:
        out_ += *value.asBoolean() ? "<true/>\n" : "<false/>\n";
        return true;
      case PropertyList::Type::Date:
        out_ += "<date>";
        if (!appendDate(*value.asDate())) return false;
        out_ += "</date>\n";
        return true;
      case PropertyList::Type::Data:
        out_ += "<data>";
        out_ += base64Encode(*value.asData());
        out_ += "</data>\n";
        return true;
      case PropertyList::Type::UID:
        out_ += "<dict>\n";
        indent(depth + 1);
        out_ += "<key>CF$UID</key>\n";
        indent(depth + 1);
        out_ += "<integer>" + std::to_string(value.asUID()->value) + "</integer>\n";
        indent(depth);
        out_ += "</dict>\n";
        return true;
    }
    return true;
  }

  // Keys in the order of their written form, so that writing what was read back gives the same bytes
  // even where a key had to be repaired; of keys that write alike the last value stays.
  bool addDictionary(const PropertyList::Dictionary& dictionary, std::size_t depth) {
    if (dictionary.empty()) {
      out_ += "<dict/>\n";
      return true;
    }
    std::vector<std::pair<std::string, const PropertyList*>> entries;
    entries.reserve(dictionary.size());
    for (const auto& [key, item] : dictionary) entries.emplace_back(utf8::sanitized(key), &item);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ += "<dict>\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
      indent(depth + 1);
      out_ += "<key>";
      if (!appendText(entries[i].first, "a dictionary key")) return false;
      out_ += "</key>\n";
      if (!add(*entries[i].second, depth + 1)) return false;
    }
    indent(depth);
    out_ += "</dict>\n";
    return true;
  }

  std::string* why_ = nullptr;
  std::string out_;
};

}  // namespace

std::optional<Data> writeBinary(const PropertyList& value, std::string* why) {
  return BinaryPlistWriter().write(value, why);
}

std::optional<Data> writeXML(const PropertyList& value, std::string* why) {
  return XMLWriter().write(value, why);
}

}  // namespace platform::plist
