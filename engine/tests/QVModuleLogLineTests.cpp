/*
 * Tests QVModuleLogLine on its own. They turn a module's output objects into typed lines with a
 * text, and build the lines the application writes itself. They check the stored one-line JSON
 * form against the bytes of an nlohmann dump and read stored lines with odd or missing fields.
 * They also check that text stays bounded for very deep values and that description has a fixed
 * format.
 */
#include <gtest/gtest.h>

#include <limits>

#include "engine/QVModuleLogLine.h"
#include "platform/Json.h"

namespace {

using nlohmann::json;
using LineType = QVModuleLogLineType;

TEST(QVModuleLogLine, FromModuleOutput) {
  struct Case {
    const char* output;
    LineType type;
    // std::nullopt means the line is expected to have no text at all, which differs from an empty
    // one.
    std::optional<std::string> text;
  } cases[] = {
      {R"({"type":"log","options":["fetched",3,"items"]})", LineType::log, "fetched 3 items"},
      {R"({"type":"log","options":{"not":"an array"}})", LineType::log, std::nullopt},
      {R"({"type":"log","options":[]})", LineType::log, ""},
      {R"({"type":"info","options":["i"]})", LineType::info, "i"},
      {R"({"type":"warn","options":["w"]})", LineType::warning, "w"},
      {R"({"type":"error","options":["e"]})", LineType::error, "e"},
      {R"({"type":"notification","options":["n"]})", LineType::notification, "n"},
      {R"({"type":"debug","options":["still logged"]})", LineType::other, "still logged"},
      {R"({"type":3,"options":["a number is no type word"]})", LineType::other, "a number is no type word"},
      {R"({"type":null,"options":[]})", LineType::other, ""},
      {R"({"type":"log","options":[true,null,2.5,3.0,-7,[1,[2]],{"k":"v"}]})", LineType::log,
       R"(1 null 2.5 3 -7 [1,[2]] {"k":"v"})"},
      // A finished line: success read as a boolean, the text is the result as received.
      {R"({"type":"finished","options":{"success":true,"result":"21 °C"}})", LineType::finishedSuccess,
       "21 °C"},
      {R"({"type":"finished","options":{"success":"yes","result":"ok"}})", LineType::finishedSuccess, "ok"},
      {R"({"type":"finished","options":{"success":"  7","result":"ok"}})", LineType::finishedSuccess, "ok"},
      {R"({"type":"finished","options":{"success":1,"result":42}})", LineType::finishedSuccess, "42"},
      {R"({"type":"finished","options":{"success":false,"result":"down"}})", LineType::finishedFailure,
       "down"},
      {R"({"type":"finished","options":{"success":"no","result":"x"}})", LineType::finishedFailure, "x"},
      {R"({"type":"finished","options":{"success":"0"}})", LineType::finishedFailure, std::nullopt},
      {R"({"type":"finished","options":{"result":"no success given"}})", LineType::finishedFailure,
       "no success given"},
      {R"({"type":"finished","options":{"success":{"odd":1},"result":null}})", LineType::finishedFailure,
       std::nullopt},
      {R"({"type":"finished","options":"not an object"})", LineType::finishedFailure, std::nullopt},
      {R"({"type":"finished","options":["an","array"]})", LineType::finishedFailure, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = platform::json::parse(c.output);
    ASSERT_TRUE(parsed) << c.output;
    auto line = QVModuleLogLine::lineWithDictionary(*parsed);
    ASSERT_TRUE(line) << c.output;
    EXPECT_EQ(line->type(), c.type) << c.output;
    EXPECT_EQ(line->logString(), c.text) << c.output;
    // The parsed output is kept unchanged as the line's jsonDict.
    EXPECT_EQ(line->jsonDict(), *parsed) << c.output;
    // The date is taken when the line is made, not read from the output.
    EXPECT_LT(std::abs(line->date().timeIntervalSinceNow()), 60.0);
  }
}

TEST(QVModuleLogLine, RejectsOutputWithoutTypeOrOptions) {
  for (const char* output : {R"({"type":"log"})", R"({"options":[]})", "[]", R"("text")", "null", "{}"}) {
    // Every string is valid JSON, so the dereference is of a parsed value; each value lacks type
    // or options, or is not an object.
    EXPECT_FALSE(QVModuleLogLine::lineWithDictionary(*platform::json::parse(output))) << output;
  }
}

TEST(QVModuleLogLine, ApplicationLines) {
  struct Case {
    QVModuleLogLine::Pointer line;
    LineType type;
  } cases[] = {
      {QVModuleLogLine::systemLogWithString("User Initiated Run"), LineType::system},
      {QVModuleLogLine::errorLogWithString("User Initiated Run"), LineType::error},
      {QVModuleLogLine::warningLogWithString("User Initiated Run"), LineType::warning},
      {QVModuleLogLine::lineWithType(LineType::info, "User Initiated Run"), LineType::info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.line->type(), c.type);
    EXPECT_EQ(c.line->logString(), "User Initiated Run");
    // Lines the application makes carry no module output, so jsonDict is null.
    EXPECT_TRUE(c.line->jsonDict().is_null());
  }
}

TEST(QVModuleLogLine, StoredFormRoundTrips) {
  struct Case {
    LineType type;
    std::optional<std::string> text;
    double seconds;
  } cases[] = {
      {LineType::log, "plain", 1704467045.75},
      {LineType::finishedSuccess, std::nullopt, 1704467045.0},
      {LineType::system, "quote \" backslash \\ tab \t newline \n", 0.5},
      {LineType::other, "line\u2028separator\u2029and\u0085next", 1.0},
      {LineType::error, "", 1e9 + 0.123},
  };
  for (const auto& c : cases) {
    QVModuleLogLine line(c.type, platform::Date::fromTimeIntervalSince1970(c.seconds), c.text);
    std::string stored = line.jsonString();
    // One stored line never holds a newline character of any kind.
    EXPECT_EQ(platform::json::splitByNewlines(stored).size(), 1u) << stored;
    auto object = platform::json::parse(stored);
    ASSERT_TRUE(object && object->is_object()) << stored;
    EXPECT_EQ(object->size(), 3u);
    EXPECT_TRUE((*object)["date"].is_number_float()) << stored;
    EXPECT_EQ((*object)["log"], c.text.value_or("<No Log>"));
    auto back = QVModuleLogLine::lineWithLogDict(*object);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type(), c.type);
    // Exact equality: the date is stored with enough digits for, say, 1e9 + 0.123 to read back as
    // the same double.
    EXPECT_EQ(back->date().timeIntervalSince1970(), c.seconds) << stored;
    // A line without text comes back with the stored placeholder as its text.
    EXPECT_EQ(back->logString(), c.text.value_or("<No Log>"));
  }
  QVModuleLogLine line(LineType::log, platform::Date::fromTimeIntervalSince1970(1), std::nullopt);
  // Members come in the order date, type, log; a whole-second date is written as 1.0, and type log
  // is 0.
  EXPECT_EQ(line.jsonString(), R"({"date":1.0,"type":0,"log":"<No Log>"})");
}

// The stored form is written piece by piece; it must stay what a JSON object of the three members
// gives, byte for byte, so that files written before and after read the same.
TEST(QVModuleLogLine, StoredFormIsWhatAJsonObjectOfItsMembersGives) {
  auto reference = [](const QVModuleLogLine& line) {
    // ordered_json keeps the insertion order date, type, log; the replace handler turns bytes that
    // are not UTF-8 into U+FFFD.
    nlohmann::ordered_json object;
    object["date"] = line.date().timeIntervalSince1970();
    object["type"] = static_cast<std::int64_t>(line.type());
    object["log"] = line.logString().value_or("<No Log>");
    std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The newline characters that JSON leaves raw, escaped so that no stored line is split.
    for (auto [raw, escaped] : {std::pair<std::string, std::string>{"\xC2\x85", "\\u0085"},
                                {"\xE2\x80\xA8", "\\u2028"},
                                {"\xE2\x80\xA9", "\\u2029"}}) {
      // The search resumes past the inserted escape: a three-byte U+2028 at at becomes six bytes,
      // and the next find starts at at + 6.
      for (auto at = text.find(raw); at != std::string::npos; at = text.find(raw, at + escaped.size())) {
        text.replace(at, raw.size(), escaped);
      }
    }
    return text;
  };
  std::string controls;
  // Every byte from 0x00 to 0x1F; the loop stops at 0x20.
  for (char c = 0; c < 0x20; ++c) controls += c;
  struct Case {
    std::string name;
    std::optional<std::string> text;
    double seconds;
  };
  // The cases cover a non-finite date, U+2027 and U+202A, which must stay raw beside the escaped
  // ones, a sequence cut short, and bytes that are not UTF-8.
  const std::vector<Case> cases = {
      {"plain", "plain text", 1704467045.75},
      {"no text", std::nullopt, 1704467045.0},
      {"whole seconds", "x", 1700000000.0},
      {"tiny and negative", "x", -0.000125},
      {"huge", "x", 1e300},
      {"not finite", "x", std::numeric_limits<double>::infinity()},
      {"every control character, DEL and quotes", controls + "\x7F\"\\/", 1.5},
      {"raw newline characters", "a\u2028b\u2029c\u0085d\u2027\u202A", 2.25},
      {"raw newline characters cut short", std::string("\xE2\x80"), 3.0},
      {"other scripts", "caf\u00e9 \u20ac \U0001F600 \u4e2d", 4.0},
      {"not UTF-8", std::string("bad \xFF\xFE byte \xC3 end"), 5.0},
      {"empty", "", 6.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QVModuleLogLine line(LineType::warning, platform::Date::fromTimeIntervalSince1970(c.seconds), c.text);
    EXPECT_EQ(line.jsonString(), reference(line));
  }
}

// Stored fields are read leniently: strings holding numbers give those numbers, a non-string log
// gives its JSON text, and null or wrong kinds give 0 and no text. A type of 1e30 is clamped to
// the largest int64, and -1 is kept.
TEST(QVModuleLogLine, StoredLinesWithOddFields) {
  struct Case {
    json stored;
    double seconds;
    std::int64_t type;
    std::optional<std::string> text;
  } cases[] = {
      {json::object(), 0, 0, std::nullopt},
      {{{"date", "12.5"}, {"type", "3"}, {"log", 5}}, 12.5, 3, "5"},
      {{{"date", nullptr}, {"type", nullptr}, {"log", nullptr}}, 0, 0, std::nullopt},
      {{{"date", json::array()}, {"type", json::object()}, {"log", {{"a", 1}}}}, 0, 0, R"({"a":1})"},
      {{{"type", 1e30}}, 0, std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {{{"type", -1}, {"log", "unknown"}}, 0, -1, "unknown"},
  };
  for (const auto& c : cases) {
    auto line = QVModuleLogLine::lineWithLogDict(c.stored);
    ASSERT_TRUE(line) << c.stored;
    EXPECT_EQ(line->date().timeIntervalSince1970(), c.seconds) << c.stored;
    EXPECT_EQ(static_cast<std::int64_t>(line->type()), c.type) << c.stored;
    EXPECT_EQ(line->logString(), c.text) << c.stored;
  }
  // A stored value that is not an object gives no line.
  EXPECT_FALSE(QVModuleLogLine::lineWithLogDict(json::array()));
}

TEST(QVModuleLogLine, DeepValuesGiveBoundedText) {
  json deep = json::array();
  // Each pass wraps the array in one more, for 5000 levels of nesting.
  for (int i = 0; i < 5000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  auto line = QVModuleLogLine::lineWithDictionary({{"type", "log"}, {"options", json::array({deep})}});
  ASSERT_TRUE(line);
  ASSERT_TRUE(line->logString());
  // Even so deep a value gives a text under 200 bytes.
  EXPECT_LT(line->logString()->size(), 200u);
  EXPECT_NE(line->description().find("jsonDict="), std::string::npos);
}

TEST(QVModuleLogLine, Description) {
  // In the nlohmann initializer, {"x"} as a value becomes the array ["x"].
  auto line = QVModuleLogLine::lineWithDictionary({{"type", "log"}, {"options", {"x"}}});
  std::string text = line->description();
  EXPECT_EQ(text.rfind("<QVModuleLogLine 0x", 0), 0u) << text;
  // The jsonDict is dumped with sorted keys, so options comes before type; a line without one
  // shows "(null)".
  EXPECT_NE(text.find(R"(: jsonDict={"options":["x"],"type":"log"}>)"), std::string::npos) << text;
  EXPECT_NE(QVModuleLogLine::systemLogWithString("s")->description().find("jsonDict=(null)>"),
            std::string::npos);
}

}  // namespace
