// The readable forms of the shared value types, for diagnostics and for the messages of failed test
// comparisons: each says which kind of value it is and what it holds, so that two values that differ
// show where.
#include <fmt/format.h>

#include <cmath>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/ArchiveObject.h"
#include "platform/Color.h"
#include "platform/Date.h"
#include "platform/KeyCombo.h"
#include "platform/PropertyList.h"
#include "platform/Utf8.h"

namespace platform {

namespace {

// A long value is cut: its readable form stops after this many characters.
constexpr std::size_t kMaximumTextLength = 4000;
// Bytes shown of a data value.
constexpr std::size_t kMaximumDataBytes = 48;

// The readable form under construction, which stops growing once it is long enough.
class Text {
 public:
  // A piece added while the text is below the limit goes in whole, so the text can pass 4000
  // characters by up to one piece.
  bool full() const { return text_.size() >= kMaximumTextLength; }
  Text& operator<<(std::string_view piece) {
    if (!full()) text_ += piece;
    return *this;
  }
  // It is rvalue-qualified because it moves the buffer out, so it is called on a Text about to be
  // dropped. The cut marker is added only after the limit was reached.
  std::string finished() && {
    if (full()) text_ += "\u2026 (cut)";
    return std::move(text_);
  }

 private:
  std::string text_;
};

// A double as the shortest text that reads back as the same number, always with a point or an
// exponent, so that a real never reads as an integer.
std::string realText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // fmt's default form for a double is the shortest one that reads back as the same value. 2.0
  // formats as "2" and becomes "2.0", while 1e20 gives "1e+20" and keeps it.
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// A string in double quotes: quotes, backslashes and control characters escaped, bytes that are not
// part of well-formed UTF-8 as \xHH.
void appendQuoted(Text& out, std::string_view text) {
  std::string quoted = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(byte);
      ++i;
    } else if (byte == '\n') {
      quoted += "\\n";
      ++i;
    } else if (byte == '\t') {
      quoted += "\\t";
      ++i;
    } else if (byte < 0x20 || byte == 0x7F) {
      quoted += fmt::format("\\x{:02X}", byte);
      ++i;
    } else if (byte < 0x80) {
      quoted += static_cast<char>(byte);
      ++i;
    } else {
      // The length is guessed from the lead byte and then confirmed by isValid on exactly those
      // bytes. "\xC3\xA9" is kept as é. A lone "\xC3" at the end is shorter than 2, so it is
      // escaped and the next byte is looked at on its own. A stray continuation byte gets length 1
      // and is escaped.
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      const std::string_view sequence = text.substr(i, length);
      if (length > 1 && sequence.size() == length && utf8::isValid(sequence)) {
        quoted += sequence;
        i += length;
      } else {
        quoted += fmt::format("\\x{:02X}", byte);
        ++i;
      }
    }
    // Escaping stops once the quoted text is long enough, so a huge string is never built in full;
    // the closing quote is still added.
    if (quoted.size() >= kMaximumTextLength) break;
  }
  quoted += '"';
  out << quoted;
}

void appendData(Text& out, const Data& data) {
  // Three bytes 01 02 ff read "<3 bytes: 01 02 ff>", an empty value reads "<0 bytes>", and past 48
  // bytes the list ends with " …>".
  std::string text = fmt::format("<{} bytes", data.size());
  if (!data.empty()) text += ":";
  for (std::size_t i = 0; i < data.size() && i < kMaximumDataBytes; ++i)
    text += fmt::format(" {:02x}", data[i]);
  if (data.size() > kMaximumDataBytes) text += " \u2026";
  out << text << ">";
}

std::string colorText(const Color& color) {
  return fmt::format("colour ({}, {}, {}, {})", realText(color.red), realText(color.green),
                     realText(color.blue), realText(color.alpha));
}

std::string dateText(const Date& date) {
  const double since = date.timeIntervalSinceReferenceDate();
  std::string text = "date " + realText(since) + " s after 2001";
  // Years 1 to 9999, where the calendar form is defined.
  if (std::isfinite(since) && since > -63113904000.0 && since < 252423993600.0) {
    text += " (" + date.iso8601(true) + ")";
  }
  return text;
}

template <typename Container, typename Member>
void appendMembers(Text& out, const Container& members, const char* open, const char* close,
                   Member&& member) {
  out << open;
  bool first = true;
  for (const auto& item : members) {
    // Fullness is checked before each member, so a cut stops the walk instead of visiting the
    // rest. The closing bracket is then dropped by operator<<, and the cut marker shows that the
    // text stops.
    if (out.full()) break;
    if (!first) out << ", ";
    first = false;
    member(item);
  }
  out << close;
}

// The as* accessors are tried in turn and the first match is written; nested dictionaries and
// arrays recurse through appendMembers. A value that matches none of them adds nothing.
void appendPropertyList(Text& out, const PropertyList& value) {
  if (const auto* dictionary = value.asDictionary()) {
    appendMembers(out, *dictionary, "{", "}", [&](const auto& entry) {
      appendQuoted(out, entry.first);
      out << ": ";
      appendPropertyList(out, entry.second);
    });
  } else if (const auto* array = value.asArray()) {
    appendMembers(out, *array, "[", "]", [&](const PropertyList& item) { appendPropertyList(out, item); });
  } else if (const auto* text = value.asString()) {
    appendQuoted(out, *text);
  } else if (const auto* integer = value.asInteger()) {
    // Integers use to_string without a point, so they never read the same as a real, whose
    // realText form always has a point or an exponent.
    out << std::to_string(*integer);
  } else if (const auto* unsignedInteger = value.asUnsignedInteger()) {
    out << std::to_string(*unsignedInteger);
  } else if (const auto* real = value.asReal()) {
    out << realText(*real);
  } else if (const auto* boolean = value.asBoolean()) {
    out << (*boolean ? "true" : "false");
  } else if (const auto* date = value.asDate()) {
    out << dateText(*date);
  } else if (const auto* data = value.asData()) {
    appendData(out, *data);
  } else if (const auto* uid = value.asUID()) {
    out << "UID " << std::to_string(uid->value);
  }
}

void appendArchiveObject(Text& out, const ArchiveObject& value) {
  switch (value.kind()) {
    case ArchiveObject::Kind::Nil:
      out << "nil";
      break;
    case ArchiveObject::Kind::Null:
      out << "null";
      break;
    case ArchiveObject::Kind::Boolean:
      out << (*value.asBoolean() ? "true" : "false");
      break;
    case ArchiveObject::Kind::Integer:
      out << std::to_string(*value.asInteger());
      break;
    case ArchiveObject::Kind::Real:
      out << realText(*value.asReal());
      break;
    case ArchiveObject::Kind::String:
      appendQuoted(out, *value.asString());
      break;
    case ArchiveObject::Kind::Data:
      appendData(out, *value.asData());
      break;
    case ArchiveObject::Kind::Date:
      out << dateText(*value.asDate());
      break;
    case ArchiveObject::Kind::UUID:
      out << "UUID " << value.asUUID()->UUIDString();
      break;
    case ArchiveObject::Kind::Color:
      out << colorText(*value.asColor());
      break;
    case ArchiveObject::Kind::Array:
      appendMembers(out, *value.asArray(), "[", "]",
                    [&](const ArchiveObject& item) { appendArchiveObject(out, item); });
      break;
    case ArchiveObject::Kind::Dictionary:
      appendMembers(out, *value.asDictionary(), "{", "}", [&](const auto& entry) {
        appendQuoted(out, entry.first);
        out << ": ";
        appendArchiveObject(out, entry.second);
      });
      break;
    case ArchiveObject::Kind::Object: {
      // The class shown is the first one classesForCoder gives, or "?" when the list is empty. The
      // address tells apart two objects of the same class.
      const auto object = value.asObject();
      const auto classes = object->classesForCoder();
      out << "object of class " << (classes.empty() ? std::string("?") : classes.front())
          << fmt::format(" at {}", static_cast<const void*>(object.get()));
      break;
    }
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Date& value) { return out << dateText(value); }

std::ostream& operator<<(std::ostream& out, const Color& value) { return out << colorText(value); }

std::ostream& operator<<(std::ostream& out, const PropertyList& value) {
  Text text;
  appendPropertyList(text, value);
  // finished() adds the cut marker when the limit was reached.
  return out << std::move(text).finished();
}

std::ostream& operator<<(std::ostream& out, const PropertyList::UID& value) {
  return out << "UID " << value.value;
}

std::ostream& operator<<(std::ostream& out, const ArchiveObject& value) {
  Text text;
  appendArchiveObject(text, value);
  return out << std::move(text).finished();
}

std::ostream& operator<<(std::ostream& out, const Null&) { return out << "null"; }

std::ostream& operator<<(std::ostream& out, const UUIDBytes& value) {
  return out << "UUID " << value.UUIDString();
}

}  // namespace platform

std::ostream& operator<<(std::ostream& out, const _KeyCombo& value) {
  // A code of 0x24 with flags 0x100000 reads "key code 0x24 with flags 0x100000", and zero prints
  // as "0x0".
  return out << fmt::format("key code {:#x} with flags {:#x}", value.code, value.flags);
}
