#include "events/event_kind.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"

namespace vorna {
namespace {

using namespace std::string_literals;

// What the full decoder makes of a body: nullopt unless it is a JSON object.
std::optional<std::string> decodedKind(std::string_view body) {
  const JsonMap value = JsonMap::parse(body, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("event");
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string shown(const std::optional<std::string>& kind) {
  return kind ? "\"" + *kind + "\"" : "(not an object)";
}

// Each body with what both readers must find.
TEST(EventKindTest, FindsWhatTheDecoderFinds) {
  struct Case {
    std::string body;
    std::optional<std::string> kind;
  };
  const std::vector<Case> cases = {
      // The kind, and where it is not the outer object's string member.
      {R"({"event":"dispatch","repo":"o/r","issue":42})", "dispatch"},
      {R"( {"repo":"o/r","event":"stop"} )", "stop"},
      {R"({"repo":"o/r"})", ""},
      {R"({})", ""},
      {R"({"event":7})", ""},
      {R"({"event":null})", ""},
      {R"({"event":["dispatch"]})", ""},
      {R"({"event":{"event":"dispatch"}})", ""},
      {R"({"a":{"event":"dispatch"},"b":[{"event":"x"}]})", ""},
      {R"({"event":"dispatch","event":"stop"})", "stop"},
      {R"({"event":"dispatch","event":false})", ""},
      {R"({"Event":"dispatch"})", ""},
      {R"({"\u0065vent":"disp\u0061tch"})", "dispatch"},
      {R"({"event\u0000":"dispatch"})", ""},
      {R"({"event":"a\"b\\c\/d\b\f\n\r\t"})", "a\"b\\c/d\b\f\n\r\t"},
      {R"({"event":"\u00e9\ud83d\ude00"})", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"{\"event\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"}",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f"},
      {"\xef\xbb\xbf{\"event\":\"bom\"}", "bom"},
      {"\t\r\n {\"event\" : \"spaced\" } \n", "spaced"},
      {"{\"event\":\"dispatch\"}\0trailing"s, "dispatch"},
      {R"({"n":[0,-0,1.5,-2e10,3E+2,4e-400,12345678901234567890123],"t":true,"f":false})", ""},
      // Not one well-formed object: what the decoder refuses, and other values.
      {"", std::nullopt},
      {"null", std::nullopt},
      {R"(["dispatch"])", std::nullopt},
      {R"("dispatch")", std::nullopt},
      {"42", std::nullopt},
      {R"({"event":"dispatch")", std::nullopt},
      {R"({"event":"dispatch"}})", std::nullopt},
      {R"({"event":"dispatch"} {})", std::nullopt},
      {R"({"event":"dispatch",})", std::nullopt},
      {R"({"event":"dispatch","x":[1,]})", std::nullopt},
      {R"({"event" "dispatch"})", std::nullopt},
      {R"({event:"dispatch"})", std::nullopt},
      {R"({'event':'dispatch'})", std::nullopt},
      {R"({"event":"dispatch","x":01})", std::nullopt},
      {R"({"event":"dispatch","x":1.})", std::nullopt},
      {R"({"event":"dispatch","x":.5})", std::nullopt},
      {R"({"event":"dispatch","x":1e})", std::nullopt},
      {R"({"event":"dispatch","x":-})", std::nullopt},
      {R"({"event":"dispatch","x":+1})", std::nullopt},
      {R"({"event":"dispatch","x":1e400})", std::nullopt},
      {R"({"event":"dispatch","x":-1e309})", std::nullopt},
      {R"({"event":"dispatch","x":)" + std::string(400, '9') + "}", std::nullopt},
      {R"({"event":"dispatch","x":tru})", std::nullopt},
      {R"({"event":"dispatch","x":nul})", std::nullopt},
      {R"({"event":"dispatch","x":True})", std::nullopt},
      {R"({"event":"dispatch"/*c*/})", std::nullopt},
      {R"({"event":"\x"})", std::nullopt},
      {R"({"event":"\u12"})", std::nullopt},
      {R"({"event":"\ud800"})", std::nullopt},
      {R"({"event":"\ud800\u0041"})", std::nullopt},
      {R"({"event":"\udc00"})", std::nullopt},
      {"{\"event\":\"tab\there\"}", std::nullopt},
      {"{\"event\":\"nul\0\"}"s, std::nullopt},
      {"{\"event\":\"\xc0\xaf\"}", std::nullopt},
      {"{\"event\":\"\xe0\x80\xaf\"}", std::nullopt},
      {"{\"event\":\"\xed\xa0\x80\"}", std::nullopt},
      {"{\"event\":\"\xf4\x90\x80\x80\"}", std::nullopt},
      {"{\"event\":\"\xc3\"}", std::nullopt},
      {"{\"event\":\"\x80\"}", std::nullopt},
      {"\xef\xbb{\"event\":\"bom\"}", std::nullopt},
      {" \xef\xbb\xbf{\"event\":\"bom\"}", std::nullopt},
      {"\0{\"event\":\"dispatch\"}"s, std::nullopt},
      {"{\"event\":\"dispatch\"\0}"s, std::nullopt},
      {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
      {"{\"a\":" + std::string(100000, '[') + std::string(99999, ']') + "}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(shown(decodedKind(c.body)), shown(c.kind)) << "the table is wrong";
    EXPECT_EQ(shown(eventKind(c.body)), shown(c.kind));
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
      EXPECT_EQ(shown(eventKind(body)), shown(decodedKind(body)));
      // Every cut of the body too: the scanner meets the end of the text everywhere.
      for (size_t cut = 0; cut < body.size(); ++cut) {
        const std::string_view part(body.data(), cut);
        EXPECT_EQ(shown(eventKind(part)), shown(decodedKind(part))) << "cut at " << cut;
      }
      ++bodies;
    }
  }
  EXPECT_GT(bodies, 0u);
}

}  // namespace
}  // namespace vorna
