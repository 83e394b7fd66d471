#include "store/postgres.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/postgres_server.h"
#include "support/test_util.h"

namespace vorna::store {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;

class ConnectionTest : public vorna::testing::PostgresTest {};

TEST_F(ConnectionTest, ValuesTravelAsParametersWhateverTheyHold) {
  Connection db(server_->freshDatabase());
  db.exec("CREATE TABLE note (id integer PRIMARY KEY, body text)");
  const std::vector<Param> values = {std::string("it's"),
                                     std::string("'; DROP TABLE note; --"),
                                     std::string("back\\slash $1 \"quoted\""),
                                     std::string("Grüße ✓ <&>"),
                                     std::string(""),
                                     std::nullopt};
  for (std::size_t i = 0; i < values.size(); ++i) {
    db.exec("INSERT INTO note VALUES ($1::integer, $2)", {std::to_string(i), values[i]});
  }
  Rows rows = db.exec("SELECT body FROM note ORDER BY id");
  ASSERT_EQ(rows.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows.isNull(i, 0), !values[i].has_value());
    if (values[i]) {
      EXPECT_EQ(rows.text(i, 0), *values[i]);
    }
  }
}

TEST_F(ConnectionTest, ErrorsCarryTheServersWordsAndNoPassword) {
  Connection db(server_->target());
  EXPECT_EQ(errorOf([&] { db.exec("SELECT * FROM no_such_table"); }),
            "database: relation \"no_such_table\" does not exist");
  EXPECT_FALSE(db.broken());

  // Connection strings that fail in each of libpq's stages, each naming a password.
  struct Case {
    std::string target;
  };
  const Case cases[] = {
      {"postgresql://vorna:S3cretPw@/postgres?host=/nonexistent-dir"},
      {"host=/nonexistent-dir user=vorna password=S3cretPw"},
      {"password=S3cretPw dbname"},
      {"postgresql://vorna:S3cretPw@[::1/postgres"},
      {"postgresql://vorna:S3cretPw@/postgres?host=/nonexistent-dir&bogus=S3cretPw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string message = errorOf([&] { Connection failing(c.target); });
    EXPECT_EQ(message.rfind("connecting to the database: ", 0), 0u) << message;
    EXPECT_EQ(message.find("S3cretPw"), std::string::npos) << message;
  }
}

TEST_F(ConnectionTest, TransactionsCommitWholeOrNotAtAll) {
  Connection db(server_->freshDatabase());
  db.exec("CREATE TABLE item (name text PRIMARY KEY)");
  db.transaction([&] { db.exec("INSERT INTO item VALUES ('kept')"); });

  EXPECT_EQ(errorOf([&] {
              db.transaction([&] {
                db.exec("INSERT INTO item VALUES ('thrown')");
                throw Error("fn failed");
              });
            }),
            "fn failed");
  // A failure swallowed inside does not become a silent rollback at COMMIT.
  EXPECT_EQ(errorOf([&] {
              db.transaction([&] {
                db.exec("INSERT INTO item VALUES ('swallowed')");
                try {
                  db.exec("INSERT INTO item VALUES ('kept')");
                } catch (const Error&) {
                }
              });
            }),
            "database: the transaction was aborted by an earlier error");

  Rows rows = db.exec("SELECT name FROM item ORDER BY name");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.text(0, 0), "kept");
  // The connection is usable again, outside any transaction.
  db.transaction([&] { db.exec("INSERT INTO item VALUES ('after')"); });
}

TEST_F(ConnectionTest, AConnectionCutByTheServerFailsCleanlyAndReconnects) {
  Connection db(server_->target());
  Connection admin(server_->target());
  admin.exec("SELECT pg_terminate_backend($1::integer)", {std::to_string(db.backendPid())});
  try {
    db.exec("SELECT 1");
    FAIL() << "a terminated connection answered";
  } catch (const Error& e) {
    EXPECT_TRUE(isConnectionLost(e)) << e.what();
    EXPECT_FALSE(isUnanswered(e)) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("database: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(db.broken());
  db.reconnect();
  EXPECT_EQ(db.exec("SELECT 41 + 1").integer(0, 0), 42);
}

// A server that stops answering while its connections stay up (the kernel still acknowledges
// them, so neither keepalives nor tcp_user_timeout notice): a statement, and a connection
// opened meanwhile, give up at the deadline as a lost connection, and reconnecting works once
// the server runs again.
TEST_F(ConnectionTest, AServerThatStopsAnsweringIsGivenUpOnAtTheDeadline) {
  Connection db(server_->target(), 300ms);
  ASSERT_EQ(db.exec("SELECT 1").integer(0, 0), 1);
  {
    vorna::testing::FrozenServer frozen(*server_);
    // Without a deadline each of these waits as long as the server is stopped; the bound only
    // keeps a failure from hanging the run.
    const auto started = std::chrono::steady_clock::now();
    try {
      db.exec("SELECT 1");
      FAIL() << "a stopped server answered";
    } catch (const Error& e) {
      EXPECT_TRUE(isConnectionLost(e)) << e.what();
      EXPECT_TRUE(isUnanswered(e)) << e.what();
      EXPECT_STREQ(e.what(), "database: no answer within 300ms");
    }
    EXPECT_TRUE(db.broken());
    EXPECT_EQ(errorOf([&] { db.exec("SELECT 1"); }), "database: not connected");
    try {
      db.reconnect();
      FAIL() << "a stopped server took a connection";
    } catch (const Error& e) {
      EXPECT_TRUE(isConnectionLost(e)) << e.what();
      EXPECT_TRUE(isUnanswered(e)) << e.what();
      EXPECT_STREQ(e.what(), "connecting to the database: no answer within 300ms");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  db.reconnect();
  EXPECT_EQ(db.exec("SELECT 41 + 1").integer(0, 0), 42);
}

// The server gives up on a statement when the client does: a lock waited for past the
// deadline ends on the server too, so a closed connection leaves no backend waiting behind.
TEST_F(ConnectionTest, AStatementWaitingPastTheDeadlineEndsOnTheServerToo) {
  const std::string target = server_->freshDatabase();
  Connection holder(target);
  holder.exec("CREATE TABLE item (name text)");
  holder.exec("BEGIN");
  holder.exec("LOCK TABLE item");
  Connection waiter(target, 300ms);
  const std::string message = errorOf([&] { waiter.exec("SELECT * FROM item"); });
  EXPECT_NE(message.find("database: "), std::string::npos) << message;
  Connection observer(target);
  const auto waiting = [&] {
    return observer
        .exec(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
            " AND wait_event_type = 'Lock'")
        .integer(0, 0);
  };
  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (waiting() != 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(waiting(), 0);
  holder.exec("COMMIT");
}

}  // namespace
}  // namespace vorna::store
