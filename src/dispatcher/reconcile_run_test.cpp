// Reconciliation inside the dispatcher: what a run finds on the forge is routed as the relay
// would have delivered it, and a later delivery of it is not routed again.
#include <gtest/gtest.h>

#include "dispatcher/dispatcher_test_fixture.h"
#include "dispatcher/permission_check.h"

namespace vorna::dispatcher::testing {
namespace {

const std::string kListing = kForge + "/api/v1/repos/o/r/issues/comments";

class ReconcileRunTest : public DispatcherTest {
 protected:
  std::shared_ptr<Dispatcher> reconciling() {
    network->addSlot("http://a", "a");
    network->addSlot("http://b", "b");
    DispatcherConfig config = configFor({{"a", "http://a", "", ""}, {"b", "http://b", "", ""}});
    config.writeAccess = std::make_shared<WriteAccessCheck>(network, kForge, "dispatcher-token");
    config.reconcile = {std::chrono::seconds(60), network, kForge, "dispatcher-token"};
    network->reply("GET", kForge + "/api/v1/repos/o/r/collaborators/ann/permission", 200,
                   R"({"permission":"write"})");
    network->reply("GET", kForge + "/api/v1/repos/o/r/collaborators/bob/permission", 200,
                   R"({"permission":"read"})");
    network->reply("GET", kForge + "/api/v1/repos/o/r/issues/5", 200,
                   R"({"number":5,"title":"Flaky login"})");
    return make(std::move(config));
  }
  static std::string forgeComment(int64_t id, const std::string& user, const std::string& body) {
    return toJson(JsonRecord{{"id", id},
                             {"user", {{"login", user}}},
                             {"body", body},
                             {"created_at", "2024-05-01T07:59:00Z"},
                             {"updated_at", "2024-05-01T07:59:00Z"},
                             {"issue_url", kForge + "/o/r/issues/5"},
                             {"pull_request_url", ""}});
  }
  size_t getsOf(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : network->requests()) n += r.method == "GET" && r.url.starts_with(prefix);
    return n;
  }
};

TEST_F(ReconcileRunTest, WhatARunFindsIsRoutedUnderTheSameChecksAndCountedAndNotRoutedTwice) {
  auto d = reconciling();
  network->reply("GET", kListing, 200,
                 "[" + forgeComment(31, "ann", "/claude fix it") + "," +
                     forgeComment(32, "bob", "/claude me too") + "]");
  ASSERT_TRUE(d->reconcileOnce());

  // ann's request reached a slot with the issue's title, acknowledged as the relay's would be.
  ASSERT_EQ(network->bodiesTo("http://a/wakeup").size(), 1u);
  const JsonMap dispatch = parseJson(network->bodiesTo("http://a/wakeup")[0]);
  EXPECT_EQ(dispatch.value("intent", ""), "fix it");
  EXPECT_EQ(dispatch.value("title", ""), "Flaky login");
  EXPECT_EQ(dispatch.value("user", ""), "ann");
  // bob has no write access: refused as a relay delivery of his comment would be.
  EXPECT_TRUE(network->bodiesTo("http://b/wakeup").empty());
  const auto said = [&](const std::string& text) {
    int n = 0;
    for (const auto& r : network->requests()) {
      if (r.method == "POST" && r.url.starts_with(kForge) &&
          parseJson(r.body.value_or("{}")).value("body", "") == text) {
        ++n;
      }
    }
    return n;
  };
  EXPECT_EQ(said("Picked up by **a** — I'll get started on: fix it"), 1);
  EXPECT_EQ(said("This request was not accepted: **bob** has no write access to this repository."),
            1);
  // The authors are the forge's: no lookup of the issue's comments by their text.
  EXPECT_EQ(getsOf(kForge + "/api/v1/repos/o/r/issues/5/comments"), 0u);
  EXPECT_EQ(d->statusView().reconcile.recovered, 2);
  EXPECT_NE(
      call(*d, "GET", "/metrics").body.find("\nvorna_dispatcher_reconcile_recovered_total 2\n"),
      std::string::npos);

  // The relay brings ann's comment late, without an id: paired, not routed again; and the
  // next run finds nothing new.
  WakeupEvent late = comment(5, "/claude fix it");
  wakeup(*d, late);
  ASSERT_TRUE(d->reconcileOnce());
  EXPECT_EQ(network->bodiesTo("http://a/wakeup").size(), 1u);
  EXPECT_EQ(network->bodiesTo("http://b/wakeup").size(), 0u);
  EXPECT_EQ(d->statusView().reconcile.recovered, 2);
  const std::vector<std::string> lines = logs();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("not routed again") != std::string::npos;
                          }),
            1);
}

TEST_F(ReconcileRunTest, AFailedRunIsLoggedShownAndChangesNothing) {
  auto d = reconciling();
  network->reply("GET", kListing, 502, "bad gateway");
  EXPECT_FALSE(d->reconcileOnce());
  const std::vector<std::string> lines = logs();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "dispatcher: reconcile: run failed: listing comments of o/r (page 1): Forgejo returned "
            "HTTP 502: bad gateway (next try in 60s)");
  const ReconcileStatus status = d->statusView().reconcile;
  EXPECT_EQ(status.intervalSeconds, 60);
  EXPECT_EQ(status.recovered, 0);
  EXPECT_FALSE(status.lastRun);
  EXPECT_NE(status.lastError.find("HTTP 502"), std::string::npos);
  EXPECT_TRUE(network->bodiesTo("http://a/wakeup").empty());
}

}  // namespace
}  // namespace vorna::dispatcher::testing
