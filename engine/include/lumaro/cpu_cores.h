#pragma once
// How many threads a transcription takes when nobody says: one a physical core (hyper-threads share
// a core's vector units, which the encoder keeps busy), less one left for the window and the rest
// of the desktop, and at least one.
#include <filesystem>
#include <optional>
#include <set>

namespace lumaro::whisper {

// Where the machine describes its processors; tests point these at fixture trees.
struct CpuSources {
    std::filesystem::path sys_cpu = "/sys/devices/system/cpu";
    std::filesystem::path cpuinfo = "/proc/cpuinfo";
};

// Physical cores among the processors this process may run on (allowed; nullopt: every online
// one): distinct (package, core) pairs from sysfs's topology, else from cpuinfo's "physical id" and
// "core id", else the processors themselves. At least 1.
int physical_cores(const CpuSources& sources, const std::optional<std::set<int>>& allowed);

// physical_cores less one, at least 1.
int default_threads_for(const CpuSources& sources, const std::optional<std::set<int>>& allowed);

// default_threads_for this machine and this process's CPU affinity.
int default_threads();

}  // namespace lumaro::whisper
