/*
 * Adds CI run, task, workflow-file and dispatch endpoints to a Forge by registering operations
 * with its handle(). Tests fill the data through the add and set methods, requests read it back as
 * paged JSON, and dispatch requests are recorded for the test to inspect. Both sides share one
 * State guarded by its own mutex. Whether a repository exists is decided by the Forge's store, so
 * data added here for a repository the store lacks is kept but answered with 404.
 */
#include "standins/forge_actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace vorna::standins {

using net::ServerResponse;

namespace {

constexpr int64_t kDefaultPageSize = 30;
constexpr int64_t kMaxPageSize = 50;

// Accepts a value only when the whole text is a number: "12" and "-3" parse, while "", "12x", "+5"
// and values beyond 64 bits give nullopt, which callers treat as the parameter being absent.
std::optional<int64_t> parseInt(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct RepoActions {
  std::vector<ForgeActions::Run> runs;  // in the order added: oldest first
  std::vector<ForgeActions::Task> tasks;
  std::map<std::string, std::vector<std::string>> workflowFiles;  // folder -> names
  // Highest indexInRepo so far; the next run added without an index gets this plus one.
  int64_t lastIndex = 0;
};

// The page link is built from the index within the repository, not from the id, and the one event
// value fills both event fields.
JsonRecord runJson(const std::string& baseUrl, const std::string& repo,
                   const ForgeActions::Run& r) {
  return {{"id", r.id},
          {"title", r.title},
          {"status", r.status},
          {"event", r.event},
          {"trigger_event", r.event},
          {"index_in_repo", r.indexInRepo},
          {"prettyref", r.prettyRef},
          {"ref", r.ref},
          {"html_url", baseUrl + "/" + repo + "/actions/runs/" + std::to_string(r.indexInRepo)},
          {"created", r.created},
          {"updated", r.updated}};
}

JsonRecord taskJson(const std::string& baseUrl, const std::string& repo,
                    const ForgeActions::Task& t) {
  return {{"id", t.id},
          {"name", t.name},
          {"head_branch", t.headBranch},
          {"run_number", t.runNumber},
          {"event", "push"},
          {"display_title", t.displayTitle},
          {"status", t.status},
          {"url", baseUrl + "/" + repo + "/actions/runs/" + std::to_string(t.runNumber)}};
}

// One page of the items that pass `keep`, newest (last added) first, as the answer object of
// the forge's Actions lists.
template <typename Item, typename Keep, typename Render>
ServerResponse listPage(Forge::Call& call, const std::vector<Item>& items, Keep keep,
                        Render render) {
  int64_t limit = parseInt(call.query("limit")).value_or(0);
  // A missing, unreadable, zero or negative limit becomes 30, and a limit of 200 is cut to 50.
  if (limit <= 0) limit = kDefaultPageSize;
  limit = std::min(limit, kMaxPageSize);
  const int64_t page = std::max<int64_t>(1, parseInt(call.query("page")).value_or(1));
  JsonRecord list = JsonRecord::array();
  // Counts every item that passes the filter, on the page or not, so it serves both as the
  // position for paging and as the total. With limit 2 and page 2, positions 2 and 3 are listed,
  // the third and fourth newest; a page past the end gives an empty list with the full total.
  int64_t matching = 0;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!keep(*it)) continue;
    if (matching >= (page - 1) * limit && matching < page * limit) list.push_back(render(*it));
    ++matching;
  }
  return Forge::json(200, JsonRecord{{"workflow_runs", list}, {"total_count", matching}});
}

}  // namespace

// Held by shared_ptr, since the operations registered with the forge use it too. Run and task ids
// are counted across all repositories, whereas run indexes are counted per repository.
struct ForgeActions::State {
  mutable std::mutex mu;
  std::map<std::string, RepoActions> repos;
  int64_t lastRunId = 0;
  int64_t lastTaskId = 0;
  std::vector<Dispatch> dispatches;
  Release release = Release::kV15;

  // The repository's actions, or nullptr (and the forge's 404) when the forge has no such
  // repository.
  RepoActions* find(Forge::Call& call) {
    // Call with mu held, as the lookup may insert. A repository the store knows but that has no
    // actions yet gets an empty entry, so its lists come back empty instead of as 404.
    if (call.store.repo(call.params.at("repo")) == nullptr) return nullptr;
    return &repos[call.params.at("repo")];
  }

  ServerResponse listRuns(Forge::Call& call);
  ServerResponse listTasks(Forge::Call& call);
  ServerResponse listWorkflows(Forge::Call& call);
  ServerResponse dispatch(Forge::Call& call);
};

namespace {
const char* const kNotFound = "The target couldn't be found.";
}  // namespace

ServerResponse ForgeActions::State::listRuns(Forge::Call& call) {
  std::lock_guard lock(mu);
  const RepoActions* actions = find(call);
  if (actions == nullptr) return Forge::error(404, kNotFound);
  // Only kV15 filters by ref; for other releases the parameter is ignored and runs of every ref
  // are returned.
  const std::string ref = release == Release::kV15 ? call.query("ref") : "";
  // A run_number that does not parse leaves the list unfiltered.
  const std::optional<int64_t> number = parseInt(call.query("run_number"));
  const std::string repo = call.params.at("repo");
  return listPage(
      call, actions->runs,
      [&](const Run& r) {
        return (ref.empty() || r.ref == ref) && (!number || r.indexInRepo == *number);
      },
      [&](const Run& r) { return runJson(call.store.baseUrl, repo, r); });
}

ServerResponse ForgeActions::State::listTasks(Forge::Call& call) {
  std::lock_guard lock(mu);
  const RepoActions* actions = find(call);
  if (actions == nullptr) return Forge::error(404, kNotFound);
  const std::string repo = call.params.at("repo");
  return listPage(
      call, actions->tasks, [](const Task&) { return true; },
      [&](const Task& t) { return taskJson(call.store.baseUrl, repo, t); });
}

ServerResponse ForgeActions::State::listWorkflows(Forge::Call& call) {
  std::lock_guard lock(mu);
  const RepoActions* actions = find(call);
  if (actions == nullptr) return Forge::error(404, kNotFound);
  const std::string folder = call.params.at("folder");
  const auto files = actions->workflowFiles.find(folder);
  // A folder that was registered without files answers 200 with an empty array; only a folder
  // never registered is a 404.
  if (files == actions->workflowFiles.end()) return Forge::error(404, "GetContentsOrList");
  JsonRecord list = JsonRecord::array();
  for (const std::string& name : files->second) {
    const std::string path = folder + "/workflows/" + name;
    list.push_back({{"name", name}, {"path", path}, {"type", "file"}, {"size", 100}});
  }
  return Forge::json(200, list);
}

// The checks run in a fixed order that decides which error a request gets: unreadable body,
// repository, workflow file, then empty ref. A successful call only records the dispatch and adds
// no run.
ServerResponse ForgeActions::State::dispatch(Forge::Call& call) {
  std::string ref;
  try {
    ref = jsonStringField(call.jsonBody(), "ref");
  } catch (const Error& e) {
    return Forge::error(422, e.what());
  }
  std::lock_guard lock(mu);
  const RepoActions* actions = find(call);
  if (actions == nullptr) return Forge::error(404, kNotFound);
  const std::string file = call.params.at("file");
  // The file may be in any of the repository's folders, as the request names no folder.
  if (std::none_of(actions->workflowFiles.begin(), actions->workflowFiles.end(),
                   [&](const auto& folder) {
                     return std::count(folder.second.begin(), folder.second.end(), file) > 0;
                   })) {
    return Forge::error(404, "workflow \"" + file + "\" not found");
  }
  if (ref.empty()) return Forge::error(422, "ref is required");
  dispatches.push_back({call.params.at("repo"), file, ref});
  ServerResponse response;
  response.status = 204;
  return response;
}

ForgeActions::ForgeActions(Forge& forge, Release release) : state_(std::make_shared<State>()) {
  state_->release = release;
  // Each operation holds its own shared_ptr to the state, so the forge can still answer after this
  // object is destroyed.
  const auto bind = [state = state_](ServerResponse (State::*operation)(Forge::Call&)) {
    return [state, operation](Forge::Call& call) { return ((*state).*operation)(call); };
  };
  const char* version = release == Release::kV11   ? "11.0.15+gitea-1.22.0"
                        : release == Release::kV12 ? "12.0.4+gitea-1.22.0"
                                                   : "15.0.3+gitea-1.22.0";
  forge.handle("GET", "version", [version](Forge::Call&) {
    return Forge::json(200, JsonRecord{{"version", version}});
  });
  // On kV11 the runs route is not registered at all, while tasks and dispatches remain available.
  if (release != Release::kV11) {
    forge.handle("GET", "repos/{repo}/actions/runs", bind(&State::listRuns));
  }
  forge.handle("GET", "repos/{repo}/actions/tasks", bind(&State::listTasks));
  for (const char* folder : {".forgejo", ".gitea", ".github"}) {
    // The doubled braces are format escapes: the pattern comes out as
    // "repos/{repo}/contents/.github/workflows", with {repo} left for the forge to match.
    forge.handle("GET", fmt::format("repos/{{repo}}/contents/{}/workflows", folder),
                 [state = state_, folder](Forge::Call& call) {
                   // The folder is literal text in the pattern, so it is not among the matched
                   // parameters and must be put there for listWorkflows.
                   call.params["folder"] = folder;
                   return state->listWorkflows(call);
                 });
  }
  forge.handle("POST", "repos/{repo}/actions/workflows/{file}/dispatches", bind(&State::dispatch));
}

// Returns the id, whereas setRunStatus takes the index. Zero in either field asks for the next
// number.
int64_t ForgeActions::addRun(const std::string& repo, Run run) {
  std::lock_guard lock(state_->mu);
  RepoActions& actions = state_->repos[repo];
  if (run.id == 0) run.id = state_->lastRunId + 1;
  // Taking the maximum keeps later automatic ids above explicit ones: after id 10 is added, a run
  // with id 0 gets 11, even if id 3 was added in between.
  state_->lastRunId = std::max(state_->lastRunId, run.id);
  if (run.indexInRepo == 0) run.indexInRepo = actions.lastIndex + 1;
  actions.lastIndex = std::max(actions.lastIndex, run.indexInRepo);
  actions.runs.push_back(run);
  return run.id;
}

int64_t ForgeActions::addTask(const std::string& repo, Task task) {
  std::lock_guard lock(state_->mu);
  if (task.id == 0) task.id = state_->lastTaskId + 1;
  state_->lastTaskId = std::max(state_->lastTaskId, task.id);
  state_->repos[repo].tasks.push_back(task);
  return task.id;
}

// An empty `updated` keeps the old time. Should two runs share an index, only the one added first
// changes; when none matches, it throws.
void ForgeActions::setRunStatus(const std::string& repo, int64_t indexInRepo,
                                const std::string& status, const std::string& updated) {
  std::lock_guard lock(state_->mu);
  for (Run& run : state_->repos[repo].runs) {
    if (run.indexInRepo != indexInRepo) continue;
    run.status = status;
    if (!updated.empty()) run.updated = updated;
    return;
  }
  throw Error("stand-in forge: no run " + std::to_string(indexInRepo) + " in " + repo);
}

void ForgeActions::addWorkflowFile(const std::string& repo, const std::string& name,
                                   const std::string& folder) {
  std::lock_guard lock(state_->mu);
  std::vector<std::string>& files = state_->repos[repo].workflowFiles[folder];
  // An empty name just registers the folder, which the lookup above has already created.
  if (!name.empty()) files.push_back(name);
}

// Returns a copy made under the lock, so the caller can read it while requests go on adding
// dispatches.
std::vector<ForgeActions::Dispatch> ForgeActions::dispatches() const {
  std::lock_guard lock(state_->mu);
  return state_->dispatches;
}

}  // namespace vorna::standins
