#include "kernels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "kernels/table.h"

namespace lumaro::whisper::kernels {

namespace {

constexpr size_t kPaths = static_cast<size_t>(Path::widest) + 1;

template <size_t... I>
constexpr std::array<const Table*, kPaths> every_table(std::index_sequence<I...>) {
    return {&PathTable<static_cast<Path>(I)>::table...};
}

// Every path's table, by Path; only reading one is safe on any CPU, not calling into it.
constexpr std::array<const Table*, kPaths> kTables = every_table(std::make_index_sequence<kPaths>());

bool offers(const CpuFlags& have, const CpuFlags& need) {
    return (have.avx2_fma_f16c || !need.avx2_fma_f16c) && (have.avx512f || !need.avx512f) &&
           (have.avx512_dq_bw_vl || !need.avx512_dq_bw_vl);
}

CpuFlags probe_cpu() {
    CpuFlags f;
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
    const bool osxsave = (ecx >> 27) & 1u, avx = (ecx >> 28) & 1u, f16c = (ecx >> 29) & 1u, fma = (ecx >> 12) & 1u;
    if (!osxsave || !avx) return f;
    // The instructions alone are not enough: the OS must save the wide registers on a switch.
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    if ((xcr0 & 0x6u) != 0x6u) return f;  // XMM and YMM state
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return f;
    const auto bit = [&](int i) { return ((ebx >> i) & 1u) != 0; };
    f.avx2_fma_f16c = f16c && fma && bit(5);
    f.avx512f = (xcr0 & 0xE0u) == 0xE0u && bit(16);  // mask, upper ZMM and ZMM16-31 state
    f.avx512_dq_bw_vl = f.avx512f && bit(17) && bit(30) && bit(31);
#endif
    return f;
}

// The active path's index in kTables; -1 until the first kernel call decides.
std::atomic<int> g_path{-1};

const Table& table() {
    const int p = g_path.load(std::memory_order_relaxed);
    return *kTables[static_cast<size_t>(p >= 0 ? p : static_cast<int>(active_path()))];
}

}  // namespace

Path choose_path(const CpuFlags& flags, const char* limit) {
    size_t cap = kPaths - 1;
    if (limit != nullptr && *limit != '\0') {
        const std::string name(limit);
        std::string expected;
        for (cap = 0; cap < kPaths && name != kTables[cap]->name; ++cap)
            expected += std::string(cap == 0 ? "" : cap + 1 == kPaths ? " or " : ", ") + kTables[cap]->name;
        if (cap == kPaths)
            throw std::invalid_argument("LUMARO_WHISPER_KERNELS is '" + name + "'; expected " + expected);
    }
    for (; cap > 0; --cap)
        if (offers(flags, kTables[cap]->needs)) break;
    return static_cast<Path>(cap);
}

CpuFlags cpu_flags() {
    static const CpuFlags flags = probe_cpu();
    return flags;
}

Path active_path() {
    int p = g_path.load();
    if (p < 0) {
        static const Path chosen = choose_path(cpu_flags(), std::getenv("LUMARO_WHISPER_KERNELS"));
        p = static_cast<int>(chosen);
        int expected = -1;
        if (!g_path.compare_exchange_strong(expected, p)) p = expected;
    }
    return static_cast<Path>(p);
}

void set_path(Path path) {
    if (choose_path(cpu_flags(), nullptr) < path)
        throw std::invalid_argument(std::string("this CPU cannot run the ") + path_name(path) + " kernels");
    g_path.store(static_cast<int>(path));
}

const char* path_name(Path path) {
    const auto i = static_cast<size_t>(path);
    return i < kPaths ? kTables[i]->name : "?";
}

void matvec_f16(const uint16_t* w, int64_t cols, int64_t r_begin, int64_t r_end, const float* x, const float* bias,
                float* y) {
    table().matvec_f16(w, cols, r_begin, r_end, x, bias, y);
}

void matvec_f32(const float* w, int64_t cols, int64_t r_begin, int64_t r_end, const float* x, const float* bias,
                float* y) {
    const auto dot_fn = table().dot;
    for (int64_t r = r_begin; r < r_end; ++r) y[r] = dot_fn(w + r * cols, x, cols) + (bias ? bias[r] : 0.0f);
}

void matmul_f16_rows(const uint16_t* w, int64_t cols, int64_t r_begin, int64_t r_end, const float* x, int64_t n_x,
                     const float* bias, float* y, int64_t ldy) {
    const Table& t = table();
    // A vector load that straddles two cache lines costs two loads, and every vector is loaded once
    // for each weight row: a misaligned x is copied to a cache-line-aligned buffer first.
    thread_local std::vector<float> aligned;
    if (t.lanes > 1 && cols % 16 == 0 && reinterpret_cast<uintptr_t>(x) % 64 != 0) {
        aligned.resize(static_cast<size_t>(n_x * cols + 16));
        float* base = aligned.data();
        base += (16 - (reinterpret_cast<uintptr_t>(base) / sizeof(float)) % 16) % 16;
        std::copy_n(x, n_x * cols, base);
        x = base;
    }
    t.matmul_f16_rows(w, cols, r_begin, r_end, x, n_x, bias, y, ldy);
}

void attention_scores_rows(const float* q, int64_t ldq, const float* kt, int64_t dh, int64_t T, int64_t n, float* sc) {
    table().attention_scores_rows(q, ldq, kt, dh, T, n, sc);
}

void attention_values_rows(const float* sc, const float* vt, int64_t dh, int64_t T, int64_t n, float* out,
                           int64_t ldo) {
    table().attention_values_rows(sc, vt, dh, T, n, out, ldo);
}

void attention_gather(const float* q, const float* k, const float* v, const int32_t* rows, int64_t stride, int64_t dh,
                      int64_t n, float* sc, float* out) {
    table().attention_gather(q, k, v, rows, stride, dh, n, sc, out);
}

void f16_to_f32(const uint16_t* src, float* dst, size_t n) { table().f16_to_f32(src, dst, n); }

void layer_norm(const float* x, int64_t width, int64_t r_begin, int64_t r_end, const float* gamma, const float* beta,
                float* y) {
    table().layer_norm(x, width, r_begin, r_end, gamma, beta, y);
}

void gelu(float* x, size_t n) { table().gelu(x, n); }

void softmax(float* x, int64_t n) { table().softmax(x, n); }

float log_sum_exp(const float* x, int64_t n) {
    float mx = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; ++i) mx = std::max(mx, x[i]);
    if (mx == -std::numeric_limits<float>::infinity()) return mx;
    return static_cast<float>(mx + std::log(table().sum_exp(x, n, mx)));
}

void add(float* y, const float* x, size_t n) { table().add(y, x, n); }

float dot(const float* a, const float* b, int64_t n) { return table().dot(a, b, n); }

void axpy(float* y, const float* x, float a, int64_t n) { table().axpy(y, x, a, n); }

}  // namespace lumaro::whisper::kernels
