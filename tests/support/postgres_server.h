#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vorna::testing {

// A throw-away PostgreSQL server from Debian's binaries (/usr/lib/postgresql/15/bin, or
// VORNA_POSTGRES_BIN), in a fresh folder under /tmp (short enough for a socket path, and open
// to the server's account whatever TMPDIR says): trust authentication, reached through a
// Unix socket in that folder (and on a loopback port when asked). Run as the `postgres` user
// when the tests run as root, which the server insists on. Stopped by its pid and removed
// when the object goes; it also ends by itself when the process that started it dies.
class PostgresServer {
 public:
  struct Options {
    bool tcp = false;      // also listen on 127.0.0.1 at a free port
    bool durable = false;  // keep fsync and synchronous commits (benchmarks); tests need neither
  };

  // Starts the server; throws std::runtime_error with the server's own words when it fails.
  explicit PostgresServer(Options options);
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // The server of this test process, started on first use (a start costs about half a
  // second); nullptr when this machine cannot run one, with unavailable() saying why.
  static PostgresServer* shared();
  static std::string unavailable();

  // A libpq connection string for the given database, as the superuser "postgres".
  std::string target(const std::string& database = "postgres") const;
  // The same over TCP (Options::tcp only).
  std::string tcpTarget(const std::string& database = "postgres") const;
  // A new empty database with a unique name; returns its connection string.
  std::string freshDatabase();

  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  void start(const Options& options);
  void stop();
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 5432;
  bool tcp_ = false;
  int databases_ = 0;
};

// The server wedged while the object lives: its postmaster and the processes it started (the
// backends among them) are stopped with SIGSTOP, and continued with SIGCONT when it goes. The
// kernel still accepts and acknowledges connections; nothing answers.
class FrozenServer {
 public:
  explicit FrozenServer(const PostgresServer& server);
  ~FrozenServer();
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;

 private:
  std::vector<pid_t> stopped_;
};

// Base of tests that need a server: skips them with one line when the binaries are missing.
class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = PostgresServer::shared();
    if (server_ == nullptr) GTEST_SKIP() << PostgresServer::unavailable();
  }
  PostgresServer* server_ = nullptr;
};

}  // namespace vorna::testing
