#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/http_header.h"
#include "standins/standin.h"

namespace vorna::net {
class HttpServer;
}

namespace vorna::standins {

// A stand-in agent slot as the dispatcher sees one: "/healthz" names the slot
// ({"slot":<name>,"status":"ok"}), "/wakeup" takes every POSTed event with 200 and records
// its body, and GET "/events" answers the recorded bodies as a JSON array, oldest first.
class Slot {
 public:
  struct Options {
    int port = 0;              // on 127.0.0.1; 0: any free port
    std::string reportedName;  // the name /healthz reports, when not the slot's own
    // How long /healthz and /wakeup take to answer (widens the windows of a crash test).
    std::chrono::milliseconds answerAfter{0};
  };

  explicit Slot(std::string name);
  Slot(std::string name, Options options);
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  const std::string& name() const { return name_; }
  std::string url() const;                                         // "http://127.0.0.1:<port>"
  std::string flag() const { return name_ + "=" + url(); }         // a --slot value
  std::vector<std::string> events() const;                         // the /wakeup bodies, in order
  std::vector<std::vector<net::HttpHeader>> eventHeaders() const;  // and their headers
  std::vector<std::string> requests() const;  // "GET /healthz", ...: every request, in order
  void stop();                                // stops answering at all
  // From now on /wakeup answers `status` with `body` (plain text) and records nothing, as a
  // listener that refuses the dispatcher's signature does; 0 takes events again.
  void refuseWakeup(int status, std::string body = {});

  // Scripting the moment of a fault: requests to `path` ("/healthz" or "/wakeup") arriving
  // from now on are held, unanswered, until release(); waitUntilHeld() returns once one is
  // (false after the time passes).
  void hold(const std::string& path);
  bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void release();

  struct State;

 private:
  std::string name_;
  std::shared_ptr<State> state_;
  std::unique_ptr<net::HttpServer> server_;
  int port_ = 0;
};

// `vorna-standins slot --name NAME [--port N]`
int slotMain(const std::vector<std::string>& args);

}  // namespace vorna::standins
