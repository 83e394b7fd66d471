#pragma once

// A service that answers every request with the fuzzer's bytes, for the targets that drive a
// client's decoding of an answer through the client itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"

namespace vorna::fuzz {

class ScriptedAnswer : public net::HttpDoer {
 public:
  explicit ScriptedAnswer(std::string_view body, int status = 200) : body_(body), status_(status) {}
  net::HttpResponse send(const net::HttpRequest&) override {
    return net::HttpResponse{status_, {}, body_};
  }

 private:
  std::string body_;
  int status_;
};

inline std::string_view bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Runs one decoding step; a clean refusal (vorna::Error) is an expected outcome, anything else
// (another exception, a crash) is a finding.
template <class Step>
void attempt(Step step) {
  try {
    step();
  } catch (const Error&) {
  }
}

}  // namespace vorna::fuzz
