// The journal beside the dispatcher's state file, read back at start: every line kind, torn
// and corrupt files, in both modes; what it keeps is then written and read again.
#include "dispatcher/trigger_journal.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "answer_support.h"
#include "base/error.h"

namespace {

const std::string& folder() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/vorna-fuzz-journal-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) std::abort();
    return std::string(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorna;
  using dispatcher::TriggerJournal;
  const std::string path = folder() + "/state.json.journal";
  std::filesystem::remove_all(folder());  // a file moved aside by the last input included
  std::filesystem::create_directory(folder());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << fuzz::bytes(data, size);
  }
  const auto now = [] { return parseRfc3339("2027-01-04T12:00:00Z"); };
  const auto quiet = [](const std::string&) {};
  try {
    TriggerJournal reader(path, now, quiet, TriggerJournal::Mode::kReadOnly);
    (void)reader.triggers({});
    (void)reader.recentDecisions(500);
  } catch (const Error&) {
  }
  TriggerJournal journal(path, now, quiet);
  std::size_t kept = 0;
  for (const auto& t : journal.triggers({})) kept += t.key == "fuzz:new" ? 0 : 1;
  (void)journal.unfinishedTriggers();
  (void)journal.waitingTimes();
  (void)journal.reconcileCursor("o/r");
  // A new line makes it rewrite what it kept (after a torn line) or append; read back, the
  // triggers it kept come back as they were.
  dispatcher::TriggerRecord r;
  r.key = "fuzz:new";
  r.received = now();
  journal.recordTrigger(r);
  TriggerJournal again(path, now, quiet);
  std::size_t known = 0;
  for (const auto& t : again.triggers({})) known += t.key == "fuzz:new" ? 0 : 1;
  // Nothing it kept is lost by the rewrite or the append (a corrupt file was moved aside at
  // the first open, and both are empty).
  if (known != kept) std::abort();
  return 0;
}
