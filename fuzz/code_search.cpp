// The code-search service's answers (search and repository list), through its client, and
// what codesearch prints of a search.
#include <cstdint>
#include <sstream>

#include "answer_support.h"
#include "base/error.h"
#include "cluster/codesearch.h"
#include "cluster/codesearch_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorna;
  fuzz::ScriptedAnswer service(fuzz::bytes(data, size));
  const cluster::SourcebotClient client(service, "https://127.0.0.1:1", "key");
  try {
    std::ostringstream out;
    cluster::printSourcebotResults(out, client.sourcebotSearch({.query = "q"}), true);
  } catch (const Error&) {
  }
  try {
    (void)client.sourcebotListRepos();
  } catch (const Error&) {
  }
  return 0;
}
