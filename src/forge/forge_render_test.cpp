/*
 * Checks the decoders and the renderers together: records are mostly decoded from small JSON
 * texts, then rendered and compared with the exact expected output. The cases cover missing and
 * null members, wrong types, time offsets, title cutting, column overflow and empty lists. Since
 * whole strings are compared in most tests, a changed blank, newline or key order shows up as a
 * failure.
 */
#include "forge/forge_render.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "forge/forge_records.h"
#include "support/test_util.h"

namespace vorna::forge {
namespace {

// The id, label and merged members have no field in the records and must not disturb decoding. The
// time must come back with +02:00; a conversion to UTC would print 21:30:00Z instead.
TEST(ForgeRecordsTest, ItReadsTheMembersItNeedsAndKeepsTheServersOffset) {
  const PullRequest pr = decodePullRequest(R"({
    "number": 5, "title": "Fix", "state": "open", "body": "b", "html_url": "https://f/o/n/pulls/5",
    "user": {"login": "bot", "id": 3}, "head": {"ref": "feat/x", "label": "x"},
    "base": {"ref": "main"}, "created_at": "2024-05-01T23:30:00+02:00", "merged": false})");
  EXPECT_EQ(pr.number, 5);
  EXPECT_EQ(pr.user.login, "bot");
  EXPECT_EQ(pr.head.ref, "feat/x");
  EXPECT_EQ(pr.base.ref, "main");
  EXPECT_EQ(formatRfc3339(pr.createdAt), "2024-05-01T23:30:00+02:00");
}

TEST(ForgeRecordsTest, GivenUnexpectedJsonItFailsBehindParsingResponse) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The first two cases fail inside a member and name that field. The third fails at the top
  // level, where decodeIssue wants one object and not a list, so no field is named.
  const Case cases[] = {
      {R"({"number": "5"})",
       R"(parsing response: field "number": expected an integer, got string)"},
      {R"({"user": "bot"})", R"(parsing response: field "user": expected an object, got string)"},
      {R"([{"number": 1}])", "parsing response: expected a JSON object, got array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(testing::errorOf([&] { decodeReply(c.json, decodeIssue); }), c.message);
  }
  // Here just the exception type is checked, not its wording. The second call hands a single
  // object to a decoder that wants an array.
  EXPECT_THROW(decodeReply(R"({"created_at": "yesterday"})", decodeIssue), Error);
  EXPECT_THROW(decodeReply(R"({"id": 1})", decodeComments, "parsing comments"), Error);
  EXPECT_TRUE(decodeIssues("null").empty());
}

// The time 23:30 at -04:00 is already 03:30 on 2 May in UTC, so a renderer that converted first
// would show the wrong day. The JSON has no body member, which reads as empty and brings up the
// placeholder.
TEST(RenderIssueTest, ItShowsHeaderDateInTheServersOffsetAndBodyOrPlaceholder) {
  IssueResponse issue = decodeIssue(R"({"number": 12, "title": "Flaky", "state": "open",
      "user": {"login": "ana"}, "created_at": "2024-05-01T23:30:00-04:00",
      "html_url": "https://f/o/n/issues/12"})");
  EXPECT_EQ(renderIssue(issue),
            "# #12 Flaky (open)\n\n@ana \u00b7 2024-05-01 \u00b7 https://f/o/n/issues/12\n\n"
            "_(no body)_\n");
  issue.body = "line\n";
  EXPECT_TRUE(renderIssue(issue).ends_with("issues/12\n\nline\n\n"));
}

TEST(RenderPullRequestTest, ItJoinsHeadAndBaseWithAnArrowAndShowsNoDate) {
  const PullRequest pr = decodePullRequest(R"({"number": 5, "title": "Fix", "state": "closed",
      "body": "Done.", "user": {"login": "bot"}, "head": {"ref": "feat/x"},
      "base": {"ref": "main"}, "created_at": "2024-05-01T10:00:00Z", "html_url": "u"})");
  EXPECT_EQ(renderPullRequest(pr),
            "# #5 Fix (closed)\n\n@bot \u00b7 feat/x \u2192 main \u00b7 u\n\nDone.\n");
}

// Seconds are dropped, not rounded: 14:07:59 shows as 14:07. The second comment has a null user
// and an empty body, so its login is blank between "@" and "**" and its body leaves just an empty
// line.
TEST(RenderCommentsTest, ItListsCommentsWithMinuteAndOffsetOfTheServer) {
  const auto comments = decodeComments(R"([
      {"id": 1, "body": "first", "user": {"login": "a"}, "created_at": "2024-05-01T14:07:59+02:00"},
      {"id": 2, "body": "", "user": null, "created_at": "2024-12-31T23:59:00Z"}])");
  EXPECT_EQ(renderComments(comments),
            "\n---\n**@a** \u00b7 2024-05-01 14:07\n\nfirst\n"
            "\n---\n**@** \u00b7 2024-12-31 23:59\n\n\n");
}

// The 52-character title becomes 46 characters plus "...", while the 49-character one stays whole.
// The index 1234567 is one character wider than its column and "reopened-long" three wider, and
// each pushes the rest of its line right without being cut. The third title has five characters in
// seven bytes; its 46 blanks are 45 of padding up to 50 and one separator, so padding must count
// characters, not bytes.
TEST(RenderTableTest, ItCutsLongTitlesAndLetsLongValuesPushTheLineRight) {
  const std::string title52(52, 't');
  const std::string title49(49, 'u');
  const auto issues =
      decodeIssues(R"([
      {"number": 1, "title": ")" +
                   title52 + R"(", "state": "open", "user": {"login": "ana"}},
      {"number": 1234567, "title": ")" +
                   title49 + R"(", "state": "reopened-long", "user": {"login": "bo"}},
      {"number": 3, "title": "Gr\u00fc\u00dfe", "state": "open", "user": {"login": "c"}}])");
  const std::string rule(90, '-');
  EXPECT_EQ(renderIssueTable(issues),
            "INDEX  STATE      TITLE                                              AUTHOR\n" + rule +
                "\n1      open       " + std::string(46, 't') + "...  ana\n" +
                "1234567 reopened-long " + title49 + "  bo\n" +
                "3      open       Gr\u00fc\u00dfe" + std::string(46, ' ') + "c\n");
  EXPECT_EQ(renderIssueTable({}), "No issues found.\n");
}

TEST(RenderTableTest, PullRequestTitlesAreCutAt40BytesAndNeverInsideACharacter) {
  struct Case {
    std::string title;
    std::string shown;
  };
  const std::string umlauts(40, 'a');
  // The third title is 42 bytes long, over the limit of 39, so it is cut. Byte 36 would be the
  // first half of the two-byte character, so the cut falls back to 35 bytes before "..." is added.
  const Case cases[] = {
      {std::string(45, 'p'), std::string(36, 'p') + "..."},
      {std::string(39, 'p'), std::string(39, 'p')},
      // 35 ASCII bytes then a two-byte character across the 36-byte cut
      {std::string(35, 'p') + "\u00e9" + std::string(5, 'q'), std::string(35, 'p') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    PullRequest pr;
    pr.number = 9;
    pr.state = "open";
    pr.title = c.title;
    pr.htmlUrl = "u";
    const std::string table = renderPullRequestTable({pr});
    // Skips the header and the rule: the row starts right after the newline that comes before its
    // index 9.
    const std::string row = table.substr(table.find("\n9 ") + 1);
    // The title starts at offset 18: 6 for the index, 10 for the state and one separator after
    // each. Just the length of the expected text is compared, so what follows it is not checked.
    EXPECT_EQ(row.substr(18, c.shown.size()), c.shown);
  }
  EXPECT_EQ(renderPullRequestTable({}), "No pull requests found.\n");
}

TEST(RenderJsonTest, ItWritesRecordsInFieldOrderWithTwoBlankIndent) {
  const auto prs = decodePullRequests(R"([{"number": 5, "title": "a<b", "state": "open",
      "user": {"login": "bot"}, "head": {"ref": "feat/x"}, "base": {"ref": "main"},
      "created_at": "2024-05-01T12:00:00+02:00", "html_url": "u"}])");
  EXPECT_EQ(renderPullRequestsJson(prs),
            "[\n  {\n    \"number\": 5,\n    \"title\": \"a\\u003cb\",\n    \"state\": \"open\",\n"
            "    \"author\": \"bot\",\n    \"head\": \"feat/x\",\n    \"base\": \"main\",\n"
            "    \"created_at\": \"2024-05-01T12:00:00+02:00\",\n    \"url\": \"u\"\n  }\n]\n");
  const auto issues = decodeIssues(R"([{"number": 1, "title": "t", "state": "closed",
      "created_at": "2024-05-01T10:00:00Z"}, {"number": 2}])");
  EXPECT_EQ(renderIssuesJson(issues),
            "[\n  {\n    \"number\": 1,\n    \"title\": \"t\",\n    \"state\": \"closed\",\n"
            "    \"author\": \"\",\n    \"created_at\": \"2024-05-01T10:00:00Z\",\n"
            "    \"url\": \"\"\n  },\n  {\n    \"number\": 2,\n    \"title\": \"\",\n"
            "    \"state\": \"\",\n    \"author\": \"\",\n"
            "    \"created_at\": \"0001-01-01T00:00:00Z\",\n    \"url\": \"\"\n  }\n]\n");
  EXPECT_EQ(renderIssuesJson({}), "[]\n");
}

}  // namespace
}  // namespace vorna::forge
