// Feeds arbitrary bytes to the binary property-list reader alone: an input without the signature gets
// it in front, so that every mutation reaches the binary reader (property_list feeds both forms). What
// it reads must have been counted as it takes memory, within the bound, and the count must be what the
// reader holds a caller's limit to: the value reads with a limit of exactly its count and is refused
// with one byte less. It must write back in the binary form and read again; after one pass (which
// settles what writing repairs) the value must stay the same. Values are compared through their
// written bytes, where NaN equals NaN.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/PropertyList.h"

using platform::PropertyList;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.starts_with("bplist00")) bytes.insert(0, "bplist00");
  std::uint64_t built = 0;
  PropertyList::ReadOptions counted;
  counted.builtBytes = &built;
  PropertyList::Format format = PropertyList::Format::XML;
  auto value = PropertyList::read(bytes, counted, nullptr, &format);
  if (!value) return 0;
  if (format != PropertyList::Format::Binary) std::abort();
  // Keys read alike count once in the value and at each reference in the count.
  if (built < value->memoryCost() || built > PropertyList::maximumBuiltBytesForSize(bytes.size()))
    std::abort();
  PropertyList::ReadOptions limited;
  limited.maximumBuiltBytes = built;
  if (!PropertyList::read(bytes, limited)) std::abort();
  limited.maximumBuiltBytes = built - 1;
  if (PropertyList::read(bytes, limited)) std::abort();

  auto binary = value->write(PropertyList::Format::Binary);
  if (!binary) std::abort();
  auto settled = PropertyList::read(*binary);
  if (!settled) std::abort();
  auto again = settled->write(PropertyList::Format::Binary);
  if (!again) std::abort();
  auto reread = PropertyList::read(*again);
  if (!reread || reread->write(PropertyList::Format::Binary) != again) std::abort();
  return 0;
}
