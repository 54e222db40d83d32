// Reading the binary form ("bplist00"): a walk over the object graph checks its structure and counts
// what the values will take in memory, then the values are built straight from the bytes, one pass
// over each object reached.
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/PropertyListFormats.h"

namespace platform::plist {

namespace {

std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | p[i];
  return value;
}

// The UTF-8 length of UTF-16 code units (big-endian), as utf8FromUTF16 makes them.
std::size_t utf8Length(const std::uint8_t* units, std::size_t count) {
  auto unit = [&](std::size_t i) { return static_cast<std::uint32_t>(units[2 * i] << 8 | units[2 * i + 1]); };
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t code = unit(i);
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      size += 4;
      ++i;
    } else {
      size += code < 0x80 ? 1 : code < 0x800 ? 2 : 3;
    }
  }
  return size;
}

// UTF-16 code units (big-endian) as UTF-8. An unpaired surrogate becomes U+FFFD, which makes the
// text differ from what was stored: `lossy` tells so.
std::string utf8FromUTF16(const std::uint8_t* units, std::size_t count, bool& lossy) {
  auto unit = [&](std::size_t i) { return static_cast<std::uint32_t>(units[2 * i] << 8 | units[2 * i + 1]); };
  auto isPair = [&](std::size_t i) {
    return unit(i) >= 0xD800 && unit(i) <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 &&
           unit(i + 1) <= 0xDFFF;
  };
  // The exact size first: a long text is then allocated once.
  std::string out;
  out.reserve(utf8Length(units, count));
  lossy = false;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t code = unit(i);
    if (isPair(i)) {
      code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
      lossy = true;
    }
    appendUTF8(code, out);
  }
  return out;
}

// Walks the object graph of a binary property list from its top object without recursion and
// refuses what the reader could not build safely: offsets and references outside the data, cycles,
// nesting deeper than the limit, and values that would take more memory than the bound allows. The
// builder makes a copy of a shared container at every reference, so each object's cost (its value
// with everything below it) counts once per reference: an array referenced 8 times that holds a
// million references to one empty dictionary costs 8 million values, though its bytes are a million.
// A string or data object is built once and shared by every value that refers to it: its text or
// bytes count once, at the first reference as a value, and every reference its place. A dictionary
// key is copied into each entry, so it counts at each.
class BinaryPlistWalker {
 public:
  BinaryPlistWalker(const std::uint8_t* data, std::size_t size, std::uint64_t limit)
      : data_(data), size_(size), limit_(limit) {}

  // True when the structure is sound; otherwise `why` says what is wrong.
  bool isSound(std::string* why) {
    why_ = why;
    if (!readTrailer()) return false;
    // The walk's tables take memory in proportion to the objects, and live while the values are
    // built: the bound covers both together.
    tableBytes_ = std::uint64_t(count_) * kTableBytesPerObject;
    if (tableBytes_ > limit_) return fail(expandsBeyond(limit_));
    valueLimit_ = limit_ - tableBytes_;
    state_.assign(count_, kUnseen);
    cost_.assign(count_, 0);
    depth_.assign(count_, 0);
    if (!visit(static_cast<std::size_t>(topObject_))) return false;
    if (state_[top()] == kDone && !countShared(top())) return false;
    while (!stack_.empty()) {
      if (!step()) return false;
    }
    return true;
  }

  // What reading takes in memory beside the input, once the walk found the list sound: the walk's
  // tables and the values.
  std::uint64_t cost() const { return tableBytes_ + sharedBytes_ + cost_[top()]; }

  // The bytes of the builder's table of texts and data built once, per object: they live as long as
  // the walk's own tables.
  static constexpr std::uint64_t kBuilderBytesPerObject = sizeof(std::shared_ptr<const void>);

  // An object's kind, its length and where its contents start; false when the header does not fit
  // the data.
  bool header(std::size_t index, std::uint8_t& kind, std::uint64_t& length, std::size_t& pos) const;
  std::size_t objectsEnd() const { return objectsEnd_; }
  std::size_t objectCount() const { return count_; }
  std::size_t refSize() const { return refSize_; }
  std::size_t top() const { return static_cast<std::size_t>(topObject_); }
  const std::uint8_t* data() const { return data_; }

 private:
  static constexpr std::size_t kTrailer = 32;
  static constexpr std::size_t kHeader = 8;
  enum : std::uint8_t { kUnseen, kOpen, kDone, kDoneAndShared };

  // The bytes of the walk's tables per object (its state, cost and depth) and of the builder's.
  static constexpr std::uint64_t kTableBytesPerObject =
      sizeof(std::uint8_t) + sizeof(std::uint64_t) + sizeof(std::uint16_t) + kBuilderBytesPerObject;

  // A container's children: `refCount` references of `refSize_` bytes starting at `refs`.
  struct Children {
    std::size_t refs = 0;
    std::size_t refCount = 0;
    std::size_t keyCount = 0;  // a dictionary's references start with its keys
    std::uint64_t cost = 0;    // of each reference to the object as a value, without its children
    std::uint64_t shared = 0;  // of a text's or data's bytes, built once for every reference
    bool container = false;
    bool valid = false;
  };
  struct Frame {
    std::size_t index;
    Children children;
    std::size_t next;
  };

  bool fail(std::string why) {
    *why_ = std::move(why);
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

  // Dictionary keys must be strings.
  bool acceptableKey(std::size_t index) const {
    std::uint8_t kind = 0;
    std::uint64_t length = 0;
    std::size_t pos = 0;
    if (!header(index, kind, length, pos)) return false;
    return kind == 0x5 || kind == 0x6 || kind == 0x7;
  }

  // Where a container's references are, and what the object takes as a value of its own.
  Children inspect(std::size_t index) const {
    Children out;
    std::uint8_t kind = 0;
    std::uint64_t length = 0;
    std::size_t pos = 0;
    if (!header(index, kind, length, pos)) return out;
    std::size_t remaining = objectsEnd_ - pos;
    out.cost = kValueBytes;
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
        if (length > remaining) return out;
        out.shared = sharedDataBytes(length);
        break;
      case 0x5:
      case 0x7:
        if (length > remaining) return out;
        out.shared = sharedTextBytes(length);
        break;
      case 0x6:
        if (length > remaining / 2) return out;
        out.shared = sharedTextBytes(utf8Length(data_ + pos, static_cast<std::size_t>(length)));
        break;
      default:
        break;
    }
    out.valid = true;
    return out;
  }

  // The first reference to an object: a leaf is counted at once, a container is opened and counted
  // as its references are walked.
  bool visit(std::size_t index) {
    Children children = inspect(index);
    if (!children.valid) return fail("an object is damaged");
    if (!within(children.cost)) return fail(expandsBeyond(limit_));
    cost_[index] = children.cost;
    depth_[index] = 1;
    if (!children.container) {
      state_[index] = kDone;
      return true;
    }
    if (stack_.size() >= PropertyList::kMaxDepth) return fail("the objects nest too deeply");
    state_[index] = kOpen;
    stack_.push_back(Frame{index, children, 0});
    return true;
  }

  // Counts a finished child into its parent, once per reference as the builder copies it: a key as a
  // dictionary entry's key and node, anything else as a value of its own. False when the parent
  // would take more than the limit.
  bool addToParent(std::size_t parent, std::size_t child, bool isKey) {
    if (!isKey && !countShared(child)) return false;
    const std::uint64_t cost = isKey ? kEntryBytes + keyTextBytes(child) : cost_[child];
    cost_[parent] = std::min(cost_[parent] + cost, valueLimit_ + 1);
    if (!within(cost_[parent])) return fail(expandsBeyond(limit_));
    depth_[parent] = std::max<std::uint16_t>(depth_[parent], static_cast<std::uint16_t>(depth_[child] + 1));
    if (depth_[parent] > PropertyList::kMaxDepth) return fail("the objects nest too deeply");
    return true;
  }

  // Whether values of `cost` fit beside the texts and data built once.
  bool within(std::uint64_t cost) const { return cost <= valueLimit_ && sharedBytes_ <= valueLimit_ - cost; }

  // Counts a text's or data's bytes at the first reference to it as a value, where the builder builds
  // it; false when they do not fit.
  bool countShared(std::size_t index) {
    if (state_[index] != kDone) return true;
    state_[index] = kDoneAndShared;
    const Children children = inspect(index);
    if (children.shared == 0) return true;
    if (children.shared > valueLimit_ - std::min(sharedBytes_, valueLimit_))
      return fail(expandsBeyond(limit_));
    sharedBytes_ += children.shared;
    return within(cost_[top()]) ? true : fail(expandsBeyond(limit_));
  }

  // The bytes a key's text takes in each entry it is copied into.
  std::uint64_t keyTextBytes(std::size_t index) const {
    std::uint8_t kind = 0;
    std::uint64_t length = 0;
    std::size_t pos = 0;
    header(index, kind, length, pos);
    return textBytes(kind == 0x6 ? utf8Length(data_ + pos, static_cast<std::size_t>(length)) : length);
  }

  // One step of the walk: the next reference of the object on top of the stack, or that object's
  // end once its references are all seen.
  bool step() {
    Frame& frame = stack_.back();
    if (frame.next == frame.children.refCount) {
      std::size_t done = frame.index;
      state_[done] = kDone;
      stack_.pop_back();
      return stack_.empty() || addToParent(stack_.back().index, done, false);
    }
    const std::size_t parent = frame.index;
    std::uint64_t child = readBigEndian(data_ + frame.children.refs + frame.next * refSize_, refSize_);
    bool isKey = frame.next < frame.children.keyCount;
    ++frame.next;
    if (child >= count_) return fail("a reference points outside the object table");
    std::size_t c = static_cast<std::size_t>(child);
    if (isKey && !acceptableKey(c)) return fail("a dictionary key is not a string");
    if (state_[c] == kOpen) return fail("the objects refer to themselves");
    if (state_[c] == kUnseen && !visit(c)) return false;
    // A container just opened is counted into its parent once its own references are walked.
    return state_[c] != kOpen ? addToParent(parent, c, isKey) : true;
  }

  const std::uint8_t* data_;
  const std::size_t size_;
  const std::uint64_t limit_;
  std::uint64_t tableBytes_ = 0;
  std::uint64_t valueLimit_ = 0;
  std::uint64_t sharedBytes_ = 0;
  std::string* why_ = nullptr;
  std::size_t offsetSize_ = 0;
  std::size_t refSize_ = 0;
  std::size_t count_ = 0;
  std::uint64_t topObject_ = 0;
  std::size_t objectsEnd_ = 0;
  std::vector<std::uint8_t> state_;
  std::vector<std::uint64_t> cost_;
  std::vector<std::uint16_t> depth_;
  std::vector<Frame> stack_;
};

bool BinaryPlistWalker::header(std::size_t index, std::uint8_t& kind, std::uint64_t& length,
                               std::size_t& pos) const {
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

// Builds the values of a list the walker found sound. Recursion is bounded by the walker's depth
// check; a container referenced more than once is built at every reference, within the walker's bound
// on the expanded size, and a string or data object once, shared by every value that refers to it.
class BinaryPlistBuilder {
 public:
  BinaryPlistBuilder(const BinaryPlistWalker& walker, std::size_t objectCount, std::string* why)
      : walker_(walker), why_(why), built_(objectCount) {}

  bool build(std::size_t index, std::size_t depth, PropertyList& out) {
    if (depth > PropertyList::kMaxDepth) return fail("the objects nest too deeply");
    std::uint8_t kind = 0;
    std::uint64_t length = 0;
    std::size_t pos = 0;
    if (!walker_.header(index, kind, length, pos)) return fail("an object is damaged");
    const std::uint8_t* data = walker_.data();
    const std::size_t remaining = walker_.objectsEnd() - pos;
    switch (kind) {
      case 0x0:
        if (length != 0x8 && length != 0x9) return fail("an object has an unknown type");
        out = PropertyList(length == 0x9);
        return true;
      case 0x1:
        return integer(data + pos, length, remaining, out);
      case 0x2: {
        if ((length != 2 && length != 3) || remaining < (std::size_t(1) << length))
          return fail("a real is damaged");
        if (length == 2) {
          const auto bits = static_cast<std::uint32_t>(readBigEndian(data + pos, 4));
          float value = 0;
          std::memcpy(&value, &bits, sizeof value);
          out = PropertyList(static_cast<double>(value));
        } else {
          out = PropertyList(doubleAt(data + pos));
        }
        return true;
      }
      case 0x3:
        if (length != 3 || remaining < 8) return fail("a date is damaged");
        out = PropertyList(Date::fromTimeIntervalSinceReferenceDate(doubleAt(data + pos)));
        return true;
      case 0x4: {
        if (length > remaining) return fail("a data object is damaged");
        auto& bytes = built_[index];
        if (!bytes) bytes = std::make_shared<const Data>(data + pos, data + pos + length);
        out = PropertyList(std::static_pointer_cast<const Data>(bytes));
        return true;
      }
      case 0x5:
      case 0x6: {
        auto& shared = built_[index];
        if (!shared) {
          std::string text;
          bool lossy = false;
          if (!string(index, text, lossy)) return false;
          shared = std::make_shared<const std::string>(std::move(text));
        }
        out = PropertyList(std::static_pointer_cast<const std::string>(shared));
        return true;
      }
      case 0x8: {
        // UIDs are 32-bit, as the writer holds them: a larger one would read but never write back.
        if (length > 7 || remaining < length + 1) return fail("a UID is damaged");
        const std::uint64_t uid = readBigEndian(data + pos, static_cast<std::size_t>(length) + 1);
        if (uid > std::numeric_limits<std::uint32_t>::max()) return fail("a UID is larger than 32 bits");
        out = PropertyList(PropertyList::UID{uid});
        return true;
      }
      case 0xA:
      case 0xB:
      case 0xC: {
        // Ordered and unordered sets read as arrays.
        PropertyList::Array array(static_cast<std::size_t>(length));
        for (std::size_t i = 0; i < array.size(); ++i) {
          if (!build(ref(pos, i), depth + 1, array[i])) return false;
        }
        out = PropertyList(std::move(array));
        return true;
      }
      case 0xD:
        return dictionary(pos, static_cast<std::size_t>(length), depth, out);
      default:
        return fail("an object has an unknown type");
    }
  }

 private:
  bool fail(const char* why) {
    *why_ = why;
    return false;
  }

  static double doubleAt(const std::uint8_t* p) {
    const std::uint64_t bits = readBigEndian(p, 8);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  std::size_t ref(std::size_t refs, std::size_t i) const {
    const std::size_t size = walker_.refSize();
    return static_cast<std::size_t>(readBigEndian(walker_.data() + refs + i * size, size));
  }

  // Integers of 1, 2 and 4 bytes are unsigned, of 8 signed; of 16 exact as long as the high half only
  // extends the low one's sign, or is zero under an unsigned low half (2^63 to 2^64 - 1).
  bool integer(const std::uint8_t* p, std::uint64_t length, std::size_t remaining, PropertyList& out) {
    if (length > 4 || remaining < (std::size_t(1) << length)) return fail("an integer is damaged");
    if (length < 3) {
      out = PropertyList(static_cast<std::int64_t>(readBigEndian(p, std::size_t(1) << length)));
      return true;
    }
    if (length == 3) {
      out = PropertyList(static_cast<std::int64_t>(readBigEndian(p, 8)));
      return true;
    }
    const std::uint64_t high = readBigEndian(p, 8);
    const std::uint64_t low = readBigEndian(p + 8, 8);
    const bool lowTop = (low >> 63) != 0;
    if (high == 0 && lowTop) {
      out = PropertyList(low);
    } else if ((high == 0 && !lowTop) || (high == ~std::uint64_t(0) && lowTop)) {
      out = PropertyList(static_cast<std::int64_t>(low));
    } else {
      return fail("an integer is out of the range -2^63 to 2^64 - 1");
    }
    return true;
  }

  // The text of a string object: ASCII (or whatever bytes it holds) as it stands, UTF-16 as UTF-8 with
  // U+FFFD for an unpaired surrogate (`lossy`).
  bool string(std::size_t index, std::string& text, bool& lossy) {
    std::uint8_t kind = 0;
    std::uint64_t length = 0;
    std::size_t pos = 0;
    if (!walker_.header(index, kind, length, pos)) return fail("a string is damaged");
    const std::size_t remaining = walker_.objectsEnd() - pos;
    const std::uint8_t* data = walker_.data() + pos;
    lossy = false;
    if (kind == 0x5) {
      if (length > remaining) return fail("a string is damaged");
      text.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
      return true;
    }
    if (kind == 0x6) {
      if (length > remaining / 2) return fail("a string is damaged");
      text = utf8FromUTF16(data, static_cast<std::size_t>(length), lossy);
      return true;
    }
    return fail("an object has an unknown type");
  }

  // The stored UTF-16 units of a string object (its bytes), for telling keys that only read alike.
  std::string_view storedUnits(std::size_t index) const {
    std::uint8_t kind = 0;
    std::uint64_t length = 0;
    std::size_t pos = 0;
    walker_.header(index, kind, length, pos);
    return std::string_view(reinterpret_cast<const char*>(walker_.data() + pos),
                            static_cast<std::size_t>(2 * length));
  }

  // False, with the reason, when two UTF-16 keys stored differently read as the same text.
  bool keysReadApart(std::size_t refs, std::size_t count) {
    std::unordered_map<std::string, std::string_view> seen;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t keyIndex = ref(refs, i);
      std::uint8_t kind = 0;
      std::uint64_t length = 0;
      std::size_t pos = 0;
      walker_.header(keyIndex, kind, length, pos);
      if (kind != 0x6) continue;  // ASCII text never reads as U+FFFD
      std::string key;
      bool lossy = false;
      string(keyIndex, key, lossy);
      const std::string_view units = storedUnits(keyIndex);
      auto [it, inserted] = seen.emplace(std::move(key), units);
      if (!inserted && it->second != units) {
        *why_ = "two dictionary keys read as the same text " + quotedExcerpt(it->first) +
                " (an unpaired surrogate reads as U+FFFD)";
        return false;
      }
    }
    return true;
  }

  // Of equal keys the last one stays, as other readers have it; keys stored differently that read as
  // the same text (unpaired surrogates, each read as U+FFFD) would lose entries without a word, so
  // such a dictionary is refused.
  bool dictionary(std::size_t refs, std::size_t count, std::size_t depth, PropertyList& out) {
    PropertyList::Dictionary entries;
    bool anyLossy = false;
    for (std::size_t i = 0; i < count; ++i) {
      std::string key;
      bool lossy = false;
      if (!string(ref(refs, i), key, lossy)) return false;
      anyLossy = anyLossy || lossy;
      PropertyList value;
      if (!build(ref(refs, count + i), depth + 1, value)) return false;
      entries.insert_or_assign(std::move(key), std::move(value));
    }
    if (anyLossy && !keysReadApart(refs, count)) return false;
    out = PropertyList(std::move(entries));
    return true;
  }

  const BinaryPlistWalker& walker_;
  std::string* why_;
  // The texts and data built so far, by object index.
  std::vector<std::shared_ptr<const void>> built_;
};

}  // namespace

bool checkBinary(std::string_view bytes, std::uint64_t limit, std::string* why, std::uint64_t* built) {
  BinaryPlistWalker walker(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), limit);
  if (!walker.isSound(why)) return false;
  *built = walker.cost();
  return true;
}

bool readBinary(std::string_view bytes, PropertyList& out, std::string* why, BuildBound& bound) {
  BinaryPlistWalker walker(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), bound.limit);
  if (!walker.isSound(why)) return false;
  if (!BinaryPlistBuilder(walker, walker.objectCount(), why).build(walker.top(), 0, out)) return false;
  bound.built = walker.cost();
  return true;
}

}  // namespace platform::plist
