// The forge's Actions answers (runs, tasks, workflow files, a pull request's head), and the
// tables ci logs prints of them.
#include <cstdint>

#include "answer_support.h"
#include "base/error.h"
#include "forge/ci_client.h"
#include "forge/ci_logs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorna;
  using namespace vorna::forge;
  const std::string_view body = fuzz::bytes(data, size);
  using fuzz::attempt;
  attempt([&] {
    const auto runs = decodeWorkflowRuns(body);
    (void)printRuns(runs);
    for (const WorkflowRun& run : runs) (void)run.duration();
  });
  attempt([&] { (void)printTaskList(decodeCiTasks(body)); });
  attempt([&] { (void)decodeWorkflowFiles(body); });
  attempt([&] { (void)decodePrHeadRef(body); });
  return 0;
}
