#include "render_mode.h"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/testing_support.h"

namespace lumaro {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using Environment = std::vector<std::pair<std::string, std::string>>;

const Environment kBothOff = {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};

RenderFacts gpu_desktop() { return RenderFacts{}; }

struct ChoiceRow {
    std::string name;
    RenderFacts facts;
    bool software;
    std::string reason;
    Environment environment;
    bool warns;
};

RenderFacts with(RenderFacts facts, auto change) {
    change(facts);
    return facts;
}

class RenderChoiceTest : public ::testing::TestWithParam<ChoiceRow> {};

TEST_P(RenderChoiceTest, ChoosesFromTheFacts) {
    const ChoiceRow& row = GetParam();
    const RenderChoice choice = choose_render_mode(row.facts);
    EXPECT_EQ(choice.software, row.software);
    EXPECT_EQ(choice.reason, row.reason);
    EXPECT_EQ(choice.environment, row.environment);
    EXPECT_EQ(!choice.warning.empty(), row.warns) << choice.warning;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderChoiceTest,
    ::testing::Values(ChoiceRow{"gpu_desktop_keeps_webkit_defaults", gpu_desktop(), false, "", {}, false},
                      ChoiceRow{"no_render_node", with(gpu_desktop(), [](auto& f) { f.gpu_render_node = false; }), true,
                                "no GPU render node in /dev/dri", kBothOff, false},
                      ChoiceRow{"virtual_machine", with(gpu_desktop(), [](auto& f) { f.virtual_machine = true; }), true,
                                "running in a virtual machine", kBothOff, false},
                      ChoiceRow{"xvfb", with(gpu_desktop(), [](auto& f) { f.x_server_without_dri3 = true; }), true,
                                "the X server cannot share GPU buffers (Xvfb or a VNC server)", kBothOff, false},
                      ChoiceRow{"setting_one_forces_software", with(gpu_desktop(), [](auto& f) { f.setting = "1"; }),
                                true, "LUMARO_SOFTWARE_RENDERING=1", kBothOff, false},
                      ChoiceRow{"setting_zero_wins_over_a_missing_gpu",
                                with(gpu_desktop(),
                                     [](auto& f) {
                                         f.setting = "0";
                                         f.gpu_render_node = false;
                                     }),
                                false,
                                "",
                                {},
                                false},
                      ChoiceRow{"empty_setting_is_automatic",
                                with(gpu_desktop(),
                                     [](auto& f) {
                                         f.setting = "";
                                         f.virtual_machine = true;
                                     }),
                                true, "running in a virtual machine", kBothOff, false},
                      ChoiceRow{"unreadable_setting_warns_and_decides_from_the_machine",
                                with(gpu_desktop(),
                                     [](auto& f) {
                                         f.setting = "yes";
                                         f.gpu_render_node = false;
                                     }),
                                true, "no GPU render node in /dev/dri", kBothOff, true},
                      ChoiceRow{"unreadable_setting_on_a_gpu_desktop",
                                with(gpu_desktop(), [](auto& f) { f.setting = "on"; }),
                                false,
                                "",
                                {},
                                true},
                      ChoiceRow{"user_variables_are_left_alone",
                                with(gpu_desktop(),
                                     [](auto& f) {
                                         f.gpu_render_node = false;
                                         f.user_set_compositing = true;
                                     }),
                                true, "no GPU render node in /dev/dri",
                                Environment{{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}, false},
                      ChoiceRow{"both_user_variables_set",
                                with(gpu_desktop(),
                                     [](auto& f) {
                                         f.setting = "1";
                                         f.user_set_compositing = true;
                                         f.user_set_dmabuf = true;
                                     }),
                                true, "LUMARO_SOFTWARE_RENDERING=1", Environment{}, false}),
    testing_support::row_name<ChoiceRow>);

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

const char* const kCpuFlags = "processor\t: 0\nflags\t\t: fpu vme sse sse2 avx2\nbugs\t\t: spectre_v1\n";
const char* const kVmCpuFlags = "processor\t: 0\nflags\t\t: fpu vme sse sse2 hypervisor avx2\nbugs\t\t:\n";

struct ProbeRow {
    std::string name;
    std::vector<std::string> dri_nodes;
    std::optional<std::string> cpuinfo;
    bool gpu_render_node;
    bool virtual_machine;
};

class RenderProbeTest : public ::testing::TestWithParam<ProbeRow> {};

TEST_P(RenderProbeTest, ReadsTheMachine) {
    const ProbeRow& row = GetParam();
    TempDir root;
    std::filesystem::create_directories(root.path() / "dev");
    for (const std::string& node : row.dri_nodes) write_file(root.path() / "dev" / "dri" / node, "");
    if (row.cpuinfo) write_file(root.path() / "proc" / "cpuinfo", *row.cpuinfo);

    const RenderFacts facts = probe_render_facts(root.path().string(), false);
    EXPECT_EQ(facts.gpu_render_node, row.gpu_render_node);
    EXPECT_EQ(facts.virtual_machine, row.virtual_machine);
    EXPECT_FALSE(facts.x_server_without_dri3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderProbeTest,
    ::testing::Values(ProbeRow{"render_node_on_hardware", {"card0", "renderD128"}, kCpuFlags, true, false},
                      ProbeRow{"only_a_card_node", {"card0"}, kCpuFlags, false, false},
                      ProbeRow{"no_dri_folder", {}, kCpuFlags, false, false},
                      ProbeRow{"hypervisor_flag", {"renderD128"}, kVmCpuFlags, true, true},
                      ProbeRow{"hypervisor_named_only_in_another_line",
                               {"renderD128"},
                               "model name\t: hypervisor test cpu\nflags\t\t: fpu sse\n",
                               true,
                               false},
                      ProbeRow{"no_cpuinfo", {"renderD128"}, std::nullopt, true, false}),
    testing_support::row_name<ProbeRow>);

TEST(RenderProbeTest, ReadsTheSettingAndTheUsersWebKitVariables) {
    TempDir root;
    ScopedEnv setting("LUMARO_SOFTWARE_RENDERING", "0");
    ScopedEnv compositing("WEBKIT_DISABLE_COMPOSITING_MODE", "");
    ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
    const RenderFacts facts = probe_render_facts(root.path().string(), false);
    EXPECT_EQ(facts.setting, std::optional<std::string>("0"));
    EXPECT_TRUE(facts.user_set_compositing);
    EXPECT_FALSE(facts.user_set_dmabuf);
}

TEST(RenderProbeTest, AnUnsetSettingIsAbsent) {
    TempDir root;
    ScopedEnv setting("LUMARO_SOFTWARE_RENDERING", std::nullopt);
    EXPECT_FALSE(probe_render_facts(root.path().string(), false).setting.has_value());
}

}  // namespace
}  // namespace lumaro
