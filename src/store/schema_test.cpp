/*
 * Runs migrate() against fresh databases from the fixture's server, once from several threads
 * racing on separate connections and once after a version row above the program's own has been
 * added. Both tests then read vorna_schema_version, which gains one row for each version applied,
 * so its contents show whether a migration ran once, twice or not at all.
 */
#include "store/schema.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "support/postgres_server.h"
#include "support/test_util.h"

namespace vorna::store {
namespace {

class SchemaTest : public vorna::testing::PostgresTest {};

TEST_F(SchemaTest, ProcessesMigratingAtOnceLeaveOneSchemaAtOneVersion) {
  constexpr int kMigrators = 4;
  // A few fresh databases: a missing lock shows as a duplicate-object error in most rounds.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string target = server_->freshDatabase();
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < kMigrators; ++i)
      connections.push_back(std::make_unique<Connection>(target));
    // The connections are already open here, so the latch releases the threads straight into
    // migrate(). Without it the first could finish before the last had started, and nothing would
    // contend for the lock.
    std::latch start(kMigrators);
    // migrate() returns 0 or more, so -1 marks a thread whose call threw.
    std::vector<int> found(kMigrators, -1);
    std::vector<std::string> errors(kMigrators);
    std::vector<std::thread> threads;
    for (int i = 0; i < kMigrators; ++i) {
      // i is captured by value because the loop goes on changing it; each thread writes only its
      // own elements, so the vectors need no mutex.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // An exception leaving a thread's function would terminate the whole test program, so its
        // text is kept for the checks after the join.
        try {
          found[i] = migrate(*connections[i]);
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    int fromEmpty = 0;
    for (int i = 0; i < kMigrators; ++i) {
      EXPECT_EQ(errors[i], "");
      if (found[i] == 0)
        ++fromEmpty;
      else
        EXPECT_EQ(found[i], latestSchemaVersion());
    }
    // Only the first holder of the lock reads version 0; the others read the table after its
    // commit.
    EXPECT_EQ(fromEmpty, 1);
    Rows versions = connections[0]->exec("SELECT version FROM vorna_schema_version ORDER BY 1");
    ASSERT_EQ(versions.size(), static_cast<std::size_t>(latestSchemaVersion()));
    for (std::size_t v = 0; v < versions.size(); ++v) {
      EXPECT_EQ(versions.integer(v, 0), static_cast<int64_t>(v + 1));
    }
    for (const char* table : {"vorna_leader", "vorna_slot", "vorna_queue", "vorna_trigger",
                              "vorna_history", "vorna_reconcile_cursor"}) {
      // to_regclass yields null for a missing table instead of raising an error.
      EXPECT_FALSE(connections[0]->exec("SELECT to_regclass($1)::text", {table}).isNull(0, 0))
          << table;
    }
  }
}

TEST_F(SchemaTest, ADatabaseNewerThanTheProgramIsLeftAlone) {
  Connection db(server_->freshDatabase());
  ASSERT_EQ(migrate(db), 0);
  EXPECT_EQ(migrate(db), latestSchemaVersion());
  const std::string newer = std::to_string(latestSchemaVersion() + 1);
  db.exec("INSERT INTO vorna_schema_version (version) VALUES ($1::integer)", {newer});
  EXPECT_EQ(testing::errorOf([&] { migrate(db); }),
            "migrating the database schema: the database's schema is version " + newer +
                ", newer than this program's " + std::to_string(latestSchemaVersion()) +
                "; run a newer vorna");
  // The count is the applied versions plus the row inserted above, so the refused run recorded
  // nothing.
  EXPECT_EQ(db.exec("SELECT count(*) FROM vorna_schema_version").integer(0, 0),
            latestSchemaVersion() + 1);
}

}  // namespace
}  // namespace vorna::store
