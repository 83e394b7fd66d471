#include "cluster/logs_loki.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/url.h"
#include "net/http_call.h"
#include "net/http_url.h"

namespace vorna::cluster {
namespace {

struct Entry {
  int64_t tsNano = 0;
  std::string line;
};

int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A time stamp that is not a decimal integer sorts as time 0.
int64_t parseTimestamp(std::string_view text) {
  // from_chars takes a leading minus but no plus, so one plus is dropped first: "+5" reads as 5.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing characters: "12x" would otherwise read as 12. A number too
  // large for int64_t gives 0 as well.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Reads an answer as the parser hands over its values, keeping only the lines (a document of
// a large answer would cost several times its size). It reads as a document would be read: the
// last of a repeated member counts, and of several faults the one reported is the first in
// this order: the answer, "data", "result", any element of "result", then each stream in turn
// (its labels by name before its values, wherever they stand in the text).
class AnswerReader : public JsonMap::json_sax_t {
 public:
  // The entries, or throws vorna::Error with the first fault.
  std::vector<Entry> take() {
    for (const std::optional<std::string>* fault :
         {&topFault_, &dataFault_, &resultFault_, &elementFault_, &streamFault_}) {
      if (*fault) throw Error(**fault);
    }
    return std::move(entries_);
  }

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("boolean"); }
  bool number_integer(number_integer_t) override { return scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
  bool binary(binary_t&) override { return scalar("binary"); }
  bool string(string_t& text) override { return scalar("string", &text); }
  bool start_object(std::size_t) override {
    frames_.push_back({begin("object"), {}, 0});
    return true;
  }
  bool key(string_t& name) override {
    frames_.back().key = std::move(name);
    return true;
  }
  bool end_object() override { return end(); }
  bool start_array(std::size_t) override {
    frames_.push_back({begin("array"), {}, 0});
    return true;
  }
  bool end_array() override { return end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    throw e;
  }

 private:
  // What a container is to the reader.
  enum class Role { kAnswer, kData, kResult, kStream, kLabels, kValues, kPair, kOther };

  struct Frame {
    Role role;
    std::string key;   // in an object: the member being read
    size_t index = 0;  // in an array: the element being read
  };

  struct Label {
    const char* wrongType = nullptr;  // a value that is neither a string nor null
    std::string text;
  };

  // The stream being read.
  struct Stream {
    std::optional<std::string> labelsFault;  // "stream" is no object
    std::map<std::string, Label> labels;
    std::optional<std::string> valuesFault;  // "values" is no array, or one of its elements
    std::vector<Entry> entries;
    std::string timestamp, line;  // of the pair being read
  };

  static std::string wrongType(std::string_view field, const char* want, const char* got) {
    return "field " + quote(field) + ": expected " + want + ", got " + got;
  }

  void forgetData() {
    dataFault_.reset();
    forgetResult();
  }
  void forgetResult() {
    resultFault_.reset();
    elementFault_.reset();
    streamFault_.reset();
    entries_.clear();
  }

  // A value of type `type` starts (`text` for a string). Returns what it is to the reader when
  // it is an array or object.
  Role begin(const char* type, std::string* text = nullptr) {
    const bool isNull = std::string_view(type) == "null";
    if (frames_.empty()) {
      if (type == std::string_view("object")) return Role::kAnswer;
      topFault_ = std::string("expected a JSON object, got ") + type;
      return Role::kOther;
    }
    Frame& parent = frames_.back();
    const size_t index = parent.index++;
    switch (parent.role) {
      case Role::kAnswer:
        if (parent.key != "data") break;
        forgetData();
        if (type == std::string_view("object")) return Role::kData;
        if (!isNull) dataFault_ = wrongType("data", "an object", type);
        break;
      case Role::kData:
        if (parent.key != "result") break;
        forgetResult();
        if (type == std::string_view("array")) return Role::kResult;
        if (!isNull) resultFault_ = wrongType("result", "an array", type);
        break;
      case Role::kResult:
        if (type == std::string_view("object")) {
          stream_.emplace();
          return Role::kStream;
        }
        if (!isNull && !elementFault_) elementFault_ = wrongType("result", "objects", type);
        break;
      case Role::kStream:
        if (parent.key == "stream") {
          stream_->labelsFault.reset();
          stream_->labels.clear();
          if (type == std::string_view("object")) return Role::kLabels;
          if (!isNull) stream_->labelsFault = wrongType("stream", "an object", type);
        } else if (parent.key == "values") {
          stream_->valuesFault.reset();
          stream_->entries.clear();
          if (type == std::string_view("array")) return Role::kValues;
          if (!isNull) stream_->valuesFault = wrongType("values", "an array", type);
        }
        break;
      case Role::kLabels: {
        Label& label = stream_->labels[parent.key];
        label = {};
        if (text != nullptr) {
          label.text = std::move(*text);
        } else if (!isNull) {
          label.wrongType = type;
        }
        break;
      }
      case Role::kValues:
        if (stream_->valuesFault) break;  // its lines are of no use any more
        if (type == std::string_view("array")) {
          stream_->timestamp.clear();
          stream_->line.clear();
          return Role::kPair;
        }
        failValues(wrongType("values", "pairs", type));
        break;
      case Role::kPair:
        if (index >= 2 || isNull || stream_->valuesFault) break;
        if (text == nullptr) {
          failValues(wrongType("values", "strings", type));
        } else {
          (index == 0 ? stream_->timestamp : stream_->line) = std::move(*text);
        }
        break;
      case Role::kOther:
        break;
    }
    return Role::kOther;
  }

  void failValues(std::string fault) {
    stream_->valuesFault = std::move(fault);
    stream_->entries.clear();
  }

  bool scalar(const char* type, std::string* text = nullptr) {
    begin(type, text);
    return true;
  }

  // An array or object ends.
  bool end() {
    const Role role = frames_.back().role;
    frames_.pop_back();
    if (role == Role::kPair && !stream_->valuesFault) {
      std::string& line = stream_->line;
      while (line.ends_with('\n')) line.pop_back();
      stream_->entries.push_back({parseTimestamp(stream_->timestamp), std::move(line)});
      line = {};
    } else if (role == Role::kStream) {
      endStream();
    }
    return true;
  }

  void endStream() {
    Stream& stream = *stream_;
    std::optional<std::string> fault = stream.labelsFault;
    for (const auto& [name, label] : stream.labels) {
      if (fault) break;
      if (label.wrongType != nullptr) fault = wrongType(name, "a string", label.wrongType);
    }
    if (!fault) fault = stream.valuesFault;
    if (fault) {
      if (!streamFault_) streamFault_ = std::move(fault);
    } else if (!streamFault_) {
      const auto text = [&](const char* name) {
        const auto it = stream.labels.find(name);
        return it == stream.labels.end() ? std::string() : it->second.text;
      };
      const std::string pod = text("pod");
      const std::string container = text("container");
      const std::string prefix =
          pod.empty() && container.empty() ? "" : fmt::format("[{}][{}] ", pod, container);
      if (!prefix.empty()) {
        for (Entry& entry : stream.entries) entry.line.insert(0, prefix);
      }
      if (entries_.empty()) {
        entries_ = std::move(stream.entries);  // one stream is not held twice
      } else {
        entries_.insert(entries_.end(), std::make_move_iterator(stream.entries.begin()),
                        std::make_move_iterator(stream.entries.end()));
      }
    }
    stream_.reset();
  }

  std::vector<Frame> frames_;
  std::optional<Stream> stream_;
  std::optional<std::string> topFault_, dataFault_, resultFault_, elementFault_, streamFault_;
  std::vector<Entry> entries_;  // of the streams read so far
};

std::vector<Entry> decodeEntries(std::string_view body) {
  AnswerReader reader;
  parseJsonEvents(body, reader);
  return reader.take();
}

}  // namespace

LokiClient::LokiClient(net::HttpDoer& http, std::string baseUrl, std::string tenant)
    : http_(http), baseUrl_(std::move(baseUrl)), tenant_(std::move(tenant)) {}

std::vector<std::string> LokiClient::lokiQueryRange(std::string_view query,
                                                    std::chrono::system_clock::time_point start,
                                                    std::chrono::system_clock::time_point end,
                                                    int limit) const {
  const std::string endpoint = baseUrl_ + "/loki/api/v1/query_range";
  try {
    net::parseHttpUrl(endpoint);
  } catch (const Error& e) {
    throw Error(fmt::format("parse {}: {}", quote(endpoint), e.what()));
  }
  if (std::any_of(tenant_.begin(), tenant_.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    throw Error(fmt::format("invalid tenant {}", quote(tenant_)));
  }
  net::HttpRequest request;
  if (!tenant_.empty()) request.headers.push_back({"X-Scope-OrgID", tenant_});
  request.url = endpoint + "?" +
                encodeQuery({{"query", {std::string(query)}},
                             {"limit", {std::to_string(limit)}},
                             {"start", {std::to_string(unixNanos(start))}},
                             {"end", {std::to_string(unixNanos(end))}},
                             {"direction", {"forward"}}});
  net::HttpResponse response;
  try {
    response = http_.send(request);
  } catch (const Error& e) {
    throw wrap("loki request", e);
  }
  if (response.status != 200) {
    throw Error(
        fmt::format("loki HTTP {}: {}", response.status,
                    net::replyExcerpt(net::maskCredentials(trimSpace(response.body), request))));
  }
  std::vector<Entry> entries;
  try {
    entries = decodeEntries(response.body);
  } catch (const Error& e) {
    throw wrap("parsing response", e);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.tsNano < b.tsNano; });
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (Entry& entry : entries) lines.push_back(std::move(entry.line));
  return lines;
}

}  // namespace vorna::cluster
