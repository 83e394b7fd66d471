/*
 * Checks eventKind() against the full JSON decoder, whose verdict it must share. Both readings are
 * turned into the same short text, decoded() from a complete parse and shown() from the scanner's
 * result, so one string comparison covers refusal, kind and repeated names. The first test runs a
 * table of hand-written bodies through both readers. The second takes bodies from the fuzz
 * corpora, which carry no expected text, so there the decoder is the reference.
 */
#include "events/event_kind.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"

namespace vorna {
namespace {

using namespace std::string_literals;

// Adds quotes without escaping what is inside, as decoded() and shown() also do. The quotes keep
// an empty kind, shown as "", apart from (no kind).
std::string q(const std::string& kind) { return "\"" + kind + "\""; }

// What the full decoder makes of a body, in the form shown() gives.
std::string decoded(std::string_view body) {
  // One set for each object now open. Names are inserted at depth 1 alone, when the back is the
  // outer object's set, so inner sets stay empty and {"x":{"a":1,"a":2}} counts as having no
  // repeats.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  const JsonMap::parser_callback_t track = [&](int depth, JsonMap::parse_event_t event,
                                               JsonMap& parsed) {
    if (event == JsonMap::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == JsonMap::parse_event_t::object_end) {
      keys.pop_back();
    } else if (event == JsonMap::parse_event_t::key && depth == 1 && !keys.empty()) {
      duplicate |= !keys.back().insert(parsed.get<std::string>()).second;
    }
    return true;
  };
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception, and is_object() is false for that too.
  const JsonMap value = JsonMap::parse(body, track, false);
  if (!value.is_object()) return "(not an object)";
  auto it = value.find("event");
  std::string out =
      it != value.end() && it->is_string() ? "\"" + it->get<std::string>() + "\"" : "(no kind)";
  // For {"event":"dispatch","event":false} the later value has replaced the string, so the result
  // is (no kind) (repeated keys).
  return duplicate ? out + " (repeated keys)" : out;
}

std::string shown(const std::optional<EventKind>& kind) {
  if (!kind) return "(not an object)";
  std::string out = kind->named ? "\"" + kind->kind + "\"" : "(no kind)";
  // Text left behind in an unnamed kind would not show in the returned string, so it is checked
  // here.
  if (!kind->named) {
    EXPECT_EQ(kind->kind, "");
  }
  return kind->distinctKeys ? out : out + " (repeated keys)";
}

// Each body with what both readers must find.
TEST(EventKindTest, FindsWhatTheDecoderFinds) {
  struct Case {
    std::string body;
    std::string found;  // as shown() gives it
  };
  const std::string none = "(not an object)", unnamed = "(no kind)";
  // The s suffix on bodies with a \0 keeps the bytes after it; a conversion from the plain literal
  // would stop there. 4e-400 underflows to a finite value and passes, while 1e400 and 400 nines
  // overflow. In the last row 99999 closing brackets leave one '[' open, so the final '}' does not
  // match.
  const std::vector<Case> cases = {
      // The kind, and where it is not the outer object's string member.
      {R"({"event":"dispatch","repo":"o/r","issue":42})", q("dispatch")},
      {R"( {"repo":"o/r","event":"stop"} )", q("stop")},
      {R"({"repo":"o/r"})", unnamed},
      {R"({})", unnamed},
      {R"({"event":7})", unnamed},
      {R"({"event":null})", unnamed},
      {R"({"event":["dispatch"]})", unnamed},
      {R"({"event":{"event":"dispatch"}})", unnamed},
      {R"({"a":{"event":"dispatch"},"b":[{"event":"x"}]})", unnamed},
      {R"({"event":""})", q("")},
      // Repeated member names of the outer object, however they are written, and not of inner
      // ones.
      {R"({"event":"dispatch","event":"stop"})", q("stop") + " (repeated keys)"},
      {R"({"event":"dispatch","event":false})", unnamed + " (repeated keys)"},
      {R"({"a":1,"event":"x","\u0061":2})", q("x") + " (repeated keys)"},
      {R"({"x":{"a":1,"a":2},"y":[{"b":1,"b":1}],"event":"x"})", q("x")},
      {R"({"Event":"dispatch"})", unnamed},
      {R"({"\u0065vent":"disp\u0061tch"})", q("dispatch")},
      {R"({"event\u0000":"dispatch"})", unnamed},
      {R"({"event":"a\"b\\c\/d\b\f\n\r\t"})", q("a\"b\\c/d\b\f\n\r\t")},
      {R"({"event":"\u00e9\ud83d\ude00"})", q("\xc3\xa9\xf0\x9f\x98\x80")},
      {"{\"event\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"}",
       q("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f")},
      {"\xef\xbb\xbf{\"event\":\"bom\"}", q("bom")},
      {"\t\r\n {\"event\" : \"spaced\" } \n", q("spaced")},
      {"{\"event\":\"dispatch\"}\0trailing"s, q("dispatch")},
      {R"({"n":[0,-0,1.5,-2e10,3E+2,4e-400,12345678901234567890123],"t":true,"f":false})", unnamed},
      // Not one well-formed object: what the decoder refuses, and other values.
      {"", none},
      {"null", none},
      {R"(["dispatch"])", none},
      {R"("dispatch")", none},
      {"42", none},
      {R"({"event":"dispatch")", none},
      {R"({"event":"dispatch"}})", none},
      {R"({"event":"dispatch"} {})", none},
      {R"({"event":"dispatch",})", none},
      {R"({"event":"dispatch","x":[1,]})", none},
      {R"({"event" "dispatch"})", none},
      {R"({event:"dispatch"})", none},
      {R"({'event':'dispatch'})", none},
      {R"({"event":"dispatch","x":01})", none},
      {R"({"event":"dispatch","x":1.})", none},
      {R"({"event":"dispatch","x":.5})", none},
      {R"({"event":"dispatch","x":1e})", none},
      {R"({"event":"dispatch","x":-})", none},
      {R"({"event":"dispatch","x":+1})", none},
      {R"({"event":"dispatch","x":1e400})", none},
      {R"({"event":"dispatch","x":-1e309})", none},
      {R"({"event":"dispatch","x":)" + std::string(400, '9') + "}", none},
      {R"({"event":"dispatch","x":tru})", none},
      {R"({"event":"dispatch","x":nul})", none},
      {R"({"event":"dispatch","x":True})", none},
      {R"({"event":"dispatch"/*c*/})", none},
      {R"({"event":"\x"})", none},
      {R"({"event":"\u12"})", none},
      {R"({"event":"\ud800"})", none},
      {R"({"event":"\ud800\u0041"})", none},
      {R"({"event":"\udc00"})", none},
      {"{\"event\":\"tab\there\"}", none},
      {"{\"event\":\"nul\0\"}"s, none},
      {"{\"event\":\"\xc0\xaf\"}", none},
      {"{\"event\":\"\xe0\x80\xaf\"}", none},
      {"{\"event\":\"\xed\xa0\x80\"}", none},
      {"{\"event\":\"\xf4\x90\x80\x80\"}", none},
      {"{\"event\":\"\xc3\"}", none},
      {"{\"event\":\"\x80\"}", none},
      {"\xef\xbb{\"event\":\"bom\"}", none},
      {" \xef\xbb\xbf{\"event\":\"bom\"}", none},
      {"\0{\"event\":\"dispatch\"}"s, none},
      {"{\"event\":\"dispatch\"\0}"s, none},
      {std::string(100000, '[') + std::string(100000, ']'), none},
      {"{\"a\":" + std::string(100000, '[') + std::string(99999, ']') + "}", none},
  };
  for (const Case& c : cases) {
    // Some bodies are about 200000 bytes long, so the trace shows the first 80.
    SCOPED_TRACE(c.body.substr(0, 80));
    // Holding the row against the decoder as well tells a wrong expectation from a wrong scanner.
    EXPECT_EQ(decoded(c.body), c.found) << "the table is wrong";
    EXPECT_EQ(shown(eventKind(c.body)), c.found);
  }
}

TEST(EventKindTest, AgreesWithTheDecoderOverTheFuzzCorpora) {
  size_t bodies = 0;
  for (const char* target : {"event_kind", "wakeup_event", "json_compact"}) {
    const std::filesystem::path dir =
        std::filesystem::path(VORNA_SOURCE_DIR) / "fuzz/corpus" / target;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::ifstream file(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << file.rdbuf();
      const std::string body = text.str();
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(shown(eventKind(body)), decoded(body));
      // Every cut of the body too: the scanner meets the end of the text everywhere.
      for (size_t cut = 0; cut < body.size(); ++cut) {
        // A 7-byte body gives cuts of 0 to 6 bytes; the full length was compared above. The view
        // has no terminator at its end: the next byte in memory still belongs to the body.
        const std::string_view part(body.data(), cut);
        EXPECT_EQ(shown(eventKind(part)), decoded(part)) << "cut at " << cut;
      }
      ++bodies;
    }
  }
  // Without this, empty directories would let the test pass with nothing compared.
  EXPECT_GT(bodies, 0u);
}

}  // namespace
}  // namespace vorna
