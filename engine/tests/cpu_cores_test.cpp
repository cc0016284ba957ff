// The default thread count on machines described by fixture trees (sysfs's cpu folder, a
// /proc/cpuinfo), whatever this machine is.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "lumaro/cpu_cores.h"

namespace lumaro::whisper {
namespace {

struct TopologyCase {
    const char* name;
    const char* tree;
    std::optional<std::set<int>> allowed;
    int cores, threads;
};

class CpuTopology : public testing::TestWithParam<TopologyCase> {};

TEST_P(CpuTopology, OneThreadACoreLessOne) {
    const TopologyCase& c = GetParam();
    const std::filesystem::path tree = std::filesystem::path(LUMARO_ENGINE_TESTS_DIR) / "cpu_topologies" / c.tree;
    ASSERT_TRUE(std::filesystem::exists(tree)) << tree;
    const CpuSources sources{.sys_cpu = tree / "sys", .cpuinfo = tree / "cpuinfo"};
    EXPECT_EQ(physical_cores(sources, c.allowed), c.cores);
    EXPECT_EQ(default_threads_for(sources, c.allowed), c.threads);
}

const TopologyCase kCases[] = {
    {"hyper_threads_share_a_core", "smt_4_cores", std::nullopt, 4, 3},
    {"one_core_keeps_one_thread", "one_core_two_threads", std::nullopt, 1, 1},
    {"core_ids_repeat_across_sockets", "two_sockets", std::nullopt, 8, 7},
    {"affinity_to_two_siblings", "smt_4_cores", std::set<int>{0, 4}, 1, 1},
    {"affinity_to_two_cores", "smt_4_cores", std::set<int>{0, 1, 4, 5}, 2, 1},
    {"offline_cpus_left_out", "offline_cpus", std::nullopt, 2, 1},
    {"cpuinfo_when_no_sysfs", "cpuinfo_only", std::nullopt, 2, 1},
    {"cpuinfo_when_sysfs_lacks_topology", "sysfs_without_topology", std::nullopt, 2, 1},
    {"processors_when_no_core_ids", "cpuinfo_without_cores", std::nullopt, 6, 5},
    {"affinity_without_core_ids", "cpuinfo_without_cores", std::set<int>{1, 2, 3}, 3, 2},
    {"nothing_to_read", "nothing", std::nullopt, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, CpuTopology, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaro::whisper
