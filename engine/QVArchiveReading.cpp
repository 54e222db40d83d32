/*
 * Reads single leaf values from a keyed unarchiver so that a value of the wrong kind, or one that
 * fails to decode, comes back as absent. A memory-limit refusal (DecodingLimitError) is still
 * rethrown so that it fails the whole load. Text is copied through the coder's copiedText. Numbers
 * are tried first as an object reference and then as a scalar.
 */
#include "engine/QVArchiveReading.h"

platform::ArchiveObject QVDecodeLeafObject(platform::KeyedUnarchiver& coder, std::string_view key) {
  try {
    return coder.decodeObjectForKey(key);
  } catch (const platform::DecodingLimitError&) {
    // Handlers are matched in order, so this one has to stay ahead of the DecodingError handler
    // for a limit refusal to escape as a failure.
    throw;
  } catch (const platform::DecodingError&) {
    return platform::ArchiveObject();
  }
}

std::optional<std::string> QVDecodeLeafString(platform::KeyedUnarchiver& coder, std::string_view key) {
  platform::ArchiveObject object = QVDecodeLeafObject(coder, key);
  // Only a string object gives a result; nil and other object kinds give nullopt.
  if (const std::string* text = object.asString()) return coder.copiedText(*text);
  return std::nullopt;
}

namespace {

// A number written as an object reference (nil and other kinds are absent), else as a scalar.
template <typename T, typename FromObject, typename FromScalar>
std::optional<T> decodeLeafNumber(platform::KeyedUnarchiver& coder, std::string_view key,
                                  FromObject fromObject, FromScalar fromScalar) {
  // A missing key returns here, before either decoder is tried.
  if (!coder.containsValueForKey(key)) return std::nullopt;
  try {
    return fromObject(coder.decodeObjectForKey(key));
  } catch (const platform::DecodingLimitError&) {
    throw;
  } catch (const platform::DecodingError&) {
    // Not a reference: a scalar, or something else.
  }
  try {
    // Reached only when decoding the key as an object threw a DecodingError.
    return fromScalar();
  } catch (const platform::DecodingLimitError&) {
    throw;
  } catch (const platform::DecodingError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<double> QVDecodeLeafDouble(platform::KeyedUnarchiver& coder, std::string_view key) {
  return decodeLeafNumber<double>(
      coder, key, [](const platform::ArchiveObject& object) { return object.doubleValue(); },
      [&] { return coder.decodeDoubleForKey(key); });
}

std::optional<std::int64_t> QVDecodeLeafInteger(platform::KeyedUnarchiver& coder, std::string_view key) {
  return decodeLeafNumber<std::int64_t>(
      coder, key, [](const platform::ArchiveObject& object) { return object.integerValue(); },
      [&] { return coder.decodeInt64ForKey(key); });
}
