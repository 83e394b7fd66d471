#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "standins/forge.h"

namespace vorna::standins {

// The Actions part of the stand-in forge: runs, tasks (jobs), the workflow files of a
// repository and workflow dispatches, all kept in memory and set up by the test. Installing
// it adds these operations to a Forge:
//
//   GET  version                         {"version": ...} of the release mimicked
//   GET  repos/{repo}/actions/runs       ?ref= (exact; ignored before v15), ?run_number=,
//                                        ?limit= (default 30, at most 50), ?page=; newest run
//                                        first; absent (404) before v12
//   GET  repos/{repo}/actions/tasks      ?limit=, ?page=; newest task first
//   GET  repos/{repo}/contents/<folder>/workflows   for .forgejo, .gitea and .github: the
//                                        files added; 404 when the folder was not created
//   POST repos/{repo}/actions/workflows/{file}/dispatches   {"ref": ...}; 204, or 404 for an
//                                        unknown file, 422 without a ref
//
// Both lists answer {"workflow_runs": [...], "total_count": N}, as the forge does.
class ForgeActions {
 public:
  struct Run {
    int64_t id = 0;           // 0: the next free id
    int64_t indexInRepo = 0;  // 0: the next free number of the repository
    std::string ref;          // "refs/heads/main", or "refs/pull/7/head" for a pull request
    std::string prettyRef;    // "main", "#7"
    std::string title;
    std::string status = "running";
    std::string event = "push";
    std::string created = "2024-05-01T10:00:00Z";
    std::string updated = "2024-05-01T10:00:00Z";
  };

  struct Task {
    int64_t id = 0;  // 0: the next free id
    std::string name;
    int64_t runNumber = 0;
    std::string headBranch;
    std::string status = "running";
    std::string displayTitle;
  };

  struct Dispatch {
    std::string repo;
    std::string file;
    std::string ref;
  };

  // The releases whose run list differs: v11 has none, v12 to v14 ignore its ref filter.
  enum class Release { kV11, kV12, kV15 };

  // Adds the operations to the forge; this object may be dropped before or after the forge.
  explicit ForgeActions(Forge& forge, Release release = Release::kV15);

  // Each returns the id given; a repository needs no set-up beyond Forge::addRepo.
  int64_t addRun(const std::string& repo, Run run);
  int64_t addTask(const std::string& repo, Task task);
  // Moves the run with this user-visible number to another status (and its updated time).
  void setRunStatus(const std::string& repo, int64_t indexInRepo, const std::string& status,
                    const std::string& updated = "");
  // A file of <folder>/workflows; an empty name only creates the (empty) folder.
  void addWorkflowFile(const std::string& repo, const std::string& name,
                       const std::string& folder = ".forgejo");

  std::vector<Dispatch> dispatches() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorna::standins
