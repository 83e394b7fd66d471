/*
 * Builds the JSON bodies a fake forge answers with. Tests fill in the RunSpec or TaskSpec fields
 * they care about and leave the rest to the defaults; runsAnswer and tasksAnswer wrap the records
 * in the list envelope, and serveTaskPages hooks task answers into FakeHttp page by page.
 */
#pragma once

// Helpers of the CI commands' unit tests: a forge at https://forge.example whose answers are
// built from small run and task records.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fakes.h"

namespace vorna::forge::testing {

inline constexpr const char* kHost = "forge.example";
inline constexpr const char* kRepo = "o/n";
// Spells out kHost and kRepo again, so all three must change together. Endpoints are appended
// directly after the final slash.
inline const std::string kApi = "https://forge.example/api/v1/repos/o/n/";

struct RunSpec {
  int64_t id = 0;
  int64_t index = 0;
  std::string ref{};
  std::string status = "success";
  std::string title = "Fix";
  std::string event = "push";
  std::string created = "2024-05-01T10:00:00Z";
  std::string updated = "2024-05-01T10:00:42Z";
};

inline JsonRecord runJson(const RunSpec& r) {
  return {{"id", r.id},           {"index_in_repo", r.index}, {"prettyref", r.ref},
          {"title", r.title},     {"status", r.status},       {"event", r.event},
          {"created", r.created}, {"updated", r.updated},     {"html_url", "https://x/" + r.ref}};
}

// total_count is the number of runs passed in, so the two can't disagree.
inline std::string runsAnswer(const std::vector<RunSpec>& runs) {
  JsonRecord list = JsonRecord::array();
  for (const RunSpec& r : runs) list.push_back(runJson(r));
  return toJson(JsonRecord{{"workflow_runs", list}, {"total_count", runs.size()}});
}

struct TaskSpec {
  int64_t id = 0;
  int64_t runNumber = 0;
  std::string name = "build";
  std::string status = "success";
};

// Tasks are listed under "workflow_runs" too, the same key as runs. total_count covers this one
// page, not the sum over pages.
inline std::string tasksAnswer(const std::vector<TaskSpec>& tasks) {
  JsonRecord list = JsonRecord::array();
  for (const TaskSpec& t : tasks) {
    list.push_back({{"id", t.id},
                    {"name", t.name},
                    {"run_number", t.runNumber},
                    {"status", t.status},
                    {"head_branch", "main"},
                    {"display_title", "Fix"}});
  }
  return toJson(JsonRecord{{"workflow_runs", list}, {"total_count", tasks.size()}});
}

// Serves the task list from pages given in order (page 1 first); a page past them is empty.
inline void serveTaskPages(vorna::testing::FakeHttp& http,
                           std::vector<std::vector<TaskSpec>> pages) {
  // The registered URL stops before the page number, which the handler reads from the request.
  http.on("GET", kApi + "actions/tasks?limit=50&page=", [pages](const net::HttpRequest& request) {
    const size_t at = request.url.rfind("page=");
    // The 5 skips "page=". Numbering starts at 1, so page 2 is pages[1]; page 0 would wrap the
    // index.
    const size_t page = std::stoul(request.url.substr(at + 5));
    // A named const vector lets both arms of the conditional be lvalues of one type, so no page is
    // copied.
    const std::vector<TaskSpec> none;
    return net::HttpResponse{200, {}, tasksAnswer(page <= pages.size() ? pages[page - 1] : none)};
  });
}

// The URLs the fake forge received, in order.
inline std::vector<std::string> urlsOf(const vorna::testing::FakeHttp& http) {
  std::vector<std::string> urls;
  for (const net::HttpRequest& request : http.requests()) urls.push_back(request.url);
  return urls;
}

}  // namespace vorna::forge::testing
