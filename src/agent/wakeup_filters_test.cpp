/*
 * Runs tables of cases through the code that parses filter flags, applies the filters and reads an
 * event's fields. The first two tables compare results with literal values, for sets of names and
 * then for the decision they lead to. The last two feed event bodies, many of them malformed, to
 * the full reader and to the one that reads just the kind.
 */
#include "agent/wakeup_filters.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(ParseFilterSetTest, SplitsAtCommasTrimsAndDropsEmptyPieces) {
  struct Case {
    std::string flag;
    std::set<std::string> want;
    std::string joined;
  };
  // In the fourth row five pieces come from the commas: the empty one is dropped and the second
  // "dispatch" merges with the first, which leaves two names.
  const Case cases[] = {
      {"", {}, ""},
      {" ,", {}, ""},
      {"dispatch", {"dispatch"}, "dispatch"},
      {" dispatch , action_run,,dispatch ", {"action_run", "dispatch"}, "action_run,dispatch"},
      {"b,a,B", {"B", "a", "b"}, "B,a,b"},  // byte order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    EXPECT_EQ(parseFilterSet(c.flag), c.want);
    // Joining starts from the set, so the text follows the set's order and not the flag's.
    EXPECT_EQ(joinFilterSet(parseFilterSet(c.flag)), c.joined);
  }
}

TEST(EventFiltersTest, KindSetAndWorkflowSetBothApply) {
  struct Case {
    std::set<std::string> kinds;
    std::set<std::string> workflows;
    std::string kind;
    std::string workflow;
    bool passes;
  };
  const Case cases[] = {
      {{}, {}, "", "", true},
      {{}, {}, "anything", "x.yml", true},
      {{"dispatch"}, {}, "dispatch", "", true},
      {{"dispatch"}, {}, "action_run", "", false},
      {{"dispatch"}, {}, "", "", false},  // no kind passes only without a kind filter
      {{}, {"ci.yml"}, "action_run", "ci.yml", true},
      {{}, {"ci.yml"}, "action_run", "deploy.yml", false},
      {{}, {"ci.yml"}, "action_run", "", true},  // only events carrying a workflow
      {{"action_run"}, {"ci.yml"}, "action_run", "deploy.yml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.workflow);
    // The extra parentheses keep the macro from taking the comma inside the braces as the end of
    // its first argument.
    EXPECT_EQ((EventFilters{c.kinds, c.workflows}.passes(c.kind, c.workflow)), c.passes);
  }
}

TEST(ReadEventFieldsTest, ReadsMembersLeniently) {
  struct Case {
    std::string body;
    std::string kind, workflow, room;
  };
  // A member of the wrong type, or a body that is no object, reads as empty strings and not as an
  // error.
  const Case cases[] = {
      {R"({"event":"action_run","workflow":"ci.yml","matrix_room_id":"!r:hs"})", "action_run",
       "ci.yml", "!r:hs"},
      {R"({"event":7,"workflow":null,"matrix_room_id":["x"]})", "", "", ""},
      {"not json", "", "", ""},
      {R"(["event"])", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const EventFields fields = readEventFields(c.body);
    EXPECT_EQ(fields.kind, c.kind);
    EXPECT_EQ(fields.workflow, c.workflow);
    EXPECT_EQ(fields.matrixRoomId, c.room);
  }
}

// The kind alone, read without building the document, agrees with the full reading.
TEST(WakeupFiltersTest, ReadsTheKindAloneAsTheFullReadingDoes) {
  for (const char* body : {
           R"({"comment":"x","event":"issue_comment","issue":1})",
           R"({"a":{"event":"nested"},"b":[{"event":"in array"}],"event":"dispatch"})",
           R"({"event":7,"x":"y"})",
           R"({"events":"no","event":"stop"})",
           R"(["event","dispatch"])",
           R"("event")",
           "not json",
           "",
       }) {
    SCOPED_TRACE(body);
    // The listener counts an event by either reader, depending on its configuration, so a
    // difference would file the same body under two kinds.
    EXPECT_EQ(readEventKind(body), readEventFields(body).kind);
  }
}

}  // namespace
}  // namespace vorna
