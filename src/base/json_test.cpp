/*
 * Pins down the exact output and error texts of the JSON helpers. Writing is checked against
 * literal strings and, for single strings, against the library-based writer; compacting, field
 * reading and the nesting limit are run through accepted and refused inputs. The tables of refused
 * inputs call the code inside a try block and record a failure if nothing is thrown, so one bad
 * case does not hide the next.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace vorna {
namespace {

TEST(ToJsonTest, MapsSortKeysAndRecordsKeepFieldOrder) {
  JsonMap map;
  map["repo"] = "o/r";
  map["event"] = "stop";
  map["issue"] = 4;
  EXPECT_EQ(toJson(map), R"({"event":"stop","issue":4,"repo":"o/r"})");

  JsonRecord record;
  record["repo"] = "o/r";
  record["event"] = "stop";
  EXPECT_EQ(toJson(record), R"({"repo":"o/r","event":"stop"})");
}

// The last character, U+20AC, shares its first byte 0xE2 with the separators but must come out
// raw. The lone byte 0xff must become U+FFFD and not throw.
TEST(ToJsonTest, EscapesMarkupCharactersAndLineSeparators) {
  JsonMap map;
  map["comment"] = "a<b> & \xe2\x80\xa8 \xe2\x80\xa9 \xe2\x82\xac";
  map["bad"] = "x\xffy";
  EXPECT_EQ(toJson(map),
            "{\"bad\":\"x\xef\xbf\xbdy\",\"comment\":\"a\\u003cb\\u003e \\u0026 \\u2028 \\u2029 "
            "\xe2\x82\xac\"}");
}

// The ampersand in the nested array shows that escaping also applies to indented output, and the
// empty array stays [] on one line.
TEST(ToJsonTest, IndentsWithTwoBlanksPerLevel) {
  JsonRecord record;
  record["number"] = 1;
  record["labels"] = JsonRecord::array({"a&b"});
  record["empty"] = JsonRecord::array();
  EXPECT_EQ(toJson(record, 2),
            "{\n  \"number\": 1,\n  \"labels\": [\n    \"a\\u0026b\"\n  ],\n  \"empty\": []\n}");
}

// jsonQuote walks the bytes itself while toJson escapes the library's dump, so the two could drift
// apart; each input must give identical text both ways.
TEST(JsonQuoteTest, WritesTheSameStringAsToJson) {
  const std::string inputs[] = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      std::string("\0\x01\x1f\x7f\b\f\n\r\t", 9),
      "<a href=\"x\">&amp;</a>",
      "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xa7",
      "caf\xc3\xa9 \xf0\x9f\x98\x80",
      // Ill-formed UTF-8: each maximal bad prefix becomes one U+FFFD.
      "\xff",
      "a\x80\x80z",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "\xe6\x97x",
      "end\xf0\x9f\x98",
      "\xf4\x90\x80\x80",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    EXPECT_EQ(jsonQuote(input), toJson(JsonMap(input)));
  }
  // Literal results as well, since the comparison above would pass if both writers made the same
  // mistake.
  EXPECT_EQ(jsonQuote("a<b\n"), R"("a\u003cb\n")");
  EXPECT_EQ(jsonQuote("\x01"), R"("\u0001")");
}

// Numbers such as 1.0 and 2.50E-3 would lose their spelling if they went through a parsed value.
// The byte 0xff in a string passes unchanged because compacting does not check UTF-8.
TEST(CompactJsonTest, DropsWhiteSpaceAndKeepsTokensAsWritten) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {" {\n  \"b\" : 1.0,\n\t\"a\" : [ 1e2 , -0 , 2.50E-3 ]\r\n} ",
       R"({"b":1.0,"a":[1e2,-0,2.50E-3]})"},
      {R"({"s":"\u00e9 a\/b \" \\ \n"})", R"({"s":"\u00e9 a\/b \" \\ \n"})"},
      {R"(["<&>", "x"])", R"(["\u003c\u0026\u003e","x"])"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\xe2\x82\xac\"", "\"\\u2028\\u2029\xe2\x82\xac\""},
      {"\"k\xffz\"", "\"k\xffz\""},
      {R"("a b")", R"("a b")"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {" [ [ ], { } , [ { \"k\" : null } ] ] ", R"([[],{},[{"k":null}]])"},
      {"true", "true"},
      {"\tfalse\n", "false"},
      {"null", "null"},
      {"0", "0"},
      {"-12", "-12"},
      {R"({"a":{"b":{"c":[true,false]}}})", R"({"a":{"b":{"c":[true,false]}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(compactJson(c.input), c.want);
  }
}

// Covers several ways the scan can fail: a token out of place, as in [1,]; a number or escape cut
// short, as in 1e+; text after the value, as in {} {}; and an unclosed string or container. The
// message is the same for all.
TEST(CompactJsonTest, RejectsTextThatIsNotOneJsonValue) {
  const std::string inputs[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{1:2}",
      "{\"a\":1]",
      "[1}",
      "]",
      "[1 2]",
      "1 2",
      "{} {}",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "1e+",
      "+1",
      "tru",
      "truex",
      "nul",
      "\"open",
      "\"bad \\x escape\"",
      "\"short \\u12\"",
      "\"short \\u12",
      "\"trailing \\",
      std::string("\"nul \0 inside\"", 14),
      "\"raw\nnewline\"",
      "'single'",
      "NaN",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    try {
      const std::string out = compactJson(input);
      ADD_FAILURE() << "accepted as " << out;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "invalid JSON");
    }
  }
}

// The open containers are kept in a string, so 100000 levels use no call stack. compactJson does
// not apply kMaxJsonDepth, so the text must come back unchanged.
TEST(CompactJsonTest, HandlesDeepNestingWithoutRecursion) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(compactJson(deep), deep);
}

TEST(ParseJsonTest, ReportsTheParserMessageWithoutTheLibraryTag) {
  EXPECT_EQ(parseJson(R"({"a":[1,2]})")["a"][1], 2);
  try {
    parseJson("{\"a\":");
    FAIL() << "no error";
  } catch (const Error& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("parse error", 0), 0u) << message;
  }
}

TEST(JsonFieldTest, ReadsPresentValuesAndZeroForMissingOrNull) {
  const JsonMap object = parseJson(
      R"({"s":"x","i":-7,"big":9223372036854775807,"b":true,"ns":null,"ni":null,"nb":null})");
  EXPECT_EQ(jsonStringField(object, "s"), "x");
  EXPECT_EQ(jsonIntField(object, "i"), -7);
  // The largest int64. The parser stores it as unsigned, so it goes through the range check and
  // just fits.
  EXPECT_EQ(jsonIntField(object, "big"), 9223372036854775807);
  EXPECT_TRUE(jsonBoolField(object, "b"));
  EXPECT_EQ(jsonStringField(object, "ns"), "");
  EXPECT_EQ(jsonIntField(object, "ni"), 0);
  EXPECT_FALSE(jsonBoolField(object, "nb"));
  EXPECT_EQ(jsonStringField(object, "missing"), "");
  EXPECT_EQ(jsonIntField(object, "missing"), 0);
  EXPECT_FALSE(jsonBoolField(object, "missing"));
}

// Float messages print the parsed value and not the source text, so 1e2 is reported as 100.0.
// 9223372036854775808 is one above the int64 maximum.
TEST(JsonFieldTest, RejectsValuesOfAnotherType) {
  struct Case {
    std::string json;
    char kind;  // s, i or b: which reader is used on key "k"
    std::string want;
  };
  const Case cases[] = {
      {R"({"k":5})", 's', R"(field "k": expected a string, got number)"},
      {R"({"k":"5"})", 'i', R"(field "k": expected an integer, got string)"},
      {R"({"k":1.0})", 'i', R"(field "k": expected an integer, got number 1.0)"},
      {R"({"k":1e2})", 'i', R"(field "k": expected an integer, got number 100.0)"},
      {R"({"k":2.5})", 'i', R"(field "k": expected an integer, got number 2.5)"},
      {R"({"k":9223372036854775808})", 'i',
       R"(field "k": expected an integer, got out-of-range number 9223372036854775808)"},
      {R"({"k":"true"})", 'b', R"(field "k": expected a boolean, got string)"},
      {R"({"k":{}})", 's', R"(field "k": expected a string, got object)"},
      {R"(["k"])", 's', "expected a JSON object, got array"},
      {R"("k")", 'i', "expected a JSON object, got string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const JsonMap object = parseJson(c.json);
    try {
      if (c.kind == 's') jsonStringField(object, "k");
      if (c.kind == 'i') jsonIntField(object, "k");
      if (c.kind == 'b') jsonBoolField(object, "k");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

TEST(JsonDepthTest, NestingBeyondTheLimitIsRefusedBeforeAValueIsBuilt) {
  auto nested = [](int depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  // The limit is inclusive: 256 levels parse, 257 are discarded.
  EXPECT_NO_THROW(parseJson(nested(kMaxJsonDepth)));
  EXPECT_TRUE(parseJsonLenient(nested(kMaxJsonDepth + 1)).is_discarded());
  try {
    parseJson(R"({"a":)" + nested(300000) + "}");
    ADD_FAILURE() << "parsed";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "JSON nested deeper than 256 levels");
  }
  // Brackets inside strings, escaped quotes included, are text, not nesting.
  const std::string inString = "\"\\\"" + nested(1000) + "\"";
  // If the scan took the escaped quote for the end of the string, the 1000 brackets after it would
  // exceed the limit.
  EXPECT_EQ(parseJson(nested(kMaxJsonDepth, inString))[0].type_name(), std::string("array"));
  // The inner object is level 257.
  EXPECT_FALSE(jsonDepthWithin(nested(kMaxJsonDepth, "{}")));
  // Numbers beyond every range are refused as invalid, not crashed on.
  EXPECT_THROW(parseJson("[1e99999]"), Error);
  // A 1 with 400 zeros is beyond the range of double.
  EXPECT_THROW(parseJson("[1" + std::string(400, '0') + "]"), Error);
}

}  // namespace
}  // namespace vorna
