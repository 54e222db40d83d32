// Reading the XML form: one pass over the text that builds each value as its element ends and counts
// what it built against the bound as it goes. Every scalar is read strictly, as other readers read it
// or refuse it: a text that does not say one value exactly (an integer, real, date or data element of
// another form, a date the calendar does not have) is refused with the element it is in, never read
// as something near it.
#include <locale.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/Base64.h"
#include "platform/PropertyListFormats.h"

namespace platform::plist {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
         });
}

// Decodes the character reference that starts at text[at] ('&') onto `out` and returns its length;
// 0 when it names no character XML text may hold (an unknown name, no semicolon, code point zero,
// a surrogate or a number beyond Unicode).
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

// An <integer>: decimal, or 0x-prefixed hexadecimal, digits after an optional sign, from -2^63 to
// 2^64 - 1.
bool parseInteger(std::string_view text, PropertyList& out, std::string* why) {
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
  if (negative) {
    out = PropertyList(static_cast<std::int64_t>(0 - value));
  } else if (value > kSignedMax) {
    out = PropertyList(value);
  } else {
    out = PropertyList(static_cast<std::int64_t>(value));
  }
  return true;
}

// A <real>: a decimal number with an optional sign, fraction and exponent, or "nan", "inf" or
// "infinity" with an optional sign, in any case (the forms the XML writers of property lists use).
// A number too large for a double is an infinity and one too small a zero, as it rounds.
bool parseReal(std::string_view text, PropertyList& out, std::string* why) {
  std::string_view rest = text;
  const bool negative = !rest.empty() && rest[0] == '-';
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
  if (equalsIgnoringCase(rest, "nan")) {
    out = PropertyList(std::numeric_limits<double>::quiet_NaN());
    return true;
  }
  if (equalsIgnoringCase(rest, "inf") || equalsIgnoringCase(rest, "infinity")) {
    const double infinity = std::numeric_limits<double>::infinity();
    out = PropertyList(negative ? -infinity : infinity);
    return true;
  }
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    return i - start;
  };
  std::size_t mantissa = digits();
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    mantissa += digits();
  }
  bool wellFormed = mantissa > 0;
  if (wellFormed && i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) ++i;
    wellFormed = digits() > 0;
  }
  if (!wellFormed || i != rest.size()) {
    *why = text.empty() ? std::string("a real is empty") : "a real is not a number: " + quotedExcerpt(text);
    return false;
  }
  // The C library reads decimal text to the nearest double; in the C locale, whatever the thread's.
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(text);
  out = PropertyList(c ? strtod_l(copy.c_str(), nullptr, c) : std::strtod(copy.c_str(), nullptr));
  return true;
}

// A <date>: of the form YYYY-MM-DDTHH:MM:SSZ, a day and time the calendar has.
bool parseDate(std::string_view text, PropertyList& out, std::string* why) {
  auto date = Date::fromISO8601(std::string(text));
  if (!date) {
    *why = "a date is not a day and time of the form YYYY-MM-DDTHH:MM:SSZ: " + quotedExcerpt(text);
    return false;
  }
  out = PropertyList(*date);
  return true;
}

// <data>: Base64 of the standard alphabet, padded, white space anywhere between its characters.
bool parseData(std::string_view text, PropertyList& out, std::string* why) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (!isSpace(c)) compact += c;
  }
  auto bytes = base64Decode(compact);
  if (!bytes) {
    *why = "a data element is not Base64: " + quotedExcerpt(text);
    return false;
  }
  out = PropertyList(std::move(*bytes));
  return true;
}

class XMLReader {
 public:
  XMLReader(std::string_view text, std::string* why, BuildBound& bound)
      : text_(text), why_(why), bound_(bound) {}

  bool read(PropertyList& out) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // a byte order mark
    while (true) {
      if (!skipMarkup()) return false;
      if (pos_ >= text_.size()) break;
      if (text_[pos_] != '<') return malformed("text stands outside a value");
      if (text_.compare(pos_, 2, "</") == 0) {
        if (!endTag()) return false;
      } else if (!startTag()) {
        return false;
      }
    }
    if (!open_.empty()) return malformed("the text ends inside an element");
    if (!root_) return malformed("the text holds no value");
    out = std::move(*root_);
    return true;
  }

 private:
  // An open element: the plist element, or a dictionary or array and what it holds so far.
  struct Open {
    enum Kind { Plist, Dictionary, Array };
    explicit Open(Kind kind) : kind(kind) {}
    Kind kind;
    PropertyList::Array items;
    PropertyList::Dictionary entries;
    std::string key;
    bool hasKey = false;
    bool holdsValue = false;  // of the plist element
  };

  bool malformed(const std::string& what) {
    *why_ = "the data is not a well-formed property list: " + what;
    return false;
  }
  bool fail(std::string what) {
    *why_ = std::move(what);
    return false;
  }

  // Skips white space, comments, processing instructions and the document type declaration.
  bool skipMarkup() {
    while (pos_ < text_.size()) {
      if (isSpace(text_[pos_])) {
        ++pos_;
      } else if (text_.compare(pos_, 4, "<!--") == 0) {
        if (!skipPast(pos_ + 4, "-->", "a comment is not closed")) return false;
      } else if (text_.compare(pos_, 2, "<?") == 0) {
        if (!skipPast(pos_ + 2, "?>", "a processing instruction is not closed")) return false;
      } else if (text_.compare(pos_, 9, "<!DOCTYPE") == 0) {
        // Its internal subset, if any, is in brackets and may hold '>'.
        std::size_t i = pos_ + 9;
        int brackets = 0;
        for (; i < text_.size(); ++i) {
          if (text_[i] == '[') ++brackets;
          if (text_[i] == ']') --brackets;
          if (text_[i] == '>' && brackets <= 0) break;
        }
        if (i >= text_.size()) return malformed("the document type is not closed");
        pos_ = i + 1;
      } else {
        break;
      }
    }
    return true;
  }

  bool skipPast(std::size_t from, std::string_view end, const char* unclosed) {
    const std::size_t found = text_.find(end, from);
    if (found == std::string_view::npos) return malformed(unclosed);
    pos_ = found + end.size();
    return true;
  }

  // The name of the tag at pos_ (after '<' or "</"), and whether it closes itself; pos_ moves past '>'.
  bool tag(std::size_t nameStart, std::string_view& name, bool& selfClosing) {
    std::size_t i = nameStart;
    while (i < text_.size() && !isSpace(text_[i]) && text_[i] != '>' && text_[i] != '/') ++i;
    name = text_.substr(nameStart, i - nameStart);
    if (name.empty()) return malformed("a tag has no name");
    // Attributes, whose quoted values may hold '>'.
    char quote = 0;
    for (; i < text_.size(); ++i) {
      const char c = text_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= text_.size()) return malformed("a tag is not closed");
    selfClosing = i > nameStart && text_[i - 1] == '/';
    pos_ = i + 1;
    return true;
  }

  bool startTag() {
    std::string_view name;
    bool selfClosing = false;
    if (!tag(pos_ + 1, name, selfClosing)) return false;
    if (name == "plist") {
      if (!open_.empty() || root_ || sawPlist_) return malformed("a plist element is not the outermost one");
      sawPlist_ = true;
      if (selfClosing) return malformed("the text holds no value");
      open_.emplace_back(Open::Plist);
      return true;
    }
    if (root_ && open_.empty()) return malformed("the text holds more than one value");
    if (name == "key") {
      if (open_.empty() || open_.back().kind != Open::Dictionary)
        return fail("a key is outside a dictionary");
      if (open_.back().hasKey) return fail("a dictionary does not hold keys and values in turn");
      std::string key;
      if (!selfClosing && !content(name, key)) return false;
      open_.back().key = std::move(key);
      open_.back().hasKey = true;
      return true;
    }
    if (!open_.empty() && open_.back().kind == Open::Dictionary && !open_.back().hasKey)
      return fail("a dictionary does not hold keys and values in turn");
    if (name == "dict" || name == "array") {
      const auto kind = name == "dict" ? Open::Dictionary : Open::Array;
      if (selfClosing) {
        return place(kind == Open::Dictionary ? PropertyList(PropertyList::Dictionary{})
                                              : PropertyList(PropertyList::Array{}));
      }
      if (++containers_ > PropertyList::kMaxDepth) return fail("the objects nest too deeply");
      open_.emplace_back(kind);
      return true;
    }
    std::string text;
    if (!selfClosing && !content(name, text)) return false;
    PropertyList value;
    if (name == "string") {
      value = PropertyList(std::move(text));
    } else if (name == "true" || name == "false") {
      if (!trimmed(text).empty()) return fail("a " + std::string(name) + " element holds text");
      value = PropertyList(name == "true");
    } else if (name == "integer") {
      if (!parseInteger(trimmed(text), value, why_)) return false;
    } else if (name == "real") {
      if (!parseReal(trimmed(text), value, why_)) return false;
    } else if (name == "date") {
      if (!parseDate(trimmed(text), value, why_)) return false;
    } else if (name == "data") {
      if (!parseData(text, value, why_)) return false;
    } else {
      return malformed("<" + std::string(name) + "> is no element of a property list");
    }
    return place(std::move(value));
  }

  bool endTag() {
    std::string_view name;
    bool selfClosing = false;
    if (!tag(pos_ + 2, name, selfClosing)) return false;
    if (open_.empty()) return fail("an end tag does not match its element");
    Open& top = open_.back();
    const std::string_view expected = top.kind == Open::Plist        ? "plist"
                                      : top.kind == Open::Dictionary ? "dict"
                                                                     : "array";
    if (name != expected) return fail("an end tag does not match its element");
    if (top.kind == Open::Plist) {
      if (!top.holdsValue) return malformed("the text holds no value");
      open_.pop_back();
      return true;
    }
    --containers_;
    PropertyList value;
    if (top.kind == Open::Array) {
      value = PropertyList(std::move(top.items));
    } else {
      if (top.hasKey) return fail("a dictionary key has no value");
      value = dictionaryValue(std::move(top.entries));
    }
    open_.pop_back();
    return place(std::move(value));
  }

  // XML has no UID element; keyed archives write a dictionary whose only key is "CF$UID" instead, with
  // a 32-bit value (a larger one stays a dictionary, as no UID holds it). The entry counted for it is
  // given back: a UID takes its place alone.
  PropertyList dictionaryValue(PropertyList::Dictionary entries) {
    if (entries.size() == 1) {
      auto it = entries.find("CF$UID");
      if (it != entries.end() && it->second.asInteger() && *it->second.asInteger() >= 0 &&
          *it->second.asInteger() <= std::numeric_limits<std::uint32_t>::max()) {
        bound_.built -= kEntryBytes + textBytes(it->first.size()) + kValueBytes;
        return PropertyList(PropertyList::UID{static_cast<std::uint64_t>(*it->second.asInteger())});
      }
    }
    return PropertyList(std::move(entries));
  }

  // Counts `cost` more bytes built; false once the values would take more than the bound allows.
  bool count(std::uint64_t cost) {
    bound_.built += cost;
    if (bound_.built > bound_.limit) return fail(expandsBeyond(bound_.limit));
    return true;
  }

  // Puts a finished value into the element it is in. Of equal keys the last one stays, folded as
  // they are read (and counted as read: the bound is not loosened by the value a key replaces).
  bool place(PropertyList value) {
    // A container's members were counted as they were placed in it.
    std::uint64_t cost = kValueBytes;
    if (const auto* text = value.asString()) cost += sharedTextBytes(text->size());
    if (const auto* bytes = value.asData()) cost += sharedDataBytes(bytes->size());
    if (!open_.empty() && open_.back().kind == Open::Dictionary)
      cost += kEntryBytes + textBytes(open_.back().key.size());
    if (!count(cost)) return false;
    if (open_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Open& top = open_.back();
    switch (top.kind) {
      case Open::Plist:
        if (top.holdsValue) return malformed("the plist element holds more than one value");
        root_ = std::move(value);
        top.holdsValue = true;
        return true;
      case Open::Array:
        top.items.push_back(std::move(value));
        return true;
      case Open::Dictionary:
        top.entries.insert_or_assign(std::move(top.key), std::move(value));
        top.key.clear();
        top.hasKey = false;
        return true;
    }
    return true;
  }

  // The text of a scalar element up to its end tag: character references decoded, CDATA sections
  // taken as they stand, comments left out, line ends made LF as XML reads them.
  bool content(std::string_view name, std::string& out) {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '<') {
        if (text_.compare(pos_, 4, "<!--") == 0) {
          if (!skipPast(pos_ + 4, "-->", "a comment is not closed")) return false;
          continue;
        }
        if (text_.compare(pos_, 9, "<![CDATA[") == 0) {
          const std::size_t end = text_.find("]]>", pos_ + 9);
          if (end == std::string_view::npos) return malformed("a CDATA section is not closed");
          appendText(text_.substr(pos_ + 9, end - pos_ - 9), out);
          pos_ = end + 3;
          continue;
        }
        if (text_.compare(pos_, 2, "</") != 0)
          return malformed("a " + std::string(name) + " element holds another element");
        std::string_view end;
        bool selfClosing = false;
        if (!tag(pos_ + 2, end, selfClosing)) return false;
        if (end != name) return fail("an end tag does not match its element");
        return true;
      }
      if (c == '&') {
        const std::size_t length = decodeReference(text_, pos_, out);
        if (length == 0) return malformed("a character reference names no character XML text may hold");
        pos_ += length;
        continue;
      }
      const std::size_t stop = std::min(text_.find_first_of("<&", pos_), text_.size());
      appendText(text_.substr(pos_, stop - pos_), out);
      pos_ = stop;
    }
    return malformed("the text ends inside an element");
  }

  // Literal text with CR LF and lone CR read as LF.
  static void appendText(std::string_view text, std::string& out) {
    std::size_t from = 0;
    for (std::size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', from)) {
      out.append(text.substr(from, cr - from));
      out += '\n';
      from = cr + 1 < text.size() && text[cr + 1] == '\n' ? cr + 2 : cr + 1;
    }
    out.append(text.substr(from));
  }

  std::string_view text_;
  std::string* why_;
  BuildBound& bound_;
  std::size_t pos_ = 0;
  std::vector<Open> open_;
  std::size_t containers_ = 0;
  std::optional<PropertyList> root_;
  bool sawPlist_ = false;
};

}  // namespace

bool readXML(std::string_view text, PropertyList& out, std::string* why, BuildBound& bound) {
  return XMLReader(text, why, bound).read(out);
}

}  // namespace platform::plist
