/*
 * Checks the overload of usableCpus that takes its sources as arguments, with a table of cases.
 * Each case writes its quota files into a temporary directory that stands for the cgroup root, so
 * the result does not depend on the machine's own cgroups or CPU count.
 */
#include "sys/cpus.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace vorna::sys {
namespace {

TEST(UsableCpusTest, TheAffinityMaskIsLoweredToTheCgroupQuota) {
  struct Case {
    std::string name;
    int affinity;
    std::string procCgroup;
    std::map<std::string, std::string> files;  // below the cgroup root
    int cpus;
  };
  // In the parent case b allows 4 CPUs and a allows 1, so the walk upward must go on after the
  // first quota it finds. The v1 case rounds 2.5 CPUs up to 3.
  const Case cases[] = {
      {"no cgroup information", 8, "", {}, 8},
      {"v2 without a quota", 8, "0::/svc\n", {{"svc/cpu.max", "max 100000\n"}}, 8},
      {"v2 quota rounded up", 8, "0::/svc\n", {{"svc/cpu.max", "150000 100000\n"}}, 2},
      {"v2 quota above the mask", 2, "0::/svc\n", {{"svc/cpu.max", "800000 100000\n"}}, 2},
      {"v2 tighter quota on a parent",
       8,
       "0::/a/b\n",
       {{"a/cpu.max", "100000 100000\n"}, {"a/b/cpu.max", "400000 100000\n"}},
       1},
      {"v2 path not mounted here: the root's own file",
       8,
       "0::/elsewhere\n",
       {{"cpu.max", "300000 100000\n"}},
       3},
      {"v1 quota",
       16,
       "4:memory:/x\n3:cpu,cpuacct:/job\n",
       {{"cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 without a quota",
       16,
       "1:cpu:/\n",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       16},
      {"a tiny quota still leaves one", 4, "0::/\n", {{"cpu.max", "1000 100000\n"}}, 1},
      {"garbage is no quota", 4, "0::/\n", {{"cpu.max", "lots 100000\n"}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's quota files out of the next.
    testing::TempDir root;
    for (const auto& [name, text] : c.files) {
      std::filesystem::path file = root.path() / name;
      std::filesystem::create_directories(file.parent_path());
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before usableCpus reads it.
      std::ofstream(file) << text;
    }
    EXPECT_EQ(usableCpus(c.affinity, c.procCgroup, root.path()), c.cpus);
  }
}

}  // namespace
}  // namespace vorna::sys
