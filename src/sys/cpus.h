#pragma once

#include <filesystem>

namespace vorna::sys {

// The CPUs this process may use, as container-aware runtimes count them: the CPUs of its
// affinity mask, lowered to its cgroup's CPU quota rounded up (cgroup v2 cpu.max, or v1
// cpu.cfs_quota_us over cpu.cfs_period_us) when one is set. At least 1.
int usableCpus();

// The same from given sources: `affinity` CPUs, the cgroup lines of /proc/self/cgroup as
// text, and the root the cgroup file systems are mounted under ("/sys/fs/cgroup").
int usableCpus(int affinity, const std::string& procCgroup, const std::filesystem::path& root);

}  // namespace vorna::sys
