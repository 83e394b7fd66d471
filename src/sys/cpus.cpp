/*
 * Computes a CPU count from the process's affinity mask and lowers it to the smallest quota found
 * in its cgroups. The overload without arguments gathers the mask and the cgroup lines; the other
 * picks the quota files for each line, and lowestQuota walks their directories up to the mount. A
 * quota file that is missing or does not parse counts as no quota, so the result falls back to the
 * mask instead of an error.
 */
#include "sys/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorna::sys {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readSmall(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<long long> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use: "12x" gives 12 with end on the x, and
  // only the second test rejects it.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// CPUs a quota of `quota` per `period` allows, rounded up; nullopt when there is no quota.
std::optional<int> quotaCpus(std::optional<long long> quota, std::optional<long long> period) {
  // A v1 quota of -1 means unlimited and ends here; a period of 0 would otherwise be a division by
  // zero.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // Adding period - 1 rounds up: 150000 per 100000 gives 249999 / 100000 = 2.
  return static_cast<int>(std::max<long long>(1, (*quota + *period - 1) / *period));
}

// The directory of the cgroup (its path below the mount), or the mount itself when the
// path is not seen there (inside a container the process's own cgroup is the mount's root).
// Every level up to the mount may hold a quota; the smallest applies.
std::optional<int> lowestQuota(const fs::path& mount, const std::string& cgroupPath,
                               const auto& quotaAt) {
  std::optional<int> lowest;
  // relative_path() drops the leading slash; appending an absolute path with / would replace the
  // mount altogether.
  fs::path dir = mount / fs::path(cgroupPath).relative_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) dir = mount;
  while (true) {
    if (std::optional<int> cpus = quotaAt(dir)) lowest = std::min(lowest.value_or(*cpus), *cpus);
    // For the path "/", dir starts as the mount with a trailing slash, which compares unequal to
    // mount. The same directory is then read twice, which leaves the minimum unchanged.
    if (dir == mount || !dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return lowest;
}

}  // namespace

int usableCpus(int affinity, const std::string& procCgroup, const fs::path& root) {
  int cpus = std::max(1, affinity);
  std::istringstream lines(procCgroup);
  std::optional<int> quota;
  for (std::string line; std::getline(lines, line);) {
    // "hierarchy-ID:controller-list:cgroup-path"
    const size_t first = line.find(':');
    // "3:cpu,cpuacct:/job" splits at 1 and 13 into "cpu,cpuacct" and "/job". Later colons stay in
    // the path.
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    std::optional<int> found;
    // The v2 hierarchy is the line with ID 0 and no controllers; all other lines are treated as
    // v1.
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      found = lowestQuota(root, path, [](const fs::path& dir) -> std::optional<int> {
        std::optional<std::string> max = readSmall(dir / "cpu.max");  // "max 100000"
        if (!max) return std::nullopt;
        const size_t blank = max->find(' ');
        if (blank == std::string::npos) return std::nullopt;
        return quotaCpus(number(std::string_view(*max).substr(0, blank)),
                         number(std::string_view(*max).substr(blank + 1)));
      });
    } else {
      // Whole names are compared, so "cpuset" or "cpuacct" alone does not select the line.
      bool cpu = false;
      std::istringstream list(controllers);
      for (std::string c; std::getline(list, c, ',');) cpu |= c == "cpu";
      if (!cpu) continue;
      // The v1 mount may be named after cpu alone or after both controllers in either order; the
      // first that yields a quota ends the search.
      for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
        if (found) break;
        std::error_code ec;
        if (!fs::is_directory(root / mount, ec)) continue;
        found = lowestQuota(root / mount, path, [](const fs::path& dir) -> std::optional<int> {
          auto quota = readSmall(dir / "cpu.cfs_quota_us");
          auto period = readSmall(dir / "cpu.cfs_period_us");
          if (!quota || !period) return std::nullopt;
          return quotaCpus(number(*quota), number(*period));
        });
      }
    }
    // A host may list v1 and v2 hierarchies together, so the smallest quota over all lines is
    // kept.
    if (found) quota = std::min(quota.value_or(*found), *found);
  }
  if (quota) cpus = std::min(cpus, *quota);
  return cpus;
}

int usableCpus() {
  int affinity = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is larger than the fixed-size cpu_set_t. The fallback
  // may return 0 for unknown, which the other overload raises to 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    affinity = CPU_COUNT(&set);
  } else {
    affinity = static_cast<int>(std::thread::hardware_concurrency());
  }
  return usableCpus(affinity, readSmall("/proc/self/cgroup").value_or(""), "/sys/fs/cgroup");
}

}  // namespace vorna::sys
