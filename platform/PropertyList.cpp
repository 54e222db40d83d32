// Property lists through libplist, with the structural checks that keep hostile input from
// reaching the library's recursive and copying parsers unchecked.
#include "platform/PropertyList.h"

#include <locale.h>
#include <plist/plist.h>

#include <algorithm>
#include <array>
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

// ---------------------------------------------------------------------------------------------
// Checks on the raw bytes

// The deepest nesting of <array> and <dict> elements in XML text. It may count more than the
// parser would (unknown tags that start alike, unbalanced input), never less, which is the safe
// side: the parser recurses once per level.
bool xmlNestingWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t i = 0;
  auto startsWith = [&](std::size_t at, std::string_view prefix) {
    return text.size() - at >= prefix.size() && text.compare(at, prefix.size(), prefix) == 0;
  };
  while (i < text.size()) {
    std::size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) break;
    if (startsWith(lt, "<!--")) {
      std::size_t end = text.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (startsWith(lt, "<![CDATA[")) {
      std::size_t end = text.find("]]>", lt + 9);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    bool closing = startsWith(lt, "</");
    std::size_t nameStart = lt + (closing ? 2 : 1);
    bool container = startsWith(nameStart, "array") || startsWith(nameStart, "dict");
    std::size_t gt = text.find('>', nameStart);
    if (gt == std::string_view::npos) break;
    if (container) {
      bool selfClosing = text[gt - 1] == '/';
      if (closing) {
        if (depth > 0) --depth;
      } else if (!selfClosing) {
        if (++depth > limit) return false;
      }
    }
    i = gt + 1;
  }
  return true;
}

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

// Puts into `rewritten` the XML text with the character references of its <string> and <key> text
// decoded into CDATA sections; `rewritten` stays empty when nothing needs decoding. False when more
// than kMaxUndecodedReferences would be left to the library.
bool decodeStringReferences(std::string_view text, std::string& rewritten) {
  std::size_t undecoded = 0;
  std::size_t copied = 0;  // text before this offset is already in `rewritten`
  bool inString = false;   // the last tag opened a <string> or <key> element
  std::size_t i = 0;
  auto skipPast = [&](std::size_t from, std::string_view end) {
    std::size_t found = text.find(end, from);
    return found == std::string_view::npos ? text.size() : found + end.size();
  };
  while (i < text.size()) {
    if (text[i] == '<') {
      std::string_view rest = text.substr(i);
      if (rest.starts_with("<!--")) {
        i = skipPast(i + 4, "-->");
      } else if (rest.starts_with("<![CDATA[")) {
        i = skipPast(i + 9, "]]>");
      } else if (rest.starts_with("<?")) {
        i = skipPast(i + 2, "?>");
      } else {
        std::size_t gt = skipPast(i + 1, ">");
        std::string_view tag = text.substr(i, gt - i);
        std::string_view name = tag.substr(1, tag.find_first_of(" \t\r\n/>", 1) - 1);
        inString = (name == "string" || name == "key") && !tag.ends_with("/>");
        i = gt;
      }
      continue;
    }
    std::size_t end = std::min(text.find('<', i), text.size());
    if (!inString) {
      i = end;
      continue;
    }
    std::string_view run = text.substr(i, end - i);
    if (run.find('&') != std::string_view::npos) {
      std::string decoded;
      decoded.reserve(run.size());
      bool complete = true;
      for (std::size_t at = 0; at < run.size();) {
        if (run[at] != '&') {
          decoded += run[at++];
          continue;
        }
        std::size_t length = decodeReference(run, at, decoded);
        if (length == 0) {
          complete = false;
          at = run.size();
        } else {
          at += length;
        }
      }
      if (complete) {
        rewritten.append(text.substr(copied, i - copied));
        appendCDATA(decoded, rewritten);
        copied = end;
      } else {
        // Counted as the library will see them: every reference of the run.
        undecoded += static_cast<std::size_t>(std::count(run.begin(), run.end(), '&'));
        if (undecoded > kMaxUndecodedReferences) return false;
      }
    }
    i = end;
  }
  if (copied > 0) rewritten.append(text.substr(copied));
  return true;
}

std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | p[i];
  return value;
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

  // Dictionary keys must be strings without NUL characters: the library aborts the process on a
  // key whose length disagrees with its C string.
  bool acceptableKey(std::size_t index) const {
    std::uint8_t kind = 0;
    std::uint64_t length = 0;
    std::size_t pos = 0;
    if (!header(index, kind, length, pos)) return false;
    std::size_t remaining = objectsEnd_ - pos;
    if (kind == 0x5 || kind == 0x7) {
      if (length > remaining) return false;
      return std::memchr(data_ + pos, 0, static_cast<std::size_t>(length)) == nullptr;
    }
    if (kind == 0x6) {
      if (length > remaining / 2) return false;
      for (std::size_t i = 0; i < length; ++i) {
        if (data_[pos + 2 * i] == 0 && data_[pos + 2 * i + 1] == 0) return false;
      }
      return true;
    }
    return false;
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
        break;
      }
      case 0x4:
      case 0x5:
      case 0x7:
        if (length > remaining) return out;
        out.payload = length;
        break;
      case 0x6:
        if (length > remaining / 2) return out;
        out.payload = length * 3;  // UTF-16 units become up to three UTF-8 bytes each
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
    nodes_[index] = 1;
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
    if (isKey && !acceptableKey(c)) return fail("a dictionary key is not a string or holds a NUL character");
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
// Dates: libplist's accessors carry 32-bit seconds since 2001. Values outside that range go
// through the library's XML date text, which holds whole seconds over the full range.

constexpr double kInt32Min = -2147483648.0;
constexpr double kInt32Max = 2147483647.0;

std::optional<double> dateSecondsFromXML(plist_t node) {
  CLocaleScope cLocale;
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  if (!xml) return std::nullopt;
  std::string text(xml, length);
  std::free(xml);
  std::size_t start = text.find("<date>");
  std::size_t end = text.find("</date>");
  if (start == std::string::npos || end == std::string::npos || end < start) return std::nullopt;
  auto date = Date::fromISO8601(text.substr(start + 6, end - start - 6));
  if (!date) return std::nullopt;
  return date->timeIntervalSinceReferenceDate();
}

Date readDate(plist_t node) {
  std::int32_t seconds = 0, micros = 0;
  plist_get_date_val(node, &seconds, &micros);
  if (seconds == std::numeric_limits<std::int32_t>::min()) {
    // The library saturates seconds it cannot hold in 32 bits.
    if (auto whole = dateSecondsFromXML(node)) return Date::fromTimeIntervalSinceReferenceDate(*whole);
  }
  // The library splits a negative time into truncated seconds and the fraction's magnitude.
  double value = seconds < 0 ? seconds - micros / 1e6 : seconds + micros / 1e6;
  return Date::fromTimeIntervalSinceReferenceDate(value);
}

plist_t newDate(const Date& date) {
  double value = date.timeIntervalSinceReferenceDate();
  if (std::isnan(value)) value = 0;
  double whole = std::floor(value);
  if (whole >= kInt32Min && whole <= kInt32Max) {
    // The library keeps the date as one double and truncates when it splits it again, so the
    // nearest microsecond may read back one off far from 2001. Of the neighbouring microseconds,
    // take the one that reads back closest: a date read from a file then writes unchanged.
    auto micros = static_cast<std::int32_t>(std::llround((value - whole) * 1e6));
    plist_t best = nullptr;
    double bestError = 0;
    for (std::int32_t candidate = micros - 2; candidate <= micros + 2; ++candidate) {
      if (candidate < 0 || candidate > 999999) continue;
      plist_t node = plist_new_date(static_cast<std::int32_t>(whole), candidate);
      double error = std::fabs(readDate(node).timeIntervalSinceReferenceDate() - value);
      if (!best || error < bestError) {
        if (best) plist_free(best);
        best = node;
        bestError = error;
      } else {
        plist_free(node);
      }
    }
    return best;
  }
  // Outside the 32-bit range the library takes a date only from XML text, in whole seconds.
  // Years are kept within four digits, which the XML date form allows.
  Date clamped = Date::fromTimeIntervalSinceReferenceDate(whole);
  if (clamped < Date::distantPast()) clamped = Date::distantPast();
  if (clamped > Date::fromISO8601("9999-12-31T23:59:59Z").value()) {
    clamped = Date::fromISO8601("9999-12-31T23:59:59Z").value();
  }
  std::string xml = "<plist version=\"1.0\"><date>" + clamped.iso8601() + "</date></plist>";
  CLocaleScope cLocale;
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
  if (node && plist_get_node_type(node) == PLIST_DATE) return node;
  if (node) plist_free(node);
  return plist_new_date(
      whole < 0 ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max(), 0);
}

// ---------------------------------------------------------------------------------------------
// Conversion between libplist nodes and values

bool fromNode(plist_t node, bool xmlUIDs, std::size_t depth, PropertyList& out, std::string* why) {
  if (depth > PropertyList::kMaxDepth) {
    *why = "the objects nest too deeply";
    return false;
  }
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      out = PropertyList(value != 0);
      return true;
    }
    case PLIST_UINT: {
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
    case PLIST_STRING:
    case PLIST_KEY: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      out = PropertyList(text ? std::string(text, static_cast<std::size_t>(length)) : std::string());
      return true;
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      out = PropertyList(bytes ? Data(bytes, bytes + length) : Data());
      return true;
    }
    case PLIST_DATE:
      out = PropertyList(readDate(node));
      return true;
    case PLIST_UID: {
      std::uint64_t value = 0;
      plist_get_uid_val(node, &value);
      out = PropertyList(PropertyList::UID{value});
      return true;
    }
    case PLIST_ARRAY: {
      // The items are visited once, in order: an array read from the binary form has no index,
      // so fetching item i walks the list from its start each time.
      PropertyList::Array array;
      array.reserve(plist_array_get_size(node));
      plist_array_iter iter = nullptr;
      plist_array_new_iter(node, &iter);
      bool ok = iter != nullptr;
      for (;;) {
        plist_t child = nullptr;
        if (ok) plist_array_next_item(node, iter, &child);
        if (!child) break;
        PropertyList item;
        ok = fromNode(child, xmlUIDs, depth + 1, item, why);
        if (!ok) break;
        array.push_back(std::move(item));
      }
      std::free(iter);
      if (!ok) {
        if (why->empty()) *why = "an array is damaged";
        return false;
      }
      out = PropertyList(std::move(array));
      return true;
    }
    case PLIST_DICT: {
      PropertyList::Dictionary dictionary;
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      bool ok = true;
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, &key, &value);
        if (!value) {
          std::free(key);
          break;
        }
        PropertyList item;
        ok = key && fromNode(value, xmlUIDs, depth + 1, item, why);
        if (ok) dictionary.insert_or_assign(std::string(key), std::move(item));
        std::free(key);
        if (!ok) break;
      }
      std::free(iter);
      if (!ok) {
        if (why->empty()) *why = "a dictionary key is damaged";
        return false;
      }
      // XML has no UID element; keyed archives write a one-key dictionary instead.
      if (xmlUIDs && dictionary.size() == 1) {
        auto it = dictionary.find("CF$UID");
        if (it != dictionary.end() && it->second.asInteger() && *it->second.asInteger() >= 0) {
          out = PropertyList(PropertyList::UID{static_cast<std::uint64_t>(*it->second.asInteger())});
          return true;
        }
      }
      out = PropertyList(std::move(dictionary));
      return true;
    }
    default:
      *why = "an object has an unknown type";
      return false;
  }
}

plist_t toNode(const PropertyList& value, std::size_t depth, std::string* why) {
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
        plist_t child = toNode(*item, depth + 1, why);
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
        plist_t child = toNode(item, depth + 1, why);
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
      return plist_new_uint(static_cast<std::uint64_t>(*value.asInteger()));
    case PropertyList::Type::Real:
      return plist_new_real(*value.asReal());
    case PropertyList::Type::Boolean:
      return plist_new_bool(*value.asBoolean() ? 1 : 0);
    case PropertyList::Type::Date:
      return newDate(*value.asDate());
    case PropertyList::Type::Data: {
      const Data& data = *value.asData();
      return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
    }
    case PropertyList::Type::UID:
      return plist_new_uid(value.asUID()->value);
  }
  return nullptr;
}

constexpr std::string_view kBinarySignature = "bplist00";

// Writes the binary form. The format library's writer looks every object up in a table of a fixed
// number of buckets, which takes time square in the number of objects once there are many
// thousands; this writer keeps equal scalars once, as the library does, through a hash map.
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
    scalars_.reserve(objects);
    std::optional<std::uint64_t> top = add(value, 0);
    if (!top) return std::nullopt;
    return finish(*top);
  }

 private:
  // A scalar's whole encoding (kept once in scalars_), or a container's marker with its count and
  // its references (a dictionary's keys first) in refs_.
  struct Object {
    const std::string* scalar = nullptr;
    std::array<char, 10> head{};
    std::uint8_t headSize = 0;
    std::size_t firstRef = 0;
    std::size_t refCount = 0;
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
    std::string head = marker(kind, size);
    std::memcpy(object.head.data(), head.data(), head.size());
    object.headSize = static_cast<std::uint8_t>(head.size());
    object.firstRef = refs_.size();
    object.refCount = kind == 0xD ? 2 * size : size;
    refs_.resize(refs_.size() + object.refCount);
    objects_.push_back(object);
    return objects_.size() - 1;
  }

  static void appendBigEndian(std::string& out, std::uint64_t value, std::size_t size) {
    for (std::size_t i = size; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  static std::size_t bytesFor(std::uint64_t value) {
    if (value <= 0xFF) return 1;
    if (value <= 0xFFFF) return 2;
    if (value <= 0xFFFFFFFF) return 4;
    return 8;
  }
  static std::uint8_t log2Of(std::size_t size) { return size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3; }
  // A marker with a length: in its low nibble when it fits, else followed by an integer.
  static std::string marker(std::uint8_t kind, std::uint64_t length) {
    std::string out;
    if (length < 15) {
      out += static_cast<char>((kind << 4) | length);
    } else {
      out += static_cast<char>((kind << 4) | 0x0F);
      std::size_t size = bytesFor(length);
      out += static_cast<char>(0x10 | log2Of(size));
      appendBigEndian(out, length, size);
    }
    return out;
  }
  static void appendDouble(std::string& out, std::uint8_t markerByte, double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    out += static_cast<char>(markerByte);
    appendBigEndian(out, bits, 8);
  }
  static std::string stringObject(const std::string& text) {
    std::string clean = utf8::sanitized(text);
    bool ascii =
        std::all_of(clean.begin(), clean.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return marker(0x5, clean.size()) + clean;
    std::u16string units;
    for (std::size_t i = 0; i < clean.size();) {
      auto lead = static_cast<unsigned char>(clean[i]);
      std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      if (lead < 0x80) length = 1;
      std::uint32_t code = length == 1   ? lead
                           : length == 2 ? lead & 0x1F
                           : length == 3 ? lead & 0x0F
                                         : lead & 0x07;
      for (std::size_t k = 1; k < length; ++k)
        code = (code << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
      i += length;
      if (code >= 0x10000) {
        code -= 0x10000;
        units += static_cast<char16_t>(0xD800 + (code >> 10));
        units += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
      } else {
        units += static_cast<char16_t>(code);
      }
    }
    std::string out = marker(0x6, units.size());
    for (char16_t unit : units) appendBigEndian(out, unit, 2);
    return out;
  }
  // The date as the library writes it: the seconds of the node newDate makes, which reads back
  // to the same date.
  static std::string dateObject(const Date& date) {
    PlistPtr node(newDate(date));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node.get(), &bytes, &length);
    std::string out;
    // A one-object list: the header, then the date's marker and its eight bytes.
    if (bytes && length >= 17 && static_cast<std::uint8_t>(bytes[8]) == 0x33) {
      out.assign(bytes + 8, 9);
    } else {
      appendDouble(out, 0x33, date.timeIntervalSinceReferenceDate());
    }
    std::free(bytes);
    return out;
  }
  static std::string scalar(const PropertyList& value) {
    std::string out;
    switch (value.type()) {
      case PropertyList::Type::String:
        return stringObject(*value.asString());
      case PropertyList::Type::Integer: {
        auto number = static_cast<std::uint64_t>(*value.asInteger());
        std::size_t size = *value.asInteger() < 0 ? 8 : bytesFor(number);
        out += static_cast<char>(0x10 | log2Of(size));
        appendBigEndian(out, number, size);
        return out;
      }
      case PropertyList::Type::Real:
        appendDouble(out, 0x23, *value.asReal());
        return out;
      case PropertyList::Type::Boolean:
        return std::string(1, *value.asBoolean() ? '\x09' : '\x08');
      case PropertyList::Type::Date:
        return dateObject(*value.asDate());
      case PropertyList::Type::Data: {
        const Data& data = *value.asData();
        out = marker(0x4, data.size());
        out.append(reinterpret_cast<const char*>(data.data()), data.size());
        return out;
      }
      case PropertyList::Type::UID: {
        // Callers refuse UIDs past 32 bits, which the format library does not read.
        std::uint64_t uid = value.asUID()->value;
        std::size_t size = bytesFor(uid);
        out += static_cast<char>(0x80 | (size - 1));
        appendBigEndian(out, uid, size);
        return out;
      }
      default:
        return out;
    }
  }

  std::uint64_t addScalar(std::string bytes) {
    auto [it, added] = scalars_.try_emplace(std::move(bytes), objects_.size());
    if (added) {
      Object object;
      object.scalar = &it->first;
      objects_.push_back(object);
    }
    return it->second;
  }

  std::optional<std::uint64_t> add(const PropertyList& value, std::size_t depth) {
    if (depth > PropertyList::kMaxDepth) {
      *why_ = "the value nests too deeply";
      return std::nullopt;
    }
    if (const auto* array = value.asArray()) {
      const std::uint64_t index = addContainer(0xA, array->size());
      std::size_t ref = objects_[index].firstRef;
      for (const auto& item : *array) {
        auto child = add(item, depth + 1);
        if (!child) return std::nullopt;
        refs_[ref++] = *child;
      }
      return index;
    }
    if (const auto* dictionary = value.asDictionary()) {
      // Keys in the order of their written form; of keys that write alike the last value stays.
      std::vector<std::pair<std::string, const PropertyList*>> entries;
      for (const auto& [key, item] : *dictionary) entries.emplace_back(utf8::sanitized(key), &item);
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::pair<std::string, const PropertyList*>> unique;
      for (auto& entry : entries) {
        if (!unique.empty() && unique.back().first == entry.first) {
          unique.back().second = entry.second;
        } else {
          unique.push_back(std::move(entry));
        }
      }
      const std::uint64_t index = addContainer(0xD, unique.size());
      const std::size_t first = objects_[index].firstRef;
      for (std::size_t i = 0; i < unique.size(); ++i) {
        refs_[first + i] = addScalar(stringObject(unique[i].first));
        auto child = add(*unique[i].second, depth + 1);
        if (!child) return std::nullopt;
        refs_[first + unique.size() + i] = *child;
      }
      return index;
    }
    if (const auto* uid = value.asUID(); uid && uid->value > std::numeric_limits<std::uint32_t>::max()) {
      *why_ = "a UID is larger than 32 bits";
      return std::nullopt;
    }
    return addScalar(scalar(value));
  }

  Data finish(std::uint64_t top) {
    const std::size_t refSize = bytesFor(objects_.size());
    std::uint64_t table = kBinarySignature.size();
    for (const auto& object : objects_) {
      table += object.scalar ? object.scalar->size() : object.headSize + object.refCount * refSize;
    }
    const std::size_t offsetSize = bytesFor(table);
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
        putBytes(object.scalar->data(), object.scalar->size());
      } else {
        putBytes(object.head.data(), object.headSize);
        for (std::size_t r = 0; r < object.refCount; ++r) put(refs_[object.firstRef + r], refSize);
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
  std::unordered_map<std::string, std::uint64_t> scalars_;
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
  bool binary = bytes.substr(0, kBinarySignature.size()) == kBinarySignature;
  std::string why;
  if (binary) {
    if (!BinaryPlistWalker(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()).isSound(&why)) {
      fail(error, readError(why));
      return std::nullopt;
    }
  } else if (!xmlNestingWithin(bytes, kMaxDepth)) {
    fail(error, readError("the objects nest too deeply"));
    return std::nullopt;
  }
  std::string decoded;
  if (!binary && !decodeStringReferences(bytes, decoded)) {
    fail(error, readError("the text holds more than " + std::to_string(kMaxUndecodedReferences) +
                          " character references that cannot be decoded"));
    return std::nullopt;
  }
  std::string_view text = decoded.empty() ? bytes : std::string_view(decoded);
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    fail(error, readError("the data is larger than 4 GiB"));
    return std::nullopt;
  }
  plist_t raw = nullptr;
  CLocaleScope cLocale;
  if (binary) {
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
  } else if (!text.empty()) {
    plist_from_xml(text.data(), static_cast<std::uint32_t>(text.size()), &raw);
  }
  PlistPtr root(raw);
  if (!root) {
    fail(error,
         readError(bytes.empty() ? "the data is empty" : "the data is not a well-formed property list"));
    return std::nullopt;
  }
  PropertyList out;
  if (!fromNode(root.get(), !binary, 0, out, &why)) {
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
  PlistPtr root(toNode(*this, 0, &why));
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
  Data out(bytes, bytes + length);
  std::free(bytes);
  return out;
}

}  // namespace platform
