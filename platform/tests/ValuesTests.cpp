/*
 * Checks the platform's value types against fixed cases: dates and their ISO 8601 text in both
 * directions, UUID text, the lenient number and truth readings of JSON values, JSON parsing and
 * line splitting, errno errors, and how gtest prints property-list, archive, colour and key
 * values. Each table-driven test walks an array of cases and tags every failure with the input
 * that caused it. One test sets the process's numeric locale and puts it back before it can skip,
 * so later tests see the locale they started with.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "platform/ArchiveObject.h"
#include "platform/Color.h"
#include "platform/Date.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/KeyCombo.h"
#include "platform/PropertyList.h"
#include "platform/UUID.h"

using namespace platform;

TEST(Date, ReferenceDateAndISOText) {
  Date reference = Date::fromTimeIntervalSinceReferenceDate(0);
  // 978307200 s is the span from 1970 to 2001: 31 years holding 8 leap days make 11323 days, and
  // 11323 × 86400 = 978307200.
  EXPECT_DOUBLE_EQ(reference.timeIntervalSince1970(), 978307200.0);
  // The text of a date is the second it falls in (with milliseconds, the nearest millisecond), before
  // 2001 and 1970 as after them.
  struct Case {
    double sinceReference;
    const char* text;
    const char* withMilliseconds;
  } cases[] = {
      {0, "2001-01-01T00:00:00Z", "2001-01-01T00:00:00.000Z"},
      {1714566600.25 - Date::kReferenceOffset, "2024-05-01T12:30:00Z", "2024-05-01T12:30:00.250Z"},
      {-0.5, "2000-12-31T23:59:59Z", "2000-12-31T23:59:59.500Z"},
      {-0.0004, "2000-12-31T23:59:59Z", "2001-01-01T00:00:00.000Z"},
      {-86400.25, "2000-12-30T23:59:59Z", "2000-12-30T23:59:59.750Z"},
      {-Date::kReferenceOffset - 0.75, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.250Z"},
      {-3187296000.5, "1899-12-31T23:59:59Z", "1899-12-31T23:59:59.500Z"},
  };
  // The whole-second text rounds down, while the millisecond text rounds to the nearest
  // millisecond. So -0.0004 still gives 23:59:59 of 2000 but rounds up to 2001-01-01 00:00:00.000.
  // Likewise -86400.25, a day and a quarter second before 2001, becomes 23:59:59.750 two days
  // earlier.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sinceReference);
    const Date date = Date::fromTimeIntervalSinceReferenceDate(c.sinceReference);
    EXPECT_EQ(date.iso8601(), c.text);
    EXPECT_EQ(date.iso8601(true), c.withMilliseconds);
  }
}

TEST(Date, ParsesISOTexts) {
  struct Case {
    const char* text;
    // nullopt means the text must not parse at all.
    std::optional<double> seconds;
  } cases[] = {
      {"2024-05-01T12:30:00Z", 1714566600.0},
      {"2024-05-01T14:30:00+02:00", 1714566600.0},
      {"2024-05-01T12:30:00.5Z", 1714566600.5},
      {"2024-05-01", 1714521600.0},
      {"2024-13-01", std::nullopt},
      {"2024-05-01T25:00:00Z", std::nullopt},
      // Only days and seconds the calendar has: none rolls over into the next month or minute.
      {"2000-02-29T00:00:00Z", 951782400.0},
      {"2000-02-30T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2023-04-31", std::nullopt},
      {"2001-01-01T00:00:60Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-05-01T12:30:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = Date::fromISO8601(c.text);
    // ASSERT stops at a mismatch, so the dereference of c.seconds below only runs when both sides
    // hold a value.
    ASSERT_EQ(parsed.has_value(), c.seconds.has_value()) << c.text;
    if (parsed) {
      // A bare date reads as midnight UTC: 1714566600 minus 12 h 30 min (45000 s) gives
      // 1714521600. A +02:00 offset is subtracted, so it lands on the same instant as the Z form.
      EXPECT_DOUBLE_EQ(parsed->timeIntervalSince1970(), *c.seconds) << c.text;
    }
  }
}

TEST(Date, YearsBeforeTheThousandthHaveFourDigitsBothWays) {
  for (const char* text :
       {"0001-01-01T00:00:00Z", "0999-06-15T12:34:56Z", "1000-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    auto parsed = Date::fromISO8601(text);
    ASSERT_TRUE(parsed) << text;
    // Printing gives back exactly the parsed text, so years below 1000 keep their leading zeros.
    EXPECT_EQ(parsed->iso8601(), text);
  }
}

TEST(Date, SecondsSince2001AreKeptToTheBit) {
  // What property lists store is held as it is, however far from 2001 and however fine.
  for (double seconds : {-0.5, 0x1.5c85d5394b32dp+29, -0x1.d63c37efeb0fdp+35, 0x1.d62d23c7f0fcdp+37}) {
    // This is exact equality rather than DOUBLE_EQ, so no rounding is allowed on the way through
    // Date.
    EXPECT_EQ(Date::fromTimeIntervalSinceReferenceDate(seconds).timeIntervalSinceReferenceDate(), seconds);
  }
  // The present converts between seconds since 1970, as logs keep them, and since 2001 without rounding.
  for (int i = 0; i < 1000; ++i) {
    const Date now = Date::now();
    // A thousand present moments give many different fractions a chance to expose rounding in the
    // 1970-to-2001 conversion.
    EXPECT_EQ(Date::fromTimeIntervalSince1970(now.timeIntervalSince1970()), now);
  }
}

TEST(UUID, UpperCaseAndRoundTrip) {
  std::string text = makeUUIDString();
  ASSERT_EQ(text.size(), 36u);
  // No lowercase letter may appear anywhere in a made UUID.
  for (char c : text) EXPECT_FALSE(c >= 'a' && c <= 'z') << text;
  EXPECT_NE(text, makeUUIDString());
  // A random (version 4) UUID of the standard variant.
  EXPECT_EQ(text[14], '4') << text;
  // Position 19 holds the variant digit, which must be one of 8, 9, A or B.
  EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
  auto bytes = parseUUID("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(bytes);
  // Lowercase input parses, and the text made from the bytes is uppercase.
  EXPECT_EQ(uuidString(*bytes), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_FALSE(parseUUID("not-a-uuid"));
}

TEST(Json, NumberAndBooleanRules) {
  using nlohmann::json;
  struct Case {
    json value;
    std::optional<bool> asBool;
    std::optional<std::int64_t> asInteger;
  } cases[] = {
      {json(true), true, 1},
      {json(0), false, 0},
      {json(-3), true, -3},
      {json(2.9), true, 2},
      {json(-2.9), true, -2},
      {json("yes"), true, 0},
      {json("  42abc"), true, 42},
      {json("no"), false, 0},
      {json("007"), true, 7},
      {json(nullptr), std::nullopt, std::nullopt},
      {json::array(), std::nullopt, std::nullopt},
  };
  // integerValue truncates toward zero (2.9 gives 2, -2.9 gives -2). For a string it reads the
  // leading digits after blanks ("  42abc" gives 42, "007" gives 7), and a non-numeric string such
  // as "yes" gives 0 while its boolValue is true. Null and arrays give nullopt for both readings.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::json::boolValue(c.value), c.asBool) << c.value.dump();
    EXPECT_EQ(platform::json::integerValue(c.value), c.asInteger) << c.value.dump();
  }
}

TEST(Json, ParseNeverThrowsAndNewlinesSplit) {
  // Truncated or invalid input yields an empty optional instead of throwing.
  EXPECT_FALSE(json::parse("{\"a\":"));
  EXPECT_FALSE(json::parse("\xff"));
  EXPECT_EQ((*json::parse("{\"a\":1}"))["a"], 1);
  auto pieces = json::splitByNewlines(
      "a\r\nb\nc\xe2\x80\xa8"
      "d\xc2\x85"
      "e\r\rf");
  // CR LF is a single break, while CR CR leaves an empty piece between. The multi-byte separators
  // after c and d also end a piece.
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "c", "d", "e", "", "f"}));
  // dump does not throw on a string that is not valid UTF-8; the bad byte comes out replaced.
  EXPECT_EQ(json::dump(nlohmann::json("\xff")), "\"\xef\xbf\xbd\"");
}

TEST(Error, FromErrnoCarriesDomainCodeAndText) {
  Error error = Error::fromErrno(ENOENT, "Could not open x");
  EXPECT_EQ(error.domain, kPOSIXErrorDomain);
  EXPECT_EQ(error.code, ENOENT);
  // The description is the given text, a colon, then the C library's message for the code.
  EXPECT_EQ(error.description, "Could not open x: No such file or directory");
  Error* none = nullptr;
  // With a null Error pointer fail still returns false, so callers can return its result directly.
  EXPECT_FALSE(fail(none, error));
}

TEST(Json, DoubleTextIsReadInTheCLocaleWhateverTheProcessLocale) {
  struct Case {
    const char* text;
    double expected;
  } cases[] = {{"2.75", 2.75}, {"  +1.5e2x", 150.0}, {"-0.25", -0.25}, {"abc", 0.0}, {"1e999", 0.0}};
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // setlocale returns storage that the next call may overwrite, so the name is copied. A null
  // result falls back to "C".
  std::string saved = previous ? previous : "C";
  // If the German locale is missing, the cases still run in the current locale, and the skip is
  // reported only afterwards.
  bool german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  for (const auto& c : cases) {
    // Leading blanks and trailing junk are ignored ("  +1.5e2x" gives 150), and both non-numbers
    // and out-of-range numbers read as 0.
    EXPECT_DOUBLE_EQ(*platform::json::doubleValue(nlohmann::json(c.text)), c.expected) << c.text;
  }
  // The locale is restored before GTEST_SKIP, which returns from the test, so later tests start in
  // the original locale.
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!german) GTEST_SKIP() << "no de_DE locale here; checked in the C locale only";
}

// A failed comparison of two values says which value differed: each prints as its kind and content,
// the way gtest shows it, never as the bytes of the object.
TEST(ValueText, ValuesPrintAsTheirKindAndContent) {
  using Array = PropertyList::Array;
  const auto date = Date::fromTimeIntervalSinceReferenceDate(0.5);
  struct Case {
    std::string printed;
    std::string expected;
  } cases[] = {
      {testing::PrintToString(
           PropertyList(PropertyList::Dictionary{{"a", 1}, {"b", Array{true, 1.0, -0.0}}})),
       R"({"a": 1, "b": [true, 1.0, -0.0]})"},
      {testing::PrintToString(PropertyList(std::string("q\"\\\n\x01\xFF\xC3\xA9\xED\xA0\x80"))),
       R"("q\"\\\n\x01\xFFé\xED\xA0\x80")"},
      {testing::PrintToString(PropertyList(std::numeric_limits<std::uint64_t>::max())),
       "18446744073709551615"},
      {testing::PrintToString(PropertyList(std::nan(""))), "nan"},
      {testing::PrintToString(PropertyList(Data{0x00, 0xAB})), "<2 bytes: 00 ab>"},
      {testing::PrintToString(PropertyList(Data(60, 1))).substr(0, 20), "<60 bytes: 01 01 01 "},
      {testing::PrintToString(PropertyList(PropertyList::UID{7})), "UID 7"},
      {testing::PrintToString(PropertyList(date)), "date 0.5 s after 2001 (2001-01-01T00:00:00.500Z)"},
      {testing::PrintToString(Date::fromTimeIntervalSinceReferenceDate(-1e300)), "date -1e+300 s after 2001"},
      {testing::PrintToString(std::optional<PropertyList>()), "(nullopt)"},
      {testing::PrintToString(Array{1, "x"}), R"({ 1, "x" })"},
      {testing::PrintToString(ArchiveObject(ArchiveObject::Dictionary{
           {"n", ArchiveObject()}, {"z", Null()}, {"c", Color::whiteColor()}, {"i", 3}, {"r", 3.0}})),
       R"({"c": colour (1.0, 1.0, 1.0, 1.0), "i": 3, "n": nil, "r": 3.0, "z": null})"},
      {testing::PrintToString(Color{0.25, 0.5, 0, 1}), "colour (0.25, 0.5, 0.0, 1.0)"},
      {testing::PrintToString(_KeyCombo{1u << 20, 0x31}), "key code 0x31 with flags 0x100000"},
  };
  // The expected texts show that -0.0 keeps its sign and 1.0 its ".0", and that stray bytes print
  // as \x escapes while a valid multi-byte character stays. Archive keys print sorted even though
  // they were inserted as n, z, c, i, r. nil and null print differently, and a date outside the
  // ISO range omits its text.
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected);
  // A long value is cut, and says so.
  const std::string printed = testing::PrintToString(PropertyList(Array(100000, PropertyList(12345))));
  // 100000 elements must print in under 5000 characters.
  EXPECT_LT(printed.size(), 5000u);
  EXPECT_TRUE(printed.ends_with("\u2026 (cut)")) << printed.substr(printed.size() - 20);
}
