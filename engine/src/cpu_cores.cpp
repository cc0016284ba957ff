#include "lumaro/cpu_cores.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace lumaro::whisper {

namespace {

std::optional<std::string> read_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// "0-3,8,10-11" as the set it names; nullopt when it is not such a list.
std::optional<std::set<int>> parse_cpu_list(const std::string& text) {
    std::set<int> cpus;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (part.empty() || part == "\n") continue;
        try {
            const size_t dash = part.find('-');
            const int first = std::stoi(part.substr(0, dash));
            const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
            if (first < 0 || last < first) return std::nullopt;
            for (int c = first; c <= last; ++c) cpus.insert(c);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (cpus.empty()) return std::nullopt;
    return cpus;
}

bool wanted(int cpu, const std::optional<std::set<int>>& allowed) { return !allowed || allowed->contains(cpu); }

std::optional<int> from_sysfs(const std::filesystem::path& sys, const std::optional<std::set<int>>& allowed) {
    const std::optional<std::string> online_text = read_line(sys / "online");
    if (!online_text) return std::nullopt;
    const std::optional<std::set<int>> online = parse_cpu_list(*online_text);
    if (!online) return std::nullopt;
    std::set<std::pair<std::string, std::string>> cores;
    for (int cpu : *online) {
        if (!wanted(cpu, allowed)) continue;
        const std::filesystem::path topology = sys / ("cpu" + std::to_string(cpu)) / "topology";
        const std::optional<std::string> core = read_line(topology / "core_id");
        const std::optional<std::string> package = read_line(topology / "physical_package_id");
        if (!core || !package) return std::nullopt;
        cores.emplace(*package, *core);
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<int>(cores.size());
}

std::optional<int> from_cpuinfo(const std::filesystem::path& cpuinfo, const std::optional<std::set<int>>& allowed) {
    std::ifstream in(cpuinfo);
    if (!in) return std::nullopt;
    // Each processor's block: "processor : N", and on most x86 kernels "physical id" and "core id".
    struct Processor {
        int number = -1;
        std::string package, core;
    };
    std::vector<Processor> processors;
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        if (key == "processor") {
            processors.emplace_back();
            try {
                processors.back().number = std::stoi(value);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        } else if (!processors.empty() && key == "physical id") {
            processors.back().package = value;
        } else if (!processors.empty() && key == "core id") {
            processors.back().core = value;
        }
    }
    std::set<std::pair<std::string, std::string>> cores;
    int counted = 0;
    bool every_core_known = true;
    for (const Processor& p : processors) {
        if (!wanted(p.number, allowed)) continue;
        ++counted;
        if (p.core.empty()) every_core_known = false;
        cores.emplace(p.package, p.core);
    }
    if (counted == 0) return std::nullopt;
    return every_core_known ? static_cast<int>(cores.size()) : counted;
}

}  // namespace

int physical_cores(const CpuSources& sources, const std::optional<std::set<int>>& allowed) {
    if (const std::optional<int> n = from_sysfs(sources.sys_cpu, allowed)) return *n;
    if (const std::optional<int> n = from_cpuinfo(sources.cpuinfo, allowed)) return *n;
    return allowed && !allowed->empty() ? static_cast<int>(allowed->size()) : 1;
}

int default_threads_for(const CpuSources& sources, const std::optional<std::set<int>>& allowed) {
    return std::max(1, physical_cores(sources, allowed) - 1);
}

int default_threads() {
    std::optional<std::set<int>> allowed;
    cpu_set_t set;
    CPU_ZERO(&set);
    // A Slurm task or a container is held to its CPUs; the cores outside them are not ours to count.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        allowed.emplace();
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) allowed->insert(c);
    }
    return default_threads_for(CpuSources{}, allowed);
}

}  // namespace lumaro::whisper
