#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "net/http_header.h"
#include "net/http_server.h"
#include "standins/standin.h"

namespace vorna::standins {

// A stand-in Forgejo server: the part of the REST API (version 1, under "/api/v1/") the
// program uses, served from memory. Requests authenticate with "Authorization: token <t>" for
// a token added with addUser; repositories, issues, pull requests and comments are set up by
// the test (or by the process's options) and changed by the requests. Issues and pull
// requests of a repository share one number sequence, as on the real forge. Every request is
// recorded. Operations are kept in a table, so more of the API can be added with handle().
class Forge {
 public:
  using Options = ListenOptions;

  // One request as received.
  struct Request {
    std::string method;
    std::string path;   // as sent, without the query
    std::string query;  // the raw text after "?", "" when none
    std::vector<net::HttpHeader> headers;
    std::string body;

    bool hasHeader(std::string_view name) const;
    std::string header(std::string_view name) const;  // case-insensitive; "" when absent
  };

  struct Comment {
    int64_t id = 0;
    std::string author;
    std::string body;
    std::string createdAt;       // RFC 3339, as the forge sends it
    std::string updatedAt = {};  // the same; "" is createdAt (an edit sets it to the clock's time)
  };

  // An issue, or a pull request when isPull is set.
  struct Issue {
    int64_t number = 0;
    std::string title;
    std::string body;
    std::string state = "open";
    std::string author;
    std::string createdAt;
    bool isPull = false;
    std::string head;  // pull requests: branch names
    std::string base = "main";
    bool merged = false;
    std::string mergeStyle;  // the style it was merged with
    std::vector<Comment> comments;
  };

  struct Repo {
    std::map<int64_t, Issue> issues;  // by number
    int64_t lastNumber = 0;
  };

  // Everything the forge holds; operations see it under the forge's lock.
  struct Store {
    std::map<std::string, std::string> users;  // token -> login
    std::map<std::string, Repo> repos;         // "owner/name" -> repository
    int64_t lastCommentId = 0;
    std::string baseUrl;  // for html_url values
    std::function<std::string()> now;

    Repo* repo(const std::string& fullName);
    Issue& addIssue(const std::string& fullName, Issue issue);
    Comment& addComment(const std::string& fullName, Issue& issue, Comment comment);
    // The comment with this id in the repository, and its issue; nullptr when none.
    std::pair<Issue*, Comment*> findComment(const std::string& fullName, int64_t id);
    std::string htmlUrl(const std::string& fullName, const Issue& issue) const;
  };

  // One call of an operation: the request, the values of the pattern's placeholders, the
  // login of the token's owner and the store.
  struct Call {
    const net::ServerRequest& request;
    std::map<std::string, std::string> params;
    std::string user;
    Store& store;

    // The request body as a JSON object; throws vorna::Error when it is not one.
    JsonMap jsonBody() const;
    std::string query(std::string_view name) const;
  };
  using Operation = std::function<net::ServerResponse(Call&)>;

  Forge();  // plain HTTP on any free port
  explicit Forge(Options options);
  ~Forge();
  Forge(const Forge&) = delete;
  Forge& operator=(const Forge&) = delete;

  std::string url() const;   // "https://127.0.0.1:<port>" (or http)
  std::string host() const;  // "127.0.0.1:<port>", what --host and VORNA_FORGE_HOST take
  int port() const { return port_; }

  void addUser(const std::string& token, const std::string& login);
  void addRepo(const std::string& fullName);
  // Adds an issue (or pull request) to an existing repository; returns its number. An empty
  // createdAt takes the clock's time.
  int64_t addIssue(const std::string& fullName, Issue issue);
  int64_t addComment(const std::string& fullName, int64_t number, Comment comment);
  // Edits a comment as its author would: new body, updated_at the clock's time. False when
  // the repository has no comment with that id.
  bool editComment(const std::string& fullName, int64_t id, const std::string& body);
  // The time given to what requests create; RFC 3339 text. Default: the local time.
  void setClock(std::function<std::string()> now);

  std::optional<Issue> issue(const std::string& fullName, int64_t number) const;
  std::vector<Request> requests() const;

  // How a request to an operation must authenticate: with the token of a known user, or as
  // the operation itself checks (Call::user is then empty).
  enum class Auth { kToken, kOwn };

  // Adds an operation. `pattern` is a path below "/api/v1/" whose segments are literal or a
  // placeholder "{name}" matching one segment; "{repo}" matches two (owner/name). An operation
  // added later is tried before those added earlier, so a test can also replace a built-in
  // one (to make it fail, for example).
  void handle(std::string method, std::string pattern, Operation operation,
              Auth auth = Auth::kToken);

  // Reply helpers: a JSON body, and Forgejo's error form {"message": ...}.
  static net::ServerResponse json(int status, const JsonRecord& value);
  static net::ServerResponse error(int status, std::string_view message);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<net::HttpServer> server_;
  int port_ = 0;
  bool tls_ = false;
};

// `vorna-standins forge (--cert FILE --key FILE | --plain) [--port N] [--user TOKEN=LOGIN]...
// [--repo OWNER/NAME]...`
int forgeMain(const std::vector<std::string>& args);

}  // namespace vorna::standins
