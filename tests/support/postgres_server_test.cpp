/*
 * Runs a separate server with TCP on, queries it over both routes, and checks that neither its
 * process nor its folder outlives the object.
 */
#include "support/postgres_server.h"

#include <signal.h>

#include <cerrno>
#include <filesystem>

#include "store/postgres.h"

namespace vorna::testing {
namespace {

class PostgresServerTest : public PostgresTest {};

TEST_F(PostgresServerTest, AServerOfItsOwnServesAndLeavesNothingBehind) {
  pid_t pid = -1;
  std::filesystem::path dir;
  {
    PostgresServer own(PostgresServer::Options{.tcp = true});
    pid = own.pid();
    dir = own.dir();
    store::Connection overTcp(own.tcpTarget());
    EXPECT_EQ(overTcp.exec("SELECT current_user").text(0, 0), "postgres");
    store::Connection overSocket(own.freshDatabase());
    EXPECT_EQ(overSocket.exec("SELECT current_database()").text(0, 0), "vorna_test_1");
  }
  // Signal 0 only probes. ESRCH also shows that the child was reaped, since a zombie would still
  // be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace vorna::testing
