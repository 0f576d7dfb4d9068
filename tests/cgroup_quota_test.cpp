// The CPU quota of the run's control group, read from fake files: a folder
// that holds /proc/self/cgroup, /proc/self/mountinfo and the groups' files
// of cgroup v2, of v1's cpu controller, or of both.
#include "file_io_hooks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace tavjoin {

namespace {

namespace fs = std::filesystem;

struct QuotaCase {
    const char* name;
    std::string cgroup;     // /proc/self/cgroup
    std::string mounts;     // the cgroup lines of /proc/self/mountinfo
    std::vector<std::pair<std::string, std::string>> files;  // path under the root, content
    int limit;
};

// Lines of other mounts before those of the groups, more than the reader's
// buffer holds, so that lines cross its ends.
std::string other_mounts()
{
    std::string lines;
    for (int i = 0; i < 300; ++i)
        lines += std::to_string(100 + i) + " 1 8:1 / /srv/volume" + std::to_string(i) +
                 " rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";
    // One line longer than the buffer: skipped whole, with what it names.
    lines += "99 1 0:99 / /" + std::string(9000, 'x') + " rw - cgroup2 cgroup2 rw\n";
    return lines;
}

// The case's files in a folder, there as long as the fake root lives.
struct FakeRoot {
    // A folder of the process's own: the suites of several builds may run at once.
    const fs::path folder = fs::path(::testing::TempDir()) / ("cgroup_quota_test_" + std::to_string(getpid()));

    explicit FakeRoot(const QuotaCase& c)
    {
        fs::remove_all(folder);
        const std::vector<std::pair<std::string, std::string>> proc = {
            {"proc/self/cgroup", c.cgroup}, {"proc/self/mountinfo", other_mounts() + c.mounts}};
        for (const auto& files : {proc, c.files})
            for (const auto& [path, content] : files) {
                fs::create_directories((folder / path).parent_path());
                std::ofstream(folder / path) << content;
            }
    }

    ~FakeRoot() { fs::remove_all(folder); }
};

int limit_over(const QuotaCase& c)
{
    return cgroup_processor_limit(FakeRoot(c).folder.string().c_str());
}

const char v2_mount[] = "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";
const char v1_mount[] =
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "38 36 0:34 / /sys/fs/cgroup/cpuset rw,relatime shared:10 - cgroup cgroup rw,cpuset\n";

TEST(CgroupQuota, CountsTheQuotaOfTheGroupAndOfEveryGroupAbove)
{
    const QuotaCase cases[] = {
        {"v2, half a processor", "0::/user.slice/run\n", v2_mount,
         {{"sys/fs/cgroup/user.slice/run/cpu.max", "50000 100000\n"},
          {"sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
         1},
        {"v2, 2.5 processors round up", "0::/job\n", v2_mount, {{"sys/fs/cgroup/job/cpu.max", "250000 100000\n"}}, 3},
        {"v2, a group above holds less", "0::/pod/container\n", v2_mount,
         {{"sys/fs/cgroup/pod/container/cpu.max", "800000 100000\n"}, {"sys/fs/cgroup/pod/cpu.max", "200000 100000\n"}},
         2},
        {"v2, no quota", "0::/job\n", v2_mount,
         {{"sys/fs/cgroup/job/cpu.max", "max 100000\n"}, {"sys/fs/cgroup/cpu.max", "max 100000\n"}},
         0},
        {"v2, a group with no cpu.max", "0::/job\n", v2_mount, {}, 0},
        {"v1 beside v2 (hybrid), as this cgroup v1 machine", "12:pids:/\n2:cpu,cpuacct:/bench\n1:name=systemd:/\n0::/\n",
         std::string(v1_mount) + "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/cpu,cpuacct/bench/cpu.cfs_quota_us", "50000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/bench/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         1},
        {"v1, no quota", "2:cpu,cpuacct:/bench\n", v1_mount,
         {{"sys/fs/cgroup/cpu,cpuacct/bench/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/bench/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1 and v2 both set: the lesser", "3:cpu:/a\n0::/b\n",
         std::string(v2_mount) + "40 36 0:40 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         {{"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "300000\n"},
          {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/b/cpu.max", "400000 100000\n"}},
         3},
        {"a container: the mount's root is its own group", "0::/docker/1f2e\n",
         "30 25 0:26 /docker/1f2e /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n",
         {{"sys/fs/cgroup/cpu.max", "150000 100000\n"}}, 2},
        {"a group outside the mount's root", "0::/elsewhere\n",
         "30 25 0:26 /docker/1f2e /sys/fs/cgroup ro - cgroup2 cgroup rw\n", {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         0},
        {"another container, whose name begins with the mount root's", "0::/docker/1f2e0\n",
         "30 25 0:26 /docker/1f2e /sys/fs/cgroup ro - cgroup2 cgroup rw\n", {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         0},
        {"two cgroup2 mounts: the first one's", "0::/job\n",
         std::string(v2_mount) + "31 25 0:26 / /mnt/again rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/job/cpu.max", "100000 100000\n"}, {"mnt/again/job/cpu.max", "400000 100000\n"}}, 1},
        {"two mounts of v1's cpu controller: the first one's", "3:cpu:/a\n",
         "40 36 0:40 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
         "41 36 0:40 / /mnt/cpu rw - cgroup cgroup rw,cpu\n",
         {{"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
          {"mnt/cpu/a/cpu.cfs_quota_us", "300000\n"},
          {"mnt/cpu/a/cpu.cfs_period_us", "100000\n"}},
         1},
        {"a mount point with a space", "0::/job\n", "30 25 0:26 / /cgroup\\040root rw - cgroup2 cgroup2 rw\n",
         {{"cgroup root/job/cpu.max", "100000 100000\n"}}, 1},
        {"v1 without the cpu controller mounted", "2:cpu,cpuacct:/bench\n",
         "38 36 0:34 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n",
         {{"sys/fs/cgroup/cpuset/bench/cpu.cfs_quota_us", "50000\n"},
          {"sys/fs/cgroup/cpuset/bench/cpu.cfs_period_us", "100000\n"}},
         0},
        {"no control groups at all", "", "", {}, 0},
    };
    for (const QuotaCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(limit_over(c), c.limit);
    }
}

// The real system: at least one processor, and never more than a quota.
TEST(CgroupQuota, UsableProcessorsAreAtLeastOne)
{
    EXPECT_GE(usable_processors(), 1);
}

// A quota caps the processors that the affinity mask allows; no quota, or
// one of more, leaves them all. (Where the mask allows one alone, the cap
// cannot show.)
TEST(CgroupQuota, UsableProcessorsAreTheAffinityCappedByTheQuota)
{
    cpu_set_t affinity;
    ASSERT_EQ(sched_getaffinity(0, sizeof affinity, &affinity), 0);
    const int allowed = CPU_COUNT(&affinity);
    const std::pair<const char*, int> cases[] = {
        {"100000 100000\n", 1}, {"max 100000\n", allowed}, {"100000000 100000\n", allowed}};
    for (const auto& [quota, usable] : cases) {
        SCOPED_TRACE(quota);
        FakeRoot root({"", "0::/job\n", v2_mount, {{"sys/fs/cgroup/job/cpu.max", quota}}, 0});
        EXPECT_EQ(usable_processors_under(root.folder.string().c_str()), usable);
    }
}

}  // namespace

}  // namespace tavjoin
