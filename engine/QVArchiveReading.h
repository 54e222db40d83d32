#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ArchiveObject.h"
#include "platform/KeyedUnarchiver.h"

// Reading single values of the engine's archived objects. A value of another kind than the key
// should hold (a number where a name belongs, an object where a number belongs) reads as absent, so a
// slightly damaged archive still restores with defaults. Lists of modules and options are read with
// the unarchiver's own checks: damage there fails the whole load and leaves the file as it is. An
// archive whose values would take more memory than the unarchiver allows is no damaged value: that
// refusal (DecodingLimitError) fails the whole load too.

// The object under the key; nil when absent or not an object.
platform::ArchiveObject QVDecodeLeafObject(platform::KeyedUnarchiver& coder, std::string_view key);
// A copy of the text under the key, counted by the unarchiver; nullopt when absent or not a text.
std::optional<std::string> QVDecodeLeafString(platform::KeyedUnarchiver& coder, std::string_view key);
// What the decoders of the engine's objects make of their own is counted with these
// (KeyedUnarchiver::chargeDecoderBytes), and their encoders count it alike (KeyedArchiver::
// countDecoderBytes). They count as memory is taken: the allocator takes about two words beside each
// block it hands out (its header, and the rounding of the block's size), which a model of thousands of
// small objects feels.
inline constexpr std::uint64_t kQVAllocationBytes = 2 * sizeof(void*);
// What an object made by std::make_shared takes: the object, its counts beside it and its block.
template <typename T>
constexpr std::uint64_t QVSharedObjectBytes() {
  return sizeof(T) + 2 * sizeof(void*) + kQVAllocationBytes;
}
// What a copy of a text of `length` bytes takes beside the place it is copied into.
inline std::uint64_t QVTextBytes(std::size_t length) {
  const std::uint64_t copied = platform::KeyedUnarchiver::copiedTextBytes(length);
  return copied ? copied + kQVAllocationBytes : 0;
}

// A number stored as a scalar or as a number object; nullopt when absent or not a number.
std::optional<double> QVDecodeLeafDouble(platform::KeyedUnarchiver& coder, std::string_view key);
std::optional<std::int64_t> QVDecodeLeafInteger(platform::KeyedUnarchiver& coder, std::string_view key);
