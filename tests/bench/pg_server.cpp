// A throw-away PostgreSQL server for the benchmark and fault-campaign scripts:
// `vorna_pg_server [--durable]` prints "listening on <libpq connection string>" (loopback TCP,
// user postgres, trust authentication, database postgres) and serves until SIGTERM or SIGINT,
// then stops the server and removes its folder. Without --durable, fsync and synchronous
// commits are off.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "support/postgres_server.h"

int main(int argc, char** argv) {
  bool durable = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--durable") == 0) {
      durable = true;
    } else {
      std::fprintf(stderr, "usage: vorna_pg_server [--durable]\n");
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server starts, so that a signal sent once "listening on" is out is
  // waited for, never taken by its default action (which would leave the server's folder).
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  try {
    vorna::testing::PostgresServer server({.tcp = true, .durable = durable});
    std::printf("listening on %s\n", server.tcpTarget().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorna_pg_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
