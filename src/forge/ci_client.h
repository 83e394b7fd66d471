#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/rfc3339.h"
#include "forge/forgejo_client.h"
#include "net/http_client.h"

// The forge's Actions API as the CI commands use it: runs, tasks (jobs), the workflow files
// and workflow dispatch. Unlike the issue and pull-request requests these have no time-out, and
// any status below 400 counts as success.
namespace vorna::forge {

// One Actions run (other members of the forge's answer are ignored).
struct WorkflowRun {
  int64_t id = 0;           // internal id
  int64_t indexInRepo = 0;  // the number users see
  std::string prettyRef;    // short ref; "#<n>" for a pull-request run
  std::string title;
  std::string status;
  std::string event;
  std::string htmlUrl;
  Timestamp created;
  Timestamp updated;

  // How long the run took as the run list shows it: "42s", "3m07s", "1h05m09s"; "-" when a
  // time is missing, the two are equal, or updated lies before created.
  std::string duration() const;
};

// One task (job) of a run.
struct CiTask {
  int64_t id = 0;
  std::string name;
  int64_t runNumber = 0;  // the run's user-visible number
  std::string headBranch;
  std::string status;
  std::string displayTitle;
};

// One entry of a repository folder listing.
struct WorkflowFile {
  std::string name;
  std::string path;
};

// Decoders of the forge's answers; they throw vorna::Error when the text is not JSON or a
// member has the wrong type. Runs and tasks both arrive under "workflow_runs".
std::vector<WorkflowRun> decodeWorkflowRuns(std::string_view json);
std::vector<CiTask> decodeCiTasks(std::string_view json);
std::vector<WorkflowFile> decodeWorkflowFiles(std::string_view json);
std::string decodePrHeadRef(std::string_view json);

// The Actions API context of one repository: "https://" + host, the repository (owner/name,
// put into paths as written) and the token, over the caller's HTTP client.
class CiLogsClient {
 public:
  CiLogsClient(net::HttpDoer& http, std::string_view host, std::string repo, std::string token);
  // The same over a client it keeps.
  CiLogsClient(std::unique_ptr<net::HttpDoer> http, std::string_view host, std::string repo,
               std::string token);

  // GET base URL + "/api/v1/" + path (one leading "/" dropped) with Authorization and Accept.
  // Returns the body when the status is below 400; otherwise throws "HTTP %d: %s" with the
  // reply as received. Transport failures come back unchanged.
  std::string get(std::string_view path) const;

  // Up to 20 runs of refs/heads/<branch>. A forge that ignores the ref filter (before v15)
  // is read for the latest 200 runs and the branch's are picked out.
  std::vector<WorkflowRun> runsForBranch(std::string_view branch) const;
  // The branch's runs, then those of the 50 latest runs whose short ref is "#<pr>" and that
  // are not listed yet.
  std::vector<WorkflowRun> runsForPR(int64_t pr, std::string_view branch) const;
  // The run with this user-visible number; "run %d not found" when the forge has none.
  WorkflowRun runByIndex(int64_t runNumber) const;
  // The tasks of the run, read from the task list 50 at a time (at most 10 pages), newest
  // first; the walk stops at an empty or short page or once a page ends more than 100 runs
  // back.
  std::vector<CiTask> tasksForRun(int64_t runNumber) const;
  // The head branch of a pull request.
  std::string prBranch(int64_t pr) const;
  // The entries of .forgejo/workflows, .gitea/workflows and .github/workflows, in that
  // order; "HTTP 404: ..." of the first only when none exists.
  std::vector<WorkflowFile> listWorkflows() const;
  // Sends a workflow_dispatch event for the workflow file on the ref; a status of 400 or
  // above throws "HTTP %d: %s".
  void dispatchWorkflow(std::string_view file, std::string_view ref) const;

 private:
  // GET of the run list with this query. Its 404 from a forge that reports a release before
  // v12 throws "listing CI runs needs Forgejo v12 or later; this forge runs %s".
  std::string getRuns(std::string_view query) const;

  std::unique_ptr<net::HttpDoer> ownHttp_;
  ForgejoClient forge_;
  std::string repo_;
};

}  // namespace vorna::forge
