#include "standins/contract_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/json.h"
#include "net/http_header.h"

namespace vorna::standins {
namespace {

// Bodies beyond this are logged cut, and the check leaves them alone.
constexpr size_t kMaxLoggedBody = 1 << 20;

// There is no current test while code runs outside one, for example in a standalone program; the
// name is then empty.
std::string testName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "";
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Sets line[key] only when the body is cut, so the member's presence tells a reader that the text
// is incomplete.
JsonRecord bodyJson(std::string_view body, const char* key, JsonRecord& line) {
  if (body.size() <= kMaxLoggedBody) return std::string(body);
  line[key] = true;
  return std::string(body.substr(0, kMaxLoggedBody));
}

}  // namespace

void logExchange(const LoggedExchange& exchange) {
  const char* dir = std::getenv("VORNA_CONTRACT_LOG_DIR");
  if (dir == nullptr || *dir == '\0') return;
  JsonRecord line{{"test", testName()},
                  {"side", exchange.side},
                  {"method", exchange.method},
                  {"target", exchange.target},
                  {"request_type", exchange.requestType},
                  {"status", exchange.status},
                  {"response_type", exchange.responseType}};
  // null means that no body was given, which keeps it apart from an empty text.
  line["request_body"] = exchange.requestBody ? bodyJson(*exchange.requestBody, "request_cut", line)
                                              : JsonRecord(nullptr);
  line["response_body"] = bodyJson(exchange.responseBody, "response_cut", line);
  // Bytes that are not UTF-8 are replaced, so that every line is JSON.
  const std::string text = line.dump(-1, ' ', false, JsonRecord::error_handler_t::replace) + "\n";
  // Keeps lines from several server threads whole; processes do not meet, as the pid is in the
  // file name.
  static std::mutex mu;
  std::lock_guard lock(mu);
  const std::string path = std::string(dir) + "/" + std::to_string(::getpid()) + ".jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t written = 0;
  // write may take only part of the text, so the rest is tried again until done or failed.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(fd);
}

net::ServerResponse logServed(const net::ServerRequest& request, net::ServerResponse response) {
  std::string responseType;
  for (const net::HttpHeader& header : response.headers) {
    if (net::headerNameEquals(header.name, "Content-Type")) responseType = header.value;
  }
  // A request with an empty body is logged as having none.
  logExchange({"standin", request.method, request.target,
               request.body.empty() ? std::nullopt : std::optional<std::string>(request.body),
               request.header("Content-Type"), response.status, response.body, responseType});
  return response;
}

}  // namespace vorna::standins
