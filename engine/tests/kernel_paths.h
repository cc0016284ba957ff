#pragma once
// Running a test once on every kernel path: a path the CPU lacks is skipped, saying so, and the
// process's own path comes back when the test ends.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "kernels.h"

namespace lumaro::whisper::test {

inline constexpr auto kAllPaths = [] {
    std::array<kernels::Path, static_cast<size_t>(kernels::Path::widest) + 1> all{};
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<kernels::Path>(i);
    return all;
}();

inline bool cpu_can_run(kernels::Path p) { return kernels::cpu_runs(p); }

class ScopedKernelPath {
public:
    explicit ScopedKernelPath(kernels::Path p) { kernels::set_path(p); }
    ~ScopedKernelPath() {
        kernels::set_path(kernels::choose_path(kernels::cpu_flags(), std::getenv("LUMARO_WHISPER_KERNELS")));
    }
    ScopedKernelPath(const ScopedKernelPath&) = delete;
    ScopedKernelPath& operator=(const ScopedKernelPath&) = delete;
};

}  // namespace lumaro::whisper::test

#define LUMARO_REQUIRE_KERNEL_PATH(p)             \
    if (!::lumaro::whisper::test::cpu_can_run(p)) \
    GTEST_SKIP() << "this CPU cannot run the " << ::lumaro::whisper::kernels::path_name(p) << " kernels"
