// Property lists through libplist, with the structural checks that keep hostile input from
// reaching the library's recursive and copying parsers unchecked.
//
// What the reader hands the library is a rewritten form of the input, in which every dictionary and
// array, and every value the library would not read back exactly, is an array whose first item is
// an integer tag (see Tag): the library builds a dictionary of many keys in time square in their
// number (a hash table of fixed size), reads a date only as 32-bit seconds and a truncated
// fraction, keeps the low half of a 16-byte integer, and cuts a string at a NUL character. Arrays,
// reals, data and the remaining scalars it reads exactly, in linear time; the reader then builds
// each dictionary and value from the tagged arrays.
#include "platform/PropertyList.h"

#include <locale.h>
#include <plist/plist.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "platform/Utf8.h"

namespace platform {

namespace {

Error readError(const std::string& why) {
  return Error::make(kCocoaErrorDomain, kPropertyListReadCorruptError,
                     "The property list could not be read: " + why);
}

Error writeError(const std::string& why) {
  return Error::make(kCocoaErrorDomain, kPropertyListWriteInvalidError,
                     "The property list could not be written: " + why);
}

// The format library reads and writes XML reals with the C library's locale-dependent number
// functions, and the application's toolkit sets the user's locale at start; a German locale
// would make "0.5" read as 0. XML work therefore runs in the C locale on the calling thread.
class CLocaleScope {
 public:
  CLocaleScope() {
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (c) previous_ = uselocale(c);
  }
  ~CLocaleScope() {
    if (previous_) uselocale(previous_);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous_ = nullptr;
};

struct PlistDeleter {
  void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// The tags of the rewritten form: an array [tag, ...] is an array of the items that follow, a
// dictionary of the keys then the values that follow (as the binary form has them), a date of the
// real that follows (seconds since 2001), an integer from 2^63 to 2^64 - 1 of the 8-byte integer
// that follows, or a string of the data that follows (its UTF-8 bytes). The XML form's containers
// hold their members in arrays of at most kChunk items that follow the tag (the library's XML reader
// grows an array's list a fixed step at a time, which copies a long list over and over where memory
// cannot be remapped): an array of those items, or a dictionary of keys and values in turn.
enum class Tag : std::uint8_t {
  Array = 0,
  Dictionary = 1,
  Date = 2,
  Unsigned = 3,
  String = 4,
  EntriesInChunks = 5,
  ArrayInChunks = 6
};
constexpr std::uint8_t kTagCount = 7;
constexpr std::size_t kChunk = 2048;  // even: a key and its value stay in one

// ---------------------------------------------------------------------------------------------
// The XML form

// The format library decodes each character reference in <string> and <key> text by moving the
// rest of the text over it, which takes time square in the text's length. The reader therefore
// decodes them itself and hands the library that text as CDATA sections, which it takes as they
// stand. References it does not decode the way the library would (a code point out of range, a
// surrogate, an unknown name) are left to the library, which refuses most of them; at most this
// many per document, so that even those cost time linear in the document's size.
constexpr std::size_t kMaxUndecodedReferences = 256;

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

// Decodes the character reference that starts at text[at] ('&') onto `out` and returns its length;
// 0 when it is not one the reader decodes.
std::size_t decodeReference(std::string_view text, std::size_t at, std::string& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
  std::string_view rest = text.substr(at);
  for (const auto& [name, character] : kNamed) {
    if (rest.starts_with(name)) {
      out += character;
      return name.size();
    }
  }
  if (!rest.starts_with("&#")) return 0;
  std::size_t i = 2;
  const bool hex = i < rest.size() && (rest[i] == 'x' || rest[i] == 'X');
  if (hex) ++i;
  const std::size_t digitsStart = i;
  std::uint32_t value = 0;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    value = value * (hex ? 16 : 10) + digit;
    if (value > 0x10FFFF) return 0;
  }
  if (i == digitsStart || i >= rest.size() || rest[i] != ';') return 0;
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  appendUTF8(value, out);
  return i + 1;
}

// Text of the form <![CDATA[...]]> holding `content` as it stands ("]]>" split across sections).
void appendCDATA(std::string_view content, std::string& out) {
  out += "<![CDATA[";
  std::size_t from = 0;
  for (std::size_t end = content.find("]]>"); end != std::string_view::npos;
       end = content.find("]]>", from)) {
    out.append(content.substr(from, end + 2 - from));
    out += "]]><![CDATA[";
    from = end + 2;
  }
  out.append(content.substr(from));
  out += "]]>";
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// An <integer> element's text as the rewritten form holds it: canonical decimal, and tagged past
// 2^63 - 1. Decimal and 0x-prefixed hexadecimal digits after an optional sign are read, as other
// readers do (the library would read a leading 0 as octal); false for anything else, and for a
// number outside -2^63 to 2^64 - 1.
bool appendInteger(std::string_view text, std::string& out, std::string* why) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) {
    *why = "an integer has no digits";
    return false;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      *why = "an integer holds a character that is not a digit";
      return false;
    }
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      *why = "an integer is out of the range -2^63 to 2^64 - 1";
      return false;
    }
    value = value * base + digit;
  }
  constexpr auto kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative && value > kSignedMax + 1) {
    *why = "an integer is out of the range -2^63 to 2^64 - 1";
    return false;
  }
  const std::string digits = std::to_string(value);
  if (value > kSignedMax && !negative) {
    out += "<array><integer>3</integer><integer>" + digits + "</integer></array>";
  } else {
    out += (negative && value != 0 ? "<integer>-" : "<integer>") + digits + "</integer>";
  }
  return true;
}

// A <date> element's text as the rewritten form holds it: the tagged seconds since 2001, which the
// reader computes itself (the library holds dates in 32-bit seconds, and reads years before 1000
// wrongly).
bool appendDate(std::string_view text, std::string& out, std::string* why) {
  auto date = Date::fromISO8601(std::string(text));
  if (!date) {
    *why = "a date is not of the form YYYY-MM-DDTHH:MM:SSZ";
    return false;
  }
  char number[64];
  auto written = std::to_chars(number, number + sizeof number, date->timeIntervalSinceReferenceDate());
  out += "<array><integer>2</integer><real>";
  out.append(number, written.ptr);
  out += "</real></array>";
  return true;
}

// Rewrites XML property-list text into the tagged form (see Tag): <dict> and <array> elements
// become tagged arrays (keys become strings), dates and integers become the exact values above, and
// the character references of <string> and <key> text are decoded into CDATA sections. It checks
// what the library would have checked of dictionaries (a key before each value), and that start
// and end tags match. False, with `why`, on malformed text, on nesting deeper than the limit, and on
// more than kMaxUndecodedReferences references left to the library.
bool tagXML(std::string_view text, std::string& out, std::string* why) {
  struct Element {
    std::string_view name;
    std::size_t members = 0;
    bool isContainer() const { return name == "dict" || name == "array"; }
  };
  std::vector<Element> open;
  std::size_t containers = 0;
  std::size_t undecoded = 0;
  out.reserve(text.size() + text.size() / 4 + 64);  // keys grow from <key> to <string>
  auto malformed = [&](const char* what) {
    *why = what;
    return false;
  };
  auto copyPast = [&](std::size_t& i, std::size_t from, std::string_view end) {
    std::size_t found = text.find(end, from);
    std::size_t stop = found == std::string_view::npos ? text.size() : found + end.size();
    out.append(text.substr(i, stop - i));
    i = stop;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      const std::size_t end = std::min(text.find('<', i), text.size());
      const std::string_view run = text.substr(i, end - i);
      i = end;
      const bool inString = !open.empty() && (open.back().name == "string" || open.back().name == "key");
      if (!inString || run.find('&') == std::string_view::npos) {
        out.append(run);
        continue;
      }
      std::string decoded;
      decoded.reserve(run.size());
      bool complete = true;
      for (std::size_t at = 0; at < run.size() && complete;) {
        if (run[at] != '&') {
          decoded += run[at++];
          continue;
        }
        const std::size_t length = decodeReference(run, at, decoded);
        complete = length != 0;
        at += length;
      }
      if (complete) {
        appendCDATA(decoded, out);
        continue;
      }
      // Counted as the library will see them: every reference of the run.
      undecoded += static_cast<std::size_t>(std::count(run.begin(), run.end(), '&'));
      if (undecoded > kMaxUndecodedReferences) {
        *why = "the text holds more than " + std::to_string(kMaxUndecodedReferences) +
               " character references that cannot be decoded";
        return false;
      }
      out.append(run);
      continue;
    }
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      copyPast(i, i + 4, "-->");
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      copyPast(i, i + 9, "]]>");
      continue;
    }
    if (rest.starts_with("<?")) {
      copyPast(i, i + 2, "?>");
      continue;
    }
    if (rest.starts_with("<!")) {
      copyPast(i, i + 2, ">");
      continue;
    }
    const std::size_t gt = text.find('>', i);
    if (gt == std::string_view::npos) return malformed("a tag is not closed");
    const std::string_view tag = text.substr(i, gt + 1 - i);
    i = gt + 1;
    const bool closing = tag.size() > 1 && tag[1] == '/';
    const bool selfClosing = !closing && tag.size() > 2 && tag[tag.size() - 2] == '/';
    const std::size_t nameStart = closing ? 2 : 1;
    const std::string_view name =
        tag.substr(nameStart, std::min(tag.find_first_of(" \t\r\n/>", nameStart), tag.size()) - nameStart);
    if (closing) {
      if (open.empty() || open.back().name != name) return malformed("an end tag does not match its element");
      if (name == "dict" && open.back().members % 2 != 0) return malformed("a dictionary key has no value");
      if (open.back().isContainer()) {
        --containers;
        if (open.back().members > 0) out += "</array>";  // the last chunk
      }
      open.pop_back();
      out += name == "dict"  ? std::string_view("</array>")
             : name == "key" ? std::string_view("</string>")
                             : tag;
      continue;
    }
    // A start tag: the next member of the element it is in, a key where a dictionary wants one.
    if (!open.empty()) {
      Element& parent = open.back();
      if (parent.name == "dict" && (parent.members % 2 == 0) != (name == "key"))
        return malformed("a dictionary does not hold keys and values in turn");
      if (parent.name != "dict" && name == "key") return malformed("a key is outside a dictionary");
      if (parent.isContainer() && parent.members % kChunk == 0)
        out += parent.members > 0 ? "</array><array>" : "<array>";
      ++parent.members;
    } else if (name == "key") {
      return malformed("a key is outside a dictionary");
    }
    if (name == "dict" || name == "array") {
      out += name == "dict" ? "<array><integer>5</integer>" : "<array><integer>6</integer>";
      if (selfClosing) {
        out += "</array>";
      } else {
        if (++containers > PropertyList::kMaxDepth) return malformed("the objects nest too deeply");
        open.push_back({name});
      }
      continue;
    }
    if (name == "key") {
      out += selfClosing ? "<string/>" : "<string>";
      if (!selfClosing) open.push_back({name});
      continue;
    }
    if (name == "integer" || name == "date") {
      if (selfClosing) return malformed(name == "date" ? "a date is empty" : "an integer has no digits");
      const std::string end = "</" + std::string(name) + ">";
      const std::size_t lt = text.find('<', i);
      if (lt == std::string_view::npos || text.compare(lt, end.size(), end) != 0)
        return malformed("an integer or a date holds more than text");
      const std::string_view content = trimmed(text.substr(i, lt - i));
      i = lt + end.size();
      if (!(name == "integer" ? appendInteger(content, out, why) : appendDate(content, out, why)))
        return false;
      continue;
    }
    out += tag;
    if (!selfClosing) open.push_back({name});
  }
  return true;
}

std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | p[i];
  return value;
}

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

// UTF-16 code units (big-endian) as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8FromUTF16(const std::uint8_t* units, std::size_t count) {
  std::string out;
  out.reserve(count * 3);
  auto unit = [&](std::size_t i) { return static_cast<std::uint32_t>(units[2 * i] << 8 | units[2 * i + 1]); };
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t code = unit(i);
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    appendUTF8(code, out);
  }
  return out;
}

// Walks the object graph of a binary property list from its top object without recursion and
// refuses what the format library would mishandle: offsets and references outside the data,
// cycles, nesting deeper than the limit, and sharing that would expand the tree (the library
// copies a shared object at every reference) beyond a small multiple of the input's size.
class BinaryPlistWalker {
 public:
  BinaryPlistWalker(const std::uint8_t* data, std::size_t size)
      : data_(data),
        size_(size),
        nodeLimit_(8 * static_cast<std::uint64_t>(size) + 1024),
        byteLimit_(8 * static_cast<std::uint64_t>(size) + 65536) {}

  // True when the structure is sound; otherwise `why` says what is wrong.
  bool isSound(std::string* why) {
    why_ = why;
    if (!readTrailer()) return false;
    state_.assign(count_, kUnseen);
    nodes_.assign(count_, 0);
    bytes_.assign(count_, 0);
    depth_.assign(count_, 0);
    if (!push(static_cast<std::size_t>(topObject_))) return false;
    while (!stack_.empty()) {
      if (!step()) return false;
    }
    return true;
  }

  // The rewritten form of a sound list (see Tag) for the library to read: the objects keep their
  // indices, and the tags and the values that wrapped objects hold follow them. False, with `why`,
  // for a value that neither the library nor the rewritten form can hold exactly: an integer
  // outside -2^63 to 2^64 - 1, a real or date of another width.
  bool rewrite(std::string& out) {
    const std::size_t tagBase = count_;
    // At most one added object for each one of the list.
    const std::size_t refSize = powerOfTwoBytesFor(2 * static_cast<std::uint64_t>(count_) + kTagCount);
    std::vector<std::uint64_t> offsets;
    offsets.reserve(count_ + kTagCount);
    std::string added;
    std::vector<std::uint64_t> addedOffsets;
    out.assign(reinterpret_cast<const char*>(data_), kHeader);
    out.reserve(size_ + size_ / 4 + 64);
    auto ref = [&](std::uint64_t index) { appendBigEndian(out, index, refSize); };
    // An array [tag, v] whose v is added next: its index.
    auto wrap = [&](Tag tag) {
      appendMarker(out, 0xA, 2);
      ref(tagBase + static_cast<std::uint64_t>(tag));
      ref(tagBase + kTagCount + addedOffsets.size());
      addedOffsets.push_back(added.size());
    };
    auto wrapString = [&](const std::string& text) {
      wrap(Tag::String);
      appendMarker(added, 0x4, text.size());
      added += text;
    };
    for (std::size_t index = 0; index < count_; ++index) {
      offsets.push_back(out.size());
      if (state_[index] != kDone) {
        out += '\x08';  // not reached from the top: any small object will do
        continue;
      }
      std::uint8_t kind = 0;
      std::uint64_t length = 0;
      std::size_t pos = 0;
      header(index, kind, length, pos);  // sound, as the walk found
      const std::size_t start = static_cast<std::size_t>(offsetOf(index));
      const std::size_t remaining = objectsEnd_ - pos;
      auto copy = [&](std::uint64_t bytes) {
        if (bytes > remaining) return fail("an object is damaged");
        out.append(reinterpret_cast<const char*>(data_ + start),
                   pos - start + static_cast<std::size_t>(bytes));
        return true;
      };
      switch (kind) {
        case 0x0:
          out += static_cast<char>(data_[start]);
          break;
        case 0x1: {
          if (length > 4 || remaining < (std::size_t(1) << length)) return fail("an integer is damaged");
          if (length < 4) {
            copy(std::uint64_t(1) << length);
            break;
          }
          // 16 bytes: exact as long as the high half only extends the low one's sign, or is zero
          // under an unsigned low half.
          const std::uint64_t high = readBigEndian(data_ + pos, 8);
          const std::uint64_t low = readBigEndian(data_ + pos + 8, 8);
          const bool lowTop = (low >> 63) != 0;
          if (high == 0 && lowTop) {
            wrap(Tag::Unsigned);
            added += '\x13';
            appendBigEndian(added, low, 8);
          } else if ((high == 0 && !lowTop) || (high == ~std::uint64_t(0) && lowTop)) {
            out += '\x13';
            appendBigEndian(out, low, 8);
          } else {
            return fail("an integer is out of the range -2^63 to 2^64 - 1");
          }
          break;
        }
        case 0x2:
          if ((length != 2 && length != 3) || !copy(std::uint64_t(1) << length))
            return fail("a real is damaged");
          break;
        case 0x3:
          if (length != 3 || remaining < 8) return fail("a date is damaged");
          wrap(Tag::Date);
          added += '\x23';
          added.append(reinterpret_cast<const char*>(data_ + pos), 8);
          break;
        case 0x4:
        case 0x7:
          if (!copy(length)) return false;
          break;
        case 0x8:
          if (!copy(length + 1)) return false;
          break;
        case 0x5: {
          if (length > remaining) return fail("a string is damaged");
          const char* text = reinterpret_cast<const char*>(data_ + pos);
          if (std::memchr(text, 0, static_cast<std::size_t>(length))) {
            wrapString(std::string(text, static_cast<std::size_t>(length)));
          } else {
            copy(length);
          }
          break;
        }
        case 0x6: {
          if (length > remaining / 2) return fail("a string is damaged");
          bool nul = false;
          for (std::size_t u = 0; u < length && !nul; ++u)
            nul = data_[pos + 2 * u] == 0 && data_[pos + 2 * u + 1] == 0;
          if (nul) {
            wrapString(utf8FromUTF16(data_ + pos, static_cast<std::size_t>(length)));
          } else {
            copy(2 * length);
          }
          break;
        }
        case 0xA:
        case 0xB:
        case 0xC:
        case 0xD: {
          const std::uint64_t refs = kind == 0xD ? 2 * length : length;
          appendMarker(out, 0xA, refs + 1);
          ref(tagBase + static_cast<std::uint64_t>(kind == 0xD ? Tag::Dictionary : Tag::Array));
          for (std::uint64_t r = 0; r < refs; ++r)
            ref(readBigEndian(data_ + pos + static_cast<std::size_t>(r) * refSize_, refSize_));
          break;
        }
        default:
          return fail("an object has an unknown type");
      }
    }
    for (std::uint8_t tag = 0; tag < kTagCount; ++tag) {
      offsets.push_back(out.size());
      out += '\x10';
      out += static_cast<char>(tag);
    }
    const std::uint64_t addedStart = out.size();
    out += added;
    for (std::uint64_t offset : addedOffsets) offsets.push_back(addedStart + offset);
    const std::uint64_t table = out.size();
    const std::size_t offsetSize = powerOfTwoBytesFor(table);
    for (std::uint64_t offset : offsets) appendBigEndian(out, offset, offsetSize);
    out.append(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize);
    appendBigEndian(out, offsets.size(), 8);
    appendBigEndian(out, topObject_, 8);
    appendBigEndian(out, table, 8);
    return true;
  }

 private:
  static constexpr std::size_t kTrailer = 32;
  static constexpr std::size_t kHeader = 8;
  enum : std::uint8_t { kUnseen, kOpen, kDone };

  // A container's children: `refCount` references of `refSize_` bytes starting at `refs`.
  struct Children {
    std::size_t refs = 0;
    std::size_t refCount = 0;
    std::size_t keyCount = 0;  // a dictionary's references start with its keys
    std::uint64_t payload = 0;
    bool container = false;
    bool wrapped = false;
    bool valid = false;
  };
  struct Frame {
    std::size_t index;
    Children children;
    std::size_t next;
  };

  bool fail(const char* why) {
    *why_ = why;
    return false;
  }

  // The sizes and places of the trailer: offset and reference widths, the object count, the top
  // object and the offset table.
  bool readTrailer() {
    if (size_ < kHeader + kTrailer + 1) return fail("the data is truncated");
    const std::uint8_t* trailer = data_ + size_ - kTrailer;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    const std::uint64_t objectCount = readBigEndian(trailer + 8, 8);
    topObject_ = readBigEndian(trailer + 16, 8);
    const std::uint64_t tableOffset = readBigEndian(trailer + 24, 8);
    const std::size_t tableEnd = size_ - kTrailer;
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
      return fail("the trailer is damaged");
    if (tableOffset < kHeader || tableOffset >= tableEnd || objectCount == 0 ||
        objectCount > (tableEnd - tableOffset) / offsetSize_ || topObject_ >= objectCount) {
      return fail("the object table is damaged");
    }
    count_ = static_cast<std::size_t>(objectCount);
    objectsEnd_ = static_cast<std::size_t>(tableOffset);
    return true;
  }

  std::uint64_t offsetOf(std::size_t index) const {
    return readBigEndian(data_ + objectsEnd_ + index * offsetSize_, offsetSize_);
  }

  // An object's kind, its length and where its contents start; false when the header does not fit
  // the data.
  bool header(std::size_t index, std::uint8_t& kind, std::uint64_t& length, std::size_t& pos) const {
    std::uint64_t offset = offsetOf(index);
    if (offset < kHeader || offset >= objectsEnd_) return false;
    pos = static_cast<std::size_t>(offset);
    std::uint8_t marker = data_[pos++];
    kind = marker >> 4;
    length = marker & 0x0F;
    bool sized = kind == 0x4 || kind == 0x5 || kind == 0x6 || kind == 0x7 || kind == 0xA || kind == 0xB ||
                 kind == 0xC || kind == 0xD;
    if (sized && length == 0x0F) {
      if (pos >= objectsEnd_) return false;
      std::uint8_t intMarker = data_[pos++];
      if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) return false;
      std::size_t intSize = std::size_t(1) << (intMarker & 0x0F);
      if (objectsEnd_ - pos < intSize) return false;
      length = readBigEndian(data_ + pos, intSize);
      pos += intSize;
    }
    return true;
  }

  // Dictionary keys must be strings.
  bool acceptableKey(std::size_t index) const {
    std::uint8_t kind = 0;
    std::uint64_t length = 0;
    std::size_t pos = 0;
    if (!header(index, kind, length, pos)) return false;
    return kind == 0x5 || kind == 0x6 || kind == 0x7;
  }

  // Where a container's references are, or what a leaf adds to the expanded size.
  Children inspect(std::size_t index) const {
    Children out;
    std::uint8_t kind = 0;
    std::uint64_t length = 0;
    std::size_t pos = 0;
    if (!header(index, kind, length, pos)) return out;
    std::size_t remaining = objectsEnd_ - pos;
    switch (kind) {
      case 0xA:
      case 0xB:
      case 0xC:
      case 0xD: {
        std::uint64_t refs = kind == 0xD ? length * 2 : length;
        if (length > remaining || refs > remaining / refSize_) return out;
        out.refs = pos;
        out.refCount = static_cast<std::size_t>(refs);
        out.keyCount = kind == 0xD ? static_cast<std::size_t>(length) : 0;
        out.container = true;
        break;
      }
      case 0x4:
      case 0x5:
      case 0x7:
        if (length > remaining) return out;
        out.payload = length;
        out.wrapped = kind == 0x5 && std::memchr(data_ + pos, 0, static_cast<std::size_t>(length)) != nullptr;
        break;
      case 0x6:
        if (length > remaining / 2) return out;
        out.payload = length * 3;  // UTF-16 units become up to three UTF-8 bytes each
        out.wrapped = true;
        break;
      case 0x1:
      case 0x3:
        out.payload = 8;
        out.wrapped = true;
        break;
      default:
        out.payload = 8;
        break;
    }
    out.valid = true;
    return out;
  }

  bool push(std::size_t index) {
    Children children = inspect(index);
    if (!children.valid) return fail("an object is damaged");
    if (stack_.size() >= PropertyList::kMaxDepth) return fail("the objects nest too deeply");
    state_[index] = kOpen;
    // The rewritten form adds a tag to every container and wraps a date, a large integer or a
    // string with a NUL in an array with a tag.
    nodes_[index] = children.refCount > 0 || children.container ? 2 : children.wrapped ? 3 : 1;
    bytes_[index] = children.payload;
    depth_[index] = 1;
    stack_.push_back(Frame{index, children, 0});
    return true;
  }

  // Counts a finished child into its parent (once per reference, as the library copies it); false
  // when the parent's expanded tree goes over a limit.
  bool addToParent(std::size_t parent, std::size_t child) {
    nodes_[parent] = std::min(nodes_[parent] + nodes_[child], nodeLimit_ + 1);
    bytes_[parent] = std::min(bytes_[parent] + bytes_[child], byteLimit_ + 1);
    depth_[parent] = std::max<std::uint16_t>(depth_[parent], static_cast<std::uint16_t>(depth_[child] + 1));
    if (nodes_[parent] > nodeLimit_ || bytes_[parent] > byteLimit_) {
      return fail("shared objects expand beyond the data's size");
    }
    if (depth_[parent] > PropertyList::kMaxDepth) return fail("the objects nest too deeply");
    return true;
  }

  // One step of the walk: the next reference of the object on top of the stack, or that object's
  // end once its references are all seen.
  bool step() {
    Frame& frame = stack_.back();
    if (frame.next == frame.children.refCount) {
      std::size_t done = frame.index;
      state_[done] = kDone;
      stack_.pop_back();
      return stack_.empty() || addToParent(stack_.back().index, done);
    }
    std::uint64_t child = readBigEndian(data_ + frame.children.refs + frame.next * refSize_, refSize_);
    bool isKey = frame.next < frame.children.keyCount;
    ++frame.next;
    if (child >= count_) return fail("a reference points outside the object table");
    std::size_t c = static_cast<std::size_t>(child);
    if (isKey && !acceptableKey(c)) return fail("a dictionary key is not a string");
    if (state_[c] == kOpen) return fail("the objects refer to themselves");
    if (state_[c] == kDone) return addToParent(frame.index, c);
    return push(c);
  }

  const std::uint8_t* data_;
  const std::size_t size_;
  const std::uint64_t nodeLimit_;
  const std::uint64_t byteLimit_;
  std::string* why_ = nullptr;
  std::size_t offsetSize_ = 0;
  std::size_t refSize_ = 0;
  std::size_t count_ = 0;
  std::uint64_t topObject_ = 0;
  std::size_t objectsEnd_ = 0;
  std::vector<std::uint8_t> state_;
  std::vector<std::uint64_t> nodes_, bytes_;
  std::vector<std::uint16_t> depth_;
  std::vector<Frame> stack_;
};

// ---------------------------------------------------------------------------------------------
// Conversion between libplist nodes and values

// The items of an array node, in order. (Fetching item i of an array read from the binary form walks
// the list from its start each time: they are visited once instead.)
bool itemsOf(plist_t node, std::vector<plist_t>& items) {
  items.clear();
  items.reserve(plist_array_get_size(node));
  plist_array_iter iter = nullptr;
  plist_array_new_iter(node, &iter);
  if (!iter) return false;
  for (;;) {
    plist_t child = nullptr;
    plist_array_next_item(node, iter, &child);
    if (!child) break;
    items.push_back(child);
  }
  std::free(iter);
  return true;
}

bool stringOf(plist_t node, std::string& out) {
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  out.assign(text ? text : "", text ? static_cast<std::size_t>(length) : 0);
  return true;
}

// Reads a node of the rewritten form (see Tag) into a value.
class NodeReader {
 public:
  NodeReader(bool xmlUIDs, std::string* why) : xmlUIDs_(xmlUIDs), why_(why) {}

  bool read(plist_t node, std::size_t depth, PropertyList& out) {
    if (depth > PropertyList::kMaxDepth) return fail("the objects nest too deeply");
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        out = PropertyList(value != 0);
        return true;
      }
      case PLIST_UINT: {
        // Eight bytes or fewer: the rewritten form keeps larger integers in a tagged array.
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        out = PropertyList(static_cast<std::int64_t>(value));
        return true;
      }
      case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        out = PropertyList(value);
        return true;
      }
      case PLIST_STRING: {
        std::string text;
        stringOf(node, text);
        out = PropertyList(std::move(text));
        return true;
      }
      case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        out = PropertyList(bytes ? Data(bytes, bytes + length) : Data());
        return true;
      }
      case PLIST_UID: {
        std::uint64_t value = 0;
        plist_get_uid_val(node, &value);
        out = PropertyList(PropertyList::UID{value});
        return true;
      }
      case PLIST_ARRAY:
        return readTagged(node, depth, out);
      default:
        return fail("an object has an unknown type");
    }
  }

 private:
  bool fail(const char* why) {
    if (why_->empty()) *why_ = why;
    return false;
  }

  // A string, or a string tagged because it holds a NUL character: a dictionary key.
  bool keyOf(plist_t node, std::string& key) {
    if (plist_get_node_type(node) == PLIST_STRING) return stringOf(node, key);
    PropertyList value;
    if (plist_get_node_type(node) != PLIST_ARRAY || !readTagged(node, 0, value) || !value.asString())
      return fail("a dictionary key is not a string");
    key = *value.asString();
    return true;
  }

  // Not a tag of the rewritten form: what the reader makes of a dictionary's chunks.
  static constexpr std::uint64_t kEntriesInTurn = 1000;

  // Replaces the chunks after the tag by the items they hold.
  static bool unchunk(std::vector<plist_t>& items) {
    std::vector<plist_t> flat{items[0]};
    std::vector<plist_t> chunk;
    for (std::size_t i = 1; i < items.size(); ++i) {
      if (plist_get_node_type(items[i]) != PLIST_ARRAY || !itemsOf(items[i], chunk)) return false;
      flat.insert(flat.end(), chunk.begin(), chunk.end());
    }
    items = std::move(flat);
    return true;
  }

  bool readTagged(plist_t node, std::size_t depth, PropertyList& out) {
    std::vector<plist_t> items;
    if (!itemsOf(node, items) || items.empty() || plist_get_node_type(items[0]) != PLIST_UINT)
      return fail("an array is damaged");
    std::uint64_t tag = 0;
    plist_get_uint_val(items[0], &tag);
    auto wrapped = [&](plist_type type) {
      return items.size() == 2 && plist_get_node_type(items[1]) == type;
    };
    if (tag == static_cast<std::uint64_t>(Tag::ArrayInChunks) ||
        tag == static_cast<std::uint64_t>(Tag::EntriesInChunks)) {
      if (!unchunk(items)) return fail("an array is damaged");
      tag = tag == static_cast<std::uint64_t>(Tag::ArrayInChunks) ? static_cast<std::uint64_t>(Tag::Array)
                                                                  : kEntriesInTurn;
    }
    switch (tag) {
      case static_cast<std::uint64_t>(Tag::Array): {
        PropertyList::Array array;
        array.reserve(items.size() - 1);
        for (std::size_t i = 1; i < items.size(); ++i) {
          if (!read(items[i], depth + 1, array.emplace_back())) return fail("an array is damaged");
        }
        out = PropertyList(std::move(array));
        return true;
      }
      case static_cast<std::uint64_t>(Tag::Dictionary):
      case kEntriesInTurn: {
        const std::size_t count = (items.size() - 1) / 2;
        if (items.size() != 2 * count + 1) return fail("a dictionary key has no value");
        const bool inTurn = tag == kEntriesInTurn;
        PropertyList::Dictionary dictionary;
        for (std::size_t i = 0; i < count; ++i) {
          std::string key;
          PropertyList item;
          plist_t keyNode = items[inTurn ? 1 + 2 * i : 1 + i];
          plist_t valueNode = items[inTurn ? 2 + 2 * i : 1 + count + i];
          if (!keyOf(keyNode, key) || !read(valueNode, depth + 1, item)) return false;
          // Of equal keys the last one stays, as the library had it.
          dictionary.insert_or_assign(std::move(key), std::move(item));
        }
        // XML has no UID element; keyed archives write a one-key dictionary instead.
        if (xmlUIDs_ && dictionary.size() == 1) {
          auto it = dictionary.find("CF$UID");
          if (it != dictionary.end() && it->second.asInteger() && *it->second.asInteger() >= 0) {
            out = PropertyList(PropertyList::UID{static_cast<std::uint64_t>(*it->second.asInteger())});
            return true;
          }
        }
        out = PropertyList(std::move(dictionary));
        return true;
      }
      case static_cast<std::uint64_t>(Tag::Date): {
        if (!wrapped(PLIST_REAL)) return fail("a date is damaged");
        double seconds = 0;
        plist_get_real_val(items[1], &seconds);
        out = PropertyList(Date::fromTimeIntervalSinceReferenceDate(seconds));
        return true;
      }
      case static_cast<std::uint64_t>(Tag::Unsigned): {
        if (!wrapped(PLIST_UINT)) return fail("an integer is damaged");
        std::uint64_t value = 0;
        plist_get_uint_val(items[1], &value);
        out = PropertyList(value);
        return true;
      }
      case static_cast<std::uint64_t>(Tag::String): {
        if (!wrapped(PLIST_DATA)) return fail("a string is damaged");
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(items[1], &length);
        out = PropertyList(std::string(bytes ? bytes : "", bytes ? static_cast<std::size_t>(length) : 0));
        return true;
      }
      default:
        return fail("an array is damaged");
    }
  }

  const bool xmlUIDs_;
  std::string* why_;
};

constexpr double kInt32Min = -2147483648.0;
constexpr double kInt32Max = 2147483647.0;

// A date for the XML form, which holds whole seconds: the second the date falls in, within the
// years 1 to 9999.
plist_t newXMLDate(const Date& date, bool& beforeYear1000) {
  double whole = std::floor(date.timeIntervalSinceReferenceDate());
  if (std::isnan(whole)) whole = 0;
  const double first = Date::distantPast().timeIntervalSinceReferenceDate();
  const double last = Date::fromISO8601("9999-12-31T23:59:59Z")->timeIntervalSinceReferenceDate();
  whole = std::clamp(whole, first, last);
  if (whole >= kInt32Min && whole <= kInt32Max) return plist_new_date(static_cast<std::int32_t>(whole), 0);
  // Beyond 32-bit seconds the library takes a date only from XML text.
  const Date clamped = Date::fromTimeIntervalSinceReferenceDate(whole);
  beforeYear1000 = beforeYear1000 || clamped < *Date::fromISO8601("1000-01-01T00:00:00Z");
  std::string xml = "<plist version=\"1.0\"><date>" + clamped.iso8601() + "</date></plist>";
  CLocaleScope cLocale;
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
  if (node && plist_get_node_type(node) == PLIST_DATE) return node;
  if (node) plist_free(node);
  return plist_new_date(
      whole < 0 ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max(), 0);
}

// An integer from 2^63 to 2^64 - 1 for the XML form: the library writes it as unsigned only when it
// read it so from text.
plist_t newUnsigned(std::uint64_t value) {
  const std::string xml = "<plist version=\"1.0\"><integer>" + std::to_string(value) + "</integer></plist>";
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
  if (node && plist_get_node_type(node) == PLIST_UINT) return node;
  if (node) plist_free(node);
  return plist_new_uint(value);
}

// Builds the library's nodes of a value for the XML form. `beforeYear1000` tells whether a date
// before the year 1000 was written, whose year the library writes with fewer than four digits.
plist_t toNode(const PropertyList& value, std::size_t depth, std::string* why, bool& beforeYear1000) {
  if (depth > PropertyList::kMaxDepth) {
    *why = "the value nests too deeply";
    return nullptr;
  }
  switch (value.type()) {
    case PropertyList::Type::Dictionary: {
      // Keys are written in the order of their written form, so that writing what was read
      // back gives the same bytes even where a key had to be repaired.
      std::vector<std::pair<std::string, const PropertyList*>> entries;
      for (const auto& [key, item] : *value.asDictionary()) entries.emplace_back(utf8::sanitized(key), &item);
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      plist_t dict = plist_new_dict();
      for (const auto& [key, item] : entries) {
        plist_t child = toNode(*item, depth + 1, why, beforeYear1000);
        if (!child) {
          plist_free(dict);
          return nullptr;
        }
        plist_dict_set_item(dict, key.c_str(), child);
      }
      return dict;
    }
    case PropertyList::Type::Array: {
      plist_t array = plist_new_array();
      for (const auto& item : *value.asArray()) {
        plist_t child = toNode(item, depth + 1, why, beforeYear1000);
        if (!child) {
          plist_free(array);
          return nullptr;
        }
        plist_array_append_item(array, child);
      }
      return array;
    }
    case PropertyList::Type::String:
      return plist_new_string(utf8::sanitized(*value.asString()).c_str());
    case PropertyList::Type::Integer:
      if (const std::uint64_t* large = value.asUnsignedInteger()) return newUnsigned(*large);
      return plist_new_uint(static_cast<std::uint64_t>(*value.asInteger()));
    case PropertyList::Type::Real:
      return plist_new_real(*value.asReal());
    case PropertyList::Type::Boolean:
      return plist_new_bool(*value.asBoolean() ? 1 : 0);
    case PropertyList::Type::Date:
      return newXMLDate(*value.asDate(), beforeYear1000);
    case PropertyList::Type::Data: {
      const Data& data = *value.asData();
      return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
    }
    case PropertyList::Type::UID:
      return plist_new_uid(value.asUID()->value);
  }
  return nullptr;
}

// The library writes a year before 1000 with fewer than four digits ("999-01-01T..."), which XML
// readers refuse: pads the years of the text's dates to four.
void padDateYears(std::string& xml) {
  std::string out;
  out.reserve(xml.size() + 64);
  std::size_t from = 0;
  for (std::size_t at = xml.find("<date>"); at != std::string::npos; at = xml.find("<date>", from)) {
    const std::size_t text = at + 6;
    out.append(xml, from, text - from);
    const std::size_t dash = xml.find('-', text);
    if (dash != std::string::npos && dash > text && dash - text < 4) out.append(4 - (dash - text), '0');
    from = text;
  }
  out.append(xml, from, std::string::npos);
  xml = std::move(out);
}

constexpr std::string_view kBinarySignature = "bplist00";

// Writes the binary form. The format library's writer looks every object up in a table of a fixed
// number of buckets, which takes time square in the number of objects once there are many
// thousands; this writer keeps equal scalars once, as the library does, through a hash table of its
// own. Scalars are encoded into one buffer and found again through an open-addressed table of
// their indices, so that a list of many objects costs no allocation per object and few visits to
// memory far apart.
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
        // Callers refuse UIDs past 32 bits, which the format library does not read.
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

  std::optional<std::uint64_t> add(const PropertyList& value, std::size_t depth) {
    if (depth > PropertyList::kMaxDepth) {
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

}  // namespace

const PropertyList* PropertyList::find(std::string_view key) const {
  const Dictionary* dictionary = asDictionary();
  if (!dictionary) return nullptr;
  auto it = dictionary->find(key);
  return it == dictionary->end() ? nullptr : &it->second;
}

std::optional<PropertyList> PropertyList::read(std::string_view bytes, Error* error, Format* format) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    fail(error, readError("the data is larger than 4 GiB"));
    return std::nullopt;
  }
  if (bytes.empty()) {
    fail(error, readError("the data is empty"));
    return std::nullopt;
  }
  const bool binary = bytes.substr(0, kBinarySignature.size()) == kBinarySignature;
  std::string why;
  // The rewritten form the library reads (see Tag).
  std::string tagged;
  if (binary) {
    BinaryPlistWalker walker(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (!walker.isSound(&why) || !walker.rewrite(tagged)) {
      fail(error, readError(why));
      return std::nullopt;
    }
  } else if (!tagXML(bytes, tagged, &why)) {
    fail(error, readError(why));
    return std::nullopt;
  }
  if (tagged.size() > std::numeric_limits<std::uint32_t>::max()) {
    fail(error, readError("the data is larger than 4 GiB"));
    return std::nullopt;
  }
  plist_t raw = nullptr;
  CLocaleScope cLocale;
  if (binary) {
    plist_from_bin(tagged.data(), static_cast<std::uint32_t>(tagged.size()), &raw);
  } else {
    plist_from_xml(tagged.data(), static_cast<std::uint32_t>(tagged.size()), &raw);
  }
  PlistPtr root(raw);
  if (!root) {
    fail(error, readError("the data is not a well-formed property list"));
    return std::nullopt;
  }
  PropertyList out;
  if (!NodeReader(!binary, &why).read(root.get(), 0, out)) {
    fail(error, readError(why));
    return std::nullopt;
  }
  if (format) *format = binary ? Format::Binary : Format::XML;
  return out;
}

std::optional<PropertyList> PropertyList::read(const Data& bytes, Error* error, Format* format) {
  return read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error, format);
}

std::optional<Data> PropertyList::write(Format format, Error* error) const {
  std::string why;
  if (format == Format::Binary) {
    auto bytes = BinaryPlistWriter().write(*this, &why);
    if (!bytes) fail(error, writeError(why));
    return bytes;
  }
  bool beforeYear1000 = false;
  PlistPtr root(toNode(*this, 0, &why, beforeYear1000));
  if (!root) {
    fail(error, writeError(why));
    return std::nullopt;
  }
  char* bytes = nullptr;
  std::uint32_t length = 0;
  CLocaleScope cLocale;
  plist_to_xml(root.get(), &bytes, &length);
  if (!bytes) {
    fail(error, writeError("the format library produced nothing"));
    return std::nullopt;
  }
  std::string text(bytes, length);
  std::free(bytes);
  if (beforeYear1000) padDateYears(text);
  return Data(text.begin(), text.end());
}

}  // namespace platform
