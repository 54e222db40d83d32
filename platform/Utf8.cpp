/*
 * Checks UTF-8 by walking it one whole sequence at a time with a single shared length test, and
 * builds repaired copies that put U+FFFD in place of each ill-formed byte and, for sanitized, of
 * each NUL.
 */
#include "platform/Utf8.h"

#include <cstdint>

namespace platform::utf8 {

namespace {

// The length of the well-formed sequence starting at `i`, or 0 when it is ill-formed.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  std::uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The second byte's range narrows for four lead bytes. E0 80 80 is an overlong form, so E0 needs
  // at least A0. ED A0 80 would be a surrogate, so ED stops at 9F.
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // C0, C1, F5..FF and lone continuation bytes 80..BF all land here, since none of them can
    // begin a well-formed sequence.
    return 0;
  }
  // This is checked before any continuation byte is read, so a sequence cut off by the end of the
  // text counts as ill-formed instead of being read past the end.
  if (text.size() - i < length) return 0;
  std::uint8_t second = byte(i + 1);
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

bool isValid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = sequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

namespace {

std::string replacingIllFormed(std::string_view text, bool replaceNul) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = replaceNul && text[i] == '\0' ? 0 : sequenceLength(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, not the attempted length. E2 82 41 gives two U+FFFD and then
      // "A", because the 41 is kept.
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace

std::string sanitized(std::string_view text) { return replacingIllFormed(text, true); }

std::string wellFormed(std::string_view text) { return replacingIllFormed(text, false); }

}  // namespace platform::utf8
