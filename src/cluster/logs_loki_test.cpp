/*
 * Feeds whole reply bodies to LokiClient::lokiQueryRange through a fake HTTP client and compares
 * the lines or the error text that come out. Both tables go through decoded, which flattens
 * success and failure into one string, so a row needs just a name, a body and the wanted text. The
 * first table holds bodies that decode, the second those that fail, often with several faults at
 * once. Since the decoder works on parser events, some rows put members in an unusual order or
 * repeat them.
 */
#include "cluster/logs_loki.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::cluster {
namespace {

// What the client makes of one answer: its lines, one per row, or "error: <text>".
std::string decoded(const std::string& body) {
  testing::FakeHttp http;
  // Registered without the query string that the client appends to this address.
  http.reply("GET", "http://loki.test/loki/api/v1/query_range", 200, body);
  LokiClient client(http, "http://loki.test");
  try {
    std::string out;
    // Both ends are the epoch, yet entries stamped 1 to 9 come back: the client sends the window
    // and the limit but does not filter the reply by them.
    for (const std::string& line :
         client.lokiQueryRange("{a=\"b\"}", {}, std::chrono::system_clock::time_point{}, 100)) {
      // The newline makes an empty log line visible as a bare "\n", distinct from no lines at all,
      // which gives "".
      out += line + "\n";
    }
    return out;
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

// Wraps comma-separated stream objects in a full answer. The reader skips "status" and
// "resultType".
std::string result(const std::string& streams) {
  return R"({"status":"success","data":{"resultType":"streams","result":[)" + streams + "]}}";
}

TEST(LokiDecodeTest, LinesAreSortedPrefixedAndTrimmed) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // In the interleaving row a1 and b1 both have time 1, and a1 comes first because its stream
  // does. In the last row the second "data" discards the fault of the first, and the second
  // "stream" discards pod "p".
  const Case cases[] = {
      {"empty answers", "{}", ""},
      {"null data and result", R"({"data":null})", ""},
      {"null result", R"({"data":{"result":null}})", ""},
      {"streams interleave by time, equal times keep their order",
       result(R"({"stream":{"pod":"a","container":"c"},"values":[["3","a3"],["1","a1"]]},)"
              R"({"values":[["1","b1"],["2","b2\n\n"]],"stream":{"container":"k"}})"),
       "[a][c] a1\n[][k] b1\n[][k] b2\n[a][c] a3\n"},
      {"no labels, null labels and null stream",
       result(R"({"stream":{},"values":[["2","x"]]},{"stream":{"pod":null},"values":[["1","y"]]},)"
              R"(null,{"values":null})"),
       "y\nx\n"},
      {"time stamps that are not integers sort as 0, a plus sign is taken",
       result(R"({"values":[["+5","plus"],["x","bad"],[null,"none"],["9","nine"],["","empty"]]})"),
       "bad\nnone\nempty\nplus\nnine\n"},
      {"missing and null elements read as empty, extra ones are ignored",
       result(R"({"values":[["1"],[],["2",null],["3","x",{"deep":[[[1]]]},7]]})"), "\n\n\nx\n"},
      {"the last of a repeated member counts",
       R"({"data":{"result":[{"values":[[1]]}]},"data":{"result":5,"result":[)"
       R"({"stream":{"pod":1,"pod":"p"},"values":[["1",2]],"stream":{"pod":"q"},)"
       R"("values":[["1","last"]]}]}})",
       "[q][] last\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded(c.body), c.want);
  }
}

// The label row has z before a in the text, but labels are checked in sorted order, so a is
// reported. The last two rows fail inside the parser, before the collected faults are looked at.
TEST(LokiDecodeTest, TheFirstFaultInReadingOrderIsTheOneReported) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"an array", "[1]", "expected a JSON object, got array"},
      {"null", "null", "expected a JSON object, got null"},
      {"data", R"({"data":"x"})", "field \"data\": expected an object, got string"},
      {"result", R"({"data":{"result":{}}})", "field \"result\": expected an array, got object"},
      {"any element of result before any stream's fault", result(R"({"stream":{"pod":1}},true)"),
       "field \"result\": expected objects, got boolean"},
      {"stream", result(R"({"stream":[]})"), "field \"stream\": expected an object, got array"},
      {"labels by name", result(R"({"stream":{"z":1,"a":true}})"),
       "field \"a\": expected a string, got boolean"},
      {"labels before values, whatever their place",
       result(R"({"values":[[1]],"stream":{"pod":1}})"),
       "field \"pod\": expected a string, got number"},
      {"values", result(R"({"values":{}})"), "field \"values\": expected an array, got object"},
      {"a value that is not a pair", result(R"({"values":[["1","a"],"x",[1]]})"),
       "field \"values\": expected pairs, got string"},
      {"a line that is not a string", result(R"({"values":[["1",["a"]]]})"),
       "field \"values\": expected strings, got array"},
      {"an earlier stream first", result(R"({"values":[[1,"x"]]},{"stream":{"pod":1}})"),
       "field \"values\": expected strings, got number"},
      {"broken text before any field's fault", R"({"data":5,})",
       "parse error at line 1, column 11: syntax error while parsing object key - unexpected "
       "'}'; expected string literal"},
      {"nesting anywhere",
       result(R"({"values":[["1","x",)" + std::string(300, '[') + std::string(300, ']') + "]]}"),
       "JSON nested deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client puts "parsing response: " before each decoding fault, so rows hold the bare
    // reason.
    EXPECT_EQ(decoded(c.body), std::string("error: parsing response: ") + c.want);
  }
}

}  // namespace
}  // namespace vorna::cluster
