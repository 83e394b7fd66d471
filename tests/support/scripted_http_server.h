#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorna::testing {

// A plain-socket HTTP peer on 127.0.0.1 (any free port) for faults a real server would not
// commit. It reads each request (head, then Content-Length bytes of body) and answers with the
// next scripted reply, in arrival order across all connections; with the script used up it
// closes the connection. Records request heads and counts connections. Thread-safe.
class ScriptedHttpServer {
 public:
  struct Reply {
    std::string bytes;      // sent as they are ("" sends nothing)
    bool close = false;     // close the connection after sending
    bool skipBody = false;  // answer right after the head, before reading any body
  };

  explicit ScriptedHttpServer(std::vector<Reply> script);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  int port() const { return port_; }
  // Request heads (request line and header lines) in arrival order.
  std::vector<std::string> requests() const;
  int connections() const;

 private:
  void acceptLoop();
  void serve(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<Reply> script_;
  size_t next_ = 0;
  std::vector<std::string> requests_;
  std::vector<int> open_;  // connections still served, shut down on destruction
  std::vector<std::thread> servers_;
};

}  // namespace vorna::testing
