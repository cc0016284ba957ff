#pragma once
// Running a test once on every kernel path: a path the CPU lacks is skipped, saying so, and the
// process's own path comes back when the test ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kernels.h"

namespace lumaro::whisper::test {

inline constexpr kernels::Path kAllPaths[] = {kernels::Path::plain, kernels::Path::avx2, kernels::Path::avx512};

inline bool cpu_can_run(kernels::Path p) { return kernels::choose_path(kernels::cpu_flags(), nullptr) >= p; }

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
