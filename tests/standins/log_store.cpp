/*
 * Keeps log lines in memory and answers LogQL range queries over HTTP, with failures a test can
 * queue. Lines are grouped by label set and held in time order; a GET's query text is parsed into
 * matchers that pick streams and filters that pick lines, and the hits go out as JSON. The HTTP
 * handler and the test's own calls share one State under one mutex. A query is recorded before its
 * answer is decided, so refused and failed ones can be waited for and inspected too.
 */
#include "standins/log_store.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"
#include "standins/json_reply.h"

namespace vorna::standins {
namespace {

using net::ServerRequest;
using net::ServerResponse;

// One label matcher or line filter: the operator and its operand (a regular expression
// for =~, !~ and |~).
struct Term {
  std::string name;  // the label; empty for a line filter
  std::string op;
  std::string value;
  // Set only for operators ending in '~' and null for the others. Shared because an RE2 cannot be
  // copied, while a Term can.
  std::shared_ptr<RE2> regex;

  // An empty name changes what an operator means: != compares a whole label value, but as a line
  // filter it asks that the text not occur. Likewise label patterns must match the full value and
  // line patterns any part: app=~"api" refuses "api-1", while |~ "api" accepts it. The last line
  // handles !~, the one operator left.
  bool matches(const std::string& text) const {
    if (op == "=") return text == value;
    if (op == "!=" && name.empty()) return text.find(value) == std::string::npos;
    if (op == "!=") return text != value;
    if (op == "|=") return text.find(value) != std::string::npos;
    if (op == "=~") return RE2::FullMatch(text, *regex);
    if (op == "|~") return RE2::PartialMatch(text, *regex);
    return name.empty() ? !RE2::PartialMatch(text, *regex) : !RE2::FullMatch(text, *regex);
  }
};

// Every term has to hold: matchers are tested against a stream's labels, filters against each
// line's text.
struct LogQuery {
  std::vector<Term> matchers;
  std::vector<Term> filters;
};

// Reads LogQL: {name op "value", ...} followed by line filters.
class QueryReader {
 public:
  explicit QueryReader(std::string_view text) : text_(text) {}

  // At least one matcher is required, so "{}" fails for want of a label name, as does a comma
  // before the closing brace. After the brace only line filters are accepted up to the end of the
  // text; a stage such as "| json" is a parse error.
  LogQuery read() {
    LogQuery query;
    expect("{");
    while (true) {
      skipSpace();
      const std::string name = identifier();
      // The longer operators come first because the first prefix that fits wins: with "=" in
      // front, =~"x" would be read as "=" and then fail at the '~'.
      const std::string op = oneOf({"=~", "!~", "!=", "="});
      query.matchers.push_back(term(name, op, quoted()));
      skipSpace();
      if (eat("}")) break;
      expect(",");
    }
    while (true) {
      skipSpace();
      if (at_ == text_.size()) break;
      const std::string op = oneOf({"|~", "|=", "!~", "!="});
      skipSpace();
      query.filters.push_back(term("", op, quoted()));
    }
    return query;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw Error("parse error at position " + std::to_string(at_ + 1) + ": " + what);
  }

  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }

  // Moves past the token only when it is there, so a failed attempt leaves the position for the
  // next one.
  bool eat(std::string_view token) {
    if (text_.substr(at_, token.size()) != token) return false;
    at_ += token.size();
    return true;
  }

  void expect(std::string_view token) {
    skipSpace();
    if (!eat(token)) fail("expected " + std::string(token));
  }

  std::string oneOf(std::initializer_list<std::string_view> ops) {
    skipSpace();
    for (std::string_view op : ops) {
      if (eat(op)) return std::string(op);
    }
    fail("expected an operator");
  }

  std::string identifier() {
    const size_t start = at_;
    while (at_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[at_])) != 0 || text_[at_] == '_')) {
      ++at_;
    }
    if (at_ == start) fail("expected a label name");
    return std::string(text_.substr(start, at_ - start));
  }

  uint32_t hex(size_t digits) {
    if (at_ + digits > text_.size()) fail("short escape");
    uint32_t value = 0;
    // from_chars stops quietly at the first character that is not a hex digit, so the end is
    // checked as well: "4g" parses as 4 but ends one short and is refused.
    const auto [end, ec] =
        std::from_chars(text_.data() + at_, text_.data() + at_ + digits, value, 16);
    if (ec != std::errc() || end != text_.data() + at_ + digits) fail("bad escape");
    at_ += digits;
    return value;
  }

  std::string quoted() {
    skipSpace();
    if (!eat("\"")) fail("expected a string");
    std::string out;
    while (true) {
      if (at_ >= text_.size()) fail("unterminated string");
      const char c = text_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) fail("unterminated string");
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        case 'x':
          out += static_cast<char>(hex(2));
          break;
        case 'u':
          appendUtf8(out, hex(4));
          break;
        case 'U':
          appendUtf8(out, hex(8));
          break;
        default:
          fail(std::string("unknown escape \\") + e);
      }
    }
  }

  Term term(std::string name, std::string op, std::string value) {
    Term t{std::move(name), std::move(op), std::move(value), nullptr};
    // Compiling here reports a bad pattern as a parse error before any line is looked at. RE2's
    // own logging is off since the exception carries the message.
    if (t.op.ends_with('~')) {
      RE2::Options options;
      options.set_log_errors(false);
      t.regex = std::make_shared<RE2>(t.value, options);
      if (!t.regex->ok()) fail("invalid regular expression: " + t.regex->error());
    }
    return t;
  }

  std::string_view text_;
  size_t at_ = 0;
};

// Takes the whole text or throws: "12x" and "1.5" leave characters unread, and a value beyond 64
// bits sets ec.
int64_t integer(const std::string& text, const char* name) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw Error(std::string("invalid ") + name + ": " + text);
  }
  return value;
}

struct Stream {
  LogStore::Labels labels;
  std::vector<std::pair<int64_t, std::string>> lines;  // kept in time order
};

struct Failure {
  int status;
  std::string body;
};

}  // namespace

int64_t unixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The mutex guards all the other members. queryRange locks it itself; add and result expect the
// caller to hold it.
struct LogStore::State {
  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<Stream> streams;
  std::vector<Query> queries;
  std::deque<Failure> failures;
  std::optional<std::string> tenant;  // multi-tenancy on: the tenant owning every stream

  void add(const Labels& labels, int64_t ts, const std::string& line) {
    auto it = std::find_if(streams.begin(), streams.end(),
                           [&](const Stream& s) { return s.labels == labels; });
    if (it == streams.end()) it = streams.insert(streams.end(), Stream{labels, {}});
    // upper_bound places a line after those with the same timestamp, so equal times keep the order
    // they were added in.
    auto at = std::upper_bound(it->lines.begin(), it->lines.end(), ts,
                               [](int64_t t, const auto& entry) { return t < entry.first; });
    it->lines.insert(at, {ts, line});
  }

  static bool selected(const LogQuery& query, const Labels& labels) {
    return std::all_of(query.matchers.begin(), query.matchers.end(), [&](const Term& m) {
      // A missing label counts as an empty value, so env!="prod" also selects streams that have no
      // env label.
      const auto it = labels.find(m.name);
      return m.matches(it == labels.end() ? "" : it->second);
    });
  }

  // The reply's result: at most `limit` lines of the window, the oldest first.
  JsonRecord result(const LogQuery& query, const Query& q) const {
    struct Hit {
      int64_t ts;
      size_t stream;
      size_t line;
    };
    std::vector<Hit> hits;
    for (size_t s = 0; s < streams.size(); ++s) {
      if (!selected(query, streams[s].labels)) continue;
      for (size_t l = 0; l < streams[s].lines.size(); ++l) {
        const int64_t ts = streams[s].lines[l].first;
        const std::string& text = streams[s].lines[l].second;
        // The window includes start and excludes end: 10 to 20 takes timestamps 10 through 19.
        if (ts < q.start || ts >= q.end) continue;
        if (!std::all_of(query.filters.begin(), query.filters.end(),
                         [&](const Term& f) { return f.matches(text); })) {
          continue;
        }
        hits.push_back({ts, s, l});
      }
    }
    // Sorting by time across all streams comes before the cut, so the limit keeps the oldest lines
    // overall. With A at 1 and 4, B at 2 and a limit of 2, A's 1 and B's 2 remain.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Hit& a, const Hit& b) { return a.ts < b.ts; });
    if (hits.size() > static_cast<size_t>(std::max(q.limit, 0))) hits.resize(std::max(q.limit, 0));
    // Brings each stream's hits together for the loop below; a stable sort keeps them in time
    // order within the stream.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Hit& a, const Hit& b) { return a.stream < b.stream; });
    JsonRecord list = JsonRecord::array();
    for (size_t i = 0; i < hits.size();) {
      const size_t s = hits[i].stream;
      JsonRecord values = JsonRecord::array();
      for (; i < hits.size() && hits[i].stream == s; ++i) {
        const auto& [ts, text] = streams[s].lines[hits[i].line];
        // Timestamps go out as strings, since nanoseconds since the epoch exceed what a
        // double-based JSON reader holds exactly.
        values.push_back({std::to_string(ts), text});
      }
      list.push_back({{"stream", streams[s].labels}, {"values", std::move(values)}});
    }
    return list;
  }

  ServerResponse queryRange(const ServerRequest& request) {
    if (request.method != "GET") return ServerResponse::text(405, "method not allowed\n");
    Query q;
    q.rawQuery = request.rawQuery;
    q.query = request.queryParam("query");
    q.direction = request.queryParam("direction");
    q.tenant = request.header("X-Scope-OrgID");
    std::unique_lock lock(mu);
    try {
      q.start = integer(request.queryParam("start"), "start");
      q.end = integer(request.queryParam("end"), "end");
      const std::string limit = request.queryParam("limit");
      q.limit = limit.empty() ? 100 : static_cast<int>(integer(limit, "limit"));
    } catch (const Error& e) {
      // Recorded even so, with the fields read up to the bad number; the later ones keep their
      // defaults.
      queries.push_back(q);
      changed.notify_all();
      return ServerResponse::text(400, std::string(e.what()) + "\n");
    }
    queries.push_back(q);
    changed.notify_all();
    // A queued failure comes before the tenant, direction and syntax checks, but a request with a
    // malformed number does not use one up.
    if (!failures.empty()) {
      Failure failure = failures.front();
      failures.pop_front();
      return ServerResponse::text(failure.status, failure.body);
    }
    if (tenant && q.tenant.empty()) return ServerResponse::text(401, "no org id\n");
    if (q.direction != "forward") {
      return ServerResponse::text(400, "this store answers direction=forward only\n");
    }
    LogQuery query;
    try {
      query = QueryReader(q.query).read();
    } catch (const Error& e) {
      return ServerResponse::text(400, std::string(e.what()) + "\n");
    }
    // Another tenant's query succeeds with an empty result instead of an error.
    return jsonReply(
        200,
        JsonRecord{
            {"status", "success"},
            {"data",
             {{"resultType", "streams"},
              {"result", tenant && q.tenant != *tenant ? JsonRecord::array() : result(query, q)},
              {"stats", JsonRecord::object()}}}});
  }
};

namespace {

// The handler's copy of the pointer keeps the State alive for as long as the route exists.
net::Router routes(const std::shared_ptr<LogStore::State>& state) {
  net::Router router;
  router.handle("/loki/api/v1/query_range",
                [state](const ServerRequest& r) { return state->queryRange(r); });
  return router;
}

}  // namespace

LogStore::LogStore(ListenOptions listen)
    : state_(std::make_shared<State>()), listener_(routes(state_), std::move(listen)) {}

LogStore::~LogStore() = default;

std::string LogStore::url() const { return listener_.url(); }

void LogStore::add(const Labels& labels, int64_t tsNano, const std::string& line) {
  std::lock_guard lock(state_->mu);
  state_->add(labels, tsNano, line);
}

void LogStore::addNow(const Labels& labels, const std::string& line) {
  std::lock_guard lock(state_->mu);
  state_->add(labels, unixNanosNow(), line);
}

// Applies to lines already stored as well, since the tenant belongs to the whole store.
void LogStore::requireTenant(std::string tenant) {
  std::lock_guard lock(state_->mu);
  state_->tenant = std::move(tenant);
}

// Each entry answers one query, behind those already queued: a count of 2 fails two queries, then
// normal answers resume.
void LogStore::failNext(int status, std::string body, int count) {
  std::lock_guard lock(state_->mu);
  for (int i = 0; i < count; ++i) state_->failures.push_back({status, body});
}

std::vector<LogStore::Query> LogStore::queries() const {
  std::lock_guard lock(state_->mu);
  return state_->queries;
}

// Counts all queries since the store was created, so it returns at once if enough have arrived,
// and false on timeout. Waiting releases the mutex, which queryRange needs to record anything. The
// last query's reply is built by then but may not have been sent.
bool LogStore::waitForQueries(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->queries.size() >= count; });
}

}  // namespace vorna::standins
