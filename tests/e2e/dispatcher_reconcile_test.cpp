// The real dispatcher with --reconcile-interval: /claude comments the relay did not deliver
// are found on the stand-in forge and routed once; what the relay did deliver, with or without
// the forge's comment id, is not routed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "base/rfc3339.h"
#include "dispatcher_fixture.h"

namespace vorna::testing {
namespace {

class DispatcherReconcileTest : public DispatcherE2ETest {
 protected:
  DispatcherReconcileTest() { addIssues(6); }

  void startReconciling(const std::string& interval = "1s") {
    std::vector<std::string> args = {"--reconcile-interval", interval};
    for (const StandinSlot* slot : {&a_, &b_, &c_, &d_}) {
      args.push_back("--slot");
      args.push_back(slot->flag());
    }
    start(args);
  }

  // A comment made on the forge by ann and handed to the relay as its webhook would (with the
  // forge's comment id; the relay passes or strips it). Returns the comment's id.
  int64_t comment(int64_t issue, const std::string& text) {
    const int64_t id = forge_.addComment("o/r", issue, {0, "ann", text, ""});
    relay_.post(toJson(JsonRecord{{"event", "issue_comment"},
                                  {"repo", "o/r"},
                                  {"issue", issue},
                                  {"title", "Issue " + std::to_string(issue)},
                                  {"user", "ann"},
                                  {"comment", text},
                                  {"comment_id", id}}));
    return id;
  }

  JsonMap reconcileStatus() const {
    const JsonMap status = parseJson(call("GET", "/status.json").body);
    return status.contains("reconcile") ? status["reconcile"] : JsonMap();
  }
  int64_t recovered() const {
    const JsonMap r = reconcileStatus();
    return r.is_object() ? r["recovered"].get<int64_t>() : -1;
  }
  // Waits until `runs` more reconciliation runs have ended well.
  bool waitForRuns(int runs) {
    for (int i = 0; i < runs; ++i) {
      const std::string before = reconcileStatus().dump();
      if (!eventually([&] {
            const JsonMap r = reconcileStatus();
            return r.is_object() && r["last_run"].is_string() && r.dump() != before;
          })) {
        return false;
      }
    }
    return true;
  }
  double recoveredMetric() const {
    static const std::regex kLine(R"((^|\n)vorna_dispatcher_reconcile_recovered_total (\S+))");
    const std::string text = call("GET", "/metrics").body;
    std::smatch m;
    return std::regex_search(text, m, kLine) ? std::stod(m[2].str()) : -1;
  }
  // The dispatch events all slots received, and the acknowledgements on issues 1..6.
  size_t dispatches() const {
    size_t n = 0;
    for (const StandinSlot* slot : {&a_, &b_, &c_, &d_}) n += slot->events().size();
    return n;
  }
  size_t acknowledgements(int64_t issue) const {
    const std::vector<std::string> all = commentsOn(issue);
    return std::count_if(all.begin(), all.end(), [](const std::string& c) {
      return c.starts_with("dispatcher-bot: Picked up by ");
    });
  }
  size_t logCount(const std::string& part) const {
    const std::vector<std::string> lines = logs();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  StandinSlot a_{"a"};
  StandinSlot b_{"b"};
  StandinSlot c_{"c"};
  StandinSlot d_{"d"};
};

TEST_F(DispatcherReconcileTest, WhatARelayThatWasDownLostIsRoutedOnceAndCounted) {
  // An old request edited now: listed (its update time moved), but no new request.
  const std::string hourAgo = formatRfc3339Local(std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::now() - std::chrono::hours(1)));
  const int64_t old = forge_.addComment("o/r", 6, {0, "ann", "/claude old", hourAgo});
  startReconciling();
  ASSERT_TRUE(forge_.editComment("o/r", old, "/claude old, edited"));

  // Healthy: the relay delivers, reconciliation recovers nothing.
  comment(1, "/claude healthy");
  ASSERT_TRUE(eventually([&] { return dispatches() == 1; }));
  ASSERT_TRUE(waitForRuns(2)) << dispatcher_->err();
  EXPECT_EQ(recovered(), 0);
  EXPECT_EQ(recoveredMetric(), 0);

  // The relay is down while three requests are made; it drops them, as a real one does.
  relay_.pause();
  comment(2, "/claude two");
  comment(3, "/claude three");
  comment(4, "/claude four");
  ASSERT_TRUE(eventually([&] { return recovered() == 3; })) << dispatcher_->err();
  relay_.resume(standins::Relay::Held::kDrop);
  ASSERT_TRUE(waitForRuns(2)) << dispatcher_->err();

  EXPECT_EQ(dispatches(), 4u);
  for (int64_t issue = 1; issue <= 4; ++issue) EXPECT_EQ(acknowledgements(issue), 1u) << issue;
  EXPECT_EQ(commentsOn(6).size(), 1u);  // the edited old request: nothing posted
  EXPECT_EQ(recovered(), 3);
  EXPECT_EQ(recoveredMetric(), 3);
  EXPECT_EQ(logCount("dispatcher: reconcile: recovered comment id="), 3u);
  EXPECT_EQ(logCount("dispatcher: assigned issue="), 4u);

  // The audit trail names where each came from, keyed by its comment id.
  const RunResult history =
      runVorna(sandbox_, {"dispatcher", "history", "--state-file", stateFile(), "--json"});
  ASSERT_EQ(history.exitCode, 0) << history.err;
  std::vector<std::string> sources;
  for (const JsonMap& t : parseJson(history.out)) {
    sources.push_back(t.value("source", "") + " " + t.value("key", "").substr(0, 8) + " " +
                      t.value("decision", ""));
  }
  EXPECT_EQ(sources, (std::vector<std::string>{
                         "relay comment: assigned", "reconcile comment: assigned",
                         "reconcile comment: assigned", "reconcile comment: assigned"}));
}

TEST_F(DispatcherReconcileTest, DeliveredByTheRelayTooEachRequestIsRoutedOnce) {
  startReconciling();
  relay_.pause();
  comment(1, "/claude one");
  comment(2, "/claude two");
  comment(3, "/claude three");
  ASSERT_TRUE(eventually([&] { return recovered() == 3; })) << dispatcher_->err();
  // The relay comes back and delivers what it held, with the comments' ids.
  relay_.resume(standins::Relay::Held::kDeliver);
  ASSERT_TRUE(waitForRuns(2)) << dispatcher_->err();

  EXPECT_EQ(dispatches(), 3u);
  for (int64_t issue = 1; issue <= 3; ++issue) EXPECT_EQ(acknowledgements(issue), 1u) << issue;
  EXPECT_EQ(recovered(), 3);
}

TEST_F(DispatcherReconcileTest, WithoutCommentIdsDeliveriesArePairedWithTheForgesComments) {
  relay_.setCommentIds(false);
  startReconciling();
  // Delivered by the relay, without ids: reconciliation finds them on the forge and pairs them.
  comment(1, "/claude one");
  comment(2, "/claude one");  // the same words on another issue are another request
  ASSERT_TRUE(eventually([&] { return dispatches() == 2; }));
  ASSERT_TRUE(waitForRuns(2)) << dispatcher_->err();
  EXPECT_EQ(recovered(), 0);

  // Missed by the relay, recovered, and then delivered late: the late delivery is paired with
  // the recovered comment.
  relay_.pause();
  comment(3, "/claude three");
  ASSERT_TRUE(eventually([&] { return recovered() == 1; })) << dispatcher_->err();
  relay_.resume(standins::Relay::Held::kDeliver);
  ASSERT_TRUE(waitForLog("routed it already; not routed again")) << dispatcher_->err();
  ASSERT_TRUE(waitForRuns(2)) << dispatcher_->err();

  EXPECT_EQ(dispatches(), 3u);
  for (int64_t issue = 1; issue <= 3; ++issue) EXPECT_EQ(acknowledgements(issue), 1u) << issue;
  EXPECT_EQ(recovered(), 1);
}

TEST_F(DispatcherReconcileTest, TheCursorSurvivesARestartAndWhatCameMeanwhileIsRecovered) {
  startReconciling();
  ASSERT_TRUE(waitForRuns(1)) << dispatcher_->err();
  dispatcher_->signal(SIGTERM);
  ASSERT_TRUE(dispatcher_->waitExit());
  // While the dispatcher is down the webhook finds nobody.
  relay_.pause();
  comment(1, "/claude while it was down");

  // An hour's interval: without the saved cursor the first run would list from an hour and
  // five minutes back.
  const auto restarted = std::chrono::system_clock::now();
  startReconciling("1h");
  ASSERT_TRUE(eventually([&] { return recovered() == 1 && acknowledgements(1) == 1; }))
      << dispatcher_->err();
  EXPECT_EQ(dispatches(), 1u);
  std::vector<std::string> since;
  for (const auto& request : forge_.requests()) {
    if (request.path == "/api/v1/repos/o/r/issues/comments") {
      const size_t at = request.query.find("since=") + 6;
      since.push_back(request.query.substr(at, request.query.find('&', at) - at));
    }
  }
  ASSERT_FALSE(since.empty());
  std::string last = since.back();
  for (size_t i; (i = last.find("%3A")) != std::string::npos;) last.replace(i, 3, ":");
  const auto listedFrom = parseRfc3339(last).at;
  EXPECT_GT(listedFrom, restarted - std::chrono::minutes(6)) << last;
  EXPECT_LT(listedFrom, restarted - std::chrono::minutes(4)) << last;
}

}  // namespace
}  // namespace vorna::testing
