// GET /metrics of both services after a scene, read with Prometheus's text parser.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "dispatcher_fixture.h"
#include "listener_fixture.h"
#include "net/dispatch_signature.h"
#include "prometheus_text.h"

namespace vorna::testing {
namespace {

std::string scrape(const std::string& baseUrl) {
  net::HttpRequest request;
  request.url = baseUrl + "/metrics";
  const net::HttpResponse r = net::HttpClient(std::chrono::seconds(10)).send(request);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  return r.body;
}

class DispatcherMetricsTest : public DispatcherE2ETest {};

// One slot that works and one whose listener is down; 22 requests fill the queue and overflow
// it; the working slot reports its work done and takes the oldest queued request.
TEST_F(DispatcherMetricsTest, CountsTheSceneOfAssignQueueRefuseFreeAndAFailingSlot) {
  addIssues(22);
  StandinSlot up("a-up");
  const std::string down = "z-down=http://127.0.0.1:" + std::to_string(freePort());
  start({"--slot", up.flag(), "--slot", down});
  const double started =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  postComment(1, "/claude first");  // a-up, tried first by name
  for (int issue = 2; issue <= 21; ++issue) postComment(issue, "/claude later");  // queued
  postComment(22, "/claude too many");                                            // refused
  ASSERT_EQ(call("POST", "/slot/free", R"({"slot":"a-up"})").status, 200);
  ASSERT_TRUE(waitForLog("dispatcher: queue drain: assigned issue=2 repo=o/r to slot=a-up"));
  ASSERT_TRUE(eventually([&] { return commentsOn(2).size() == 2; }));  // queued, picked up
  // The forge has the last comment before the dispatcher has counted its answer.
  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = scrape(selfURL());
    return text.find("\nvorna_upstream_requests_total{service=\"forge\",status=\"201\"} 23\n") !=
           std::string::npos;
  })) << text;
  const ScrapedMetrics m = parsePrometheusText(sandbox_, text);
  EXPECT_EQ(m.at(R"(vorna_dispatcher_triggers_total{outcome="assigned",source="forge"})"), 1);
  EXPECT_EQ(m.at(R"(vorna_dispatcher_triggers_total{outcome="queued",source="forge"})"), 20);
  EXPECT_EQ(m.at(R"(vorna_dispatcher_triggers_total{outcome="refused",source="forge"})"), 1);
  // Requests 2 to 22 each tried the slot that is down before queueing.
  EXPECT_EQ(m.at(R"(vorna_dispatcher_deliveries_failed_total{reason="unreachable",slot="z-down"})"),
            21);
  EXPECT_EQ(m.samples.count(
                R"(vorna_dispatcher_deliveries_failed_total{reason="unreachable",slot="a-up"})"),
            0u);
  EXPECT_EQ(m.at(R"(vorna_dispatcher_slots{state="busy"})"), 1);
  EXPECT_EQ(m.at(R"(vorna_dispatcher_slots{state="free"})"), 0);
  EXPECT_EQ(m.at(R"(vorna_dispatcher_slots{state="not_answering"})"), 1);
  EXPECT_EQ(m.at("vorna_dispatcher_queue_depth"), 19);
  EXPECT_EQ(m.at("vorna_dispatcher_queue_capacity"), 20);
  EXPECT_EQ(m.at("vorna_dispatcher_queue_wait_seconds_count"), 1);
  EXPECT_EQ(m.at(R"(vorna_dispatcher_queue_wait_seconds_bucket{le="+Inf"})"), 1);
  EXPECT_EQ(m.at("vorna_dispatcher_busy_seconds_count"), 1);
  EXPECT_GE(m.at("vorna_dispatcher_busy_seconds_sum"), 0);
  EXPECT_EQ(m.at("vorna_dispatcher_reconcile_recovered_total"), 0);
  EXPECT_EQ(m.at("vorna_dispatcher_leader"), 1);
  EXPECT_EQ(m.at("vorna_dispatcher_epoch"), 1);
  const double lastEvent = m.at("vorna_dispatcher_last_event_timestamp_seconds");
  EXPECT_GE(lastEvent, started - 1);
  EXPECT_LE(lastEvent, started + 120);
  // Slot calls: identity check and delivery of request 1 and of the drain answered 200; the
  // 21 calls of the slot that is down got no answer. The forge took 23 comments.
  EXPECT_EQ(m.at(R"(vorna_upstream_requests_total{service="slot",status="200"})"), 4);
  EXPECT_EQ(m.at(R"(vorna_upstream_requests_total{service="slot",status="error"})"), 21);
  EXPECT_EQ(m.at(R"(vorna_upstream_request_duration_seconds_count{service="slot"})"), 25);
  EXPECT_EQ(m.at(R"(vorna_upstream_requests_total{service="forge",status="201"})"), 23);
  EXPECT_EQ(m.at(R"(vorna_upstream_requests_total{service="relay",status="200"})"), 1);
  // Buckets are cumulative and end with the count.
  double previous = 0;
  for (const char* le : {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5",
                         "10", "30", "+Inf"}) {
    const double n = m.at(std::string(R"(vorna_upstream_request_duration_seconds_bucket{le=")") +
                          le + R"(",service="slot"})");
    EXPECT_GE(n, previous) << le;
    previous = n;
  }
  EXPECT_EQ(previous, 25);

  EXPECT_EQ(m.types.at("vorna_dispatcher_triggers"), "counter");
  EXPECT_EQ(m.types.at("vorna_dispatcher_queue_wait_seconds"), "histogram");
  EXPECT_EQ(m.types.at("vorna_dispatcher_slots"), "gauge");
  // No label carries an issue, a user or a repository.
  for (const auto& [key, value] : m.samples) {
    for (const char* unbounded : {"issue=", "user=", "repo="}) {
      EXPECT_EQ(key.find(unbounded), std::string::npos) << key;
    }
  }
  bool buildInfo = false;
  for (const auto& [key, value] : m.samples) {
    if (key.starts_with("vorna_build_info{") && key.find("build_type=") != std::string::npos) {
      buildInfo = value == 1;
    }
  }
  EXPECT_TRUE(buildInfo) << text;

  EXPECT_EQ(call("POST", "/metrics").status, 405);
}

class ListenerMetricsTest : public ListenerTest {};

// Events of every outcome: logged, filtered by kind, refused for want of a signature (a
// dispatch, and a body that is no JSON at all); the event pipe has no reader and the hook
// fails.
TEST_F(ListenerMetricsTest, CountsEventsPipeAndHookOutcomes) {
  const std::filesystem::path secret = sandbox_.writeFile("secret", "s3cret\n");
  ServiceProcess listener =
      start({"--all", "--events", "issue_comment,matrix_message", "--event-pipe",
             sandbox_.path("no-such-pipe").string(), "--on-dispatch", "exit 3",
             "--dispatch-secret-file", secret.string()});
  post(R"({"event":"issue_comment","repo":"o/r","issue":1})");
  post(R"({"event":"action_run","workflow":"ci.yml"})");
  EXPECT_EQ(send("POST", "/wakeup", R"({"event":"dispatch","intent":"x"})").status, 401);
  EXPECT_EQ(send("POST", "/wakeup", "not json").status, 401);
  // A chat message as the dispatcher hands it on, signed.
  const std::string chat = R"({"event":"matrix_message","comment":"hi"})";
  net::HttpRequest signedChat;
  signedChat.method = "POST";
  signedChat.url = "http://127.0.0.1:" + std::to_string(port_) + "/wakeup";
  signedChat.headers =
      net::signatureHeaders("s3cret", slot_, chat, std::chrono::system_clock::now());
  signedChat.headers.push_back({"Content-Type", "application/json"});
  signedChat.body = chat;
  ASSERT_EQ(net::HttpClient(std::chrono::seconds(10)).send(signedChat).status, 200);
  ASSERT_TRUE(listener.waitForOutput("on-dispatch script failed"));

  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  const ScrapedMetrics m = parsePrometheusText(sandbox_, scrape(base));
  EXPECT_EQ(m.at(R"(vorna_listener_events_total{kind="issue_comment",outcome="logged"})"), 1);
  EXPECT_EQ(m.at(R"(vorna_listener_events_total{kind="matrix_message",outcome="logged"})"), 1);
  EXPECT_EQ(m.at(R"(vorna_listener_events_total{kind="action_run",outcome="filtered"})"), 1);
  EXPECT_EQ(m.at(R"(vorna_listener_events_total{kind="dispatch",outcome="refused"})"), 1);
  EXPECT_EQ(m.at(R"(vorna_listener_events_total{kind="other",outcome="refused"})"), 1);
  EXPECT_EQ(m.at(R"(vorna_listener_pipe_writes_total{outcome="no_reader"})"), 2);
  EXPECT_EQ(m.at(R"(vorna_listener_hook_runs_total{outcome="started"})"), 1);
  ASSERT_TRUE(eventually([&] {
    return parsePrometheusText(sandbox_, scrape(base))
               .samples.count(R"(vorna_listener_hook_runs_total{outcome="failed"})") == 1;
  }));
  EXPECT_EQ(m.at("vorna_listener_pending_events"), 3);  // refused events are not kept
  EXPECT_EQ(m.at("vorna_listener_chat_errors_total"), 0);
  EXPECT_EQ(m.at(R"(vorna_upstream_requests_total{service="relay",status="200"})"), 1);
}

}  // namespace
}  // namespace vorna::testing
