#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "standins/service_listener.h"
#include "standins/standin.h"

namespace vorna::standins {

// A stand-in code-search service over the files a test loads. GET "/api/repos" lists the
// repositories a page at a time (?page, ?perPage: default 30, at most 100) with
// X-Total-Count; POST "/api/search" takes {"query", "matches", "contextLines"} ("matches"
// required: 400 without it) and looks for the query as a literal text, ignoring case, line
// by line. Each match becomes a chunk with `contextLines` lines around it (chunks that touch
// are merged, keeping one match range per match); chunks are returned, file after file, until
// `matches` matches in all; other members (such as a file limit) are ignored. The search is
// exhaustive when nothing was left out. Both need the header X-Sourcebot-Api-Key with the service's
// key (401 otherwise); the search needs Content-Type application/json (415 otherwise).
class CodeSearch {
 public:
  struct Repo {
    int64_t id = 0;
    std::string name;
    std::string webUrl;
  };

  struct File {
    std::string repository;
    std::string fileName;
    std::string language;  // may be empty
    std::string webUrl;    // may be empty
    std::string content;
  };

  explicit CodeSearch(ListenOptions listen = {}, std::string apiKey = "sourcebot-key");
  ~CodeSearch();
  CodeSearch(const CodeSearch&) = delete;
  CodeSearch& operator=(const CodeSearch&) = delete;

  std::string url() const;   // "http://127.0.0.1:<port>" (https with TLS)
  std::string host() const;  // "127.0.0.1:<port>"

  void addRepo(Repo repo);
  void addFile(File file);
  // The duration the statistics report, in nanoseconds.
  void setDuration(int64_t nanoseconds);
  // The next request is answered with this status and body.
  void failNext(int status, std::string body);

  std::vector<net::ServerRequest> requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  ServiceListener listener_;
};

}  // namespace vorna::standins
