#include "forge/ci_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/url.h"
#include "forge/command_support.h"
#include "forge/forge_records.h"
#include "net/http_call.h"

namespace vorna::forge {
namespace {

constexpr int kTaskPageSize = 50;
constexpr int kMaxTaskPages = 10;
// A page that ends this many runs before the one sought has passed it: tasks come newest
// first.
constexpr int64_t kTaskRunLookBack = 100;
// Runs of one branch listed at most.
constexpr size_t kBranchRuns = 20;
// A forge that ignores the run list's ref filter (before v15) is read this far, newest first,
// for the branch's runs.
constexpr int kRunPageSize = 50;
constexpr int kMaxRunPages = 4;
// The first release with the run list.
constexpr int kRunsListingSince = 12;

// The leading release number of a version text such as "11.0.15+gitea-1.22.0"; nullopt
// when it does not begin with digits.
std::optional<int> majorVersion(std::string_view version) {
  int major = 0;
  const auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), major);
  if (ec != std::errc() || end == version.data()) return std::nullopt;
  return major;
}

// The version text reduced to the characters a release name has, at most 40 of them.
std::string printableVersion(std::string_view version) {
  std::string out;
  for (const char c : version.substr(0, 40)) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '+' || c == '-') {
      out += c;
    } else {
      break;
    }
  }
  return out;
}

// The status rule of the Actions requests: anything below 400 is an answer.
void checkStatus(const net::HttpRequest& request, const net::HttpResponse& response) {
  if (response.status >= 400) {
    throw Error(fmt::format("HTTP {}: {}", response.status,
                            net::replyExcerpt(net::maskCredentials(response.body, request))));
  }
}

// A missing or null time is the zero time.
Timestamp timeField(const JsonMap& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return parseRfc3339(jsonStringField(object, key));
}

void requireObject(const JsonMap& value) {
  if (!value.is_object())
    throw Error(std::string("expected a JSON object, got ") + value.type_name());
}

// The list under "workflow_runs" of an answer object; missing or null is an empty list.
template <typename Record>
std::vector<Record> workflowRunsMember(std::string_view json, Record (*from)(const JsonMap&)) {
  const JsonMap value = parseJson(json);
  // A body that is the literal null counts as an empty list; any other non-object is an error.
  if (value.is_null()) return {};
  requireObject(value);
  const auto it = value.find("workflow_runs");
  if (it == value.end()) return {};
  try {
    return jsonArrayOf(*it, from);
  } catch (const Error& e) {
    // Errors from the list or its elements gain the member's name; the checks above this block
    // throw without it.
    throw wrap("field \"workflow_runs\"", e);
  }
}

WorkflowRun runFrom(const JsonMap& o) {
  // A null element becomes a record with zero numbers and empty texts instead of failing the whole
  // list. The same holds for tasks and workflow files.
  if (o.is_null()) return {};
  requireObject(o);
  return {.id = jsonIntField(o, "id"),
          .indexInRepo = jsonIntField(o, "index_in_repo"),
          .prettyRef = jsonStringField(o, "prettyref"),
          .title = jsonStringField(o, "title"),
          .status = jsonStringField(o, "status"),
          .event = jsonStringField(o, "event"),
          .htmlUrl = jsonStringField(o, "html_url"),
          .created = timeField(o, "created"),
          .updated = timeField(o, "updated")};
}

CiTask taskFrom(const JsonMap& o) {
  if (o.is_null()) return {};
  requireObject(o);
  return {.id = jsonIntField(o, "id"),
          .name = jsonStringField(o, "name"),
          .runNumber = jsonIntField(o, "run_number"),
          .headBranch = jsonStringField(o, "head_branch"),
          .status = jsonStringField(o, "status"),
          .displayTitle = jsonStringField(o, "display_title")};
}

WorkflowFile fileFrom(const JsonMap& o) {
  if (o.is_null()) return {};
  requireObject(o);
  return {.name = jsonStringField(o, "name"), .path = jsonStringField(o, "path")};
}

// Decodes an answer; the decoder's error passes unchanged.
template <typename Decode>
auto fetch(const CiLogsClient& client, std::string_view path, Decode decode) {
  return decode(client.get(path));
}

}  // namespace

std::string WorkflowRun::duration() const {
  if (created.isZero() || updated.isZero() || created.at == updated.at) return "-";
  // In nanoseconds without overflow, then to the nearest second (halves away from zero).
  constexpr int64_t kSecond = 1'000'000'000;
  // The subtraction is done in 128 bits, because the difference of two 64-bit counts may not fit
  // into 64.
  const auto nanos = [](const Timestamp& t) -> __int128 {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.at.time_since_epoch()).count();
  };
  const __int128 elapsed = nanos(updated) - nanos(created);
  // Integer division cuts toward zero, so half a second is added in the direction of the sign
  // first: 0.5 s becomes 1, 0.4 s becomes 0, and -0.4 s becomes 0 as well, which is shown as "0s"
  // and not as a dash.
  const auto total =
      static_cast<int64_t>((elapsed + (elapsed < 0 ? -kSecond / 2 : kSecond / 2)) / kSecond);
  if (total < 0) return "-";
  // 3909 seconds split into 1, 5 and 9, shown as "1h05m09s". Hours are not folded into days: two
  // days give "48h00m00s".
  const int64_t h = total / 3600;
  const int64_t m = total / 60 % 60;
  const int64_t s = total % 60;
  if (h >= 1) return fmt::format("{}h{:02}m{:02}s", h, m, s);
  if (m >= 1) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}s", s);
}

std::vector<WorkflowRun> decodeWorkflowRuns(std::string_view json) {
  return workflowRunsMember(json, runFrom);
}

std::vector<CiTask> decodeCiTasks(std::string_view json) {
  return workflowRunsMember(json, taskFrom);
}

std::vector<WorkflowFile> decodeWorkflowFiles(std::string_view json) {
  // The folder listing is a bare array, unlike runs and tasks, which arrive wrapped in an object.
  return jsonArrayOf(parseJson(json), fileFrom);
}

std::string decodePrHeadRef(std::string_view json) {
  const JsonMap value = parseJson(json);
  // A null answer or a missing or null head gives an empty name rather than an error; a head of
  // another type throws.
  if (value.is_null()) return {};
  requireObject(value);
  const auto head = value.find("head");
  if (head == value.end() || head->is_null()) return {};
  try {
    requireObject(*head);
    return jsonStringField(*head, "ref");
  } catch (const Error& e) {
    throw wrap("field \"head\"", e);
  }
}

CiLogsClient::CiLogsClient(net::HttpDoer& http, std::string_view host, std::string repo,
                           std::string token)
    : forge_(http, forgeBaseUrl(host), std::move(token)), repo_(std::move(repo)) {}

// ownHttp_ is declared before forge_ and so is initialised first. Swapping the two members would
// make forge_ dereference a pointer that is not set yet.
CiLogsClient::CiLogsClient(std::unique_ptr<net::HttpDoer> http, std::string_view host,
                           std::string repo, std::string token)
    : ownHttp_(std::move(http)),
      forge_(*ownHttp_, forgeBaseUrl(host), std::move(token)),
      repo_(std::move(repo)) {}

std::string CiLogsClient::get(std::string_view path) const {
  const net::HttpRequest request = forge_.newRequest("GET", path);
  net::HttpResponse response = forge_.send(request);
  checkStatus(request, response);
  return std::move(response.body);
}

std::string CiLogsClient::getRuns(std::string_view query) const {
  const std::string path = fmt::format("repos/{}/actions/runs?{}", repo_, query);
  const net::HttpRequest request = forge_.newRequest("GET", path);
  net::HttpResponse response = forge_.send(request);
  if (response.status == 404) {
    // Before v12 the forge has no run list; told apart from a missing repository by the
    // release it reports. When that cannot be read, the 404 stands as it is.
    std::string version;
    try {
      const net::HttpResponse about = forge_.send(forge_.newRequest("GET", "version"));
      if (about.status == 200) version = jsonStringField(parseJson(about.body), "version");
    } catch (const Error&) {
    }
    const std::optional<int> major = majorVersion(version);
    if (major && *major < kRunsListingSince) {
      throw Error(fmt::format("listing CI runs needs Forgejo v{} or later; this forge runs {}",
                              kRunsListingSince, printableVersion(version)));
    }
  }
  checkStatus(request, response);
  return std::move(response.body);
}

std::vector<WorkflowRun> CiLogsClient::runsForBranch(std::string_view branch) const {
  const std::string ref = escapeQueryComponent("refs/heads/" + std::string(branch));
  const auto ofBranch = [&](const WorkflowRun& run) { return run.prettyRef == branch; };
  std::vector<WorkflowRun> runs =
      decodeWorkflowRuns(getRuns(fmt::format("ref={}&limit={}", ref, kBranchRuns)));
  if (std::all_of(runs.begin(), runs.end(), ofBranch)) return runs;
  // The forge ignored the ref filter (it has one from v15): the branch's runs are picked out
  // of the latest runs of every branch.
  std::vector<WorkflowRun> picked;
  for (int page = 1; page <= kMaxRunPages && picked.size() < kBranchRuns; ++page) {
    const std::vector<WorkflowRun> batch =
        decodeWorkflowRuns(getRuns(fmt::format("limit={}&page={}", kRunPageSize, page)));
    for (const WorkflowRun& run : batch) {
      if (ofBranch(run) && picked.size() < kBranchRuns) picked.push_back(run);
    }
    if (batch.size() < static_cast<size_t>(kRunPageSize)) break;
  }
  return picked;
}

std::vector<WorkflowRun> CiLogsClient::runsForPR(int64_t pr, std::string_view branch) const {
  std::vector<WorkflowRun> runs = runsForBranch(branch);
  const std::vector<WorkflowRun> recent = decodeWorkflowRuns(getRuns("limit=50"));
  std::set<int64_t> listed;
  for (const WorkflowRun& run : runs) listed.insert(run.id);
  const std::string prRef = "#" + std::to_string(pr);
  for (const WorkflowRun& run : recent) {
    if (run.prettyRef == prRef && listed.insert(run.id).second) runs.push_back(run);
  }
  return runs;
}

WorkflowRun CiLogsClient::runByIndex(int64_t runNumber) const {
  const std::vector<WorkflowRun> runs =
      decodeWorkflowRuns(getRuns(fmt::format("run_number={}&limit=1", runNumber)));
  if (runs.empty()) throw Error(fmt::format("run {} not found", runNumber));
  return runs.front();
}

std::vector<CiTask> CiLogsClient::tasksForRun(int64_t runNumber) const {
  std::vector<CiTask> tasks;
  for (int page = 1; page <= kMaxTaskPages; ++page) {
    const std::vector<CiTask> batch = fetch(
        *this, fmt::format("repos/{}/actions/tasks?limit={}&page={}", repo_, kTaskPageSize, page),
        decodeCiTasks);
    // Matches are taken before the stop conditions are looked at, so those on the last page read
    // are kept.
    std::copy_if(batch.begin(), batch.end(), std::back_inserter(tasks),
                 [&](const CiTask& task) { return task.runNumber == runNumber; });
    // For run 862 the walk ends after a page whose last task belongs to run 761, but goes on when
    // that is 762. The comparison with the smallest int64 keeps the subtraction from overflowing
    // for extreme run numbers.
    const bool passedTheRun = !batch.empty() &&
                              runNumber >= std::numeric_limits<int64_t>::min() + kTaskRunLookBack &&
                              batch.back().runNumber < runNumber - kTaskRunLookBack;
    // The size tested is that of the unfiltered page. The number of matches says nothing about
    // whether further pages follow.
    if (batch.empty() || passedTheRun || batch.size() < static_cast<size_t>(kTaskPageSize)) {
      break;
    }
  }
  return tasks;
}

std::string CiLogsClient::prBranch(int64_t pr) const {
  return fetch(*this, fmt::format("repos/{}/pulls/{}", repo_, pr), decodePrHeadRef);
}

std::vector<WorkflowFile> CiLogsClient::listWorkflows() const {
  // The forge runs the workflows of all three folders; a missing folder is no error unless
  // all are missing.
  std::vector<WorkflowFile> files;
  std::optional<std::string> missing;
  bool found = false;
  for (const char* folder : {".forgejo", ".gitea", ".github"}) {
    const net::HttpRequest request =
        forge_.newRequest("GET", fmt::format("repos/{}/contents/{}/workflows", repo_, folder));
    net::HttpResponse response = forge_.send(request);
    if (response.status == 404) {
      if (!missing) {
        missing = fmt::format("HTTP {}: {}", response.status,
                              net::maskCredentials(response.body, request));
      }
      continue;
    }
    checkStatus(request, response);
    found = true;
    std::vector<WorkflowFile> batch = decodeWorkflowFiles(response.body);
    std::move(batch.begin(), batch.end(), std::back_inserter(files));
  }
  if (!found) throw Error(*missing);
  return files;
}

void CiLogsClient::dispatchWorkflow(std::string_view file, std::string_view ref) const {
  // The file name is one path segment: escaped, so no name can lead the POST elsewhere.
  const net::HttpRequest request = forge_.newPostRequest(
      fmt::format("repos/{}/actions/workflows/{}/dispatches", repo_, escapePathSegment(file)),
      toJson(JsonMap{{"ref", ref}}));
  checkStatus(request, forge_.send(request));
}

}  // namespace vorna::forge
