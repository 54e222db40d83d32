#include <gtest/gtest.h>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/KeyedArchiver.h"
#include "platform/KeyedUnarchiver.h"
#include "platform/PropertyList.h"
#include "testing/Growth.h"
#include "testing/Sandbox.h"
#include "testing/TreePaths.h"

using namespace platform;
using Format = PropertyList::Format;

namespace {

int runCommand(const std::string& command, std::string& output);
std::string quoted(const std::filesystem::path& path);

// Builds a binary property list from raw objects (marker byte and payload each) with one-byte
// references and four-byte offsets, so that tests can state damaged structures exactly.
std::string binaryPlist(const std::vector<std::string>& objects, std::uint64_t top = 0, int refSize = 1,
                        std::uint64_t countOverride = 0) {
  std::string out = "bplist00";
  std::vector<std::uint32_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out += object;
  }
  std::uint64_t table = out.size();
  for (auto offset : offsets) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((offset >> shift) & 0xFF);
  }
  std::string trailer(32, '\0');
  trailer[6] = 4;
  trailer[7] = static_cast<char>(refSize);
  auto put = [&](int at, std::uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) trailer[at + i] = static_cast<char>(value & 0xFF);
  };
  put(8, countOverride ? countOverride : objects.size());
  put(16, top);
  put(24, table);
  return out + trailer;
}

std::string arrayOf(std::initializer_list<int> refs) {
  std::string out(1, static_cast<char>(0xA0 | refs.size()));
  for (int ref : refs) out += static_cast<char>(ref);
  return out;
}

// A list whose containers are shared: the top array refers 8 times to one array that holds `count`
// references to one `leaf` (an empty dictionary, say). Its bytes are about `count`; built copy by copy
// it holds 8 * count leaves.
std::string referencesTo(std::size_t count, char object) {
  std::string array = "\xAF\x12";  // an array whose length follows as an integer of 4 bytes
  for (int shift = 24; shift >= 0; shift -= 8) array += static_cast<char>((count >> shift) & 0xFF);
  return array + std::string(count, object);
}
std::string sharedContainers(std::size_t count, const std::string& leaf) {
  return binaryPlist({"\xA8" + std::string(8, '\x01'), referencesTo(count, 2), leaf});
}

PropertyList sampleValue() {
  Data bytes{0, 1, 2, 0xFF, 0};
  PropertyList::Dictionary nested{{"inner", PropertyList::Array{1, 2.5, "three"}}};
  return PropertyList(PropertyList::Dictionary{
      {"string", "héllo ✓ 𝄞"},
      {"empty", ""},
      {"zero", 0},
      {"negative", -42},
      {"max", std::numeric_limits<std::int64_t>::max()},
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"real", 0.1},
      {"third", 1.0 / 3.0},
      {"yes", true},
      {"no", false},
      {"data", bytes},
      {"emptyData", Data{}},
      {"date", Date::fromTimeIntervalSinceReferenceDate(700000000.25)},
      {"array", PropertyList::Array{"a", PropertyList::Array{}, PropertyList::Dictionary{}}},
      {"nested", nested},
      {"uid", PropertyList::UID{7}},
  });
}

}  // namespace

TEST(PropertyList, RoundTripsEveryTypeInBinaryForm) {
  PropertyList value = sampleValue();
  auto bytes = value.write(Format::Binary);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
  Format format = Format::XML;
  auto back = PropertyList::read(*bytes, nullptr, &format);
  ASSERT_TRUE(back);
  EXPECT_EQ(format, Format::Binary);
  EXPECT_EQ(*back, value);
}

TEST(PropertyList, RoundTripsEveryTypeInXMLFormWithUIDsAsDictionaries) {
  // XML keeps whole seconds of dates; the sample's date is rounded for this form.
  PropertyList value = sampleValue();
  value.asDictionary()->insert_or_assign("date", Date::fromTimeIntervalSinceReferenceDate(700000000));
  auto bytes = value.write(Format::XML);
  ASSERT_TRUE(bytes);
  std::string text(bytes->begin(), bytes->end());
  EXPECT_NE(text.find("CF$UID"), std::string::npos);
  Format format = Format::Binary;
  auto back = PropertyList::read(*bytes, nullptr, &format);
  ASSERT_TRUE(back);
  EXPECT_EQ(format, Format::XML);
  EXPECT_EQ(*back, value);

  // Members around every multiple of the pieces the reader hands the format library.
  for (std::size_t count : {2047u, 2048u, 2049u, 4096u, 6145u}) {
    SCOPED_TRACE(count);
    PropertyList::Array items;
    PropertyList::Dictionary keys;
    for (std::size_t i = 0; i < count; ++i) {
      items.emplace_back(static_cast<std::int64_t>(i));
      keys.emplace("key " + std::to_string(i), PropertyList::Array{static_cast<std::int64_t>(i)});
    }
    const PropertyList many(
        PropertyList::Array{PropertyList(std::move(items)), PropertyList(std::move(keys))});
    auto manyBytes = many.write(Format::XML);
    ASSERT_TRUE(manyBytes);
    Error error;
    EXPECT_EQ(PropertyList::read(*manyBytes, &error), many) << error.description;
  }
}

TEST(PropertyList, DatesKeepTheirValueAcrossTheWholeRange) {
  struct Case {
    const char* name;
    double sinceReference;
    double tolerance;
  } cases[] = {
      {"reference date", 0, 0},
      {"microseconds", 123456.789012, 1e-6},
      {"before 2001 with a fraction", -1999999999.5, 1e-6},
      {"just before 2001", -86400.25, 1e-6},
      {"year 2100 (beyond 32-bit seconds)", 3155760000.0, 0},
      {"year 1900", -3187296000.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PropertyList value(Date::fromTimeIntervalSinceReferenceDate(c.sinceReference));
    auto bytes = value.write(Format::Binary);
    ASSERT_TRUE(bytes);
    auto back = PropertyList::read(*bytes);
    ASSERT_TRUE(back && back->asDate());
    EXPECT_NEAR(back->asDate()->timeIntervalSinceReferenceDate(), c.sinceReference, c.tolerance);
  }
}

TEST(PropertyList, StringsAreWrittenAsValidUTF8) {
  // Ill-formed UTF-8 is repaired in both forms; a NUL character is kept in the binary form, which
  // holds it, and replaced in XML, which cannot. Characters XML forbids in text are kept in the binary
  // form and refused in XML (other readers refuse the whole file that holds one raw), with the value
  // named; a CR is written so that it reads back as a CR, not as the LF a raw one reads as.
  std::string withNul("a\0b", 3);
  struct Case {
    std::string in;
    std::string binary;
    std::optional<std::string> xml;  // nullopt: refused
  } cases[] = {
      {"plain", "plain", "plain"},
      {"\xff\xfe bad", "\xEF\xBF\xBD\xEF\xBF\xBD bad", "\xEF\xBF\xBD\xEF\xBF\xBD bad"},
      {withNul, withNul,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"a\rb\r\n", "a\rb\r\n", "a\rb\r\n"},
      {"tab\tand\nline", "tab\tand\nline", "tab\tand\nline"},
      {"a\x01b", "a\x01b", std::nullopt},
      {"\x1F", "\x1F", std::nullopt},
      {"a\x0B", "a\x0B", std::nullopt},
      {"a\xEF\xBF\xBE", "a\xEF\xBF\xBE", std::nullopt},  // U+FFFE
      {"\xEF\xBF\xBFz", "\xEF\xBF\xBFz", std::nullopt},  // U+FFFF
  };
  for (const auto& c : cases) {
    for (Format format : {Format::Binary, Format::XML}) {
      SCOPED_TRACE(c.in + (format == Format::Binary ? " in binary" : " in XML"));
      PropertyList value(PropertyList::Dictionary{{c.in, c.in}});
      if (format == Format::XML && !c.xml) {
        Error error;
        EXPECT_FALSE(value.write(format, &error));
        EXPECT_EQ(error.code, kPropertyListWriteInvalidError);
        EXPECT_NE(error.description.find("which XML cannot hold"), std::string::npos) << error.description;
        EXPECT_FALSE(PropertyList(PropertyList::Array{c.in}).write(format));
        continue;
      }
      const std::string& out = format == Format::Binary ? c.binary : *c.xml;
      auto back = PropertyList::read(*value.write(format));
      ASSERT_TRUE(back);
      const PropertyList* entry = back->find(out);
      ASSERT_TRUE(entry);
      EXPECT_EQ(*entry->asString(), out);
    }
  }

  // plistlib reads each written XML string as this reader does, and refuses the raw text of each
  // refused one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string raw = "<plist version=\"1.0\"><string>" + c.in + "</string></plist>";
    const std::string text = c.xml ? [&] {
      auto bytes = PropertyList(c.in).write(Format::XML);
      return std::string(bytes->begin(), bytes->end());
    }()
                                   : raw;
    std::string output;
    const int status = runCommand(
        "python3 -c 'import json, plistlib, sys; "
        "print(json.dumps(plistlib.loads(sys.argv[1].encode(\"utf-8\", \"surrogateescape\"))))' " +
            quoted(std::filesystem::path(text)) + " 2>/dev/null",
        output);
    if (!c.xml) {
      EXPECT_NE(status, 0) << output;
      continue;
    }
    ASSERT_EQ(status, 0);
    EXPECT_EQ(nlohmann::json::parse(output), nlohmann::json(*c.xml));
  }
}

TEST(PropertyList, TheXMLFormRefusesDatesOutsideTheYearsItHolds) {
  const double year1 = Date::fromISO8601("0001-01-01T00:00:00Z")->timeIntervalSinceReferenceDate();
  const double year10000 = Date::fromISO8601("9999-12-31T23:59:59Z")->timeIntervalSinceReferenceDate() + 1;
  struct Case {
    const char* name;
    double seconds;
    const char* xml;  // null: refused
  } cases[] = {
      {"the first second of the year 1", year1, "0001-01-01T00:00:00Z"},
      {"half a second before the year 1", year1 - 0.5, nullptr},
      {"a day before the year 1", year1 - 86400, nullptr},
      {"the last half second of the year 9999", year10000 - 0.5, "9999-12-31T23:59:59Z"},
      {"the first second of the year 10000", year10000, nullptr},
      {"not a number", std::nan(""), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PropertyList value(Date::fromTimeIntervalSinceReferenceDate(c.seconds));
    ASSERT_TRUE(value.write(Format::Binary));
    Error error;
    auto xml = value.write(Format::XML, &error);
    if (!c.xml) {
      EXPECT_FALSE(xml);
      EXPECT_EQ(error.code, kPropertyListWriteInvalidError);
      EXPECT_NE(error.description.find("outside the years 1 to 9999"), std::string::npos)
          << error.description;
      continue;
    }
    ASSERT_TRUE(xml) << error.description;
    EXPECT_NE(std::string(xml->begin(), xml->end()).find(std::string("<date>") + c.xml + "</date>"),
              std::string::npos);
  }
}

TEST(PropertyList, UnpairedSurrogatesInBinaryStringsReadAsReplacementCharacters) {
  // UTF-16 text read one way whether or not it holds a NUL: an unpaired surrogate becomes U+FFFD.
  auto utf16 = [](std::initializer_list<std::uint16_t> units) {
    std::string object(1, static_cast<char>(0x60 | units.size()));
    for (std::uint16_t unit : units) {
      object += static_cast<char>(unit >> 8);
      object += static_cast<char>(unit & 0xFF);
    }
    return object;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string bytes;
    PropertyList value;
  } cases[] = {
      {"a high surrogate between letters", binaryPlist({utf16({'a', 0xD800, 'b'})}),
       PropertyList("a" + fffd + "b")},
      {"the same beside a NUL", binaryPlist({utf16({'a', 0, 0xD800, 'b'})}),
       PropertyList(std::string("a\0", 2) + fffd + "b")},
      {"a low surrogate alone", binaryPlist({utf16({0xDFFF})}), PropertyList(fffd)},
      {"a pair in the wrong order", binaryPlist({utf16({0xDC00, 0xD800})}), PropertyList(fffd + fffd)},
      {"a high surrogate at the end", binaryPlist({utf16({'x', 0xDBFF})}), PropertyList("x" + fffd)},
      {"a pair", binaryPlist({utf16({0xD83D, 0xDE00})}), PropertyList("\xF0\x9F\x98\x80")},
      // The same stored key twice is one key, as other readers have it; the last value stays.
      {"a key stored twice",
       binaryPlist({std::string("\xD2\x01\x02\x03\x04", 5), utf16({'k', 0xD800}), utf16({'k', 0xD800}),
                    std::string("\x10\x01", 2), std::string("\x10\x02", 2)}),
       PropertyList(PropertyList::Dictionary{{"k" + fffd, 2}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_EQ(PropertyList::read(c.bytes, &error), c.value) << error.description;
  }
}

TEST(PropertyList, ValuesCompareByTypeAndContent) {
  EXPECT_NE(PropertyList(1), PropertyList(1.0));
  EXPECT_NE(PropertyList(1), PropertyList(true));
  EXPECT_EQ(PropertyList("x"), PropertyList(std::string("x")));
  EXPECT_NE(PropertyList(std::nan("")), PropertyList(std::nan("")));
  PropertyList dict(PropertyList::Dictionary{{"a", 1}});
  ASSERT_TRUE(dict.find("a"));
  EXPECT_EQ(*dict.find("a"), PropertyList(1));
  EXPECT_EQ(dict.find("b"), nullptr);
  EXPECT_EQ(PropertyList(1).find("a"), nullptr);
}

TEST(PropertyList, RefusesToWriteValuesNestedTooDeeply) {
  PropertyList value(PropertyList::Array{});
  for (std::size_t i = 0; i < PropertyList::kMaxDepth + 5; ++i)
    value = PropertyList(PropertyList::Array{value});
  Error error;
  EXPECT_FALSE(value.write(Format::Binary, &error));
  EXPECT_EQ(error.code, kPropertyListWriteInvalidError);
}

TEST(PropertyList, MalformedInputGivesAnError) {
  auto xmlOf = [](const std::string& body) { return "<plist version=\"1.0\">" + body + "</plist>"; };
  std::string deepXML = "<plist version=\"1.0\">";
  for (int i = 0; i < 5000; ++i) deepXML += "<array>";
  for (int i = 0; i < 5000; ++i) deepXML += "</array>";
  deepXML += "</plist>";

  // 300 arrays each holding the next: deeper than the reader allows.
  std::vector<std::string> chain;
  for (int i = 0; i < 300; ++i)
    chain.push_back(std::string("\xA1") + char((i + 1) >> 8) + char((i + 1) & 0xFF));
  chain.push_back(std::string(1, '\xA0'));

  // 40 arrays each holding the next one twice: 2^40 nodes once expanded.
  std::vector<std::string> bomb;
  for (int i = 0; i < 40; ++i) bomb.push_back(arrayOf({i + 1, i + 1}));
  bomb.push_back(std::string(1, '\xA0'));

  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"empty", "", "empty"},
      {"signature only", "bplist00", "truncated"},
      {"text", "hello", "not a well-formed"},
      {"unclosed XML", "<plist version=\"1.0\"><array><string>a</string>", "not a well-formed"},
      {"NUL character reference", "<plist version=\"1.0\"><string>a&#0;b</string></plist>",
       "not a well-formed"},
      {"XML nested too deeply", deepXML, "nest too deeply"},
      {"offset size zero",
       [] {
         auto b = binaryPlist({std::string(1, '\x09')});
         b[b.size() - 32 + 6] = 0;
         return b;
       }(),
       "trailer"},
      {"reference size nine",
       [] {
         auto b = binaryPlist({std::string(1, '\x09')});
         b[b.size() - 32 + 7] = 9;
         return b;
       }(),
       "trailer"},
      {"top object outside the table", binaryPlist({std::string(1, '\x09')}, 5), "object table"},
      {"object count beyond the data", binaryPlist({std::string(1, '\x09')}, 0, 1, 1u << 30), "object table"},
      {"reference outside the table", binaryPlist({arrayOf({9})}), "outside the object table"},
      {"array that holds itself", binaryPlist({arrayOf({0})}), "refer to themselves"},
      {"two arrays holding each other", binaryPlist({arrayOf({1}), arrayOf({0})}), "refer to themselves"},
      {"array length beyond the data",
       binaryPlist({std::string("\xAF\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)}), "damaged"},
      {"string length beyond the data", binaryPlist({std::string("\x5F\x12\x7F\xFF\xFF\xFF", 6)}), "damaged"},
      {"objects nested too deeply", binaryPlist(chain, 0, 2), "nest too deeply"},
      {"sixteen-byte integer past 2^64 - 1",
       binaryPlist({std::string("\x14\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\0", 17)}), "out of the range"},
      {"sixteen-byte integer below -2^63",
       binaryPlist({std::string("\x14\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 17)}),
       "out of the range"},
      {"date of four bytes", binaryPlist({std::string("\x32\0\0\0\0", 5)}), "date is damaged"},
      {"XML integer past 2^64 - 1", "<plist version=\"1.0\"><integer>18446744073709551616</integer></plist>",
       "out of the range"},
      {"XML integer below -2^63", "<plist version=\"1.0\"><integer>-9223372036854775809</integer></plist>",
       "out of the range"},
      {"XML integer that is not a number", "<plist version=\"1.0\"><integer>12a</integer></plist>",
       "not a digit"},
      {"XML date that is not a date", "<plist version=\"1.0\"><date>yesterday</date></plist>", "date"},
      {"XML dictionary value without a key",
       "<plist version=\"1.0\"><dict><key>a</key><true/><false/></dict></plist>", "in turn"},
      {"XML dictionary key without a value", "<plist version=\"1.0\"><dict><key>a</key></dict></plist>",
       "no value"},
      {"XML key outside a dictionary", "<plist version=\"1.0\"><array><key>a</key></array></plist>",
       "outside a dictionary"},
      {"XML end tag of another element", "<plist version=\"1.0\"><dict><key>a</key><true/></array></plist>",
       "does not match"},
      {"dictionary key that is a number",
       binaryPlist({std::string("\xD1\x01\x02"), std::string("\x10\x05", 2), std::string(1, '\x09')}),
       "not a string"},
      {"shared arrays that expand exponentially", binaryPlist(bomb), "expand beyond"},
      // 64 KiB that would build half a million values (29 MB): an empty container or string takes its
      // place in memory however little it holds, at each reference.
      {"an array referenced 8 times holding references to one empty dictionary",
       sharedContainers(1 << 16, "\xD0"), "expand beyond"},
      {"an array referenced 8 times holding references to one empty string",
       sharedContainers(1 << 16, "\x50"), "expand beyond"},
      {"an array referenced 8 times holding references to one empty array", sharedContainers(1 << 16, "\xA0"),
       "expand beyond"},
      // Text that says no value exactly: refused as plistlib refuses it, rather than read as a value
      // near it. (plistlib reads "!!!!" as empty data; no character of it is Base64.)
      {"XML real with a decimal comma", xmlOf("<real>1,5</real>"), "a real is not a number: \"1,5\""},
      {"XML real followed by letters", xmlOf("<real>1.5abc</real>"), "a real is not a number"},
      {"XML real that is empty", xmlOf("<real></real>"), "a real is empty"},
      {"XML real of a hexadecimal float", xmlOf("<real>0x1p3</real>"), "a real is not a number"},
      {"XML data of no Base64 character", xmlOf("<data>!!!!</data>"), "not Base64: \"!!!!\""},
      {"XML data of one Base64 character", xmlOf("<data>A</data>"), "not Base64"},
      {"XML data with padding inside", xmlOf("<data>AB=C</data>"), "not Base64"},
      {"XML date of 30 February", xmlOf("<date>2000-02-30T00:00:00Z</date>"), "a date is not a day"},
      {"XML date of 29 February 1900", xmlOf("<date>1900-02-29T00:00:00Z</date>"), "a date is not a day"},
      {"XML date at second 60", xmlOf("<date>2001-01-01T00:00:60Z</date>"), "a date is not a day"},
      // Keys k\uD800, k and k\uDFFF: the first and last both read as "k\uFFFD".
      {"binary keys that read alike",
       binaryPlist({std::string("\xD3\x01\x02\x03\x04\x05\x06", 7), std::string("\x62\0k\xD8\0", 5),
                    std::string("\x51k"), std::string("\x62\0k\xDF\xFF", 5), std::string("\x10\x01", 2),
                    std::string("\x10\x02", 2), std::string("\x10\x03", 2)}),
       "two dictionary keys read as the same text"},
      // A UID the writer could not write back (it holds 32 bits).
      {"binary UID past 32 bits", binaryPlist({std::string("\x84\x01\0\0\0\0", 6)}),
       "a UID is larger than 32 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_FALSE(PropertyList::read(c.bytes, &error));
    EXPECT_EQ(error.domain, kCocoaErrorDomain);
    EXPECT_EQ(error.code, kPropertyListReadCorruptError);
    EXPECT_FALSE(error.description.empty());
    EXPECT_NE(error.description.find(c.why), std::string::npos) << error.description;
  }

  // plistlib refuses the same texts (but for the data of no Base64 character, which it reads as empty).
  for (const auto& c : cases) {
    if (!c.bytes.starts_with("<plist version=\"1.0\"><real>") &&
        !c.bytes.starts_with("<plist version=\"1.0\"><date>") &&
        !c.bytes.starts_with("<plist version=\"1.0\"><data>A"))
      continue;
    SCOPED_TRACE(c.name);
    std::string output;
    EXPECT_NE(runCommand("python3 -c 'import plistlib, sys; plistlib.loads(sys.argv[1].encode())' " +
                             quoted(std::filesystem::path(c.bytes)) + " 2>/dev/null",
                         output),
              0);
  }
}

namespace {

// Runs a shell command; answers its exit status, and its output in `output`.
int runCommand(const std::string& command, std::string& output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const std::filesystem::path& path) {
  std::string text = "'";
  for (char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

class EdgeValuesTest : public qvtesting::SandboxTest {
 protected:
  static std::filesystem::path fixtures() {
    return std::filesystem::path(QV_PLATFORM_FIXTURES) / "plist-values";
  }
  static Data fixture(const char* name) {
    std::ifstream in(fixtures() / name, std::ios::binary);
    return Data(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace

// Integers at the edges of every width and sign, reals with their signs, strings with NUL and non-BMP
// characters, and dates around 2001 and from the year 1 to 9999 with fractions of a second, in both
// forms: files an independent writer made (Python's plistlib, fixtures/plist-values/values.py) read
// back as the values they hold, and what this writer makes of the same values plistlib reads as it
// reads its own files (XML holding the second each date falls in).
TEST_F(EdgeValuesTest, RoundTripWithAnIndependentWriterInBothDirections) {
  auto date = [](double sinceReference) {
    return PropertyList(Date::fromTimeIntervalSinceReferenceDate(sinceReference));
  };
  // What XML keeps of a date: its whole second.
  auto second = [](double sinceReference) {
    return PropertyList(Date::fromTimeIntervalSinceReferenceDate(std::floor(sinceReference)));
  };
  struct Row {
    const char* name;
    PropertyList value;
    std::optional<PropertyList> xml;  // the XML fixture's value; none where XML cannot hold it
  };
  auto same = [](const PropertyList& value) { return Row{"", value, value}; };
  auto row = [&](const char* name, PropertyList value, std::optional<PropertyList> xml) {
    return Row{name, std::move(value), std::move(xml)};
  };
  auto both = [&](const char* name, PropertyList value) {
    Row r = same(value);
    r.name = name;
    return r;
  };
  const std::uint64_t maxUnsigned = std::numeric_limits<std::uint64_t>::max();
  const std::string nul(1, '\0');
  const std::vector<Row> rows = {
      both("integer 0", 0),
      both("integer 1", 1),
      both("integer 255 (one byte)", 255),
      both("integer 256 (two bytes)", 256),
      both("integer 65535", 65535),
      both("integer 65536 (four bytes)", 65536),
      both("integer 2^32 - 1", 4294967295LL),
      both("integer 2^32 (eight bytes)", 4294967296LL),
      both("integer 2^63 - 1", std::numeric_limits<std::int64_t>::max()),
      both("integer 2^63 (sixteen bytes)", std::uint64_t(1) << 63),
      both("integer 2^64 - 1", maxUnsigned),
      both("integer -1", -1),
      both("integer -128", -128),
      both("integer -129", -129),
      both("integer -32769", -32769),
      both("integer -2^31 - 1", -2147483649LL),
      both("integer -2^63", std::numeric_limits<std::int64_t>::min()),
      both("real 0.1", 0.1),
      both("real -0.0", -0.0),
      both("real -1e300", -1e300),
      both("real smallest subnormal", std::numeric_limits<double>::denorm_min()),
      both("string empty", ""),
      both("string ASCII", "plain"),
      both("string BMP", "h\u00e9llo \u2713"),
      both("string non-BMP", "clef \U0001D11E and \U0001F600"),
      row("string with a NUL", "a" + nul + "b", std::nullopt),
      row("string of a NUL", nul, std::nullopt),
      row("string with NULs and non-BMP", nul + "\U0001F600" + nul, std::nullopt),
      row("dictionary with NULs in its keys",
          PropertyList::Dictionary{{"a" + nul + "b", 1}, {nul + "\U0001F600", 2}}, std::nullopt),
      row("date 2001 - 0.5 s", date(-0.5), second(-0.5)),
      row("date 2001 - 0.0004 s", date(-0x1.a36e2eb1c432dp-12), second(-0x1.a36e2eb1c432dp-12)),
      row("date 1900 + 0.25 s", date(-0x1.7bf48dff80000p+31), second(-0x1.7bf48dff80000p+31)),
      row("date 2001", date(0), second(0)),
      row("date 2001 + 0.5 s", date(0.5), second(0.5)),
      row("date 1999 with microseconds", date(-0x1.e28500000010cp+24), second(-0x1.e28500000010cp+24)),
      row("date 1970 with microseconds", date(-0x1.d27e43ffffff8p+29), second(-0x1.d27e43ffffff8p+29)),
      row("date 2024 with microseconds", date(0x1.5c85d5394b32dp+29), second(0x1.5c85d5394b32dp+29)),
      row("date year 1", date(-0x1.d63c37efeb0fdp+35), second(-0x1.d63c37efeb0fdp+35)),
      row("date year 999", date(-0x1.d6f66dc3cd80dp+34), second(-0x1.d6f66dc3cd80dp+34)),
      row("date year 1000", date(-0x1.d6b4af0000000p+34), second(-0x1.d6b4af0000000p+34)),
      row("date year 9999", date(0x1.d62d23c7f0fcdp+37), second(0x1.d62d23c7f0fcdp+37)),
  };
  for (Format format : {Format::Binary, Format::XML}) {
    const bool binary = format == Format::Binary;
    SCOPED_TRACE(binary ? "binary" : "XML");
    const char* fixtureName = binary ? "values.bplist" : "values.xml";
    // What is written is each value as it is (dates with their fractions in XML too); what is read
    // back is what the form holds of it.
    PropertyList::Dictionary expected, toWrite;
    for (const auto& r : rows) {
      if (binary || r.xml) {
        expected.emplace(r.name, binary ? r.value : *r.xml);
        toWrite.emplace(r.name, r.value);
      }
    }

    // The independent writer's file reads as the values it holds.
    Error error;
    auto read = PropertyList::read(fixture(fixtureName), &error);
    ASSERT_TRUE(read) << error.description;
    ASSERT_TRUE(read->asDictionary());
    for (const auto& [name, value] : expected) {
      const PropertyList* entry = read->find(name);
      ASSERT_TRUE(entry) << name;
      EXPECT_EQ(*entry, value) << name;
      if (entry->asDate() && value.asDate()) {
        EXPECT_EQ(entry->asDate()->timeIntervalSinceReferenceDate(),
                  value.asDate()->timeIntervalSinceReferenceDate())
            << name;
      }
      if (entry->asReal() && value.asReal()) {
        EXPECT_EQ(std::signbit(*entry->asReal()), std::signbit(*value.asReal())) << name;
      }
    }
    EXPECT_EQ(read->asDictionary()->size(), expected.size());

    // This writer's file of the same values reads back as the form holds them, here and in plistlib.
    auto written = PropertyList(toWrite).write(format, &error);
    ASSERT_TRUE(written) << error.description;
    auto back = PropertyList::read(*written);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, PropertyList(expected));
    for (const auto& [name, value] : expected) {
      const PropertyList* entry = back->find(name);
      if (entry && entry->asReal() && value.asReal()) {
        EXPECT_EQ(std::signbit(*entry->asReal()), std::signbit(*value.asReal())) << name;
      }
    }
    const auto path =
        writeFile(binary ? "written.bplist" : "written.xml", std::string(written->begin(), written->end()));
    std::string differences;
    EXPECT_EQ(runCommand("python3 " + quoted(fixtures() / "values.py") + " check " + quoted(path) + " " +
                             quoted(fixtures() / fixtureName) + " 2>&1",
                         differences),
              0)
        << differences;
  }
}

TEST(PropertyList, SharedObjectsWithinBoundsAreRead) {
  // Equal values written once and referenced several times, as writers that unique them do.
  std::string shared = std::string(1, '\x51') + "x";
  auto bytes = binaryPlist({arrayOf({1, 2, 2, 2}), arrayOf({3, 3}), shared, std::string(1, '\x09')});
  auto value = PropertyList::read(bytes);
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->asArray());
  ASSERT_EQ(value->asArray()->size(), 4u);
  EXPECT_EQ((*value->asArray())[1], PropertyList("x"));
  EXPECT_EQ((*value->asArray())[0], PropertyList(PropertyList::Array{true, true}));
}

// What a read builds is counted as it takes memory, each shared object at every reference: the count
// is the value's memoryCost, and in the binary form the same few bytes per object of the file besides
// (the tables of the walk over them). A caller's limit holds the read to that count exactly.
TEST(PropertyList, AReadCountsWhatItBuildsAtItsCostInMemory) {
  PropertyList::Array records;
  for (int i = 0; i < 40; ++i) {
    records.emplace_back(PropertyList::Dictionary{{"a key longer than the string holds in place", i % 3},
                                                  {"title", "a title longer than sixteen bytes"}});
  }
  PropertyList many(PropertyList::Dictionary{{"records", records}, {"sample", sampleValue()}});
  const std::string longText = "\x5F\x10\x20" + std::string(32, 'x');
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"every type in binary form", stringFromData(*sampleValue().write(Format::Binary))},
      {"every type in XML form, a UID among them", stringFromData(*sampleValue().write(Format::XML))},
      {"records with shared keys in binary form", stringFromData(*many.write(Format::Binary))},
      {"records with shared keys in XML form", stringFromData(*many.write(Format::XML))},
      {"an array and a long text each referenced three times",
       binaryPlist({arrayOf({1, 1, 1, 2, 2, 2}), arrayOf({2, 3}), longText, "\xD0"})},
      {"a dictionary whose key and value are one long text", binaryPlist({"\xD1\x01\x01", longText})},
      {"empty elements in XML", "<plist><array><dict/><array/><string/><data/><true/></array></plist>"},
  };
  std::optional<std::uint64_t> bytesPerObject;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t built = 0;
    PropertyList::ReadOptions options;
    options.builtBytes = &built;
    Error error;
    Format format = Format::XML;
    auto value = PropertyList::read(c.bytes, options, &error, &format);
    ASSERT_TRUE(value) << error.description;
    if (format == Format::XML) {
      EXPECT_EQ(built, value->memoryCost());
    } else {
      std::uint64_t objects = 0;
      for (std::size_t i = c.bytes.size() - 24; i < c.bytes.size() - 16; ++i)
        objects = objects << 8 | static_cast<std::uint8_t>(c.bytes[i]);
      ASSERT_GE(built, value->memoryCost());
      EXPECT_EQ((built - value->memoryCost()) % objects, 0u) << built << " " << value->memoryCost();
      if (!bytesPerObject) bytesPerObject = (built - value->memoryCost()) / objects;
      EXPECT_EQ(built - value->memoryCost(), *bytesPerObject * objects);
    }
    EXPECT_LE(built, PropertyList::maximumBuiltBytesForSize(c.bytes.size()));
    PropertyList::ReadOptions limited;
    limited.maximumBuiltBytes = built;
    EXPECT_EQ(PropertyList::read(c.bytes, limited), value);
    limited.maximumBuiltBytes = built - 1;
    EXPECT_FALSE(PropertyList::read(c.bytes, limited));
  }
  // Empty values take their place, which is never nothing; an empty text or data its holder besides.
  for (const PropertyList& empty :
       {PropertyList(PropertyList::Dictionary{}), PropertyList(PropertyList::Array{})}) {
    EXPECT_EQ(empty.memoryCost(), PropertyList(false).memoryCost());
    EXPECT_GE(empty.memoryCost(), sizeof(PropertyList));
  }
  for (const PropertyList& empty : {PropertyList(""), PropertyList(Data{})})
    EXPECT_GT(empty.memoryCost(), PropertyList(false).memoryCost());
}

// A list is read within a small multiple of its size or refused, whatever its shape, and a caller's
// own limit refuses a list that would build more, in either form.
TEST(PropertyList, AListIsReadWithinASmallMultipleOfItsSizeOrRefused) {
  // XML of nothing but empty dictionaries: every 7 bytes a value of its own.
  std::string dictionaries = "<plist version=\"1.0\"><array>";
  while (dictionaries.size() < (std::size_t(2) << 20)) dictionaries += "<dict/>";
  dictionaries += "</array></plist>";
  // One reference to an array of references to one empty dictionary: a value per byte, shared by nothing.
  const std::string unshared = binaryPlist({arrayOf({1}), referencesTo(1 << 16, 2), "\xD0"});
  struct Case {
    const char* name;
    std::string bytes;
    bool read;
  } cases[] = {
      {"2 MiB of empty XML dictionaries", dictionaries, true},
      {"one array of references to one empty dictionary", unshared, true},
      {"1 MiB of references in an array referenced 8 times", sharedContainers(1 << 20, "\xD0"), false},
      {"4 MiB of references in an array referenced 8 times", sharedContainers(4 << 20, "\xD0"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t built = 0;
    PropertyList::ReadOptions options;
    options.builtBytes = &built;
    Error error;
    auto value = PropertyList::read(c.bytes, options, &error);
    EXPECT_EQ(bool(value), c.read) << error.description;
    if (value) {
      EXPECT_LE(built, PropertyList::maximumBuiltBytesForSize(c.bytes.size())) << c.bytes.size();
    } else {
      EXPECT_NE(error.description.find("expand beyond"), std::string::npos) << error.description;
    }
  }
  // The XML dictionaries take 8 times their text (a value of 56 bytes for each "<dict/>"): a caller
  // that allows less is refused as soon as the reader has built that much.
  std::uint64_t built = 0;
  PropertyList::ReadOptions counted;
  counted.builtBytes = &built;
  ASSERT_TRUE(PropertyList::read(dictionaries, counted));
  EXPECT_LE(built, 9 * dictionaries.size());
  for (const std::string& bytes : {dictionaries, unshared}) {
    PropertyList::ReadOptions limited;
    limited.maximumBuiltBytes = bytes.size();
    Error error;
    EXPECT_FALSE(PropertyList::read(bytes, limited, &error));
    EXPECT_NE(error.description.find("expand beyond " + std::to_string(bytes.size()) + " bytes"),
              std::string::npos)
        << error.description;
  }
}

// What the writer makes of dense values reads back: a reference of one byte that becomes a value of
// its own, dictionaries whose keys and values are all shared.
TEST(PropertyList, TheDensestListsTheWriterMakesReadBack) {
  PropertyList::Array flags(200000, PropertyList(true));
  PropertyList::Array records;
  for (int i = 0; i < 50000; ++i) {
    records.emplace_back(PropertyList::Dictionary{{"minimumRefreshInterval", i % 2}, {"isExpanded", true}});
  }
  for (const PropertyList& value : {PropertyList(flags), PropertyList(records)}) {
    auto bytes = value.write(Format::Binary);
    ASSERT_TRUE(bytes);
    Error error;
    EXPECT_EQ(PropertyList::read(*bytes, &error), value) << error.description;
  }
}

TEST(PropertyList, EveryTruncationOfAValidFileFailsCleanly) {
  auto bytes = *sampleValue().write(Format::Binary);
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    Data prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(PropertyList::read(prefix)) << size;
  }
  auto xml = *sampleValue().write(Format::XML);
  for (std::size_t size = 0; size + 10 < xml.size(); size += 7) {
    Data prefix(xml.begin(), xml.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(PropertyList::read(prefix)) << size;
  }
}

TEST(PropertyList, WritingWhatWasReadGivesTheSameBytes) {
  // Values that writing normalises (found by fuzzing): once read back they write unchanged.
  struct Case {
    const char* name;
    PropertyList value;
  } cases[] = {
      {"keys repaired into another order",
       PropertyList::Dictionary{{"\x9d", 1}, {"b", 2}, {"\xEF\xBF\xBE", 3}}},
      {"date with microseconds far before 2001",
       Date::fromTimeIntervalSinceReferenceDate(-2147481500.516351938)},
      {"date with microseconds far after 2001", Date::fromTimeIntervalSinceReferenceDate(2147481500.999999)},
      {"not a number", std::nan("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = c.value.write(Format::Binary);
    ASSERT_TRUE(first);
    auto read = PropertyList::read(*first);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->write(Format::Binary), first);
  }
}

TEST(PropertyList, LargeBinaryListsAreReadInTimeLinearInTheirSize) {
  // Each case makes the bytes of a list of n items and reads them back: arrays and keyed archives
  // from our own writer, dictionaries of n keys in both forms.
  struct Case {
    const char* name;
    std::function<Data(std::size_t)> make;
    std::function<bool(const Data&, std::size_t)> read;
    std::size_t n = 50000;
  };
  auto readsArrayOf = [](const Data& bytes, std::size_t n) {
    auto value = PropertyList::read(bytes);
    return value && value->asArray() && value->asArray()->size() == n;
  };
  auto readsDictionaryOf = [](const Data& bytes, std::size_t n) {
    auto value = PropertyList::read(bytes);
    return value && value->asDictionary() && value->asDictionary()->size() == n;
  };
  const Case cases[] = {
      {"a flat array of integers",
       [](std::size_t n) {
         PropertyList::Array items;
         for (std::size_t i = 0; i < n; ++i) items.emplace_back(static_cast<std::int64_t>(i) * 1000003);
         return *PropertyList(std::move(items)).write(Format::Binary);
       },
       readsArrayOf},
      {"an array of one-element arrays",
       [](std::size_t n) {
         PropertyList::Array items;
         for (std::size_t i = 0; i < n; ++i)
           items.emplace_back(PropertyList::Array{static_cast<std::int64_t>(i)});
         return *PropertyList(std::move(items)).write(Format::Binary);
       },
       readsArrayOf},
      {"a keyed archive of distinct objects",
       [](std::size_t n) {
         ArchiveObject::Array items;
         for (std::size_t i = 0; i < n; ++i) items.emplace_back("object " + std::to_string(i));
         return KeyedArchiver::archivedDataWithRootObject(ArchiveObject(std::move(items)));
       },
       [](const Data& bytes, std::size_t n) {
         ArchiveObject root = KeyedUnarchiver::unarchiveTopLevelObjectWithData(bytes);
         return root.asArray() && root.asArray()->size() == n;
       }},
      // A dictionary of many keys: the format library's own dictionaries take time square in the
      // number of keys once they are many (a hash table of a fixed number of buckets).
      {"a dictionary of n keys in binary form",
       [](std::size_t n) {
         PropertyList::Dictionary keys;
         for (std::size_t i = 0; i < n; ++i)
           keys.emplace("key " + std::to_string(i), static_cast<std::int64_t>(i));
         return *PropertyList(std::move(keys)).write(Format::Binary);
       },
       readsDictionaryOf},
      {"a dictionary of n keys in XML form",
       [](std::size_t n) {
         std::string xml = "<plist version=\"1.0\"><dict>";
         for (std::size_t i = 0; i < n; ++i)
           xml += "<key>key " + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>";
         xml += "</dict></plist>";
         return Data(xml.begin(), xml.end());
       },
       readsDictionaryOf, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool allRead = true;
    EXPECT_TRUE(qvtesting::growsLinearly(
        [&](std::size_t n) -> std::function<void()> {
          return [&c, &allRead, n, bytes = c.make(n)] { allRead = c.read(bytes, n) && allRead; };
        },
        c.n));
    EXPECT_TRUE(allRead);
  }
}

TEST(PropertyList, LargeAndWideValuesWriteInBinaryAndReadBack) {
  // Counts and references past what fits a marker's nibble or one byte, and scalars at their limits.
  PropertyList::Array many;
  for (std::int64_t i = 0; i < 70000; ++i)
    many.emplace_back(i % 3 == 0 ? PropertyList(i) : PropertyList("s" + std::to_string(i)));
  PropertyList::Dictionary wide;
  for (int i = 0; i < 300; ++i)
    wide["key " + std::to_string(i)] = PropertyList::Array(static_cast<std::size_t>(i % 17), PropertyList(i));
  const PropertyList cases[] = {
      PropertyList(std::move(many)),
      PropertyList(std::move(wide)),
      PropertyList(PropertyList::Array{std::numeric_limits<std::int64_t>::min(), -1, 255, 256, 65535, 65536,
                                       std::int64_t(1) << 40, std::numeric_limits<std::int64_t>::max()}),
      PropertyList(PropertyList::Array{PropertyList::UID{0}, PropertyList::UID{300},
                                       PropertyList::UID{1u << 20}, PropertyList::UID{0xFFFFFFFFu}}),
      PropertyList(PropertyList::Array{std::string(20, 'a'), std::string(20, 'a'), "ÿ",
                                       "日本語 text 𝄞 and more than fifteen", Data(40, 7), -0.0, 1e300}),
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(&value - cases);
    auto bytes = value.write(Format::Binary);
    ASSERT_TRUE(bytes);
    Error error;
    EXPECT_EQ(PropertyList::read(*bytes, &error), value) << error.description;
  }
  // The format library reads UIDs of 32 bits at most: a larger one is refused, not cut short.
  Error error;
  EXPECT_FALSE(PropertyList(PropertyList::Array{PropertyList::UID{std::uint64_t(1) << 32}})
                   .write(Format::Binary, &error));
  EXPECT_EQ(error.code, kPropertyListWriteInvalidError);
}

TEST(PropertyList, TheBinaryWriterTakesTheSmallestWidthThatHoldsEachValue) {
  // Offsets and references take any width from one byte up, as the format allows; plistlib reads
  // what takes three.
  struct Widths {
    std::size_t items;
    int offsetSize;
    int refSize;
  };
  for (const Widths& c : {Widths{10, 1, 1}, Widths{300, 2, 2}, Widths{70000, 3, 3}}) {
    SCOPED_TRACE(c.items);
    PropertyList::Array items;
    for (std::size_t i = 0; i < c.items; ++i) items.emplace_back("item " + std::to_string(i));
    const PropertyList value(std::move(items));
    auto bytes = value.write(Format::Binary);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[bytes->size() - 26], c.offsetSize);
    EXPECT_EQ((*bytes)[bytes->size() - 25], c.refSize);
    EXPECT_EQ(PropertyList::read(*bytes), value);
    char path[] = "/tmp/qv-plist-widths-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes->data(), bytes->size()), static_cast<ssize_t>(bytes->size()));
    ::close(fd);
    std::string output;
    EXPECT_EQ(
        runCommand("python3 -c 'import plistlib, sys; items = plistlib.load(open(sys.argv[1], \"rb\")); "
                   "print(len(items), items[-1])' " +
                       std::string(path),
                   output),
        0);
    ::unlink(path);
    EXPECT_EQ(output, std::to_string(c.items) + " item " + std::to_string(c.items - 1) + "\n");
  }

  // A real takes four bytes when a float holds it exactly, else eight; either reads back to the bit.
  struct Real {
    double value;
    std::uint8_t marker;
  };
  const Real reals[] = {
      {0.5, 0x22},
      {-0.0, 0x22},
      {std::numeric_limits<double>::infinity(), 0x22},
      {std::numeric_limits<float>::max(), 0x22},
      {std::numeric_limits<float>::denorm_min(), 0x22},
      {0.1, 0x23},
      {1e300, 0x23},
      {std::numeric_limits<double>::denorm_min(), 0x23},
      {std::nan(""), 0x23},
  };
  for (const Real& c : reals) {
    SCOPED_TRACE(c.value);
    auto bytes = PropertyList(c.value).write(Format::Binary);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[8], c.marker);
    auto back = PropertyList::read(*bytes);
    ASSERT_TRUE(back && back->asReal());
    EXPECT_EQ(std::memcmp(back->asReal(), &c.value, sizeof c.value), 0);
  }
}

TEST(PropertyList, CharacterReferencesInXMLTextReadAsTheirCharacters) {
  struct Case {
    const char* name;
    std::string xml;
    std::optional<PropertyList> value;  // nullopt: refused
  };
  auto string = [](const std::string& text) {
    return "<plist version=\"1.0\"><string>" + text + "</string></plist>";
  };
  const Case cases[] = {
      {"named", string("a&amp;b &lt;&gt;&apos;&quot;"), PropertyList("a&b <>'\"")},
      {"numeric", string("&#65;&#x42;&#X43;&#00068;&#x1F600;"), PropertyList("ABCD\xF0\x9F\x98\x80")},
      {"a CDATA end inside", string("x]]&gt;y]]&gt;"), PropertyList("x]]>y]]>")},
      {"beside CDATA and comments", string("&lt;<![CDATA[&amp;]]><!-- &bad; -->&gt;  "),
       PropertyList("<&amp;>  ")},
      {"a key", "<plist><dict><key>a&amp;b</key><string>&#x26;</string></dict></plist>",
       PropertyList(PropertyList::Dictionary{{"a&b", "&"}})},
      {"outside strings, as before", "<plist><array><string/><integer>7</integer></array></plist>",
       PropertyList(PropertyList::Array{"", 7})},
      {"an unknown name", string("&foo;"), std::nullopt},
      {"a bare ampersand", string("a & b"), std::nullopt},
      {"no semicolon", string("&amp"), std::nullopt},
      {"code point zero", string("&#0;"), std::nullopt},
      {"beyond Unicode", string("&#x110000;"), std::nullopt},
      {"too many the reader leaves to the library", string([] {
         std::string text;
         for (int i = 0; i < 300; ++i) text += "&#xD800;";
         return text;
       }()),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    auto value = PropertyList::read(c.xml, &error);
    EXPECT_EQ(value, c.value);
    if (!c.value) {
      EXPECT_EQ(error.code, kPropertyListReadCorruptError);
    }
  }
}

TEST(PropertyList, TextFullOfCharacterReferencesIsAnsweredInLinearTime) {
  // n references of 5 to 8 bytes: 2 to 3 MB of them at 4n. The reader answers with a value or an
  // error.
  struct Case {
    const char* name;
    std::function<Data(std::size_t)> make;
    std::function<void(const Data&)> read;
  };
  auto bare = [](const char* reference) {
    return [reference](std::size_t n) {
      std::string xml = "<plist version=\"1.0\"><string>";
      for (std::size_t i = 0; i < n; ++i) xml += reference;
      xml += "</string></plist>";
      return Data(xml.begin(), xml.end());
    };
  };
  auto readPlist = [](const Data& bytes) { (void)PropertyList::read(bytes); };
  const Case cases[] = {
      {"a bare string of &amp;", bare("&amp;"), readPlist},
      {"a bare string of numeric references", bare("&#x263A;"),
       [](const Data& bytes) {
         auto value = PropertyList::read(bytes);
         EXPECT_TRUE(value && value->asString() && value->asString()->starts_with("\u263A\u263A"));
       }},
      {"a string in an XML keyed archive",
       [](std::size_t n) {
         Data binary = KeyedArchiver::archivedDataWithRootObject(ArchiveObject(std::string(n, '&')));
         return *PropertyList::read(binary)->write(Format::XML);
       },
       [](const Data& bytes) { (void)KeyedUnarchiver::unarchiveTopLevelObjectWithData(bytes); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(qvtesting::growsLinearly(
        [&](std::size_t n) -> std::function<void()> { return [&c, bytes = c.make(n)] { c.read(bytes); }; },
        100000));
  }
  // The archive's string reads back whole.
  Data binary = KeyedArchiver::archivedDataWithRootObject(ArchiveObject(std::string(1000, '&') + "]]>"));
  ArchiveObject root =
      KeyedUnarchiver::unarchiveTopLevelObjectWithData(*PropertyList::read(binary)->write(Format::XML));
  ASSERT_TRUE(root.asString());
  EXPECT_EQ(*root.asString(), std::string(1000, '&') + "]]>");
}

// glibc keeps the search path of a locale loaded through LOCPATH in memory it never frees; the
// leak checker of sanitizer builds is told so.
// GLib (under libsecret and GDBus) keeps its type system and per-thread data for the life of the
// process by design.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\nleak:libglib-2.0.so\n"; }

namespace {

// Switches this thread to a German locale (decimal comma), compiled into the sandbox when the
// system has the locale sources; the application's toolkit sets the user's locale at start.
class GermanLocaleTest : public qvtesting::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    std::string folder = (root() / "locales").string();
    std::string command = "localedef -i de_DE -f UTF-8 '" + folder + "/de_DE.UTF-8' >/dev/null 2>&1";
    std::filesystem::create_directories(folder);
    if (std::system(command.c_str()) > 1) GTEST_SKIP() << "the de_DE locale cannot be compiled here";
    setenv("LOCPATH", folder.c_str(), 1);
    german_ = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
    unsetenv("LOCPATH");
    if (!german_) GTEST_SKIP() << "the de_DE locale cannot be loaded here";
    previous_ = uselocale(german_);
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 0.5);
    ASSERT_STREQ(text, "0,5");
  }
  void TearDown() override {
    if (previous_) uselocale(previous_);
    if (german_) freelocale(german_);
    SandboxTest::TearDown();
  }
  locale_t german_ = nullptr;
  locale_t previous_ = nullptr;
};

}  // namespace

TEST_F(GermanLocaleTest, XMLRealsAreReadAndWrittenWithAPoint) {
  PropertyList value(PropertyList::Array{0.5, 1234.25, -1e-3});
  auto xml = value.write(Format::XML);
  ASSERT_TRUE(xml);
  std::string text(xml->begin(), xml->end());
  EXPECT_NE(text.find("0.5"), std::string::npos) << text;
  EXPECT_EQ(PropertyList::read(*xml), value);
  EXPECT_EQ(PropertyList::read(std::string_view("<plist version=\"1.0\"><real>2.25</real></plist>")),
            PropertyList(2.25));
}

namespace {

// Random values in which a few long texts and data are referenced from thousands of places, as a
// settings file or an archive holds one token or option text many times over.
class SharingValues {
 public:
  explicit SharingValues(std::uint32_t seed) : random_(seed) {
    for (std::size_t length : {16, 100, 1000, 20000, 60000}) {
      std::string text(length, ' ');
      for (auto& c : text) c = static_cast<char>('a' + pick(26));
      texts_.push_back(text);
      data_.push_back(dataFromString(text.substr(0, length / 2)));
    }
  }

  PropertyList value(std::size_t depth = 0) {
    const std::size_t kind = depth >= 4 ? 2 + pick(4) : pick(6);
    switch (kind) {
      case 0: {
        PropertyList::Array array;
        for (std::size_t i = 0, n = pick(depth == 0 ? 2000 : 12); i < n; ++i)
          array.push_back(value(depth + 1));
        return PropertyList(std::move(array));
      }
      case 1: {
        PropertyList::Dictionary dictionary;
        for (std::size_t i = 0, n = pick(depth == 0 ? 2000 : 12); i < n; ++i)
          dictionary.insert_or_assign("key " + std::to_string(pick(5000)), value(depth + 1));
        return PropertyList(std::move(dictionary));
      }
      case 2:
      case 3:
        return PropertyList(texts_[pick(texts_.size())]);
      case 4:
        return PropertyList(data_[pick(data_.size())]);
      default:
        return PropertyList(static_cast<std::int64_t>(pick(1000)));
    }
  }

  // A value that holds `count` references to one text of `length` bytes and to data of `length`.
  static PropertyList manyReferences(std::size_t count, std::size_t length) {
    const PropertyList text(std::string(length, 't'));
    const PropertyList bytes(Data(length, 0xD7));
    PropertyList::Array records;
    for (std::size_t i = 0; i < count; ++i)
      records.emplace_back(PropertyList::Dictionary{{"token", text}, {"bytes", bytes}, {"index", int(i)}});
    return PropertyList(PropertyList::Dictionary{{"records", std::move(records)}, {"text", text}});
  }

 private:
  std::size_t pick(std::size_t n) {
    return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(random_) : 0;
  }

  std::mt19937 random_;
  std::vector<std::string> texts_;
  std::vector<Data> data_;
};

}  // namespace

// What the binary writer makes of values that hold one text or data in many places (stored once)
// reads back whole: the reader builds such a text once and shares it, so it counts once against the
// bound, whatever the number of references to it.
TEST(PropertyList, ValuesSharingLongTextsAndDataReadBackWhole) {
  std::vector<std::pair<std::string, PropertyList>> values = {
      {"500 references to one 20,000-byte text and data", SharingValues::manyReferences(500, 20000)},
      {"1,000 references to one 8,000-byte text and data", SharingValues::manyReferences(1000, 8000)},
      {"5,000 references to one 60,000-byte text and data", SharingValues::manyReferences(5000, 60000)},
  };
  for (std::uint32_t seed = 1; seed <= 12; ++seed)
    values.emplace_back("random values of seed " + std::to_string(seed), SharingValues(seed).value());
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    Error error;
    auto bytes = value.write(Format::Binary, &error);
    ASSERT_TRUE(bytes) << error.description;
    std::uint64_t built = 0;
    PropertyList::ReadOptions options;
    options.builtBytes = &built;
    auto back = PropertyList::read(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), options, &error);
    ASSERT_TRUE(back) << error.description << " (" << bytes->size() << " bytes)";
    EXPECT_TRUE(*back == value);
    // Each text and data read is held once, however many places hold it.
    EXPECT_LE(back->memoryCost(), built);
    EXPECT_LE(built, PropertyList::maximumBuiltBytesForSize(bytes->size()));
  }
  // The one text of many references is one text in memory.
  auto bytes = SharingValues::manyReferences(300, 1000).write(Format::Binary);
  ASSERT_TRUE(bytes);
  auto back = PropertyList::read(*bytes);
  ASSERT_TRUE(back);
  const auto& records = *back->find("records")->asArray();
  EXPECT_EQ(records.front().find("token")->asString(), back->find("text")->asString());
  EXPECT_EQ(records.front().find("bytes")->asData(), records.back().find("bytes")->asData());
}

// Python's plistlib writes one text in many places once, as this writer does: its files read back.
TEST_F(EdgeValuesTest, FilesOfPlistlibSharingOneTextReadBack) {
  for (int length : {16, 100, 1000, 20000}) {
    SCOPED_TRACE(length);
    const std::filesystem::path path = root() / ("shared-" + std::to_string(length) + ".plist");
    std::string output;
    ASSERT_EQ(
        runCommand("python3 -c 'import plistlib, sys; n = int(sys.argv[2]); text = \"s\" * n; "
                   "value = {\"texts\": [text] * 20000, \"records\": [{\"k\": text, \"d\": text.encode()} "
                   "for i in range(2000)]}; open(sys.argv[1], \"wb\").write(plistlib.dumps(value, "
                   "fmt=plistlib.FMT_BINARY))' " +
                       quoted(path) + " " + std::to_string(length),
                   output),
        0)
        << output;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    Error error;
    auto value = PropertyList::read(bytes, &error);
    ASSERT_TRUE(value) << error.description << " (" << bytes.size() << " bytes)";
    const std::string text(static_cast<std::size_t>(length), 's');
    const auto* texts = value->find("texts")->asArray();
    ASSERT_EQ(texts->size(), 20000u);
    EXPECT_EQ(texts->back(), PropertyList(text));
    const auto* records = value->find("records")->asArray();
    ASSERT_EQ(records->size(), 2000u);
    EXPECT_EQ(*records->back().find("d"), PropertyList(dataFromString(text)));
  }
}

// No write succeeds that its reader refuses: the binary writer holds a value to the levels the
// binary reader reads, the XML writer to the XML reader's, and both to what the reader builds.
TEST(PropertyList, WhatAWriterWritesItsReaderReads) {
  auto nested = [](std::size_t levels, PropertyList leaf) {
    PropertyList value = std::move(leaf);
    for (std::size_t i = 1; i < levels; ++i) value = PropertyList(PropertyList::Array{value});
    return value;
  };
  struct Case {
    const char* name;
    PropertyList value;
    bool binary;  // the binary form writes it
    bool xml;     // the XML form writes it
  } cases[] = {
      {"256 levels of arrays", nested(PropertyList::kMaxDepth, PropertyList::Array{}), true, true},
      {"257 levels of arrays", nested(PropertyList::kMaxDepth + 1, PropertyList::Array{}), false, false},
      {"a text below 255 arrays", nested(PropertyList::kMaxDepth, "leaf"), true, true},
      {"a text below 256 arrays", nested(PropertyList::kMaxDepth + 1, "leaf"), false, true},
      {"a UID below 256 arrays", nested(PropertyList::kMaxDepth + 1, PropertyList::UID{3}), false, false},
      {"a text below 257 arrays", nested(PropertyList::kMaxDepth + 2, "leaf"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (Format format : {Format::Binary, Format::XML}) {
      SCOPED_TRACE(format == Format::Binary ? "binary" : "XML");
      Error error;
      auto bytes = c.value.write(format, &error);
      EXPECT_EQ(bool(bytes), format == Format::Binary ? c.binary : c.xml) << error.description;
      if (!bytes) {
        EXPECT_EQ(error.code, kPropertyListWriteInvalidError);
        continue;
      }
      auto back = PropertyList::read(*bytes, &error);
      ASSERT_TRUE(back) << error.description;
      EXPECT_TRUE(*back == c.value);
    }
  }
  // A long key copied into each of many dictionaries is built at each: past the reader's bound, the
  // writer refuses it as the reader would.
  PropertyList::Array records;
  const std::string key(2000, 'k');
  for (int i = 0; i < 10000; ++i) records.emplace_back(PropertyList::Dictionary{{key, true}});
  Error error;
  EXPECT_FALSE(PropertyList(records).write(Format::Binary, &error));
  EXPECT_NE(error.description.find("its reader would refuse it"), std::string::npos) << error.description;
  records.resize(100);
  auto bytes = PropertyList(records).write(Format::Binary, &error);
  ASSERT_TRUE(bytes) << error.description;
  EXPECT_EQ(PropertyList::read(*bytes), PropertyList(records));
}
