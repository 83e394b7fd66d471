#include "store/dispatcher_store.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "store/dispatcher_tables.h"

namespace vorna::store {
namespace {

using dispatcher::DecisionRecord;
using dispatcher::TriggerQuery;
using dispatcher::TriggerRecord;

// What is kept: finished triggers for 30 days and at most the newest 10,000 triggers (those
// not finished whatever their number), the newest 1000 decisions; trimmed every so many writes.
constexpr const char* kTriggerDays = "30";
constexpr int kTriggersKept = 10000;
constexpr int kHistoryKept = 1000;
constexpr int kTrimEvery = 100;

std::string triggerJson(const TriggerRecord& r) {
  JsonRecord out = JsonRecord::object();
  out["key"] = r.key;
  out["source"] = dispatcher::triggerSourceName(r.source);
  out["received"] = formatRfc3339(r.received);
  out["event"] = JsonRecord::parse(encodeWakeupEvent(r.event));
  out["finished"] = r.finished;
  out["decided"] = formatRfc3339(r.decided);
  out["decision"] = r.decision;
  out["reason"] = r.reason;
  out["slot"] = r.slot;
  return toJson(out);
}

TriggerRecord triggerFrom(const std::string& json) {
  const JsonMap value = parseJson(json);
  TriggerRecord r;
  r.key = jsonStringField(value, "key");
  r.source = dispatcher::triggerSourceNamed(jsonStringField(value, "source"))
                 .value_or(dispatcher::TriggerSource::kRelay);
  r.received = dispatcher::timeMember(value, "received");
  if (auto it = value.find("event"); it != value.end()) r.event = decodeWakeupEvent(it->dump());
  const auto finished = value.find("finished");
  r.finished = finished != value.end() && finished->is_boolean() && finished->get<bool>();
  r.decided = dispatcher::timeMember(value, "decided");
  r.decision = jsonStringField(value, "decision");
  r.reason = jsonStringField(value, "reason");
  r.slot = jsonStringField(value, "slot");
  return r;
}

std::string decisionJson(const DecisionRecord& d) {
  return toJson(dispatcher::decisionRecordJson(d));
}

DecisionRecord decisionFrom(const std::string& json) {
  return dispatcher::decisionRecordFrom(parseJson(json));
}

std::string settingsJson(const dispatcher::RoutingSettings& settings) {
  JsonRecord out = JsonRecord::object();
  out["paused"] = settings.paused;
  out["pause_reason"] = settings.pauseReason;
  out["paused_at"] = formatRfc3339(settings.pausedAt);
  return toJson(out);
}

dispatcher::RoutingSettings settingsFrom(const std::string& json) {
  const JsonMap value = parseJson(json);
  dispatcher::RoutingSettings settings;
  const auto paused = value.find("paused");
  settings.paused = paused != value.end() && paused->is_boolean() && paused->get<bool>();
  settings.pauseReason = jsonStringField(value, "pause_reason");
  settings.pausedAt = dispatcher::timeMember(value, "paused_at");
  return settings;
}

Error refusal(const std::exception& cause) {
  return Error(std::string("not saved: ") + cause.what(),
               std::make_shared<Error>(std::string(dispatcher::kSaveRefused)));
}

class TermStore final : public dispatcher::Store {
 public:
  TermStore(std::shared_ptr<SharedConnection> db, Fence fence, dispatcher::DispatcherState loaded,
            std::function<void(const std::string&)> log, std::function<void()> deposed)
      : db_(std::move(db)),
        fence_(std::move(fence)),
        loaded_(std::move(loaded)),
        log_(std::move(log)),
        deposed_(std::move(deposed)) {}

  std::optional<dispatcher::DispatcherState> load() override {
    if (!loaded_ || (loaded_->slots.empty() && loaded_->queue.empty())) return std::nullopt;
    std::optional<dispatcher::DispatcherState> out = std::move(loaded_);
    loaded_.reset();
    return out;
  }

  bool recordTrigger(const TriggerRecord& taken) override {
    bool recorded = true;
    write("recording trigger " + taken.key, [&](Connection& db) {
      Rows rows = db.exec(
          "INSERT INTO vorna_trigger (repo, key, received_at, finished, record)"
          " VALUES ($1, $2, $3::timestamptz, false, $4::json)"
          " ON CONFLICT (repo, key) WHERE NOT released DO NOTHING RETURNING key",
          {fence_.repo, taken.key, formatRfc3339(taken.received), triggerJson(taken)});
      recorded = !rows.empty();
    });
    // In a transaction of its own: a trim that fails never takes a trigger with it.
    if (++triggerWrites_ % kTrimEvery == 0) {
      write("trimming the triggers", [&](Connection& db) {
        db.exec(
            "DELETE FROM vorna_trigger WHERE repo = $1 AND finished AND received_at <"
            " clock_timestamp() - $2::integer * interval '1 day'",
            {fence_.repo, kTriggerDays});
        // And no more than the newest kTriggersKept of them, whatever their age.
        db.exec(
            "DELETE FROM vorna_trigger WHERE repo = $1 AND finished AND id <= (SELECT id FROM"
            " vorna_trigger WHERE repo = $1 ORDER BY id DESC OFFSET $2::integer LIMIT 1)",
            {fence_.repo, std::to_string(kTriggersKept)});
      });
    }
    return recorded;
  }

  void finishTrigger(const TriggerRecord& outcome) override {
    write("finishing trigger " + outcome.key, [&](Connection& db) {
      Rows rows =
          db.exec("SELECT record FROM vorna_trigger WHERE repo = $1 AND key = $2 AND NOT released",
                  {fence_.repo, outcome.key});
      if (rows.empty()) return;
      TriggerRecord r = triggerFrom(rows.text(0, 0));
      r.finished = true;
      r.decided = outcome.decided;
      r.decision = outcome.decision;
      r.reason = outcome.reason;
      r.slot = outcome.slot;
      db.exec(
          "UPDATE vorna_trigger SET finished = true, record = $3::json"
          " WHERE repo = $1 AND key = $2 AND NOT released",
          {fence_.repo, outcome.key, triggerJson(r)});
    });
  }

  void releaseTrigger(const std::string& key) override {
    write("releasing trigger " + key, [&](Connection& db) {
      db.exec(
          "UPDATE vorna_trigger SET released = true"
          " WHERE repo = $1 AND key = $2 AND finished AND NOT released",
          {fence_.repo, key});
    });
  }

  std::optional<TriggerRecord> findTrigger(const std::string& key) override {
    std::optional<TriggerRecord> out;
    read("reading trigger " + key, [&](Connection& db) {
      Rows rows =
          db.exec("SELECT record FROM vorna_trigger WHERE repo = $1 AND key = $2 AND NOT released",
                  {fence_.repo, key});
      if (!rows.empty()) out = triggerFrom(rows.text(0, 0));
    });
    return out;
  }

  std::vector<TriggerRecord> triggers(const TriggerQuery& query) override {
    std::vector<TriggerRecord> out;
    read("reading triggers", [&](Connection& db) { out = storedTriggers(db, fence_.repo, query); });
    return out;
  }

  std::vector<TriggerRecord> unfinishedTriggers() override {
    std::vector<TriggerRecord> out;
    read("reading unfinished triggers", [&](Connection& db) {
      Rows rows = db.exec(
          "SELECT record FROM vorna_trigger WHERE repo = $1 AND NOT finished"
          " ORDER BY received_at, id",
          {fence_.repo});
      for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(triggerFrom(rows.text(i, 0)));
    });
    return out;
  }

  std::optional<Timestamp> reconcileCursor(const std::string& repo) override {
    std::optional<Timestamp> out;
    read("reading the reconcile cursor", [&](Connection& db) {
      Rows rows =
          db.exec("SELECT at FROM vorna_reconcile_cursor WHERE repo = $1 AND forge_repo = $2",
                  {fence_.repo, repo});
      if (!rows.empty()) out = parseRfc3339(rows.text(0, 0));
    });
    return out;
  }

  void setReconcileCursor(const std::string& repo, const Timestamp& at) override {
    write("moving the reconcile cursor", [&](Connection& db) {
      db.exec(
          "INSERT INTO vorna_reconcile_cursor (repo, forge_repo, at) VALUES ($1, $2, $3)"
          " ON CONFLICT (repo, forge_repo) DO UPDATE SET at = excluded.at",
          {fence_.repo, repo, formatRfc3339(at)});
    });
  }

  void recordDecision(const DecisionRecord& decision) override {
    write("recording a decision", [&](Connection& db) {
      db.exec("INSERT INTO vorna_history (repo, record) VALUES ($1, $2::json)",
              {fence_.repo, decisionJson(decision)});
    });
    if (++decisionWrites_ % kTrimEvery == 0) {
      write("trimming the decisions", [&](Connection& db) {
        db.exec(
            "DELETE FROM vorna_history WHERE repo = $1 AND id <= (SELECT id FROM vorna_history"
            " WHERE repo = $1 ORDER BY id DESC OFFSET $2::integer LIMIT 1)",
            {fence_.repo, std::to_string(kHistoryKept)});
      });
    }
  }

  std::vector<DecisionRecord> recentDecisions(std::size_t limit) override {
    return storedDecisions(*db_, fence_.repo, limit, log_);
  }

  void recordWaiting(const std::string& repo, int64_t issue,
                     const std::optional<Timestamp>& since) override {
    write("recording a waiting time", [&](Connection& db) {
      if (since) {
        db.exec(
            "INSERT INTO vorna_waiting (repo, work_repo, issue, since) VALUES ($1, $2, "
            "$3::bigint, $4) ON CONFLICT (repo, work_repo, issue) DO UPDATE SET since = "
            "excluded.since",
            {fence_.repo, repo, std::to_string(issue), formatRfc3339(*since)});
      } else {
        db.exec(
            "DELETE FROM vorna_waiting WHERE repo = $1 AND work_repo = $2 AND issue = $3::bigint",
            {fence_.repo, repo, std::to_string(issue)});
      }
    });
  }

  std::map<std::pair<std::string, int64_t>, Timestamp> waitingTimes() override {
    std::map<std::pair<std::string, int64_t>, Timestamp> out;
    read("reading waiting times", [&](Connection& db) {
      Rows rows = db.exec("SELECT work_repo, issue, since FROM vorna_waiting WHERE repo = $1",
                          {fence_.repo});
      for (std::size_t i = 0; i < rows.size(); ++i) {
        out[{rows.text(i, 0), rows.integer(i, 1)}] = parseRfc3339(rows.text(i, 2));
      }
    });
    return out;
  }

  std::optional<dispatcher::RoutingSettings> loadSettings() override {
    std::optional<dispatcher::RoutingSettings> out;
    read("reading the routing settings",
         [&](Connection& db) { out = storedSettings(db, fence_.repo); });
    return out;
  }

  bool saveSettings(const dispatcher::RoutingSettings& settings) override {
    return write("saving the routing settings", [&](Connection& db) {
      db.exec(
          "INSERT INTO vorna_settings (repo, settings) VALUES ($1, $2::json)"
          " ON CONFLICT (repo) DO UPDATE SET settings = excluded.settings",
          {fence_.repo, settingsJson(settings)});
    });
  }

  bool save(const dispatcher::DispatcherState& state) override {
    const auto attempt = [&] {
      db_->with([&](Connection& db) {
        fencedTransaction(db, fence_, [&] { saveDispatcherState(db, fence_.repo, state); });
      });
    };
    try {
      try {
        attempt();
      } catch (const std::exception& e) {
        // A server that did not answer in time is not waited for once more.
        if (!isConnectionLost(e) || isUnanswered(e)) throw;
        attempt();  // on a connection opened again
      }
      return true;
    } catch (const std::exception& e) {
      if (isDeposed(e)) {
        deposed_();
        throw refusal(e);
      }
      // Not written, and the next save may not be either: acting on it would leave the store
      // behind what a slot or a requester was told.
      if (isConnectionLost(e)) throw refusal(e);
      log_("dispatcher: save: " + std::string(e.what()));
      return false;
    }
  }

 private:
  // A fenced write beside the table; a failure is logged and nothing more (a deposed term's
  // also ends the term).
  bool write(const std::string& what, const std::function<void(Connection&)>& fn) {
    const auto attempt = [&] {
      db_->with([&](Connection& db) { fencedTransaction(db, fence_, [&] { fn(db); }); });
    };
    try {
      try {
        attempt();
      } catch (const std::exception& e) {
        if (!isConnectionLost(e) || isUnanswered(e)) throw;
        attempt();
      }
      return true;
    } catch (const std::exception& e) {
      if (isDeposed(e)) deposed_();
      log_("dispatcher: store: " + what + ": " + e.what());
      return false;
    }
  }
  void read(const std::string& what, const std::function<void(Connection&)>& fn) {
    try {
      db_->read(fn);
    } catch (const std::exception& e) {
      log_("dispatcher: store: " + what + ": " + e.what());
    }
  }

  const std::shared_ptr<SharedConnection> db_;
  const Fence fence_;
  std::optional<dispatcher::DispatcherState> loaded_;
  const std::function<void(const std::string&)> log_;
  const std::function<void()> deposed_;
  std::atomic<int> triggerWrites_{0};
  std::atomic<int> decisionWrites_{0};
};

}  // namespace

std::optional<dispatcher::RoutingSettings> storedSettings(Connection& db, const std::string& repo) {
  Rows rows = db.exec("SELECT settings FROM vorna_settings WHERE repo = $1", {repo});
  if (rows.empty()) return std::nullopt;
  return settingsFrom(rows.text(0, 0));
}

std::vector<DecisionRecord> storedDecisions(SharedConnection& shared, const std::string& repo,
                                            std::size_t limit,
                                            const std::function<void(const std::string&)>& log) {
  std::vector<DecisionRecord> out;
  try {
    shared.read([&](Connection& db) {
      Rows rows = db.exec(
          "SELECT record FROM (SELECT id, record FROM vorna_history WHERE repo = $1"
          " ORDER BY id DESC LIMIT $2::bigint) AS newest ORDER BY id",
          {repo, std::to_string(limit)});
      for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(decisionFrom(rows.text(i, 0)));
    });
  } catch (const std::exception& e) {
    log("dispatcher: store: reading decisions: " + std::string(e.what()));
  }
  return out;
}

std::vector<TriggerRecord> storedTriggers(Connection& db, const std::string& repo,
                                          const TriggerQuery& query) {
  // The time bounds select (a second either side: the column rounds); the rest is matched on
  // the records themselves.
  Rows rows = db.exec(
      "SELECT record FROM vorna_trigger WHERE repo = $1"
      " AND ($2::timestamptz IS NULL OR received_at >= $2::timestamptz - interval '1 second')"
      " AND ($3::timestamptz IS NULL OR received_at <= $3::timestamptz + interval '1 second')"
      " ORDER BY received_at, id",
      {repo, query.since ? Param(formatRfc3339(*query.since)) : std::nullopt,
       query.until ? Param(formatRfc3339(*query.until)) : std::nullopt});
  std::vector<TriggerRecord> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TriggerRecord r = triggerFrom(rows.text(i, 0));
    if (query.selects(r)) out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const TriggerRecord& a, const TriggerRecord& b) {
    return a.received.at < b.received.at;
  });
  if (query.limit != 0 && out.size() > query.limit) {
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(query.limit));
  }
  return out;
}

std::unique_ptr<dispatcher::Store> termStore(std::shared_ptr<SharedConnection> db, Fence fence,
                                             dispatcher::DispatcherState loaded,
                                             std::function<void(const std::string&)> log,
                                             std::function<void()> deposed) {
  return std::make_unique<TermStore>(std::move(db), std::move(fence), std::move(loaded),
                                     std::move(log), std::move(deposed));
}

}  // namespace vorna::store
