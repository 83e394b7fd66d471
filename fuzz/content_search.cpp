// The content-search service's search answer, through its client.
#include <cstdint>

#include "answer_support.h"
#include "base/error.h"
#include "cluster/search_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorna;
  // The whole input becomes the body of a status 200 answer, so the decoder runs without a
  // network; an exception other than vorna::Error escapes and counts as a finding.
  fuzz::ScriptedAnswer service(fuzz::bytes(data, size));
  const cluster::TypesenseClient client(service, "http://127.0.0.1:8108", "key");
  try {
    (void)client.typesenseSearch("forgejo_issues", "q", "title,body", 10);
  } catch (const Error&) {
  }
  return 0;
}
