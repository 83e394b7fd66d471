#include "store/schema.h"

#include <string>
#include <vector>

namespace vorna::store {
namespace {

// pg_advisory_xact_lock's key for migrations: "vorna" in ASCII.
constexpr const char* kMigrationLock = "508675911265";

// Version n of the schema is kMigrations[n - 1]. A released version is never edited: a change
// is a new version.
const std::vector<std::vector<std::string>> kMigrations = {
    {
        // One leader row per repository. The epoch comes from the sequence at each election, so
        // it only grows; the expiry is on the database's clock.
        "CREATE SEQUENCE vorna_leader_epoch AS bigint",
        "CREATE TABLE vorna_leader ("
        " repo text PRIMARY KEY,"
        " holder text NOT NULL,"
        " url text NOT NULL DEFAULT '',"
        " epoch bigint NOT NULL,"
        " elected_at timestamptz NOT NULL,"
        " expires_at timestamptz NOT NULL)",
        // The slot table. assigned_at is RFC 3339 text: it keeps the offset and nanoseconds the
        // program holds, which timestamptz would round and drop.
        "CREATE TABLE vorna_slot ("
        " repo text NOT NULL,"
        " name text NOT NULL,"
        " status text NOT NULL CHECK (status IN ('free', 'busy')),"
        " assigned_issue bigint NOT NULL DEFAULT 0,"
        " assigned_repo text NOT NULL DEFAULT '',"
        " assigned_at text NOT NULL DEFAULT '0001-01-01T00:00:00Z',"
        " opened_pr bigint NOT NULL DEFAULT 0,"
        " delivery_pending boolean NOT NULL DEFAULT false,"
        " PRIMARY KEY (repo, name))",
        // One waiting request per row, as the state file writes it ({"evt": ..., "intent": ...}).
        // json, not text columns: a request's text may hold any character a JSON string can,
        // NUL included, which a text column refuses.
        "CREATE TABLE vorna_queue ("
        " repo text NOT NULL,"
        " position integer NOT NULL,"
        " work json NOT NULL,"
        " PRIMARY KEY (repo, position))",
        // One row per trigger key (a comment id): what became of it, so a second delivery of the
        // same trigger changes nothing.
        "CREATE TABLE vorna_trigger ("
        " repo text NOT NULL,"
        " key text NOT NULL,"
        " source text NOT NULL,"
        " received_at timestamptz NOT NULL DEFAULT now(),"
        " issue bigint NOT NULL DEFAULT 0,"
        " requester text NOT NULL DEFAULT '',"
        " outcome text NOT NULL DEFAULT '',"
        " PRIMARY KEY (repo, key))",
        // The audit trail, one line per decision; trimmed by age by its writer.
        "CREATE TABLE vorna_history ("
        " id bigserial PRIMARY KEY,"
        " repo text NOT NULL,"
        " at timestamptz NOT NULL DEFAULT now(),"
        " source text NOT NULL,"
        " key text NOT NULL DEFAULT '',"
        " issue bigint NOT NULL DEFAULT 0,"
        " requester text NOT NULL DEFAULT '',"
        " decision text NOT NULL,"
        " reason text NOT NULL DEFAULT '',"
        " slot text NOT NULL DEFAULT '')",
        "CREATE INDEX vorna_history_repo_at ON vorna_history (repo, at)",
        // How far reconciliation with the forge has read.
        "CREATE TABLE vorna_reconcile_cursor ("
        " repo text PRIMARY KEY,"
        " since timestamptz NOT NULL,"
        " updated_at timestamptz NOT NULL DEFAULT now())",
    },
    {
        // Each dispatcher process of a repository, with its heartbeat (the database's clock):
        // the status page lists those seen lately. url: where the others reach it (forwarding
        // to the leader); self_url: the address slots and the relay were given.
        "CREATE TABLE vorna_replica ("
        " repo text NOT NULL,"
        " holder text NOT NULL,"
        " url text NOT NULL DEFAULT '',"
        " self_url text NOT NULL DEFAULT '',"
        " started_at timestamptz NOT NULL,"
        " seen_at timestamptz NOT NULL,"
        " PRIMARY KEY (repo, holder))",
        // The first drafts of the triggers, the history and the reconcile cursor held no data
        // yet: replaced by the program's own records. Each table is per repository of the
        // leader row (`repo`); times the program keeps exactly are RFC 3339 text inside the
        // records, the timestamptz columns only order and select.
        "DROP TABLE vorna_trigger",
        // A released trigger stays on record but no longer holds its key.
        "CREATE TABLE vorna_trigger ("
        " id bigserial PRIMARY KEY,"
        " repo text NOT NULL,"
        " key text NOT NULL,"
        " received_at timestamptz NOT NULL,"
        " finished boolean NOT NULL DEFAULT false,"
        " released boolean NOT NULL DEFAULT false,"
        " record json NOT NULL)",
        "CREATE UNIQUE INDEX vorna_trigger_key ON vorna_trigger (repo, key) WHERE NOT released",
        "CREATE INDEX vorna_trigger_received ON vorna_trigger (repo, received_at)",
        "DROP TABLE vorna_history",
        "CREATE TABLE vorna_history ("
        " id bigserial PRIMARY KEY,"
        " repo text NOT NULL,"
        " record json NOT NULL)",
        "CREATE INDEX vorna_history_repo_id ON vorna_history (repo, id)",
        "CREATE TABLE vorna_waiting ("
        " repo text NOT NULL,"
        " work_repo text NOT NULL,"
        " issue bigint NOT NULL,"
        " since text NOT NULL,"
        " PRIMARY KEY (repo, work_repo, issue))",
        "DROP TABLE vorna_reconcile_cursor",
        "CREATE TABLE vorna_reconcile_cursor ("
        " repo text NOT NULL,"
        " forge_repo text NOT NULL,"
        " at text NOT NULL,"
        " PRIMARY KEY (repo, forge_repo))",
        // What the operator switched (routing paused), kept across a change of leader.
        "CREATE TABLE vorna_settings ("
        " repo text PRIMARY KEY,"
        " settings json NOT NULL)",
    },
};

}  // namespace

int latestSchemaVersion() { return static_cast<int>(kMigrations.size()); }

int migrate(Connection& db) {
  int found = 0;
  try {
    db.transaction([&] {
      // Held to the end of the transaction, also when a process dies holding it.
      db.exec("SELECT pg_advisory_xact_lock($1::bigint)", {kMigrationLock});
      db.exec(
          "CREATE TABLE IF NOT EXISTS vorna_schema_version ("
          " version integer PRIMARY KEY,"
          " applied_at timestamptz NOT NULL DEFAULT now())");
      found = static_cast<int>(
          db.exec("SELECT coalesce(max(version), 0) FROM vorna_schema_version").integer(0, 0));
      if (found > latestSchemaVersion()) {
        throw Error("the database's schema is version " + std::to_string(found) +
                    ", newer than this program's " + std::to_string(latestSchemaVersion()) +
                    "; run a newer vorna");
      }
      for (int version = found + 1; version <= latestSchemaVersion(); ++version) {
        for (const std::string& statement : kMigrations[version - 1]) db.exec(statement);
        db.exec("INSERT INTO vorna_schema_version (version) VALUES ($1::integer)",
                {std::to_string(version)});
      }
    });
  } catch (const std::exception& e) {
    throw wrap("migrating the database schema", e);
  }
  return found;
}

}  // namespace vorna::store
