// --log-format json on both services: every line one JSON object, with the fields a log
// store queries.
#include <gtest/gtest.h>

#include "dispatcher_fixture.h"

namespace vorna::testing {
namespace {

// Every line of the text as a JSON object; fails the test for a line that is not one.
std::vector<JsonMap> jsonLines(const std::string& text) {
  std::vector<JsonMap> out;
  size_t start = 0;
  // An empty text gives an empty vector. A text that ends in a newline leaves start equal to its
  // size after the last line, so no empty entry follows; an empty line in the middle is parsed
  // like the others and fails as not JSON.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unended line: " << text.substr(start);
    // The expectation above does not stop the function, so the unended rest is still checked as a
    // line; start then passes the end of the text and the loop finishes.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    try {
      JsonMap value = parseJson(line);
      EXPECT_TRUE(value.is_object()) << line;
      // contains() comes first in the condition, so value[key] is looked up only for a key that is
      // there.
      for (const char* key : {"time", "component", "message"}) {
        EXPECT_TRUE(value.contains(key) && value[key].is_string()) << key << " in " << line;
      }
      // Reached even when an expectation above failed: only a line that throws is left out of the
      // result.
      out.push_back(std::move(value));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not JSON: " << line << " (" << e.what() << ")";
    }
  }
  return out;
}

// The first line whose message starts with `prefix`, or null.
const JsonMap* lineStarting(const std::vector<JsonMap>& lines, const std::string& prefix) {
  for (const JsonMap& line : lines) {
    // The pointer refers into the caller's vector, so it holds only while that vector is alive and
    // unchanged.
    if (line["message"].get<std::string>().starts_with(prefix)) return &line;
  }
  return nullptr;
}

class JsonLogTest : public DispatcherE2ETest {};

TEST_F(JsonLogTest, EveryLineOfBothServicesIsOneObject) {
  addIssues(3);
  const int port = freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  ServiceProcess listener =
      startVorna(sandbox_, {"agent", "wakeup", "--branch", "slot-1-work", "--repo", "o/r",
                            "--relay", relay_.url(), "--slot", "slot-1", "--port",
                            std::to_string(port), "--url", url + "/wakeup", "--log-file",
                            sandbox_.path("tmp/wakeup.log").string(), "--log-format", "json"});
  ASSERT_TRUE(listener.waitForOutput("wakeup listener ready on :")) << listener.err();
  std::vector<std::string> args = baseArgs();
  // The dispatcher gets the listener's base URL, while the listener itself was given the one with
  // /wakeup appended.
  args.insert(args.end(), {"--slot", "slot-1=" + url, "--log-format", "json"});
  dispatcher_.emplace(startVorna(sandbox_, args));
  // The pattern includes the key and its quotes, so this wait succeeds only once the line is
  // written as JSON, not as plain text.
  ASSERT_TRUE(dispatcher_->waitForOutput(R"("message":"listening on :)")) << dispatcher_->err();

  // The order matters: the first comment occupies slot-1, so the second has to queue until the
  // slot is freed below.
  postComment(1, "/claude first");   // assigned
  postComment(2, "/claude second");  // queued
  ASSERT_EQ(call("POST", "/slot/free", R"({"slot":"slot-1"})").status, 200);
  ASSERT_TRUE(waitForLog("queue drain: assigned issue=2 repo=o/r to slot=slot-1"));
  // Both services are stopped and waited for before their output is parsed, so that the shutdown
  // lines are in it and no line is read half written.
  dispatcher_->signal(SIGTERM);
  ASSERT_TRUE(dispatcher_->waitExit());
  listener.signal(SIGTERM);
  ASSERT_TRUE(listener.waitExit());

  const std::vector<JsonMap> lines = jsonLines(dispatcher_->err());
  // The blank after the number keeps "issue=1 " from matching a line about issue=10.
  const JsonMap* assigned = lineStarting(lines, "assigned issue=1 ");
  ASSERT_NE(assigned, nullptr) << dispatcher_->err();
  EXPECT_EQ((*assigned)["component"], "dispatcher");
  EXPECT_EQ((*assigned)["message"], "assigned issue=1 repo=o/r to slot=slot-1");
  EXPECT_EQ((*assigned)["slot"], "slot-1");
  EXPECT_EQ((*assigned)["repository"], "o/r");
  EXPECT_EQ((*assigned)["issue"], 1);
  EXPECT_EQ((*assigned)["outcome"], "assigned");
  const JsonMap* queued = lineStarting(lines, "queued issue=2 ");
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ((*queued)["outcome"], "queued");
  const JsonMap* freed = lineStarting(lines, "slot slot-1 marked free");
  ASSERT_NE(freed, nullptr);
  EXPECT_EQ((*freed)["slot"], "slot-1");
  EXPECT_EQ((*freed)["outcome"], "freed");
  EXPECT_NE(lineStarting(lines, "shutting down..."), nullptr);
  // RFC 3339 with the offset.
  EXPECT_TRUE(
      std::regex_match((*assigned)["time"].get<std::string>(),
                       std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")))
      << (*assigned)["time"];

  const std::vector<JsonMap> listenerLines = jsonLines(listener.err());
  // This also keeps the loop below from passing on an empty list.
  ASSERT_NE(lineStarting(listenerLines, "wakeup listener ready on :"), nullptr) << listener.err();
  for (const JsonMap& line : listenerLines) {
    EXPECT_EQ(line["component"], "listener") << line;
    EXPECT_EQ(line["slot"], "slot-1") << line;
  }
  EXPECT_NE(lineStarting(listenerLines, "deregistered"), nullptr);
  // The WAKEUP log is no log line: unchanged.
  EXPECT_EQ(sandbox_.readFile(sandbox_.path("tmp/wakeup.log")).rfind("WAKEUP {", 0), 0u);
}

// A format other than text or json ends the command with an error that quotes the value, instead
// of falling back to one of the two.
TEST_F(JsonLogTest, AnUnknownFormatIsRefused) {
  const RunResult r = runVorna(sandbox_, {"agent", "wakeup", "--all", "--log-format", "xml"});
  expectFrameFailure(r, "invalid --log-format \"xml\": expected text or json");
}

}  // namespace
}  // namespace vorna::testing
