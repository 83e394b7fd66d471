#include "store/postgres.h"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "base/duration.h"
#include "store/libpq.h"

namespace vorna::store {
namespace {

// Defaults that a connection string may override (libpq keeps the last value of a keyword, and
// the string is expanded in the place of "dbname"): a bounded connect, and a dead peer noticed
// within seconds instead of the kernel's two hours, so a leader cut off from the database stops
// acting as one.
constexpr const char* kDefaultKeywords[] = {
    "connect_timeout",     "application_name", "keepalives",      "keepalives_idle",
    "keepalives_interval", "keepalives_count", "tcp_user_timeout"};
constexpr const char* kDefaultValues[] = {"10", "vorna", "1", "10", "5", "3", "15000"};

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Multi-line server messages read as one line in a log.
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// libpq quotes the offending piece of a malformed connection string, which may be part of a
// password: what it quoted is left out.
std::string withoutQuoted(const std::string& text) {
  std::string out;
  bool inside = false;
  for (char c : text) {
    if (c == '"') {
      if (!inside) out += "\"...\"";
      inside = !inside;
      continue;
    }
    if (!inside) out += c;
  }
  return out;
}

std::string masked(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// The password a connection string names, if any; throws for a string libpq cannot read.
std::string passwordOf(const std::string& target) {
  const LibPq& pq = libpq();
  char* error = nullptr;
  PQconninfoOption* options = pq.conninfoParse(target.c_str(), &error);
  if (options == nullptr) {
    std::string why = error ? trimmed(error) : "out of memory";
    if (error) pq.freemem(error);
    throw Error("connecting to the database: invalid connection string: " + withoutQuoted(why));
  }
  std::string password;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val != nullptr) password = o->val;
  }
  pq.conninfoFree(options);
  return password;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { libpq().clear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

}  // namespace

const Param& Rows::at(std::size_t row, std::size_t column) const {
  if (row >= values_.size() || column >= columns_.size()) {
    throw Error("database: no value at row " + std::to_string(row) + ", column " +
                std::to_string(column));
  }
  return values_[row][column];
}

bool Rows::isNull(std::size_t row, std::size_t column) const { return !at(row, column); }

const std::string& Rows::text(std::size_t row, std::size_t column) const {
  static const std::string kEmpty;
  const Param& value = at(row, column);
  return value ? *value : kEmpty;
}

int64_t Rows::integer(std::size_t row, std::size_t column) const {
  const Param& value = at(row, column);
  if (!value) return 0;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), out);
  if (ec != std::errc() || end != value->data() + value->size()) {
    throw Error("database: column " + columns_[column] + " is not an integer");
  }
  return out;
}

bool Rows::boolean(std::size_t row, std::size_t column) const { return text(row, column) == "t"; }

bool isConnectionLost(const std::exception& e) {
  const auto* error = dynamic_cast<const Error*>(&e);
  return error != nullptr && error->wraps(kConnectionLost);
}

bool isUnanswered(const std::exception& e) {
  const auto* error = dynamic_cast<const Error*>(&e);
  return error != nullptr && error->wraps(kUnanswered);
}

Connection::Connection(const std::string& target, std::chrono::milliseconds answerWithin)
    : answerWithin_(answerWithin), target_(target) {
  password_ = passwordOf(target_);
  reconnect();
}

Connection::~Connection() {
  if (conn_ != nullptr) libpq().finish(conn_);
}

Error Connection::failure(std::string_view step, const std::string& detail) const {
  std::string text = masked(trimmed(detail), password_);
  if (conn_ != nullptr) {
    if (const char* used = libpq().pass(conn_); used != nullptr) text = masked(text, used);
  }
  std::string message = std::string(step) + ": " + text;
  if (broken()) return Error(message, std::make_shared<Error>(std::string(kConnectionLost)));
  return Error(message);
}

void Connection::reconnect() {
  const LibPq& pq = libpq();
  if (conn_ != nullptr) {
    pq.finish(conn_);
    conn_ = nullptr;
  }
  constexpr std::size_t kDefaults = std::size(kDefaultKeywords);
  const char* keywords[kDefaults + 3];
  const char* values[kDefaults + 3];
  for (std::size_t i = 0; i < kDefaults; ++i) {
    keywords[i] = kDefaultKeywords[i];
    values[i] = kDefaultValues[i];
  }
  // The server gives up on a statement when this side does (a lock waited for, say), so that a
  // backend left behind by a closed connection does not wait on.
  const std::string serverTimeout = "-c statement_timeout=" + std::to_string(answerWithin_.count());
  keywords[kDefaults] = "options";
  values[kDefaults] = serverTimeout.c_str();
  keywords[kDefaults + 1] = "dbname";
  values[kDefaults + 1] = target_.c_str();
  keywords[kDefaults + 2] = nullptr;
  values[kDefaults + 2] = nullptr;
  conn_ = pq.connectStartParams(keywords, values, 1);
  if (conn_ == nullptr) throw Error("connecting to the database: out of memory");
  const auto deadline = std::chrono::steady_clock::now() + answerWithin_;
  // libpq's own connect_timeout is not applied to a connection made step by step; the deadline
  // bounds all of it (a server that accepts the connection and then says nothing, too).
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  while (pq.status(conn_) != CONNECTION_BAD && polled != PGRES_POLLING_OK &&
         polled != PGRES_POLLING_FAILED) {
    if (!await(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
      throw noAnswer("connecting to the database");
    }
    polled = pq.connectPoll(conn_);
  }
  if (pq.status(conn_) != CONNECTION_OK || pq.setnonblocking(conn_, 1) != 0) {
    Error error = failure("connecting to the database", pq.errorMessage(conn_));
    pq.finish(conn_);
    conn_ = nullptr;
    throw error;
  }
  // Notices ("relation ... already exists, skipping") are the server talking to itself; libpq
  // would print them on standard error.
  pq.setNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

bool Connection::broken() const {
  return conn_ == nullptr || libpq().status(conn_) != CONNECTION_OK;
}

bool Connection::await(short events, std::chrono::steady_clock::time_point deadline) const {
  pollfd entry{libpq().socket(conn_), events, 0};
  // No socket: the connection failed, which the next libpq call reports.
  if (entry.fd < 0) return true;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past it, one look without waiting: a process that was itself paused (stopped, swapped
    // out) finds the answer that came meanwhile.
    if (left.count() <= 0) return ::poll(&entry, 1, 0) > 0;
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // reported by the next libpq call
  }
}

Error Connection::noAnswer(std::string_view step) {
  // Closed without a cancel request, which would wait on the same silent server; the backend
  // ends its transaction when it runs again and finds the connection gone.
  libpq().finish(conn_);
  conn_ = nullptr;
  return Error(std::string(step) + ": no answer within " + formatDuration(answerWithin_),
               std::make_shared<Error>(std::string(kUnanswered),
                                       std::make_shared<Error>(std::string(kConnectionLost))));
}

int Connection::backendPid() const { return conn_ ? libpq().backendPid(conn_) : 0; }

Rows Connection::exec(std::string_view sql, const std::vector<Param>& params) {
  const LibPq& pq = libpq();
  if (conn_ == nullptr) {
    throw Error("database: not connected", std::make_shared<Error>(std::string(kConnectionLost)));
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
  const std::string statement(sql);
  const auto deadline = std::chrono::steady_clock::now() + answerWithin_;
  if (pq.sendQueryParams(conn_, statement.c_str(), static_cast<int>(values.size()), nullptr,
                         values.data(), nullptr, nullptr, 0) == 0) {
    throw failure("database", pq.errorMessage(conn_));
  }
  // The connection does not block: what the socket did not take yet is sent as it drains,
  // reading meanwhile so that a server answering early is not kept waiting.
  for (int pending = pq.flush(conn_); pending != 0; pending = pq.flush(conn_)) {
    if (pending < 0) throw failure("database", pq.errorMessage(conn_));
    if (!await(POLLIN | POLLOUT, deadline)) throw noAnswer("database");
    if (pq.consumeInput(conn_) == 0) throw failure("database", pq.errorMessage(conn_));
  }
  // As PQexec would: the first error, else the last result.
  Result result;
  bool failed = false;
  for (;;) {
    while (pq.isBusy(conn_) != 0) {
      if (!await(POLLIN, deadline)) throw noAnswer("database");
      if (pq.consumeInput(conn_) == 0) throw failure("database", pq.errorMessage(conn_));
    }
    Result next(pq.getResult(conn_));
    if (!next) break;
    if (failed) continue;
    const ExecStatusType status = pq.resultStatus(next.get());
    failed = status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
    result = std::move(next);
  }
  if (!result) throw failure("database", pq.errorMessage(conn_));
  if (failed) {
    const char* primary = pq.resultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
    throw failure("database", primary != nullptr ? primary : pq.resultErrorMessage(result.get()));
  }
  const int columns = pq.nfields(result.get());
  const int rows = pq.ntuples(result.get());
  std::vector<std::string> names;
  names.reserve(columns);
  for (int c = 0; c < columns; ++c) names.push_back(pq.fname(result.get(), c));
  std::vector<std::vector<Param>> out(rows);
  for (int r = 0; r < rows; ++r) {
    out[r].reserve(columns);
    for (int c = 0; c < columns; ++c) {
      if (pq.getisnull(result.get(), r, c)) {
        out[r].emplace_back();
      } else {
        out[r].emplace_back(pq.getvalue(result.get(), r, c));
      }
    }
  }
  return Rows(std::move(names), std::move(out));
}

void Connection::transaction(const std::function<void()>& fn) {
  exec("BEGIN");
  try {
    fn();
    // A failed statement whose error fn swallowed would turn COMMIT into a silent rollback.
    if (libpq().transactionStatus(conn_) == PQTRANS_INERROR) {
      throw Error("database: the transaction was aborted by an earlier error");
    }
    exec("COMMIT");
  } catch (...) {
    if (!broken() && libpq().transactionStatus(conn_) != PQTRANS_IDLE) {
      try {
        exec("ROLLBACK");
      } catch (const Error&) {
        // The first failure is the one worth reporting.
      }
    }
    throw;
  }
}

}  // namespace vorna::store
