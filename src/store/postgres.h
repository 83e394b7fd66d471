#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct pg_conn;

namespace vorna::store {

// A query parameter in text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;

// The rows a query returned, copied out of libpq's result, in text form.
class Rows {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::vector<Param>> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  bool isNull(std::size_t row, std::size_t column) const;
  // The value as text; "" for NULL.
  const std::string& text(std::size_t row, std::size_t column) const;
  // The value as a 64-bit integer; 0 for NULL. Throws vorna::Error for anything else.
  int64_t integer(std::size_t row, std::size_t column) const;
  // PostgreSQL's "t"; false for NULL.
  bool boolean(std::size_t row, std::size_t column) const;

 private:
  const Param& at(std::size_t row, std::size_t column) const;
  std::vector<std::string> columns_;
  std::vector<std::vector<Param>> values_;
};

// The leaf message of an error raised because the connection broke (server gone, backend
// terminated, network cut): the caller may reconnect() and retry. Test with isConnectionLost.
inline constexpr std::string_view kConnectionLost = "the connection to the database was lost";
bool isConnectionLost(const std::exception& e);
// Wrapped, with kConnectionLost, by the error of a call that met the deadline: trying again at
// once would only wait as long once more. Test with isUnanswered.
inline constexpr std::string_view kUnanswered = "the database did not answer in time";
bool isUnanswered(const std::exception& e);

// How long a connection waits for the server by default, for connecting and for each
// statement: a server that stops answering while its machine still acknowledges the traffic
// (stopped, swapped out, wedged) is noticed neither by keepalives nor by tcp_user_timeout.
inline constexpr std::chrono::milliseconds kDefaultAnswerWithin{5000};

// One connection to PostgreSQL, used by one thread at a time.
//
// The target is a libpq connection string or URL ("host=db dbname=vorna", "postgresql://
// vorna@db/vorna"); the password comes from where libpq looks for it (the string itself,
// PGPASSWORD, ~/.pgpass or PGPASSFILE), so it never has to be on a command line. No error text
// holds the connection string or the password. Every statement is sent with its values as
// separate parameters; nothing from outside is ever spliced into SQL text.
class Connection {
 public:
  // Connects; throws vorna::Error ("connecting to the database: ..."). Connecting, and each
  // statement, waits at most `answerWithin` for the server; beyond it the connection is closed
  // and the error ("database: no answer within 5s") wraps kConnectionLost.
  explicit Connection(const std::string& target,
                      std::chrono::milliseconds answerWithin = kDefaultAnswerWithin);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with $1, $2, ... bound to params. Throws vorna::Error with the
  // server's message ("database: ...") and, when the connection broke, kConnectionLost as cause.
  Rows exec(std::string_view sql, const std::vector<Param>& params = {});

  // Runs fn between BEGIN and COMMIT; anything fn throws rolls back and is rethrown.
  void transaction(const std::function<void()>& fn);

  // True after a failure that left the connection unusable.
  bool broken() const;
  // Opens the connection again with the same settings; throws vorna::Error.
  void reconnect();
  // The server process serving this connection (for pg_terminate_backend in tests).
  int backendPid() const;

 private:
  Error failure(std::string_view step, const std::string& detail) const;
  // Waits until the socket is ready for `events` or the deadline passed (false).
  bool await(short events, std::chrono::steady_clock::time_point deadline) const;
  // Closes the connection of a server that did not answer in time; the error to throw.
  Error noAnswer(std::string_view step);
  pg_conn* conn_ = nullptr;
  std::chrono::milliseconds answerWithin_;
  std::string target_;
  std::string password_;  // only to keep it out of error texts
};

}  // namespace vorna::store
