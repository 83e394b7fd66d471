/*
 * Checks both escaping forms against the same inputs, then the joining of whole queries.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(UrlTest, EscapesPathSegmentsAndQueryComponentsDifferently) {
  struct Case {
    std::string text;
    std::string path;
    std::string query;
  };
  // Only the third, fourth and last cases differ between the forms: the path keeps $ & + : = @ and
  // writes a blank as %20, while the query escapes those signs and writes "+".
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"a b", "a%20b", "a+b"},
      {"!#/?%;,", "%21%23%2F%3F%25%3B%2C", "%21%23%2F%3F%25%3B%2C"},
      {"\"'()*[]", "%22%27%28%29%2A%5B%5D", "%22%27%28%29%2A%5B%5D"},
      {"caf\xc3\xa9\n\x7f", "caf%C3%A9%0A%7F", "caf%C3%A9%0A%7F"},
      {"@alice:truv.example", "@alice:truv.example", "%40alice%3Atruv.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escapePathSegment(c.text), c.path);
    EXPECT_EQ(escapeQueryComponent(c.text), c.query);
  }
}

TEST(UrlTest, EncodesQueriesWithNamesInByteOrderAndValuesInGivenOrder) {
  EXPECT_EQ(encodeQuery({}), "");
  // Upper-case "Z" sorts before the lower-case names. "none" has no values and vanishes, while
  // "empty" has one empty value and gives "empty=". The values of "q" keep their order.
  EXPECT_EQ(encodeQuery({{"state", {"open"}},
                         {"limit", {"50"}},
                         {"type", {"issues"}},
                         {"Z", {"upper first"}},
                         {"q", {"b&c", "a=1"}},
                         {"none", {}},
                         {"empty", {""}}}),
            "Z=upper+first&empty=&limit=50&q=b%26c&q=a%3D1&state=open&type=issues");
  EXPECT_EQ(encodeQuery({{"a b", {"x/y"}}}), "a+b=x%2Fy");
}

}  // namespace
}  // namespace vorna
